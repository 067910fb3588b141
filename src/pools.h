// The candidate pools of the permutations: L lanes' pools interleaved in one array, their
// reset between observations (undone from a log of the swaps, or refilled), the thresholds
// that choose the kernel's width as named constants, and the per-thread buffers and their
// bytes.
// Thread-local use only; nothing here touches R.
#ifndef TARNWICK_POOLS_H
#define TARNWICK_POOLS_H

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "exact_arithmetic.h"
#include "lanes.h"
#include "streams.h"
#include "tarnwick.h"

TARNWICK_EXACT_BEGIN

namespace tarnwick {

// For usable observation i of rank r in valid_idx, the pool that the first permutation
// shuffles is valid_idx without slot r, ascending: slot q holds valid_idx[q + (q >= r)].
// A policy that draws the own value has m = n_valid and r = n_valid: all of valid_idx.

// Up to this many usable observations, the vector kernel's L interleaved pools (and the
// values they index) stay in the caches, and L observations in flight pay; beyond, one
// observation at a time on the workspace's own pool.
constexpr int lanes_max_valid = 1 << 15;
// From this many usable observations on, the one-lane kernel runs pipelined: past the
// caches, the latency of the pool and of the values dominates.
constexpr int pipelined_min_valid = 1 << 15;

// A group of observations is undone from a log of its swaps when each lane's nperm * kmax
// swaps fit this cap (a quarter of the pool and a little), else refilled.
inline int64_t undo_log_cap(int n_valid) { return (int64_t)n_valid / 4 + 64; }

// Column sums of one kernel run: the run is as many permutations as fill this many doubles.
constexpr int sums_doubles = 2048;

// The kernel of a pass over n_valid usable observations whose permuted value sums over
// `columns` gathered columns: the TARNWICK_LANES knob's, else by the thresholds above.
inline lane_kernel choose_kernel(int n_valid, int columns) {
  lane_kernel k;
  if (!lanes_from_knob(&k))
    k = n_valid < lanes_max_valid ? processor_kernel() : one_lane_kernel(false);
  // Interleaved slots are addressed by int, and one permutation's sums must fit a run.
  if (k.lanes > 1 &&
      ((int64_t)n_valid * k.lanes >= INT_MAX || (int64_t)columns * k.lanes > sums_doubles))
    k = one_lane_kernel(false);
  if (k.lanes == 1 && k.loop != lane_loop::pipelined)
    k = one_lane_kernel(n_valid >= pipelined_min_valid);
  return k;
}

// Beyond this many usable observations one lane's pool is an overlay of the slots its
// shuffles touch (measured at 10^6: the n-slot array pool took 1.6 times as long), while
// nperm * k swaps fit; the overlay's table holds at most a quarter of the pool or this many.
constexpr int overlay_min_valid = 1 << 17;
constexpr int64_t overlay_max_touched = (int64_t)1 << 19;

// From the overlay's size on, the drawn values are read from a copy on huge pages
// (measured at 10^6, nperm 99, interleaved with the caller's values under load 10 to 14:
// 0.58 and 0.86 of the time on four threads, 1.00 and 0.84 on one).
inline bool values_on_huge_pages(int n_valid) { return n_valid > overlay_min_valid; }

struct overlay_plan {
  bool on;
  int64_t max_touched;  // nperm * slot_count, a quarter of the pool, overlay_max_touched
  unsigned table_bits;  // log2 of the table's size, at least 2 * max_touched
  int64_t table_size;   // 0 when off
};

inline overlay_plan plan_overlay(int lanes, int n_valid, int nperm, int slot_count) {
  overlay_plan o{false, 0, 1, 0};
  if (lanes != 1 || n_valid <= overlay_min_valid) return o;
  o.on = true;
  o.max_touched = (int64_t)(nperm > 0 ? nperm : 0) * (slot_count > 0 ? slot_count : 0);
  if (o.max_touched > n_valid / 4) o.max_touched = n_valid / 4;
  if (o.max_touched > overlay_max_touched) o.max_touched = overlay_max_touched;
  while (((int64_t)1 << o.table_bits) < 2 * o.max_touched) ++o.table_bits;
  o.table_size = (int64_t)1 << o.table_bits;
  return o;
}

// The interleaved pools of the L lanes of one thread, each with its own hole (the rank of
// its observation), -1 when its content is unknown and must be refilled.
struct lane_pools {
  int *pool;
  const int *valid;
  int m, L;
  bool dense;  // nothing excluded: valid[q] is q, and the undo reads no table
  int hole[max_lanes];

  int canonical(int g, int q) const {
    const int p = q + (q >= hole[g]);
    return dense ? p : valid[p];
  }

  // Lane g made canonical for rank r: refilled, or only the stretch between the old hole
  // and the new one moved.
  void set_lane(int g, int r) {
    const int h = hole[g];
    int *const P = pool;
    if (L == 1) {
      set_one_lane(h, r);
    } else if (h < 0) {
      for (int q = 0; q < m; ++q) P[(int64_t)q * L + g] = valid[q + (q >= r)];
    } else if (r > h) {
      for (int q = h; q < r; ++q) P[(int64_t)q * L + g] = valid[q];
    } else {
      for (int q = r; q < h; ++q) P[(int64_t)q * L + g] = valid[q + 1];
    }
    hole[g] = r;
  }

  // As set_lane for one lane: runs of consecutive slots, each the valid list shifted by
  // 0 or 1 (the slot index itself when nothing is excluded).
  void set_one_lane(int h, int r) {
    int *const P = pool;
    int from = 0, to = m;  // the stretch that changes
    if (h >= 0) from = h < r ? h : r, to = h < r ? r : h;
    const int mid = r < from ? from : r > to ? to : r;
    if (dense) {
#pragma omp simd
      for (int q = from; q < mid; ++q) P[q] = q;
#pragma omp simd
      for (int q = mid; q < to; ++q) P[q] = q + 1;
    } else {
      memcpy(P + from, valid + from, sizeof(int) * (size_t)(mid - from));
      memcpy(P + mid, valid + mid + 1, sizeof(int) * (size_t)(to - mid));
    }
  }

  // The pools of the lanes g < count made canonical for their observations' ranks. When
  // every lane must be refilled, all at once by the kernel's refill (lanes from count on
  // for their old hole or, unknown, for lane 0's rank: a rank every pool of the pass has).
  void begin(const int *rank, int count, lane_refill_fn refill) {
    bool all_unknown = true;
    for (int g = 0; g < L; ++g) all_unknown = all_unknown && hole[g] < 0;
    if (!all_unknown || L == 1) {
      for (int g = 0; g < count; ++g) set_lane(g, rank[g]);
      return;
    }
    for (int g = 0; g < L; ++g) hole[g] = g < count ? rank[g] : rank[0];
    refill(pool, valid, m, hole);
  }

  // After the permutations of lanes g < count: the first kmax slots and every slot in the
  // log (`len` entries, lane e % L) restored, or, without a log, the lanes marked unknown.
  void end(int count, int kmax, const int *log, int64_t len) {
    if (log == nullptr) {
      for (int g = 0; g < count; ++g) hole[g] = -1;
      return;
    }
    for (int q = 0; q < kmax; ++q)
      for (int g = 0; g < count; ++g) pool[(int64_t)q * L + g] = canonical(g, q);
    for (int64_t e = 0; e < len; e += L)
      for (int g = 0; g < count; ++g) {
        const int q = log[e + g];
        pool[(int64_t)q * L + g] = canonical(g, q);
      }
  }
};

// The buffers of one thread beside its workspace: the L interleaved pools (one lane uses
// the workspace's own), the permuted values of lanes 1 .. L - 1 (lane 0 uses the
// workspace's), the interleaved weights, the kernel's scratch and log, the column sums.
struct thread_buffers {
  void *block;
  int *pool;
  double *vals[max_lanes];
  double *w;
  double *sums;
  int *drawn;
  int *log;
  uint64_t *table;  // the overlay's (when the plan has one)
  uint32_t *touched;
  int *head;
};

// Sizes of the parts, in elements; one malloc, in 64-bit arithmetic.
struct thread_buffers_layout {
  uint64_t pool_4, vals_8, w_8, sums_8, drawn_4, log_4, table_8, touched_4, head_4;
  uint64_t bytes() const {
    return 8 * (vals_8 + w_8 + sums_8 + table_8) +
           4 * (pool_4 + drawn_4 + log_4 + touched_4 + head_4);
  }
};

inline thread_buffers_layout thread_buffers_parts(int lanes, int n_valid, int nperm, int slot_count,
                                                  int columns) {
  const uint64_t L = (uint64_t)lanes, slots = (uint64_t)(slot_count > 0 ? slot_count : 1);
  const uint64_t perms = (uint64_t)(nperm > 0 ? nperm : 0);
  thread_buffers_layout b;
  b.pool_4 = lanes > 1 ? L * (uint64_t)(n_valid > 0 ? n_valid : 1) : 0;
  b.vals_8 = (L - 1) * perms;
  b.w_8 = slots * L;
  b.sums_8 = (uint64_t)columns * L > (uint64_t)sums_doubles ? (uint64_t)columns * L
                                                            : (uint64_t)sums_doubles;
  b.drawn_4 = 5 * slots * L;
  uint64_t log_len = perms * slots;
  const uint64_t cap = (uint64_t)undo_log_cap(n_valid);
  if (log_len > cap) log_len = cap;
  b.log_4 = log_len * L;
  const overlay_plan o = plan_overlay(lanes, n_valid, nperm, slot_count);
  b.table_8 = (uint64_t)o.table_size;
  b.touched_4 = o.on ? (uint64_t)o.max_touched : 0;
  b.head_4 = o.on ? slots : 0;
  return b;
}

inline int thread_buffers_alloc(thread_buffers *tb, const perm_ws &ws, int lanes, int n_valid,
                                int nperm, int slot_count, int columns) {
  const thread_buffers_layout parts =
      thread_buffers_parts(lanes, n_valid, nperm, slot_count, columns);
  const uint64_t bytes = parts.bytes();
  *tb = thread_buffers{};
  if (bytes > (uint64_t)SIZE_MAX / 2) return 1;
  tb->block = malloc((size_t)bytes);
  if (tb->block == nullptr) return 1;
  char *at = (char *)tb->block;
  auto take = [&](uint64_t count, size_t size) {
    void *q = at;
    at += size * count;
    return q;
  };
  tb->vals[0] = ws.perm_values;
  for (int g = 1; g < lanes; ++g)
    tb->vals[g] = (double *)take((uint64_t)(nperm > 0 ? nperm : 0), 8);
  tb->w = (double *)take(parts.w_8, 8);
  tb->sums = (double *)take(parts.sums_8, 8);
  tb->table = (uint64_t *)take(parts.table_8, 8);
  for (uint64_t h = 0; h < parts.table_8; ++h) tb->table[h] = lane_overlay::empty_entry;
  tb->pool = lanes > 1 ? (int *)take(parts.pool_4, 4) : ws.pool;
  tb->drawn = (int *)take(parts.drawn_4, 4);
  tb->log = (int *)take(parts.log_4, 4);
  tb->touched = (uint32_t *)take(parts.touched_4, 4);
  tb->head = (int *)take(parts.head_4, 4);
  memset(tb->w, 0, 8 * parts.w_8);
  return 0;
}

// Bytes that one thread of an inference pass allocates: the workspace (12 n + 8 nperm) and
// the buffers beside it, for a graph of n observations, n_valid usable ones, whose longest
// usable row has row_len entries (the thread_bytes_fn of the workspace check, threads.h).
inline uint64_t thread_bytes(int n, int n_valid, int64_t row_len, int nperm) {
  // The buffers as the permutation pass sizes them: its slot count and its pool plan.
  const int64_t m = (int64_t)n_valid - 1;
  int64_t slot_count = row_len < m ? row_len : m;
  if (slot_count < 0) slot_count = 0;
  // Two columns: the most that the statistics of the five routines but the multivariate
  // one sum over (its wider sums add at most 16 bytes per variable and lane).
  const int lanes = choose_kernel(n_valid, 2).lanes;
  const uint64_t buffers = thread_buffers_parts(lanes, n_valid, nperm, (int)slot_count, 2).bytes();
  const uint64_t workspace = 12 * (uint64_t)(n > 0 ? n : 0) + 8 * (uint64_t)nperm;
  return workspace + buffers;
}

}  // namespace tarnwick

TARNWICK_EXACT_END

#endif  // TARNWICK_POOLS_H
