// The permutation kernel: L observations in flight on one thread, their streams, pools and
// weighted sums side by side in lanes. One plain version for any L (the definition), and
// vector versions of 4 lanes (AVX2) and 8 lanes (AVX-512 F/VL/DQ), each compiled for its
// instruction set alone and chosen once per process. Every lane makes exactly the draws,
// swaps and sums of its observation's scalar loop, in the same order; integer work and the
// products and sums of the columns only (the statistic finishes each lane itself).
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

// A kernel and its width. `pipelined` (plain kernel only): the draws of permutation p + 2
// and the swaps of p + 1 run before the sums of p, and prefetch the pool slots and values
// they will read, for pools and values past the caches.
struct lane_kernel {
  int lanes;
  lane_kernel_fn run;
  lane_refill_fn refill;
  const char *name;
};

// The plain kernel for L lanes (L = 1, 4 or 8), on any processor.
lane_kernel plain_kernel(int L, bool pipelined);

// The pipelined plain kernel of one lane on job.overlay (no log: the overlay resets itself).
void overlay_run(const lane_job &job, int count);

// The widest vector kernel this processor runs (8 lanes with AVX-512 F, VL and DQ, 4 with
// AVX2), or the plain one-lane kernel: decided once per process.
lane_kernel processor_kernel();

// True when the processor runs the vector kernel of L lanes (L = 4 or 8); always for 1.
bool processor_has_lanes(int L);

// The test setting TARNWICK_LANES (threads.h): "8", "4" or "1" fixes the kernel of that
// width (falling back to the widest the processor has), and "plain" the plain kernel of 8
// lanes. Sets *kernel and returns true when the setting is given.
bool lanes_from_knob(lane_kernel *kernel);

}  // namespace tarnwick

TARNWICK_EXACT_END

#endif  // TARNWICK_LANES_H
