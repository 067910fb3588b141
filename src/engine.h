// The inference core shared by every statistic: neighbour-graph rules, the observed-pass
// frame, random streams, p-value and moment rules and the one permutation engine.
// Nothing here calls the R API inside a parallel region or keeps state between calls.
#ifndef TARNWICK_ENGINE_H
#define TARNWICK_ENGINE_H

#include "exact_arith.h"

// Every product and sum is rounded as written: no fused multiply-add, whatever the flags.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <math.h>
#include <omp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include <R.h>
#include <Rinternals.h>

#include "tarnwick.h"

namespace tarnwick {

// ---------------------------------------------------------------------------------------
// Neighbour graph

struct graph {
  int n;
  const int *row_ptr;
  const int *col_idx;
  const double *weights;
  const int *na_flag;
};

enum class row_kind { excluded, empty, reversed, normal };

// Shape of observation i's row; an excluded observation's row is never read.
inline row_kind classify_row(const graph &g, int i) {
  if (g.na_flag[i] != 0) return row_kind::excluded;
  const int s = g.row_ptr[i], e = g.row_ptr[i + 1];
  if (s == e) return row_kind::empty;
  if (s > e) return row_kind::reversed;
  return row_kind::normal;
}

// Visits the valid neighbour entries of a normal row in entry order: visit(c, w).
template <class Visit>
inline void for_each_valid(const graph &g, int i, Visit &&visit) {
  const int e = g.row_ptr[i + 1];
  for (int j = g.row_ptr[i]; j < e; ++j) {
    const int c = g.col_idx[j];
    if (c != i && g.na_flag[c] == 0) visit(c, g.weights[j]);
  }
}

// The observed pass: one region, each thread a contiguous block by the static division
// (q = n / T, the first n % T threads one more), observations of a block in ascending order.
template <class Body>
inline void observed_pass(int n, int nthreads, const Body &body) {
#pragma omp parallel num_threads(nthreads)
  {
    const int T = omp_get_num_threads(), t = omp_get_thread_num();
    const int q = n / T, r = n % T;
    const int start = t < r ? t * (q + 1) : t * q + r;
    const int count = t < r ? q + 1 : q;
    for (int i = start; i < start + count; ++i) body(i);
  }
}

// A NaN result is written as R's NaN: the sign and payload of a NaN made by arithmetic
// depend on the order in which a compiler puts the operands, and outputs must not.
inline double settled(double v, double nan) { return v == v ? v : nan; }

// Sum of x over the usable observations, ascending, from 0.0 (local G and G*).
inline double usable_sum(const graph &g, const double *x) {
  double S = 0.0;
  for (int i = 0; i < g.n; ++i)
    if (g.na_flag[i] == 0) S += x[i];
  return S;
}

// The per-observation part of the local G and G* observed passes: code 3 for a missing
// observation, 4 for an empty or reversed row, no valid neighbour or a zero weight total;
// otherwise value(i, k, W, L) with L the weighted sum of the neighbours' x. The code of a
// computed value stays 0 until the sweeps below.
template <class Value>
inline void g_family_observed(const graph &g, const double *x, double *val, int *cluster,
                              int nthreads, const Value &value) {
  observed_pass(g.n, nthreads, [&](int i) {
    cluster[i] = 0;
    const row_kind kind = classify_row(g, i);
    if (kind != row_kind::normal) {
      val[i] = 0.0;
      cluster[i] = kind == row_kind::excluded ? 3 : 4;
      return;
    }
    int k = 0;
    double W = 0.0, L = 0.0;
    for_each_valid(g, i, [&](int c, double w) {
      ++k;
      W += w;
      L += w * x[c];
    });
    if (k == 0 || W == 0) {
      val[i] = 0.0;
      cluster[i] = 4;
      return;
    }
    value(i, k, W, L);
  });
}

// High/low sweeps of local G and G* over the observations with a computed value:
// code 1 where the mean of those values is <= the value, else 2 (NaN gives 2).
template <class Computed>
inline void high_low_sweeps(int n, const double *val, int *cluster, Computed computed) {
  double sum = 0.0;
  int count = 0;
  for (int i = 0; i < n; ++i)
    if (computed(i)) {
      sum += val[i];
      ++count;
    }
  if (count == 0) return;
  const double mean = sum / count;
  for (int i = 0; i < n; ++i)
    if (computed(i)) cluster[i] = mean <= val[i] ? 1 : 2;
}

// ---------------------------------------------------------------------------------------
// Random streams

constexpr uint64_t golden_gamma = 0x9E3779B97F4A7C15ULL;

inline uint64_t rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

inline uint64_t splitmix64_step(uint64_t *state) {
  uint64_t z = (*state += golden_gamma);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

inline uint64_t xoshiro_step(uint64_t *s) {
  const uint64_t result = rotl(s[0] + s[3], 23) + s[0];
  const uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

// The stream of observation i depends on seed and i alone.
inline void derive_stream(uint64_t seed, int i, uint64_t *s) {
  uint64_t z = seed + (uint64_t)i * golden_gamma;
  for (int w = 0; w < 4; ++w) s[w] = splitmix64_step(&z);
  if ((s[0] | s[1] | s[2] | s[3]) == 0) s[0] = 1;
}

// rng_int(state, d) with the rejection threshold and the remainder precomputed for one
// divisor: the quotient by Granlund-Montgomery multiplication (exact for every 64-bit r),
// so every result equals r % d of the accepted r.
struct slot_divisor {
  uint64_t magic;
  uint64_t threshold;
  uint64_t d;
  unsigned sh1, sh2;
};

inline slot_divisor make_slot_divisor(uint64_t d) {
  slot_divisor sd;
  unsigned l = 0;
  while (l < 64 && ((uint64_t)1 << l) < d) ++l;  // l = ceil(log2 d); d < 2^31 here
  const __uint128_t num = ((__uint128_t)(((uint64_t)1 << l) - d)) << 64;
  sd.magic = (uint64_t)(num / d) + 1;
  sd.threshold = (0 - d) % d;
  sd.d = d;
  sd.sh1 = l < 1 ? l : 1;
  sd.sh2 = l > 1 ? l - 1 : 0;
  return sd;
}

inline uint64_t fast_mod(uint64_t r, const slot_divisor &sd) {
  const uint64_t t1 = (uint64_t)(((__uint128_t)sd.magic * r) >> 64);
  const uint64_t q = (t1 + ((r - t1) >> sd.sh1)) >> sd.sh2;
  return r - q * sd.d;
}

inline uint64_t draw(uint64_t *s, const slot_divisor &sd) {
  uint64_t r;
  do {
    r = xoshiro_step(s);
  } while (r < sd.threshold);
  return fast_mod(r, sd);
}

// ---------------------------------------------------------------------------------------
// p-value and moment rules

// Counts of the permuted values against the observed value o (ordered comparisons).
struct tail_counts {
  int ge;  // v >= o
  int eq;  // v == o
  int lt;  // v < o
};

// Folded rule (min(A, B) + 1) / (N + 1) with A = #(v >= o), B = N - A; or the mid-p rule
// over the mid-rank I = B + (T + 2) / 2, truncated.
inline double pvalue_folded(const tail_counts &c, int nperm, int mid_p) {
  const double N = nperm;
  const int A = c.ge, B = nperm - c.ge;
  if (!mid_p) return (double)((A < B ? A : B) + 1) / (N + 1);
  const int I = (int)(B + (c.eq + 2) * 0.5);
  return fmin(I / (N + 1), (N + 2 - I) / (N + 1));
}

// Geary rule: the tail is chosen by comparing the observed value with the permutation mean.
struct geary_tail {
  double p;
  bool lower;  // observed <= mean
};

inline geary_tail pvalue_geary(const tail_counts &c, double observed, double mean, int nperm,
                               int mid_p) {
  const double N = nperm;
  geary_tail g;
  g.lower = observed <= mean;
  const int count = g.lower ? c.lt + c.eq : nperm - (c.lt + c.eq);
  if (!mid_p) {
    g.p = (count + 1) / (N + 1);
  } else {
    const int G = (int)((c.eq + 2) * 0.5 + c.lt);
    g.p = fmin(G / (N + 1), (N + 2 - G) / (N + 1));
  }
  return g;
}

// ---------------------------------------------------------------------------------------
// Scratch memory of one call on the calling thread. Zero-filled, so the cleanup frees
// exactly what was allocated so far, on the normal exit and when an R error unwinds.

struct scratch {
  int *valid_idx;
  double *x_sq;
  double **cols;
  int ncols;
  slot_divisor *slots;
  const double **col_table;  // pointers into R vectors: only the table itself is ours
};

inline void free_scratch(scratch *s) {
  if (s->valid_idx) R_chk_free(s->valid_idx);
  s->valid_idx = nullptr;
  if (s->x_sq) R_chk_free(s->x_sq);
  s->x_sq = nullptr;
  if (s->cols) {
    for (int v = 0; v < s->ncols; ++v) {
      if (s->cols[v]) R_chk_free(s->cols[v]);
      s->cols[v] = nullptr;
    }
    R_chk_free(s->cols);
    s->cols = nullptr;
  }
  if (s->slots) R_chk_free(s->slots);
  s->slots = nullptr;
  if (s->col_table) R_chk_free(s->col_table);
  s->col_table = nullptr;
}

template <class Body>
struct protected_call {
  Body *body;
  scratch *s;
  static SEXP run(void *data) {
    (*static_cast<protected_call *>(data)->body)();
    return R_NilValue;
  }
  static void cleanup(void *data, Rboolean) { free_scratch(static_cast<protected_call *>(data)->s); }
};

// Runs body (which allocates into *s) so that *s is released on both exits. Returns after
// the release; an R error raised inside continues unwinding after the release.
template <class Body>
inline void with_scratch(scratch *s, Body &&body) {
  SEXP token = Rf_protect(R_MakeUnwindCont());
  protected_call<typename std::remove_reference<Body>::type> pc{&body, s};
  R_UnwindProtect(pc.run, &pc, pc.cleanup, &pc, token);
  Rf_unprotect(1);
}

inline double *alloc_doubles(int n) {
  return (double *)R_chk_calloc((size_t)(n > 0 ? n : 1), sizeof(double));
}

// Squares x[j] * x[j] for every j, in index order.
inline double *build_squares(int n, const double *x) {
  double *sq = alloc_doubles(n);
  for (int j = 0; j < n; ++j) sq[j] = x[j] * x[j];
  return sq;
}

[[noreturn]] inline void raise_alloc_failure() {
  Rf_error("Memory allocation failed in OpenMP parallel region.");
}

// ---------------------------------------------------------------------------------------
// The permutation engine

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
//   double finish(int i, const obs_t&, const tail_counts&, double observed, double mean,
//                 int nperm, int mid_p)    the p-value (and any per-observation codes)

// Candidate pools. For usable observation i of rank r in valid_idx, the pool that the first
// permutation shuffles is valid_idx without slot r, ascending: slot q holds
// valid_idx[q + (q >= r)]. Two representations give the same slots to every draw.

// The pool itself, n - 1 slots, for graphs whose pool fits the caches. Between observations
// it is either undone (the slots that the swaps touched, from a log, and the moved hole)
// or, when the permutations touched too much of it, refilled.
struct array_pool {
  int *pool;
  const int *valid;
  int m;
  int hole;  // -1: content unknown, refill
  int *log;
  int64_t len;
  bool logging;

  int canonical(int q) const { return valid[q + (q >= hole)]; }
  void begin(int r, bool log_swaps) {
    if (hole < 0) {
      memcpy(pool, valid, sizeof(int) * (size_t)r);
      memcpy(pool + r, valid + r + 1, sizeof(int) * (size_t)(m - r));
    } else if (r > hole) {
      memcpy(pool + hole, valid + hole, sizeof(int) * (size_t)(r - hole));
    } else if (r < hole) {
      memcpy(pool + r, valid + r + 1, sizeof(int) * (size_t)(hole - r));
    }
    hole = r;
    logging = log_swaps;
    len = 0;
  }
  void prefetch(int j) const { __builtin_prefetch(pool + j, 1); }
  int swap(int t, int j) {
    const int a = pool[t];
    pool[t] = pool[j];
    pool[j] = a;
    if (logging) log[len++] = j;
    return pool[t];
  }
  const int *front() const { return pool; }
  void end(int k) {
    if (!logging) {
      hole = -1;
      return;
    }
    for (int q = 0; q < k; ++q) pool[q] = canonical(q);
    for (int64_t l = 0; l < len; ++l) pool[log[l]] = canonical(log[l]);
  }
};

// The pool as the few slots that the shuffles changed: the first k slots in an array, the
// others in a small open-addressing table, every other slot read from valid_idx. Touching
// only what the permutations touch keeps large graphs out of the per-thread pool entirely,
// and needs no refill. Dense: no observation is excluded, so valid_idx[q] is q.
template <bool Dense>
struct overlay_pool {
  const int *valid;
  int hole, k;
  int *head;           // slots 0 .. k-1
  uint64_t *table;     // (slot << 32 | content) or empty_entry
  unsigned shift;      // 64 - log2(table size)
  uint32_t *touched;   // table positions in use
  int64_t n_touched;
  static constexpr uint64_t empty_entry = ~(uint64_t)0;

  int canonical(int q) const {
    const int p = q + (q >= hole);
    return Dense ? p : valid[p];
  }
  uint32_t home(int j) const { return (uint32_t)(((uint64_t)j * golden_gamma) >> shift); }
  void begin(int r, int k_obs) {
    hole = r;
    k = k_obs;
    for (int q = 0; q < k; ++q) head[q] = canonical(q);
  }
  void prefetch(int j) const {
    if (j < k) return;
    __builtin_prefetch(table + home(j), 1);
    if (!Dense) __builtin_prefetch(valid + j);
  }
  int swap(int t, int j) {
    const int a = head[t];
    if (j < k) {
      head[t] = head[j];
      head[j] = a;
      return head[t];
    }
    const uint32_t mask = (uint32_t)((~(uint64_t)0) >> shift);
    uint32_t h = home(j);
    for (;;) {
      const uint64_t e = table[h];
      if (e == empty_entry) {
        touched[n_touched++] = h;
        head[t] = canonical(j);
        break;
      }
      if ((int)(e >> 32) == j) {
        head[t] = (int)(uint32_t)e;
        break;
      }
      h = (h + 1) & mask;
    }
    table[h] = ((uint64_t)(uint32_t)j << 32) | (uint32_t)a;
    return head[t];
  }
  const int *front() const { return head; }
  void end() {
    for (int64_t l = 0; l < n_touched; ++l) table[touched[l]] = empty_entry;
    n_touched = 0;
  }
};

// The nperm permutations of one observation. Pipelined, in three stages so that the memory
// latency of large graphs overlaps: the draws of permutation p + 2 (which depend on the
// stream alone, and prefetch the pool slots they will swap), the swaps of p + 1 (which
// prefetch the candidates' values), and the value of p. Draws, swaps and values happen in
// exactly the order of the plain loop, so every result is the same.
template <bool Pipelined, class Stat, class Pool>
inline double run_permutations(const Stat &stat, const typename Stat::obs_t &obs, uint64_t *st,
                               const slot_divisor *slots, Pool &pool, int *ring,
                               const double *w, int k, int nperm, double *vals) {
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
  return pipelined
             ? run_permutations<true>(stat, obs, st, slots, pool, ring, w, k, nperm, vals)
             : run_permutations<false>(stat, obs, st, slots, pool, ring, w, k, nperm, vals);
}

// Per-thread buffers beside the workspace: the overlay's head, table and touched list, the
// array pool's undo log, and the pipeline's ring of 5 k slot indices. One malloc.
struct thread_buffers {
  void *block;
  int *head, *ring, *log;
  uint64_t *table;
  uint32_t *touched;
};

inline int thread_buffers_alloc(thread_buffers *tb, int slot_count, int64_t table_size,
                                int64_t max_touched, int64_t log_cap) {
  const size_t bytes = sizeof(uint64_t) * (size_t)table_size +
                       sizeof(uint32_t) * (size_t)max_touched +
                       sizeof(int) * ((size_t)log_cap + 6 * (size_t)slot_count) + 8;
  *tb = thread_buffers{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  tb->block = malloc(bytes);
  if (tb->block == nullptr) return 1;
  tb->table = (uint64_t *)tb->block;
  tb->touched = (uint32_t *)(tb->table + table_size);
  tb->head = (int *)(tb->touched + max_touched);
  tb->ring = tb->head + slot_count;
  tb->log = tb->ring + 5 * (size_t)slot_count;
  for (int64_t h = 0; h < table_size; ++h) tb->table[h] = ~(uint64_t)0;
  return 0;
}

// Runs the whole inference pass of one statistic; returns nonzero when a worker could not
// allocate its workspace (then no output was written). valid_idx and the per-slot divisors
// go into *s, which the caller releases.
template <class Stat>
inline int permutation_pass(const graph &g, const inference_setup &set,
                            const inference_out &out, const Stat &stat, scratch *s) {
  const int n = g.n, nperm = set.nperm;
  s->valid_idx = (int *)R_chk_calloc((size_t)(n > 0 ? n : 1), sizeof(int));
  int n_valid = 0;
  for (int i = 0; i < n; ++i)
    if (g.na_flag[i] == 0) s->valid_idx[n_valid++] = i;
  const int *valid_idx = s->valid_idx;
  const int m = n_valid - 1;

  // Divisors m, m - 1, ... for as many slots as the longest usable row can fill.
  int slot_count = 0;
  for (int i = 0; i < n; ++i)
    if (g.na_flag[i] == 0) {
      const int64_t len = (int64_t)g.row_ptr[i + 1] - g.row_ptr[i];
      if (len > slot_count) slot_count = len > m ? m : (int)len;
    }
  if (slot_count < 0) slot_count = 0;
  s->slots = (slot_divisor *)R_chk_calloc((size_t)(slot_count > 0 ? slot_count : 1),
                                          sizeof(slot_divisor));
  for (int t = 0; t < slot_count; ++t) s->slots[t] = make_slot_divisor((uint64_t)(m - t));
  const slot_divisor *slots = s->slots;

  const double f = (double)(nperm - 1) / (double)nperm;
  const double F3 = sqrt(f) * f, F4 = f * f;
  const double nan = R_NaN;
  const bool dense = n_valid == n;
  // Past the caches, the latency of the pool and of the values dominates: pipeline then.
  const bool pipelined = n_valid >= (1 << 15);
  // A pool that fits the caches stays an array, undone after each observation from a log
  // of its swaps (or refilled, when the log would be longer than a quarter of the pool).
  // A larger pool becomes an overlay of the slots that the permutations touch, when they
  // touch at most a quarter of it (and at most 2^19 slots); otherwise it is refilled.
  const bool overlay = n_valid > (1 << 17);
  const int64_t log_cap = overlay ? 0 : (int64_t)n_valid / 4 + 64;
  int64_t max_touched = 0;
  if (overlay) {
    max_touched = (int64_t)nperm * slot_count;
    if (max_touched > n_valid / 4) max_touched = n_valid / 4;
    if (max_touched > ((int64_t)1 << 19)) max_touched = (int64_t)1 << 19;
  }
  unsigned table_bits = 1;
  while (((int64_t)1 << table_bits) < 2 * max_touched) ++table_bits;
  const int64_t table_size = overlay ? (int64_t)1 << table_bits : 0;

  // Set only ever to 1 before the first barrier and read only after it: the barrier
  // orders the writes before the reads, so a plain int suffices.
  int alloc_failed = 0;
#pragma omp parallel num_threads(set.nthreads)
  {
    perm_ws ws;
    thread_buffers tb;
    const int ws_failed = perm_ws_alloc(&ws, n, nperm);
    const int tb_failed =
        thread_buffers_alloc(&tb, slot_count, table_size, max_touched, log_cap);
    if (ws_failed || tb_failed) alloc_failed = 1;
#pragma omp barrier
    double *const w = ws.nbr_weights;
    double *const vals = ws.perm_values;
    array_pool apool{ws.pool, valid_idx, m, -1, tb.log, 0, false};
    overlay_pool<true> dpool{valid_idx, 0, 0, tb.head, tb.table, 64 - table_bits,
                             tb.touched, 0};
    overlay_pool<false> opool{valid_idx, 0, 0, tb.head, tb.table, 64 - table_bits,
                              tb.touched, 0};
    int cursor = 0;  // rank in valid_idx of the last observation handled

#pragma omp for schedule(monotonic : dynamic, 8)
    for (int i = 0; i < n; ++i) {
      if (alloc_failed) continue;
      bool skip = classify_row(g, i) != row_kind::normal || stat.skip_early(i);
      int k = 0;
      double W = 0.0;
      if (!skip) {
        bool overfull = false;  // more valid entries than candidates: no draw is possible
        for_each_valid(g, i, [&](int, double wt) {
          if (k == m) {
            overfull = true;
            return;
          }
          w[k++] = wt;
          W += wt;
        });
        skip = k == 0 || overfull || stat.skip_gathered(W);
      }
      if (skip) {
        out.p_val[i] = out.mean[i] = out.var[i] = out.skew[i] = out.kurt[i] = nan;
        continue;
      }
      const typename Stat::obs_t obs = stat.prepare(i, k, W);

      double sum = 0.0;
      if (nperm > 0) {
        uint64_t st[4];
        derive_stream(set.seed, i, st);
        while (cursor < n_valid && valid_idx[cursor] < i) ++cursor;
        while (cursor > 0 && valid_idx[cursor - 1] >= i) --cursor;
        const int rank = cursor;
        const int64_t touches = (int64_t)nperm * k;
        if (overlay && touches <= max_touched && dense) {
          dpool.begin(rank, k);
          sum = permute_with(pipelined, stat, obs, st, slots, dpool, tb.ring, w, k, nperm,
                             vals);
          dpool.end();
        } else if (overlay && touches <= max_touched) {
          opool.begin(rank, k);
          sum = permute_with(pipelined, stat, obs, st, slots, opool, tb.ring, w, k, nperm,
                             vals);
          opool.end();
        } else {
          apool.begin(rank, touches <= log_cap);
          sum = permute_with(pipelined, stat, obs, st, slots, apool, tb.ring, w, k, nperm,
                             vals);
          apool.end(k);
        }
      }

      const double N = nperm;
      const double o = set.observed[i];
      const double mean = sum / N;
      tail_counts c{0, 0, 0};
      double var, skew = 0.0, kurt = 0.0;
      if (nperm == 0) {
        var = 0.0 / (nperm - 1);  // -0.0
      } else {
        double S2 = 0.0, S3 = 0.0, S4 = 0.0;
        int same = 0;
        const double first = vals[0];
        for (int p = 0; p < nperm; ++p) {
          const double v = vals[p];
          const double d = v - mean;
          S2 += d * d;
          S3 += (d * d) * d;
          S4 += d * ((d * d) * d);
          c.ge += v >= o;
          c.eq += v == o;
          c.lt += v < o;
          same += v == first;
        }
        var = S2 / (nperm - 1);
        const double m2 = S2 / N;
        if (m2 > 0) {
          skew = ((S3 / N) / (sqrt(m2) * m2)) * F3;
          kurt = ((S4 / N) / (m2 * m2)) * F4 - 3;
        }
        // A constant reference distribution has no spread, whatever the rounding of its
        // mean makes of the deviations.
        if (nperm >= 2 && same == nperm) var = skew = kurt = 0.0;
      }
      out.p_val[i] = stat.finish(i, obs, c, o, mean, nperm, set.mid_p);
      out.mean[i] = settled(mean, nan);
      out.var[i] = settled(var, nan);
      out.skew[i] = settled(skew, nan);
      out.kurt[i] = settled(kurt, nan);
    }
    perm_ws_free(&ws);
    free(tb.block);
  }
  return alloc_failed;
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

struct folded_tail {
  template <class Obs>
  double finish(int, const Obs &, const tail_counts &c, double, double, int nperm,
                int mid_p) const {
    return pvalue_folded(c, nperm, mid_p);
  }
};

}  // namespace tarnwick

#endif  // TARNWICK_ENGINE_H
