// The permutation engine, written once for every statistic: the lane-wise policy contract a
// statistic implements (below), the one kernel path (L observations in flight per thread,
// L = 1 included) and permutation_pass<Stat>, which owns the valid list, the allocation
// protocol, seeding, gather, pools, counting, moments and NaN outputs.
// No R API inside a parallel region; no state kept between calls.
#ifndef TARNWICK_ENGINE_H
#define TARNWICK_ENGINE_H

#include <limits.h>
#include <omp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <new>
#include <type_traits>

#include "exact_arithmetic.h"
#include "graph.h"
#include "knobs.h"
#include "lanes.h"
#include "pools.h"
#include "scratch.h"
#include "streams.h"
#include "tail_rules.h"
#include "tarnwick.h"
#include "threads.h"

TARNWICK_EXACT_BEGIN

namespace tarnwick {

// The observations a pass infers are called by their position: with obs null, position q
// is observation q of the whole graph (obs_count unused); otherwise positions
// 0 .. obs_count - 1 are the observations obs[0] < obs[1] < ... . The observed values and
// every output are indexed by position.
struct inference_setup {
  const double *observed;
  int nperm;
  uint64_t seed;
  int nthreads;
  int mid_p;
  const int *obs;
  int obs_count;
};

// below, tied, above: when not null, the counts of permuted values strictly below, equal
// to and strictly above the observed value (-1 where the observation is skipped).
struct inference_out {
  double *p_val, *mean, *var, *skew, *kurt;
  int *below, *tied, *above;
};

inline int positions(const graph &g, const inference_setup &set) {
  return set.obs ? set.obs_count : g.n;
}
inline int observation_at(const inference_setup &set, int q) { return set.obs ? set.obs[q] : q; }

// The policy contract. A statistic plugs in as a struct with these members, all const and
// run on worker threads (none may call the R API):
//   obs_t                                   what it keeps for one observation
//   bool skip_early(int i)                  an extra skip after the exclusion test
//   bool skip_gathered(double W)            an extra skip after the gather of the weights
//   obs_t prepare(int i, int k, double W)
//   gathered_columns columns()              the C columns its permuted value sums over
//   double finish(const obs_t &, lane_sums S)
//                                           the permuted value from the C sums of one lane
//   double p_value(int at, const obs_t &, const tail_counts &, double observed, double mean,
//                  int nperm, int mid_p)   the p-value (and any codes, at output position at)
// The kernel computes, for L observations at once (lanes), the sums
//   S[c] = col[c][p_0 * stride] * w_0 + ... + col[c][p_(k-1) * stride] * w_(k-1),
// each from 0.0 in slot order, for the drawn observations p_t of one permutation and the
// gathered weights w_t; lanes of different k, absent lanes and the end of a block are
// masked by the kernel. finish() then applies the statistic's own rule to one lane's sums,
// in its scalar order: e.g. Moran is one column (y) and (W > 0 ? S[0] / W : S[0]) * x_i.
// Products commute exactly, so a term written w_t * x[p_t] is the same S[c]. A new
// statistic needs no kernel code: its columns and its finish are all it writes.

// Whether a policy draws the observation's own value too (see the contract above).
template <class Stat, class = void>
struct draws_own : std::false_type {};
template <class Stat>
struct draws_own<Stat, std::void_t<decltype(Stat::own_drawn)>>
    : std::integral_constant<bool, Stat::own_drawn> {};

// The columns of a statistic's sums: value of column c at observation j is col[c][j * stride].
struct gathered_columns {
  const double *const *col;
  int count;
  int64_t stride;
};

// One lane's column sums, S[c] for c < count.
struct lane_sums {
  const double *at;
  int L;
  double operator[](int c) const { return at[(int64_t)c * L]; }
};

// What a pass fixes before its region: the usable observations in ascending order, the
// divisors m, m - 1, ... of the slots, the kernel and its width, the moment factors.
struct pass_plan {
  const int *valid_idx;
  int n_valid;
  int m;           // candidates of an observation: the other usable ones (all of them, own drawn)
  bool own_drawn;  // the pool holds the observation itself, whose slot comes first
  const slot_divisor *slots;
  int slot_count;
  moment_factors factors;
  lane_kernel kernel;
  gathered_columns columns;
  int run_perms;    // permutations per kernel run: their sums fill sums_doubles
  int64_t log_cap;  // a group is undone from the log when nperm * kmax <= log_cap
  bool dense;       // no observation excluded: valid_idx[q] is q
  overlay_plan overlay;
};

// Allocates valid_idx and the divisors into *s, which the caller releases.
inline pass_plan plan_pass(const graph &g, int nperm, const gathered_columns &cols, scratch *s,
                           bool own_drawn = false) {
  const int n = g.n;
  pass_plan plan;
  // One entry past the usable ones, 0: a vector refill reads valid[q + 1] beside valid[q].
  int *valid_idx = scratch_array<int>(s, (int64_t)n + 1);
  int n_valid = 0;
  for (int i = 0; i < n; ++i)
    if (g.na_flag[i] == 0) valid_idx[n_valid++] = i;
  valid_idx[n_valid] = 0;
  plan.valid_idx = valid_idx;
  plan.n_valid = n_valid;
  plan.m = own_drawn ? n_valid : n_valid - 1;
  plan.own_drawn = own_drawn;

  // As many slots as the longest usable row can fill (and the own slot).
  int slot_count = 0;
  for (int i = 0; i < n; ++i)
    if (g.na_flag[i] == 0) {
      const int64_t len = (int64_t)g.row_ptr[i + 1] - g.row_ptr[i] + (own_drawn ? 1 : 0);
      if (len > slot_count) slot_count = len > plan.m ? plan.m : (int)len;
    }
  if (slot_count < 0) slot_count = 0;
  slot_divisor *slots = scratch_array<slot_divisor>(s, slot_count);
  for (int t = 0; t < slot_count; ++t) slots[t] = make_slot_divisor((uint64_t)(plan.m - t));
  plan.slots = slots;
  plan.slot_count = slot_count;
  plan.factors = make_moment_factors(nperm);
  plan.kernel = choose_kernel(n_valid, cols.count);
  plan.columns = cols;
  const int64_t per_perm = (int64_t)cols.count * plan.kernel.lanes;
  plan.run_perms = per_perm >= sums_doubles || per_perm == 0 ? 1 : (int)(sums_doubles / per_perm);
  plan.log_cap = undo_log_cap(n_valid);
  plan.dense = n_valid == n;
  plan.overlay = plan_overlay(plan.kernel.lanes, n_valid, nperm, slot_count);
  return plan;
}

// The gather of observation i: its valid neighbours' weights into w, their count k and
// their total W. False when the observation is skipped: an excluded, empty or reversed
// row, the statistic's own skips, no valid neighbour, or more valid entries than the m
// candidates (no draw would be possible).
template <class Stat>
inline bool gather(const graph &g, int i, const Stat &stat, int m, double *w, int *k_out,
                   double *W_out) {
  if (classify_row(g, i) != row_kind::normal || stat.skip_early(i)) return false;
  int k = 0;
  double W = 0.0;
  bool overfull = false;
  for_each_valid(g, i, [&](int, double wt) {
    if (k == m) {
      overfull = true;
      return;
    }
    w[k++] = wt;
    W += wt;
  });
  *k_out = k;
  *W_out = W;
  return !(k == 0 || overfull || stat.skip_gathered(W));
}

// One worker's state: its buffers, the lanes' pools and streams, and where it is in
// valid_idx. Copied to the worker's stack for each block.
struct thread_lanes {
  thread_buffers buf;
  lane_pools pools;
  lane_overlay overlay;  // one lane past the caches (plan.overlay.on)
  double *gathered;      // the workspace's weights: one observation's gather
  uint64_t streams[4 * max_lanes];
  int cursor;  // rank in valid_idx of the last observation handled

  thread_lanes(const pass_plan &plan, const thread_buffers &tb, const perm_ws &ws)
      : buf(tb), pools{}, overlay{}, gathered(ws.nbr_weights), streams{}, cursor(0) {
    pools.pool = tb.pool;
    pools.valid = plan.valid_idx;
    pools.m = plan.m;
    pools.L = plan.kernel.lanes;
    pools.dense = plan.dense;
    overlay = lane_overlay{
        plan.valid_idx, 0, 0, plan.dense, tb.head, tb.table, 64 - plan.overlay.table_bits,
        tb.touched,     0};
    for (int g = 0; g < max_lanes; ++g) pools.hole[g] = -1;
  }

  // Rank of usable observation i in valid_idx, from the last one: observations come in
  // ascending order within a run, so the walk is short.
  int rank_of(const pass_plan &plan, int i) {
    while (cursor < plan.n_valid && plan.valid_idx[cursor] < i) ++cursor;
    while (cursor > 0 && plan.valid_idx[cursor - 1] >= i) --cursor;
    return cursor;
  }

  // Lane g takes observation i: its stream, and its k weights into lane g's column.
  void load_lane(const pass_plan &plan, int g, uint64_t seed, int i, int k) {
    const int L = plan.kernel.lanes;
    uint64_t st[4];
    derive_stream(seed, i, st);
    for (int w = 0; w < 4; ++w) streams[w * L + g] = st[w];
    for (int t = 0; t < k; ++t) buf.w[t * L + g] = gathered[t];
    for (int t = k; t < plan.slot_count; ++t) buf.w[t * L + g] = 0.0;
  }

  // The nperm permutations of the `count` lanes loaded (ranks and k given; lanes from
  // count on absent): each lane's permuted values into buf.vals[g] and their sum, in
  // permutation order, into sum[g]. The pools are left ready for the next group.
  template <class Stat>
  void permute(const pass_plan &plan, const Stat &stat, const typename Stat::obs_t *obs,
               const int *rank, int *k, int count, int nperm, double *sum) {
    const int L = plan.kernel.lanes, C = plan.columns.count;
    int kmax = 0;
    for (int g = 0; g < L; ++g) {
      if (g >= count) k[g] = 0;
      if (k[g] > kmax) kmax = k[g];
      sum[g] = 0.0;
    }
    if (nperm == 0) return;
    // One lane past the caches: its pool as an overlay while it can hold the swaps.
    const bool on_overlay = plan.overlay.on && (int64_t)nperm * kmax <= plan.overlay.max_touched;
    int *log = nullptr;
    if (on_overlay) {
      overlay.begin(rank[0], k[0]);
    } else {
      pools.begin(rank, count, plan.kernel.refill);
      if ((int64_t)nperm * kmax <= plan.log_cap) log = buf.log;
    }
    lane_job job{L,
                 plan.m,
                 pools.pool,
                 streams,
                 plan.slots,
                 k,
                 kmax,
                 buf.w,
                 C,
                 plan.columns.col,
                 plan.columns.stride,
                 buf.drawn,
                 log,
                 buf.sums,
                 on_overlay ? &overlay : nullptr};
    if (plan.kernel.loop != lane_loop::by_runs || on_overlay) {
      // One lane: the statistic's finish and the running sum inside the loop.
      one_lane(plan, stat, obs[0], job, on_overlay, nperm, sum);
    } else {
      by_runs(plan, stat, obs, job, log, count, nperm, sum);
    }
    if (on_overlay)
      overlay.end();
    else
      pools.end(count, kmax, log, (int64_t)nperm * kmax * L);
  }

  // The one-lane loop of the kernel (fused, or pipelined on the array pool or the overlay),
  // C columns (0: any number), each permuted value finished and summed as it is made.
  template <int C, class Stat>
  void one_lane_columns(const pass_plan &plan, const Stat &stat, const typename Stat::obs_t &o,
                        const lane_job &job, bool on_overlay, int nperm, double *sum) {
    double *const vals = buf.vals[0];
    double s = 0.0;
    auto emit = [&](int p, const double *S) {
      const double v = stat.finish(o, lane_sums{S, 1});
      vals[p] = v;
      s += v;
    };
    if (on_overlay) {
      pipelined_lane<C>(job, overlay, nperm, 0, emit);
    } else if (plan.kernel.loop == lane_loop::pipelined) {
      array_pool pool{job.pool};
      pipelined_lane<C>(job, pool, nperm, 0, emit);
    } else {
      fused_lane<C>(job, nperm, 0, emit);
    }
    sum[0] = s;
  }

  template <class Stat>
  void one_lane(const pass_plan &plan, const Stat &stat, const typename Stat::obs_t &o,
                const lane_job &job, bool on_overlay, int nperm, double *sum) {
    switch (plan.columns.count) {
      case 1:
        return one_lane_columns<1>(plan, stat, o, job, on_overlay, nperm, sum);
      case 2:
        return one_lane_columns<2>(plan, stat, o, job, on_overlay, nperm, sum);
      default:
        return one_lane_columns<0>(plan, stat, o, job, on_overlay, nperm, sum);
    }
  }

  // The kernel in runs of plan.run_perms permutations, the sums of each run finished after
  // it, permutation by permutation, lane by lane: each lane's sum stays in permutation
  // order, and the lanes' sums are independent chains.
  template <class Stat>
  void by_runs(const pass_plan &plan, const Stat &stat, const typename Stat::obs_t *obs,
               lane_job &job, int *log, int count, int nperm, double *sum) {
    const int L = plan.kernel.lanes, C = plan.columns.count, kmax = job.kmax;
    for (int p0 = 0; p0 < nperm; p0 += plan.run_perms) {
      const int run = nperm - p0 < plan.run_perms ? nperm - p0 : plan.run_perms;
      if (log) job.log = log + (int64_t)p0 * kmax * L;
      plan.kernel.run(job, run);
      for (int p = 0; p < run; ++p) {
        const double *const at = buf.sums + (int64_t)p * C * L;
        for (int g = 0; g < count; ++g) {
          const double v = stat.finish(obs[g], lane_sums{at + g, L});
          buf.vals[g][p0 + p] = v;
          sum[g] += v;
        }
      }
    }
  }
};

// The worker memory lives in the scratch record (an interrupt between blocks unwinds
// through its cleanup), so a worker's state must need no destructor.
static_assert(std::is_trivially_destructible<thread_lanes>::value,
              "worker state is released by free() alone");

// The inference pass runs in blocks of observations, one parallel region each; between
// blocks the calling thread checks for a user interrupt. A block holds about this much
// work per thread (a unit: one slot of one permutation, a few nanoseconds), so that it
// lasts some tens of milliseconds for any thread count.
constexpr int64_t block_work_per_thread = (int64_t)1 << 23;

// The end of the block that starts at position `start`: as many observations as fill
// `budget` by their estimated work (an observation with a row: its nperm * k slots, the
// moments and a share of a refill; any other: about nothing).
inline int block_end(const graph &g, const inference_setup &set, const pass_plan &plan, int start,
                     int fixed, int64_t budget) {
  const int n = positions(g, set), nperm = set.nperm;
  if (fixed > 0) return fixed < n - start ? start + fixed : n;
  const int64_t per_row = (int64_t)nperm + 32 + plan.n_valid / 16;
  int64_t work = 0;
  int q = start;
  while (q < n && work < budget) {
    const int i = observation_at(set, q);
    const int64_t len = (int64_t)g.row_ptr[i + 1] - g.row_ptr[i];
    if (g.na_flag[i] == 0 && len > 0) work += (int64_t)nperm * len + per_row;
    ++work;
    ++q;
  }
  return q;
}

// The outputs at the positions idx[0 .. count) from their observations' nperm permuted
// values vals[g] and their sums.
template <class Stat>
inline void write_inference(const pass_plan &plan, const inference_setup &set,
                            const inference_out &out, const Stat &stat, const int *idx,
                            const typename Stat::obs_t *obs, const double *const *vals,
                            const double *sum, int count) {
  const int nperm = set.nperm;
  double o[max_lanes];
  permutation_summary r[max_lanes];
  for (int g = 0; g < count; ++g) o[g] = set.observed[idx[g]];
  summarise_lanes(vals, count, nperm, sum, o, plan.factors, r);
  for (int g = 0; g < count; ++g) {
    const int q = idx[g];
    out.p_val[q] = stat.p_value(q, obs[g], r[g].counts, o[g], r[g].mean, nperm, set.mid_p);
    out.mean[q] = with_canonical_nan(r[g].mean);
    out.var[q] = with_canonical_nan(r[g].var);
    out.skew[q] = with_canonical_nan(r[g].skew);
    out.kurt[q] = with_canonical_nan(r[g].kurt);
    if (out.below) {
      out.below[q] = r[g].counts.lt;
      out.tied[q] = r[g].counts.eq;
      out.above[q] = r[g].counts.ge - r[g].counts.eq;
    }
  }
}

inline void write_skipped(const inference_out &out, int q) {
  const double nan = R_NaN;
  out.p_val[q] = out.mean[q] = out.var[q] = out.skew[q] = out.kurt[q] = nan;
  if (out.below) out.below[q] = out.tied[q] = out.above[q] = -1;
}

// The observations a worker has loaded into its lanes and not yet run: a group fills
// across the runs of the schedule that the worker takes within a block, so that skipped
// observations (a join count tests only its ones) leave no lanes idle; what is left at
// the block's end runs then. Results do not depend on which observations shared a group.
template <class Stat>
struct lane_group {
  typename Stat::obs_t obs[max_lanes];
  int idx[max_lanes], k[max_lanes], rank[max_lanes];
  double sum[max_lanes];
  int count;

  void flush(const pass_plan &plan, const inference_setup &set, const inference_out &out,
             const Stat &stat, thread_lanes &lanes) {
    if (count == 0) return;
    lanes.permute(plan, stat, obs, rank, k, count, set.nperm, sum);
    write_inference(plan, set, out, stat, idx, obs, lanes.buf.vals, sum, count);
    count = 0;
  }
};

// The inference of the positions begin .. end - 1 (one run of the schedule) with the
// worker's lanes: the usable observations with a neighbour join the worker's group in
// ascending order, and each full group runs in one kernel.
template <class Stat>
inline void infer_run(const graph &g, const pass_plan &plan, const inference_setup &set,
                      const inference_out &out, const Stat &stat, thread_lanes &lanes,
                      lane_group<Stat> &group, int begin, int end) {
  const int L = plan.kernel.lanes;
  for (int q = begin; q < end; ++q) {
    const int i = observation_at(set, q);
    int ki = 0;
    double W = 0.0;
    // Drawing its own value, the observation's neighbours fill slots 1 .. k.
    constexpr int own = draws_own<Stat>::value ? 1 : 0;
    if (!gather(g, i, stat, plan.m - own, lanes.gathered + own, &ki, &W)) {
      write_skipped(out, q);
      continue;
    }
    const int c = group.count;
    group.obs[c] = stat.prepare(i, ki, W);
    if constexpr (own == 1) stat.own_slot(lanes.gathered, ki, W);
    lanes.load_lane(plan, c, set.seed, i, ki + own);
    group.idx[c] = q;
    group.k[c] = ki + own;
    // Rank n_valid is past every slot: the whole of valid_idx, the observation included.
    group.rank[c] = own ? plan.n_valid : lanes.rank_of(plan, i);
    if (++group.count == L) group.flush(plan, set, out, stat, lanes);
  }
}

// Past the caches the kernel reads the drawn observations' values at random from all n of
// them, and on 4 KiB pages most of those reads miss the TLB too. With transparent huge
// pages (Linux), the columns are copied, each contiguous (stride 1), into one block on
// huge pages that *slot owns (freed by free()), and the plan reads the copy: the same
// values, so the same bits. Elsewhere, or when the block cannot be had, the plan keeps the
// caller's columns.
inline void columns_on_huge_pages(pass_plan *plan, scratch *s, void **slot) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const gathered_columns c = plan->columns;
  if (!values_on_huge_pages(plan->n_valid) || c.count <= 0) return;
  const int64_t n = (int64_t)plan->valid_idx[plan->n_valid - 1] + 1;  // values read: 0 .. n - 1
  const size_t huge = (size_t)2 << 20;
  const size_t bytes = ((size_t)c.count * (size_t)n * sizeof(double) + huge - 1) / huge * huge;
  double *copy = (double *)aligned_alloc(huge, bytes);
  if (copy == nullptr) return;
  *slot = copy;
  madvise(copy, bytes, MADV_HUGEPAGE);
  const double **cols = scratch_array<const double *>(s, c.count);
  for (int k = 0; k < c.count; ++k) {
    double *to = copy + (int64_t)k * n;
    const double *from = c.col[k];
    if (c.stride == 1)
      memcpy(to, from, sizeof(double) * (size_t)n);
    else
      for (int64_t j = 0; j < n; ++j) to[j] = from[j * c.stride];
    cols[k] = to;
  }
  plan->columns = gathered_columns{cols, c.count, 1};
#else
  (void)plan, (void)s, (void)slot;
#endif
}

// Runs the whole inference pass of one statistic; returns nonzero when a worker could not
// allocate its workspace (then no output was written). valid_idx, the per-slot divisors
// and the workers' memory go into *s, which the caller releases, also when a user
// interrupt between two blocks ends the pass.
template <class Stat>
inline int permutation_pass(const graph &g, const inference_setup &set, const inference_out &out,
                            const Stat &stat, scratch *s) {
  const int n = g.n, nperm = set.nperm, count = positions(g, set);
  pass_plan plan = plan_pass(g, nperm, stat.columns(), s, draws_own<Stat>::value);
  const test_knobs knobs = call_knobs();
  const int T =
      decide_team(set.nthreads, inference_work(g.row_ptr, g.na_flag, nperm, set.obs, count));
  perm_ws *const workspaces = scratch_array<perm_ws>(s, T);
  thread_lanes *const workers = scratch_array<thread_lanes>(s, T);
  // Two blocks per worker from the C allocator, its workspace and its buffers, and one more for the
  // values' copy on huge pages.
  void **const worker_blocks = reserve_c_blocks(s, 2 * T + 1);
  columns_on_huge_pages(&plan, s, worker_blocks + 2 * T);

  // Each thread allocates its own workspace, once for the whole pass. Both ints are
  // written inside the region and read only after it, whose end orders the writes (the
  // flag is only ever set to 1), so plain ints suffice.
  int alloc_failed = 0, team = 1;
#pragma omp parallel num_threads(T)
  {
    const int t = omp_get_thread_num();
    if (t == 0) team = omp_get_num_threads();
    thread_buffers tb;
    const int ws_failed = perm_ws_alloc(&workspaces[t], n, nperm);
    worker_blocks[2 * t] = workspaces[t].block;
    const int tb_failed = thread_buffers_alloc(&tb, workspaces[t], plan.kernel.lanes, plan.n_valid,
                                               nperm, plan.slot_count, plan.columns.count);
    worker_blocks[2 * t + 1] = tb.block;
    if (ws_failed || tb_failed)
      alloc_failed = 1;
    else
      new (&workers[t]) thread_lanes(plan, tb, workspaces[t]);
  }
  team_ran(team);
  if (alloc_failed) return 1;

  const int fixed = knobs.block_observations;
  const int procs = omp_get_num_procs();
  const int64_t budget = block_work_per_thread * (team < procs ? team : procs);
  for (int start = 0; start < count;) {
    const int end = block_end(g, set, plan, start, fixed, budget);
#pragma omp parallel num_threads(team)
    {
      // The worker's state on its own stack while it runs: the states of neighbouring
      // threads share cache lines in the table, and the pools write theirs at every swap.
      const int t = omp_get_thread_num();
      thread_lanes lanes = workers[t];
      lane_group<Stat> group;
      group.count = 0;
      const int runs = (end - start + run_length - 1) / run_length;
#pragma omp for schedule(monotonic : dynamic, 1) nowait
      for (int r = 0; r < runs; ++r) {
        const int b = start + r * run_length;
        infer_run(g, plan, set, out, stat, lanes, group, b,
                  end - b < run_length ? end : b + run_length);
      }
      group.flush(plan, set, out, stat, lanes);
      workers[t] = lanes;
    }
    start = end;
    if (start < count) check_user_interrupt();
  }
  return 0;
}

// Entry-point shape shared by the inference functions: prepare (on the calling thread,
// allocating into the scratch record), run the engine, release, then report a failure.
template <class Prepare>
inline void run_inference(scratch *s, Prepare &&prepare_and_run) {
  int failed = 0;
  with_scratch(s, [&] { failed = prepare_and_run(); });
  if (failed) raise_alloc_failure();
}

// Policy pieces shared by several statistics.
struct no_extra_skips {
  bool skip_early(int) const { return false; }
  bool skip_gathered(double) const { return false; }
};

struct smaller_tail_p {
  template <class Obs>
  double p_value(int, const Obs &, const tail_counts &c, double, double, int nperm,
                 int mid_p) const {
    return pvalue_smaller_tail(c, nperm, mid_p);
  }
};

}  // namespace tarnwick

TARNWICK_EXACT_END

#endif  // TARNWICK_ENGINE_H
