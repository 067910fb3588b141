// The candidate pools a permutation draws from (the array pool and the overlay), their size
// thresholds as named constants, the choice between them and their per-thread buffers.
// Thread-local use only; nothing here touches R.
#ifndef TARNWICK_POOLS_H
#define TARNWICK_POOLS_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "exact_arithmetic.h"
#include "lanes.h"
#include "large_alloc.h"
#include "streams.h"
#include "tarnwick.h"

TARNWICK_EXACT_BEGIN

namespace tarnwick {

// For usable observation i of rank r in valid_idx, the pool that the first permutation
// shuffles is valid_idx without slot r, ascending: slot q holds valid_idx[q + (q >= r)].
// Every representation gives the same slots to every draw.

// Past the caches, the latency of the pool and of the values dominates: from this many
// usable observations on, the permutations run pipelined.
constexpr int pipelined_min_valid = 1 << 15;
// Up to this many usable observations the pool is an array; beyond, an overlay.
constexpr int array_pool_max_valid = 1 << 17;
// The overlay's table never holds more than this many touched slots.
constexpr int64_t overlay_max_touched = (int64_t)1 << 19;

// The array pool is undone from a log of its swaps when an observation's nperm * k swaps
// fit this cap (a quarter of the pool and a little), else refilled.
inline int64_t undo_log_cap(int n_valid) { return (int64_t)n_valid / 4 + 64; }

enum class pool_choice { dense_overlay, sparse_overlay, array_log, array_refill };

// The pools of one pass, sized once for its graph and its number of permutations.
struct pool_plan {
  bool pipelined;
  bool overlay;         // more usable observations than the array pool takes
  bool dense;           // no observation is excluded
  int64_t log_cap;      // 0 with the overlay
  int64_t max_touched;  // the overlay's capacity: nperm * slot_count, a quarter of the
                        // pool, overlay_max_touched, whichever is least
  unsigned table_bits;  // log2 of the overlay table's size, at least 2 * max_touched
  int64_t table_size;   // 0 without the overlay

  // The pool of an observation whose permutations make `touches` = nperm * k swaps. An
  // overlay too small for them falls back to the array, refilled.
  pool_choice choose(int64_t touches) const {
    if (overlay && touches <= max_touched)
      return dense ? pool_choice::dense_overlay : pool_choice::sparse_overlay;
    return touches <= log_cap ? pool_choice::array_log : pool_choice::array_refill;
  }
};

inline pool_plan plan_pools(int n, int n_valid, int nperm, int slot_count) {
  pool_plan p;
  p.pipelined = n_valid >= pipelined_min_valid;
  p.overlay = n_valid > array_pool_max_valid;
  p.dense = n_valid == n;
  p.log_cap = p.overlay ? 0 : undo_log_cap(n_valid);
  p.max_touched = 0;
  if (p.overlay) {
    p.max_touched = (int64_t)nperm * slot_count;
    if (p.max_touched > n_valid / 4) p.max_touched = n_valid / 4;
    if (p.max_touched > overlay_max_touched) p.max_touched = overlay_max_touched;
  }
  p.table_bits = 1;
  while (((int64_t)1 << p.table_bits) < 2 * p.max_touched) ++p.table_bits;
  p.table_size = p.overlay ? (int64_t)1 << p.table_bits : 0;
  return p;
}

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
  int *head;          // slots 0 .. k-1
  uint64_t *table;    // (slot << 32 | content) or empty_entry
  unsigned shift;     // 64 - log2(table size)
  uint32_t *touched;  // table positions in use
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

// The buffers of one observation in flight: the overlay's head, table and touched list, the
// array pool's undo log, the pool itself, the gathered weights and the permuted values.
struct lane_buffers {
  int *head, *log, *pool;
  uint64_t *table;
  uint32_t *touched;
  double *w, *vals;
};

// Per-thread buffers beside the workspace, one set per lane (observation in flight), and the
// slot rings of the permutations: 5 * lanes * slot_count slot indices. The first lane's pool,
// weights and values are the workspace's; a further lane has its own, with an array pool of
// n slots only when the pass has no overlay (an overlay falls back to the first lane's
// array). One malloc; sizes in 64-bit arithmetic.
struct thread_buffers {
  void *block;
  int *ring;
  lane_buffers lane[lane_count];
};

// Several observations in flight pay where the draws dominate: pools that fit the caches,
// and overlays whose tables stay small. Between the two the pools' memory dominates, and
// four of them would only crowd the caches. The lanes of a pass: 1 or lane_count.
constexpr unsigned lanes_max_table_bits = 17;

inline int plan_lanes(const pool_plan &p, int n_valid, lane_draw_fn drawer) {
  if (drawer == nullptr) return 1;
  if (p.overlay) return p.table_bits <= lanes_max_table_bits ? lane_count : 1;
  return n_valid < pipelined_min_valid ? lane_count : 1;
}

// The parts of the block in 8- and 4-byte units, for `lanes` lanes.
struct thread_buffers_layout {
  uint64_t own_pool, per_lane_8, extra_lane_8, per_lane_4, ring_4;
  uint64_t bytes(int lanes) const {
    const uint64_t L = (uint64_t)lanes;
    return 8 * (L * per_lane_8 + (L - 1) * extra_lane_8) +
           4 * (L * per_lane_4 + (L - 1) * own_pool + ring_4);
  }
};

inline thread_buffers_layout thread_buffers_parts(int lanes, int n, int nperm, int slot_count,
                                                  const pool_plan &p) {
  thread_buffers_layout b;
  b.own_pool = p.overlay ? 0 : (uint64_t)(n > 0 ? n : 1);
  b.per_lane_8 = (uint64_t)p.table_size;
  b.extra_lane_8 = (uint64_t)slot_count + (uint64_t)(nperm > 0 ? nperm : 0);
  b.per_lane_4 = (uint64_t)p.max_touched + (uint64_t)p.log_cap + (uint64_t)slot_count;
  b.ring_4 = 5 * (uint64_t)lanes * (uint64_t)slot_count + 8;
  return b;
}

// What the block asks malloc for, for a pass's lanes, slot count and pool plan (a large
// block with room to start on a huge page).
inline uint64_t thread_buffers_bytes(int lanes, int n, int nperm, int slot_count,
                                     const pool_plan &p) {
  const uint64_t bytes = thread_buffers_parts(lanes, n, nperm, slot_count, p).bytes(lanes);
  return bytes > (uint64_t)SIZE_MAX / 2 ? bytes : (uint64_t)large_request_bytes((size_t)bytes);
}

inline int thread_buffers_alloc(thread_buffers *tb, const perm_ws &ws, int lanes, int n,
                                int nperm, int slot_count, const pool_plan &p) {
  const thread_buffers_layout parts = thread_buffers_parts(lanes, n, nperm, slot_count, p);
  const uint64_t own_pool = parts.own_pool, per_lane_8 = parts.per_lane_8;
  const uint64_t ring_4 = parts.ring_4;
  const uint64_t bytes = parts.bytes(lanes);
  *tb = thread_buffers{};
  if (bytes > (uint64_t)SIZE_MAX / 2) return 1;
  tb->block = malloc(large_request_bytes((size_t)bytes));
  if (tb->block == nullptr) return 1;
  char *at = (char *)large_start(tb->block, (size_t)bytes);
  auto take8 = [&](uint64_t count) {
    void *q = at;
    at += 8 * count;
    return q;
  };
  auto take4 = [&](uint64_t count) {
    void *q = at;
    at += 4 * count;
    return (int *)q;
  };
  for (int l = 0; l < lanes; ++l) {
    lane_buffers &b = tb->lane[l];
    b.table = (uint64_t *)take8(per_lane_8);
    for (int64_t h = 0; h < p.table_size; ++h) b.table[h] = ~(uint64_t)0;
    if (l == 0) {
      b.w = ws.nbr_weights;
      b.vals = ws.perm_values;
    } else {
      b.vals = (double *)take8((uint64_t)nperm);
      b.w = (double *)take8((uint64_t)slot_count);
    }
  }
  for (int l = 0; l < lanes; ++l) {
    lane_buffers &b = tb->lane[l];
    b.touched = (uint32_t *)take4((uint64_t)p.max_touched);
    b.log = take4((uint64_t)p.log_cap);
    b.head = take4((uint64_t)slot_count);
    b.pool = l == 0 ? ws.pool : p.overlay ? nullptr : take4(own_pool);
  }
  tb->ring = take4(ring_4);
  return 0;
}

}  // namespace tarnwick

TARNWICK_EXACT_END

#endif  // TARNWICK_POOLS_H
