// The permutation kernel: L observations in flight on one thread, their streams, pools and
// weighted sums side by side in lanes. Every lane makes exactly the draws, swaps and sums of
// its observation's scalar loop, in the same order; integer work and the products and sums
// of the columns only (the statistic finishes each lane itself).
//
// A reader needs one kernel: plain_run<L> of lanes.cpp, the definition. For each
// permutation it draws every lane's slots (draw_slots), swaps them (swap_slots) and sums
// the columns over the drawn observations (column_sums). The rest are variants for speed,
// held to its bits by the tests and the exactness stage:
//   fused_lane (below)          one lane, the three steps slot by slot in one pass;
//   pipelined_ring (below)      the steps three permutations apart, with prefetches: the
//                               plain pipelined kernel (lanes.cpp) and pipelined_lane (one
//                               lane, on its array pool or on lane_overlay past the caches);
//   lanes_avx2.cpp, lanes_avx512.cpp  plain_run of 4 and of 8 lanes in vector registers,
//                               each compiled for its instruction set alone.
// Which one runs is chosen once per process (processor_kernel(), choose_kernel() of pools.h).
#ifndef TARNWICK_LANES_H
#define TARNWICK_LANES_H

#include <stdint.h>

#include "exact_arithmetic.h"
#include "streams.h"

TARNWICK_EXACT_BEGIN

namespace tarnwick {

constexpr int max_lanes = 8;

// One group of up to L observations (lanes) and a run of `count` of their permutations.
// Lane g is absent when k[g] = 0: it draws, swaps and sums nothing.
//   pool     slot q of lane g at pool[q * L + g], m slots per lane (m = the divisors' base)
//   streams  xoshiro256++ word w of lane g at streams[w * L + g]; advanced in place
//   slots    the divisor of slot t (m - t), t < kmax
//   w        the weight of slot t of lane g at w[t * L + g]
//   col      the column sums: S_c = sum over t < k[g] of col[c][p_t * stride] * w_t, each
//            from 0.0 in slot order, written to sums[(p * columns + c) * L + g] for the
//            p-th permutation of the run (lanes that are absent: 0.0)
//   drawn    kmax * L ints of scratch (the pipelined plain kernel: 5 * kmax * L)
//   log      null, or the slot each swap of the run exchanged with, at
//            log[(p * kmax + t) * L + g] (t itself where lane g has no slot t: restoring
//            an untouched slot is harmless)
// One lane's pool past the caches, as the few slots its shuffles change: slots 0 .. k-1 in
// `head`, the others in a small open-addressing table, every untouched slot read as its
// canonical content (valid[q + (q >= hole)], or that index itself when nothing is
// excluded). It touches what the permutations touch, so the n-slot pool stays cold.
struct lane_overlay {
  const int *valid;
  int hole, k;
  bool dense;
  int *head;          // slots 0 .. k-1
  uint64_t *table;    // (slot << 32 | content) or empty_entry
  unsigned shift;     // 64 - log2(table size)
  uint32_t *touched;  // table positions in use
  int64_t n_touched;
  static constexpr uint64_t empty_entry = ~(uint64_t)0;

  int canonical(int q) const {
    const int p = q + (q >= hole);
    return dense ? p : valid[p];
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
    if (!dense) __builtin_prefetch(valid + j);
  }
  // The swap of slot t < k with slot j; returns the observation now in slot t.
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
  void end() {
    for (int64_t l = 0; l < n_touched; ++l) table[touched[l]] = empty_entry;
    n_touched = 0;
  }
};

struct lane_job {
  int L;
  int m;
  int *pool;
  uint64_t *streams;
  const slot_divisor *slots;
  const int *k;
  int kmax;
  const double *w;
  int columns;
  const double *const *col;
  int64_t stride;
  int *drawn;
  int *log;
  double *sums;
  lane_overlay *overlay;  // one lane only: its pool as an overlay instead of `pool`
};

typedef void (*lane_kernel_fn)(const lane_job &job, int count);

// Every lane's pool refilled, slot by slot: slot q of lane g = valid[q + (q >= hole[g])] for
// q < m (valid holds m + 1 entries).
typedef void (*lane_refill_fn)(int *pool, const int *valid, int m, const int *hole);

// How the engine runs a kernel: through `run`, the sums of a run of permutations into
// job.sums and the statistic's finish after it; or, for the one-lane loops below, inline
// with the statistic's finish and the running sum inside the loop (`run` is then the same
// loop writing job.sums, the form the tests hold against the definition).
enum class lane_loop { by_runs, fused, pipelined };

// A kernel and its width. `pipelined` (plain kernel only): the draws of permutation p + 2
// and the swaps of p + 1 run before the sums of p, and prefetch the pool slots and values
// they will read, for pools and values past the caches.
struct lane_kernel {
  int lanes;
  lane_kernel_fn run;
  lane_refill_fn refill;
  const char *name;
  lane_loop loop = lane_loop::by_runs;
};

// The plain kernel for L lanes (L = 1, 4 or 8), on any processor.
lane_kernel plain_kernel(int L, bool pipelined);

// The one-lane loop of the engine: fused (draw, swap, log and products slot by slot in one
// pass, for pools in the caches) or pipelined (fused_lane's steps three permutations apart,
// for pools and values past them).
lane_kernel one_lane_kernel(bool pipelined);

// The kernel this processor runs fastest, by a short calibration on first use (a few
// hundred microseconds): the 8-lane AVX-512 kernel, the 4-lane AVX2 kernel and the fused
// one-lane loop, each where the processor has it, timed in turn on the same job in the
// caches; the least time per draw wins. Decided once per process; every kernel gives the
// same bits, so the choice changes no result.
lane_kernel processor_kernel();

// The calibration's timings of the last processor_kernel() choice: ns per draw of each
// candidate (0 where the processor lacks it), in the order 8 lanes, 4 lanes, one lane.
void processor_kernel_timings(double ns_per_draw[3]);

// True when the processor runs the vector kernel of L lanes (L = 4 or 8); always for 1.
bool processor_has_lanes(int L);

// The test setting TARNWICK_LANES (knobs.h): "8", "4" or "1" fixes the kernel of that
// width (falling back to the widest the processor has; "1" is the fused one-lane loop),
// "pipelined" the pipelined one-lane loop, and "plain" the plain kernel of 8 lanes. Sets
// *kernel and returns true when the setting is given.
bool lanes_from_knob(lane_kernel *kernel);

// ---- The one-lane loops, inline so that the engine runs the statistic's finish inside ----

// A lane's pool as an array: slot q at pool[q].
struct array_pool {
  int *pool;
  void prefetch(int q) const { __builtin_prefetch(pool + q, 1); }
  int swap(int t, int q) {
    const int b = pool[q];
    pool[q] = pool[t];
    pool[t] = b;
    return b;
  }
};

// The sums of one permutation of one lane over its drawn observations D[t], t < k: C
// columns (C = 0: job.columns of them), each from 0.0 in slot order, into S.
template <int C>
inline void lane_column_sums(const lane_job &j, const int *D, int k, double *S) {
  const int columns = C > 0 ? C : j.columns;
  for (int c = 0; c < columns; ++c) {
    const double *col = j.col[c];
    double acc = 0.0;
    for (int t = 0; t < k; ++t) acc += col[D[t] * j.stride] * j.w[t];
    S[c] = acc;
  }
}

// The `count` permutations of one lane (job.L = 1) on its array pool, each slot in one
// pass: the draw, the swap, the log entry and the products of 1 or 2 columns (C; C = 0:
// any number, summed after the slots from the drawn list). The sums of permutation p go
// to job.sums + p * step (step 0: every permutation's in the same place), then emit(p, S)
// is called with them. The same draws, swaps and sums as the plain kernel.
template <int C, class Emit>
inline void fused_lane(const lane_job &j, int count, int64_t step, Emit &&emit) {
  array_pool pool{j.pool};
  const int k = j.k[0], kmax = j.kmax;
  const slot_divisor *const slots = j.slots;
  const double *const w = j.w;
  const int64_t stride = j.stride;
  const double *const c0 = j.col[0];
  const double *const c1 = C == 2 ? j.col[1] : nullptr;
  int *const D = j.drawn;
  uint64_t st[4] = {j.streams[0], j.streams[1], j.streams[2], j.streams[3]};
  for (int p = 0; p < count; ++p) {
    double *const S = j.sums + p * step;
    int *const log = j.log ? j.log + (int64_t)p * kmax : nullptr;
    double a0 = 0.0, a1 = 0.0;
    for (int t = 0; t < k; ++t) {
      const int q = t + (int)draw(st, slots[t]);
      const int b = pool.swap(t, q);
      if (log) log[t] = q;
      if (C > 0) {
        a0 += c0[b * stride] * w[t];
        if (C == 2) a1 += c1[b * stride] * w[t];
      } else {
        D[t] = b;
      }
    }
    if (log)
      for (int t = k; t < kmax; ++t) log[t] = t;
    if (C > 0) {
      S[0] = a0;
      if (C == 2) S[1] = a1;
    } else {
      lane_column_sums<0>(j, D, k, S);
    }
    emit(p, (const double *)S);
  }
  for (int w4 = 0; w4 < 4; ++w4) j.streams[w4] = st[w4];
}

// The values of drawn observation b that a pipelined kernel prefetches: those of the first
// and of the last of the `columns` columns (most statistics sum over one or two).
inline void prefetch_values(const lane_job &j, int columns, int b) {
  const int every = columns > 1 ? columns - 1 : 1;
  for (int c = 0; c < columns; c += every) __builtin_prefetch(j.col[c] + b * j.stride);
}

// The ring of the pipelined kernels, three permutations in flight: for p = 0 .. count - 1,
// the draws of p + 2, the swaps of p + 1 and the sums of p, so that the draws prefetch the
// pool slots their swaps will exchange, and the swaps the values their sums will read.
//   draws(J)         the draws of one permutation into J
//   swaps(p, J, D)   the swaps of permutation p from its draws J, the drawn observations
//                    into D (and its log entries)
//   sums(p, D)       the sums of permutation p from its drawn observations
// `width` ints for each of the three draws and two drawn lists: 5 * width at `drawn`.
// Each step stays in its order, so the bits are those of the steps run one after another.
template <class Draws, class Swaps, class Sums>
inline void pipelined_ring(int *drawn, int width, int count, Draws &&draws, Swaps &&swaps,
                           Sums &&sums) {
  int *const J[3] = {drawn, drawn + width, drawn + 2 * width};
  int *const D[2] = {drawn + 3 * width, drawn + 4 * width};
  if (count > 0) draws(J[0]);
  if (count > 1) draws(J[1]);
  if (count > 0) swaps(0, J[0], D[0]);
  int j_next = 1, j_ahead = 2;  // ring positions of permutations p + 1 and p + 2
  for (int p = 0; p < count; ++p) {
    if (p + 2 < count) draws(J[j_ahead]);
    if (p + 1 < count) swaps(p + 1, J[j_next], D[(p + 1) & 1]);
    j_next = j_ahead;
    j_ahead = j_ahead == 2 ? 0 : j_ahead + 1;
    sums(p, D[p & 1]);
  }
}

// fused_lane's steps in the ring, for a pool (array_pool or lane_overlay) and values past
// the caches: the sums of permutation p at job.sums + p * step, then emit(p, S).
template <int C, class Pool, class Emit>
inline void pipelined_lane(const lane_job &j, Pool &pool, int count, int64_t step, Emit &&emit) {
  const int k = j.k[0], kmax = j.kmax;
  const slot_divisor *const slots = j.slots;
  const int columns = C > 0 ? C : j.columns;
  uint64_t st[4] = {j.streams[0], j.streams[1], j.streams[2], j.streams[3]};
  auto draws = [&](int *Jp) {
    for (int t = 0; t < k; ++t) {
      Jp[t] = t + (int)draw(st, slots[t]);
      pool.prefetch(Jp[t]);
    }
  };
  auto swaps = [&](int p, const int *Jp, int *Dp) {
    int *const log = j.log ? j.log + (int64_t)p * kmax : nullptr;
    for (int t = 0; t < k; ++t) {
      const int b = pool.swap(t, Jp[t]);
      Dp[t] = b;
      if (log) log[t] = Jp[t];
      prefetch_values(j, columns, b);
    }
    if (log)
      for (int t = k; t < kmax; ++t) log[t] = t;
  };
  auto sums = [&](int p, const int *Dp) {
    double *const S = j.sums + p * step;
    lane_column_sums<C>(j, Dp, k, S);
    emit(p, (const double *)S);
  };
  pipelined_ring(j.drawn, kmax, count, draws, swaps, sums);
  for (int w4 = 0; w4 < 4; ++w4) j.streams[w4] = st[w4];
}

}  // namespace tarnwick

TARNWICK_EXACT_END

#endif  // TARNWICK_LANES_H
