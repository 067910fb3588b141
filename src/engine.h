// The permutation engine, written once for every statistic: the policy a statistic plugs
// in, the permutations of one observation and permutation_pass<Stat>, which owns the valid
// list, the allocation protocol, seeding, gather, pools, counting, moments and NaN outputs.
// No R API inside a parallel region; no state kept between calls.
#ifndef TARNWICK_ENGINE_H
#define TARNWICK_ENGINE_H

#include <limits.h>
#include <omp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <type_traits>

#include "exact_arithmetic.h"
#include "graph.h"
#include "lanes.h"
#include "pools.h"
#include "scratch.h"
#include "streams.h"
#include "tail_rules.h"
#include "tarnwick.h"
#include "threads.h"

TARNWICK_EXACT_BEGIN

namespace tarnwick {

struct inference_setup {
  const double *observed;
  int nperm;
  uint64_t seed;
  int nthreads;
  int mid_p;
};

struct inference_out {
  double *p_val, *mean, *var, *skew, *kurt;
};

// A statistic plugs in as a policy with:
//   obs_t                                   what it keeps for one observation
//   bool skip_early(int i)                  extra skip after the exclusion test
//   bool skip_gathered(double W)            extra skip after the gather
//   obs_t prepare(int i, int k, double W)
//   double permuted(const obs_t&, const int *drawn, const double *w, int k)
//   void prefetch(int c)                    hint: observation c's values are read soon
//   double p_value(int i, const obs_t&, const tail_counts&, double observed, double mean,
//                  int nperm, int mid_p)   the p-value (and any per-observation codes)
// Every member runs on a worker thread: none may call the R API.

// The nperm permutations of one observation. Pipelined, in three stages so that the memory
// latency of large graphs overlaps: the draws of permutation p + 2 (which depend on the
// stream alone, and prefetch the pool slots they will swap), the swaps of p + 1 (which
// prefetch the candidates' values), and the value of p. Draws, swaps and values happen in
// exactly the order of the plain loop, so every result is the same.
template <bool Pipelined, class Stat, class Pool>
inline double run_permutations(const Stat &stat, const typename Stat::obs_t &obs, uint64_t *st,
                               const slot_divisor *slots, Pool &pool, int *ring, const double *w,
                               int k, int nperm, double *vals) {
  double sum = 0.0;
  if (!Pipelined) {
    for (int p = 0; p < nperm; ++p) {
      for (int t = 0; t < k; ++t) pool.swap(t, t + (int)draw(st, slots[t]));
      const double v = stat.permuted(obs, pool.front(), w, k);
      vals[p] = v;
      sum += v;
    }
    return sum;
  }
  int *J[3] = {ring, ring + k, ring + 2 * k};  // slot chosen by each of the k draws
  int *D[2] = {ring + 3 * k, ring + 4 * k};    // drawn observations, in slot order
  auto draw_slots = [&](int *Jp) {
    for (int t = 0; t < k; ++t) {
      const int j = t + (int)draw(st, slots[t]);
      Jp[t] = j;
      pool.prefetch(j);
    }
  };
  auto swap_slots = [&](const int *Jp, int *Dp) {
    for (int t = 0; t < k; ++t) {
      Dp[t] = pool.swap(t, Jp[t]);
      stat.prefetch(Dp[t]);
    }
  };
  if (nperm > 0) draw_slots(J[0]);
  if (nperm > 1) draw_slots(J[1]);
  if (nperm > 0) swap_slots(J[0], D[0]);
  int j_next = 1, j_ahead = 2;  // ring positions of permutations p + 1 and p + 2
  for (int p = 0; p < nperm; ++p) {
    if (p + 2 < nperm) draw_slots(J[j_ahead]);
    if (p + 1 < nperm) swap_slots(J[j_next], D[(p + 1) & 1]);
    j_next = j_ahead;
    j_ahead = j_ahead == 2 ? 0 : j_ahead + 1;
    const double v = stat.permuted(obs, D[p & 1], w, k);
    vals[p] = v;
    sum += v;
  }
  return sum;
}

template <class Stat, class Pool>
inline double permute_with(bool pipelined, const Stat &stat, const typename Stat::obs_t &obs,
                           uint64_t *st, const slot_divisor *slots, Pool &pool, int *ring,
                           const double *w, int k, int nperm, double *vals) {
  return pipelined ? run_permutations<true>(stat, obs, st, slots, pool, ring, w, k, nperm, vals)
                   : run_permutations<false>(stat, obs, st, slots, pool, ring, w, k, nperm, vals);
}

// The nperm permutations of up to lane_count observations at once, lane g on pool[g] with
// its own stream in *ls; a lane with k[g] = 0 is absent. Per permutation, the draws of every
// lane in lockstep (draw_lanes), then lane by lane the swaps and the value: each lane makes
// exactly the draws, swaps and sums of its observation's plain loop, in the same order.
// Pipelined as run_permutations: draws of p + 2, swaps of p + 1, value of p. ring holds
// 5 * lane_count * stride slot indices (stride >= every k[g]); sum[g] is lane g's total.
template <bool Pipelined, class Stat, class Pool>
inline void permute_lanes(const Stat &stat, const typename Stat::obs_t *obs, const int *k,
                          int kmax, Pool *pool_io, double *const *w, double *const *vals,
                          int nperm, lane_draw_fn draw_lanes, lane_streams *ls,
                          const slot_divisor *slots, int *ring, int stride, double *sum) {
  constexpr int G = lane_count;
  Pool pool[G];  // copies: stores into the pools cannot then be taken to change them
  for (int g = 0; g < G; ++g) {
    pool[g] = pool_io[g];
    sum[g] = 0.0;
  }
  const int width = G * stride;
  if (!Pipelined) {
    int *J = ring;
    for (int p = 0; p < nperm; ++p) {
      draw_lanes(ls, slots, k, kmax, J);
      for (int g = 0; g < G; ++g) {
        const int kg = k[g];
        if (kg == 0) continue;
        Pool P = pool[g];
        for (int t = 0; t < kg; ++t) P.swap(t, J[t * G + g]);
        pool[g] = P;
        const double v = stat.permuted(obs[g], P.front(), w[g], kg);
        vals[g][p] = v;
        sum[g] += v;
      }
    }
  } else {
    int *J[3] = {ring, ring + width, ring + 2 * width};  // slots drawn, slot-major
    int *D[2] = {ring + 3 * width, ring + 4 * width};    // drawn observations, lane-major
    auto draw_slots = [&](int *Jp) {
      draw_lanes(ls, slots, k, kmax, Jp);
      for (int g = 0; g < G; ++g)
        for (int t = 0; t < k[g]; ++t) pool[g].prefetch(Jp[t * G + g]);
    };
    auto swap_slots = [&](const int *Jp, int *Dp) {
      for (int g = 0; g < G; ++g) {
        const int kg = k[g];
        Pool P = pool[g];
        for (int t = 0; t < kg; ++t) {
          const int d = P.swap(t, Jp[t * G + g]);
          Dp[g * stride + t] = d;
          stat.prefetch(d);
        }
        pool[g] = P;
      }
    };
    if (nperm > 0) draw_slots(J[0]);
    if (nperm > 1) draw_slots(J[1]);
    if (nperm > 0) swap_slots(J[0], D[0]);
    int j_next = 1, j_ahead = 2;
    for (int p = 0; p < nperm; ++p) {
      if (p + 2 < nperm) draw_slots(J[j_ahead]);
      if (p + 1 < nperm) swap_slots(J[j_next], D[(p + 1) & 1]);
      j_next = j_ahead;
      j_ahead = j_ahead == 2 ? 0 : j_ahead + 1;
      for (int g = 0; g < G; ++g)
        if (k[g] > 0) {
          const double v = stat.permuted(obs[g], D[p & 1] + g * stride, w[g], k[g]);
          vals[g][p] = v;
          sum[g] += v;
        }
    }
  }
  for (int g = 0; g < G; ++g) pool_io[g] = pool[g];
}

// What a pass fixes before its region: the usable observations in ascending order, the
// divisors m, m - 1, ... of the slots, the pools and the moment factors.
struct pass_plan {
  const int *valid_idx;
  int n_valid;
  int m;  // candidates of an observation: the other usable ones
  const slot_divisor *slots;
  int slot_count;
  pool_plan pools;
  moment_factors factors;
  int lanes;                // observations in flight per thread: 1 or lane_count
  lane_draw_fn draw_lanes;  // their lockstep draws (null with one lane)
};

// Allocates valid_idx and the divisors into *s, which the caller releases.
inline pass_plan plan_pass(const graph &g, int nperm, scratch *s) {
  const int n = g.n;
  pass_plan plan;
  s->valid_idx = scratch_array<int>(n);
  int n_valid = 0;
  for (int i = 0; i < n; ++i)
    if (g.na_flag[i] == 0) s->valid_idx[n_valid++] = i;
  plan.valid_idx = s->valid_idx;
  plan.n_valid = n_valid;
  plan.m = n_valid - 1;

  // As many slots as the longest usable row can fill.
  int slot_count = 0;
  for (int i = 0; i < n; ++i)
    if (g.na_flag[i] == 0) {
      const int64_t len = (int64_t)g.row_ptr[i + 1] - g.row_ptr[i];
      if (len > slot_count) slot_count = len > plan.m ? plan.m : (int)len;
    }
  if (slot_count < 0) slot_count = 0;
  s->slots = scratch_array<slot_divisor>(slot_count);
  for (int t = 0; t < slot_count; ++t) s->slots[t] = make_slot_divisor((uint64_t)(plan.m - t));
  plan.slots = s->slots;
  plan.slot_count = slot_count;
  plan.pools = plan_pools(n, n_valid, nperm, slot_count);
  plan.factors = make_moment_factors(nperm);
  plan.draw_lanes = lane_drawer();
  plan.lanes = plan_lanes(plan.pools, n_valid, plan.draw_lanes);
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

// Per-thread buffers and the pools that live in them, one set per lane, positioned by rank
// in valid_idx. One observation at a time runs on lane 0's pools (an overlay's fallback on
// lane 0's array pool), with the weights and values of whichever lane it was gathered into.
struct thread_pools {
  array_pool array[lane_count];
  overlay_pool<true> dense[lane_count];
  overlay_pool<false> sparse[lane_count];
  double *w[lane_count], *vals[lane_count];
  lane_streams streams;
  int *ring;
  int cursor;  // rank in valid_idx of the last observation handled

  thread_pools(const pass_plan &plan, const thread_buffers &tb)
      : array{}, dense{}, sparse{}, w{}, vals{}, streams{}, ring(tb.ring), cursor(0) {
    const unsigned shift = 64 - plan.pools.table_bits;
    for (int l = 0; l < plan.lanes; ++l) {
      const lane_buffers &b = tb.lane[l];
      array[l] = array_pool{b.pool, plan.valid_idx, plan.m, -1, b.log, 0, false};
      dense[l] = overlay_pool<true>{plan.valid_idx, 0, 0, b.head, b.table, shift, b.touched, 0};
      sparse[l] = overlay_pool<false>{plan.valid_idx, 0, 0, b.head, b.table, shift, b.touched, 0};
      w[l] = b.w;
      vals[l] = b.vals;
    }
  }

  // Rank of usable observation i in valid_idx, from the last one: observations come in
  // ascending order within a chunk, so the walk is short.
  int rank_of(const pass_plan &plan, int i) {
    while (cursor < plan.n_valid && plan.valid_idx[cursor] < i) ++cursor;
    while (cursor > 0 && plan.valid_idx[cursor - 1] >= i) --cursor;
    return cursor;
  }

  // The nperm permutations of observation i from its stream, into vals; returns their sum
  // in permutation order. The pools are left ready for the next observation.
  template <class Stat>
  double permute(const pass_plan &plan, const Stat &stat, const typename Stat::obs_t &obs,
                 uint64_t seed, int i, const double *w_i, int k, int nperm, double *vals_i) {
    uint64_t st[4];
    derive_stream(seed, i, st);
    const int rank = rank_of(plan, i);
    const bool pl = plan.pools.pipelined;
    const slot_divisor *slots = plan.slots;
    double sum = 0.0;
    switch (plan.pools.choose((int64_t)nperm * k)) {
      case pool_choice::dense_overlay:
        dense[0].begin(rank, k);
        sum = permute_with(pl, stat, obs, st, slots, dense[0], ring, w_i, k, nperm, vals_i);
        dense[0].end();
        break;
      case pool_choice::sparse_overlay:
        sparse[0].begin(rank, k);
        sum = permute_with(pl, stat, obs, st, slots, sparse[0], ring, w_i, k, nperm, vals_i);
        sparse[0].end();
        break;
      case pool_choice::array_log:
      case pool_choice::array_refill:
        array[0].begin(rank, (int64_t)nperm * k <= plan.pools.log_cap);
        sum = permute_with(pl, stat, obs, st, slots, array[0], ring, w_i, k, nperm, vals_i);
        array[0].end(k);
        break;
    }
    return sum;
  }

  // The permutations of the `count` lanes filled (streams set, lanes from count on absent
  // with k = 0), each on its own pool of the kind that the plan gives every lane.
  template <class Stat>
  void permute_lanes_of(const pass_plan &plan, const Stat &stat, const typename Stat::obs_t *obs,
                        const int *rank, const int *k, int count, int kmax, int nperm,
                        double *sum) {
    const bool pl = plan.pools.pipelined;
    const int stride = plan.slot_count;
    auto run = [&](auto *pool) {
      if (pl)
        permute_lanes<true>(stat, obs, k, kmax, pool, w, vals, nperm, plan.draw_lanes, &streams,
                            plan.slots, ring, stride, sum);
      else
        permute_lanes<false>(stat, obs, k, kmax, pool, w, vals, nperm, plan.draw_lanes,
                             &streams, plan.slots, ring, stride, sum);
    };
    if (!plan.pools.overlay) {
      for (int g = 0; g < count; ++g)
        array[g].begin(rank[g], (int64_t)nperm * k[g] <= plan.pools.log_cap);
      run(array);
      for (int g = 0; g < count; ++g) array[g].end(k[g]);
    } else if (plan.pools.dense) {
      for (int g = 0; g < count; ++g) dense[g].begin(rank[g], k[g]);
      run(dense);
      for (int g = 0; g < count; ++g) dense[g].end();
    } else {
      for (int g = 0; g < count; ++g) sparse[g].begin(rank[g], k[g]);
      run(sparse);
      for (int g = 0; g < count; ++g) sparse[g].end();
    }
  }
};

// The worker memory lives in the scratch record (an interrupt between blocks unwinds
// through its cleanup), so a worker's state must need no destructor.
static_assert(std::is_trivially_destructible<thread_pools>::value,
              "worker state is released by free() alone");

// The inference pass runs in blocks of observations, one parallel region each; between
// blocks the calling thread checks for a user interrupt. A block holds about this much
// work per thread (a unit: one slot of one permutation, a few nanoseconds), so that it
// lasts some tens of milliseconds for any thread count.
constexpr int64_t block_work_per_thread = (int64_t)1 << 23;

// The end of the block that starts at observation `start`: as many observations as fill
// `budget` by their estimated work (an observation with a row: its nperm * k slots, the
// moments and, with the array pool, a refill; any other: about nothing).
inline int block_end(const graph &g, const pass_plan &plan, int nperm, int start, int fixed,
                     int64_t budget) {
  const int n = g.n;
  if (fixed > 0) return fixed < n - start ? start + fixed : n;
  const int64_t per_row = (int64_t)nperm + 32 + (plan.pools.overlay ? 0 : plan.n_valid / 16);
  int64_t work = 0;
  int i = start;
  while (i < n && work < budget) {
    const int64_t len = (int64_t)g.row_ptr[i + 1] - g.row_ptr[i];
    if (g.na_flag[i] == 0 && len > 0) work += (int64_t)nperm * len + per_row;
    ++work;
    ++i;
  }
  return i;
}

// The outputs of observation i from its nperm permuted values and their sum.
template <class Stat>
inline void write_inference(const pass_plan &plan, const inference_setup &set,
                            const inference_out &out, const Stat &stat, int i,
                            const typename Stat::obs_t &obs, const double *vals, double sum) {
  const int nperm = set.nperm;
  const double o = set.observed[i];
  const permutation_summary r = summarise_permutations(vals, nperm, sum, o, plan.factors);
  out.p_val[i] = stat.p_value(i, obs, r.counts, o, r.mean, nperm, set.mid_p);
  out.mean[i] = with_canonical_nan(r.mean);
  out.var[i] = with_canonical_nan(r.var);
  out.skew[i] = with_canonical_nan(r.skew);
  out.kurt[i] = with_canonical_nan(r.kurt);
}

// The inference of the observations begin .. end - 1 (one run of the schedule) with the
// worker's pools: up to plan.lanes of them in flight together. An observation that cannot
// share (an overlay too small for its permutations, or nothing to permute) runs alone, at
// once; results do not depend on which observations shared.
template <class Stat>
inline void infer_run(const graph &g, const pass_plan &plan, const inference_setup &set,
                      const inference_out &out, const Stat &stat, thread_pools &pools, int begin,
                      int end) {
  const int nperm = set.nperm, L = plan.lanes;
  typename Stat::obs_t obs[lane_count];
  int idx[lane_count], k[lane_count], rank[lane_count];
  double sum[lane_count];
  int count = 0, kmax = 0;
  auto flush = [&] {
    if (count == 0) return;
    for (int q = count; q < lane_count; ++q) k[q] = 0;
    pools.permute_lanes_of(plan, stat, obs, rank, k, count, kmax, nperm, sum);
    for (int q = 0; q < count; ++q)
      write_inference(plan, set, out, stat, idx[q], obs[q], pools.vals[q], sum[q]);
    count = 0;
    kmax = 0;
  };
  for (int i = begin; i < end; ++i) {
    double *const w = pools.w[count];
    int ki = 0;
    double W = 0.0;
    if (!gather(g, i, stat, plan.m, w, &ki, &W)) {
      const double nan = R_NaN;
      out.p_val[i] = out.mean[i] = out.var[i] = out.skew[i] = out.kurt[i] = nan;
      continue;
    }
    obs[count] = stat.prepare(i, ki, W);
    const int64_t touches = (int64_t)nperm * ki;
    const pool_choice choice = plan.pools.choose(touches);
    const bool alone = L == 1 || nperm == 0 ||
                       (plan.pools.overlay && (choice == pool_choice::array_log ||
                                               choice == pool_choice::array_refill));
    if (alone) {
      double *const vals = pools.vals[count];
      const double total =
          nperm > 0 ? pools.permute(plan, stat, obs[count], set.seed, i, w, ki, nperm, vals) : 0.0;
      write_inference(plan, set, out, stat, i, obs[count], vals, total);
      continue;
    }
    uint64_t st[4];
    derive_stream(set.seed, i, st);
    lane_stream_set(&pools.streams, count, st);
    idx[count] = i;
    k[count] = ki;
    rank[count] = pools.rank_of(plan, i);
    if (ki > kmax) kmax = ki;
    if (++count == L) flush();
  }
  flush();
}

// Runs the whole inference pass of one statistic; returns nonzero when a worker could not
// allocate its workspace (then no output was written). valid_idx, the per-slot divisors
// and the workers' memory go into *s, which the caller releases, also when a user
// interrupt between two blocks ends the pass.
template <class Stat>
inline int permutation_pass(const graph &g, const inference_setup &set, const inference_out &out,
                            const Stat &stat, scratch *s) {
  const int n = g.n, nperm = set.nperm;
  const pass_plan plan = plan_pass(g, nperm, s);
  const test_knobs knobs = call_knobs();
  const int T = decide_team(set.nthreads, inference_work(n, g.row_ptr, g.na_flag, nperm));
  s->worker_count = T;
  s->workspaces = scratch_array<perm_ws>(T);
  s->buffer_blocks = scratch_array<void *>(T);
  s->worker_states = scratch_array<thread_pools>(T);
  thread_pools *const workers = static_cast<thread_pools *>(s->worker_states);

  // Each thread allocates its own workspace, once for the whole pass. Both ints are
  // written inside the region and read only after it, whose end orders the writes (the
  // flag is only ever set to 1), so plain ints suffice.
  int alloc_failed = 0, team = 1;
#pragma omp parallel num_threads(T)
  {
    const int t = omp_get_thread_num();
    if (t == 0) team = omp_get_num_threads();
    thread_buffers tb;
    const int ws_failed = perm_ws_alloc(&s->workspaces[t], n, nperm);
    const int tb_failed = thread_buffers_alloc(&tb, s->workspaces[t], plan.lanes, n, nperm,
                                               plan.slot_count, plan.pools);
    s->buffer_blocks[t] = tb.block;
    if (ws_failed || tb_failed)
      alloc_failed = 1;
    else
      new (&workers[t]) thread_pools(plan, tb);
  }
  team_ran(team);
  if (alloc_failed) return 1;

  const int fixed = knobs.block_observations;
  const int procs = omp_get_num_procs();
  const int64_t budget = block_work_per_thread * (team < procs ? team : procs);
  for (int start = 0; start < n;) {
    const int end = block_end(g, plan, nperm, start, fixed, budget);
#pragma omp parallel num_threads(team)
    {
      // The worker's state on its own stack while it runs: the states of neighbouring
      // threads share cache lines in the table, and the pools write theirs at every swap.
      const int t = omp_get_thread_num();
      thread_pools pools = workers[t];
      const int runs = (end - start + run_length - 1) / run_length;
#pragma omp for schedule(monotonic : dynamic, 1)
      for (int r = 0; r < runs; ++r) {
        const int b = start + r * run_length;
        infer_run(g, plan, set, out, stat, pools, b, end - b < run_length ? end : b + run_length);
      }
      workers[t] = pools;
    }
    start = end;
    if (start < n) check_user_interrupt();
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
