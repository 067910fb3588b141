// The plain permutation kernel for any number of lanes (the definition the vector kernels
// are tested against) and the choice of the kernel, once per process. Portable C++ only;
// the vector kernels live in their own units, compiled for their instruction sets.
#include "lanes.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "exact_arithmetic.h"
#include "knobs.h"

TARNWICK_EXACT_BEGIN

namespace tarnwick {

lane_kernel avx2_kernel();    // lanes_avx2.cpp; run is null without the instruction set
lane_kernel avx512_kernel();  // lanes_avx512.cpp; likewise

namespace {

// The column sums of one permutation from the drawn observations D[t * L + g].
template <int L>
inline void column_sums(const lane_job &j, const int *D, double *sums) {
  for (int c = 0; c < j.columns; ++c) {
    const double *col = j.col[c];
    double *S = sums + (int64_t)c * L;
    for (int g = 0; g < L; ++g) {
      double acc = 0.0;
      for (int t = 0; t < j.k[g]; ++t) acc += col[D[t * L + g] * j.stride] * j.w[t * L + g];
      S[g] = acc;
    }
  }
}

// The draws of one permutation: J[t * L + g] = t + draw(lane g, slot t) for t < k[g], and t
// for t >= k[g] (no draw).
template <int L>
inline void draw_slots(const lane_job &j, int *J) {
  for (int g = 0; g < L; ++g) {
    uint64_t st[4] = {j.streams[g], j.streams[L + g], j.streams[2 * L + g], j.streams[3 * L + g]};
    for (int t = 0; t < j.kmax; ++t) J[t * L + g] = t < j.k[g] ? t + (int)draw(st, j.slots[t]) : t;
    for (int w = 0; w < 4; ++w) j.streams[w * L + g] = st[w];
  }
}

// The swaps of one permutation: slot t of lane g with slot J[t * L + g], in slot order; the
// drawn observations into D, the slots into the log.
template <int L, bool Prefetch>
inline void swap_slots(const lane_job &j, const int *J, int *D, int *log) {
  int *pool = j.pool;
  for (int g = 0; g < L; ++g)
    for (int t = 0; t < j.k[g]; ++t) {
      const int q = J[t * L + g];
      const int a = pool[t * L + g];
      const int b = pool[q * L + g];
      pool[q * L + g] = a;
      pool[t * L + g] = b;
      D[t * L + g] = b;
      if (Prefetch) prefetch_values(j, j.columns, b);
    }
  if (log != nullptr) memcpy(log, J, sizeof(int) * (size_t)(j.kmax * L));
}

template <int L>
void plain_run(const lane_job &j, int count) {
  const int width = j.kmax * L;
  int *J = j.drawn, *D = j.drawn + width;
  for (int p = 0; p < count; ++p) {
    draw_slots<L>(j, J);
    swap_slots<L, false>(j, J, D, j.log ? j.log + (int64_t)p * width : nullptr);
    column_sums<L>(j, D, j.sums + (int64_t)p * j.columns * L);
  }
}

// The same steps in the pipelined ring (lanes.h): the draws of p + 2 prefetch the pool
// slots they will swap, the swaps of p + 1 the values of the drawn observations.
template <int L>
void plain_run_pipelined(const lane_job &j, int count) {
  const int width = j.kmax * L;
  auto draws = [&](int *Jp) {
    draw_slots<L>(j, Jp);
    for (int e = 0; e < width; ++e) __builtin_prefetch(j.pool + Jp[e] * L + e % L, 1);
  };
  auto swaps = [&](int p, const int *Jp, int *Dp) {
    swap_slots<L, true>(j, Jp, Dp, j.log ? j.log + (int64_t)p * width : nullptr);
  };
  auto sums = [&](int p, const int *Dp) {
    column_sums<L>(j, Dp, j.sums + (int64_t)p * j.columns * L);
  };
  pipelined_ring(j.drawn, width, count, draws, swaps, sums);
}

}  // namespace

namespace {

template <int L>
void plain_refill(int *pool, const int *valid, int m, const int *hole) {
  for (int q = 0; q < m; ++q)
    for (int g = 0; g < L; ++g) pool[(int64_t)q * L + g] = valid[q + (q >= hole[g])];
}

}  // namespace

lane_kernel plain_kernel(int L, bool pipelined) {
  switch (L) {
    case 8:
      return {8, pipelined ? plain_run_pipelined<8> : plain_run<8>, plain_refill<8>, "plain 8"};
    case 4:
      return {4, pipelined ? plain_run_pipelined<4> : plain_run<4>, plain_refill<4>, "plain 4"};
    default:
      return {1, pipelined ? plain_run_pipelined<1> : plain_run<1>, plain_refill<1>, "plain 1"};
  }
}

namespace {

// The one-lane loops through the kernel contract: each permutation's sums into job.sums.
template <bool Pipelined, int C>
void one_lane_run(const lane_job &j, int count) {
  auto stored = [](int, const double *) {};
  if (Pipelined) {
    array_pool pool{j.pool};
    pipelined_lane<C>(j, pool, count, j.columns, stored);
  } else {
    fused_lane<C>(j, count, j.columns, stored);
  }
}

template <bool Pipelined>
void one_lane_any(const lane_job &j, int count) {
  switch (j.columns) {
    case 1:
      return one_lane_run<Pipelined, 1>(j, count);
    case 2:
      return one_lane_run<Pipelined, 2>(j, count);
    default:
      return one_lane_run<Pipelined, 0>(j, count);
  }
}

// The dense refill of one lane: slot q holds valid[q + (q >= hole)], copied in two runs.
void one_lane_refill(int *pool, const int *valid, int m, const int *hole) {
  const int h = hole[0];
  memcpy(pool, valid, sizeof(int) * (size_t)h);
  memcpy(pool + h, valid + h + 1, sizeof(int) * (size_t)(m - h));
}

// Nanoseconds on a monotonic clock.
double now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

// The calibration job: pools of 4095 slots (the candidates of a 4096-observation map), 8
// slots per lane, one column of values in the caches, as many permutations as make 16384
// draws whatever the width. Each candidate runs `rounds` times, in turn with the others so
// that a drift of the machine falls on all alike; its least time per draw counts.
struct calibration {
  static constexpr int m = 4095, k = 8, draws = 16384, rounds = 7;
  double ns[3] = {0.0, 0.0, 0.0};

  lane_kernel choose(const lane_kernel *cand, int count) {
    int *pool = (int *)malloc(sizeof(int) * (size_t)m * max_lanes);
    double *col = (double *)malloc(sizeof(double) * (size_t)(m + 1));
    double *sums = (double *)malloc(sizeof(double) * (size_t)draws);
    int *drawn = (int *)malloc(sizeof(int) * 5 * k * max_lanes);
    if (!pool || !col || !sums || !drawn) {
      free(pool), free(col), free(sums), free(drawn);
      return cand[count - 1];
    }
    slot_divisor slots[k];
    for (int t = 0; t < k; ++t) slots[t] = make_slot_divisor((uint64_t)(m - t));
    int ks[max_lanes];
    double w[k * max_lanes];
    uint64_t streams[4 * max_lanes];
    for (int g = 0; g < max_lanes; ++g) ks[g] = k;
    for (int e = 0; e < k * max_lanes; ++e) w[e] = 1.0;
    for (int q = 0; q <= m; ++q) col[q] = (double)(q % 17) - 8.0;
    double best[3] = {-1.0, -1.0, -1.0};
    for (int r = 0; r < rounds; ++r)
      for (int c = 0; c < count; ++c) {
        const int L = cand[c].lanes;
        // Each candidate shuffles its own pool layout: refilled before its run.
        for (int q = 0; q < m; ++q)
          for (int g = 0; g < L; ++g) pool[q * L + g] = q;
        for (int g = 0; g < L; ++g) {
          uint64_t st[4];
          derive_stream(golden_gamma, r * max_lanes + g, st);
          for (int w4 = 0; w4 < 4; ++w4) streams[w4 * L + g] = st[w4];
        }
        const lane_job job{L, m,    pool, streams, slots,   ks,   k,      w,
                           1, &col, 1,    drawn,   nullptr, sums, nullptr};
        const int perms = draws / (k * L);
        const double t0 = now_ns();
        cand[c].run(job, perms);
        const double per_draw = (now_ns() - t0) / draws;
        if (best[c] < 0 || per_draw < best[c]) best[c] = per_draw;
      }
    free(pool), free(col), free(sums), free(drawn);
    int pick = 0;
    for (int c = 0; c < count; ++c) {
      ns[cand[c].lanes == 8 ? 0 : cand[c].lanes == 4 ? 1 : 2] = best[c];
      if (best[c] < best[pick]) pick = c;
    }
    return cand[pick];
  }
};

calibration &last_calibration() {
  static calibration c;
  return c;
}

}  // namespace

lane_kernel one_lane_kernel(bool pipelined) {
  if (pipelined)
    return {1, one_lane_any<true>, one_lane_refill, "pipelined 1", lane_loop::pipelined};
  return {1, one_lane_any<false>, one_lane_refill, "fused 1", lane_loop::fused};
}

lane_kernel processor_kernel() {
  static const lane_kernel chosen = [] {
    lane_kernel cand[3];
    int count = 0;
    const lane_kernel k8 = avx512_kernel(), k4 = avx2_kernel();
    if (k8.run != nullptr) cand[count++] = k8;
    if (k4.run != nullptr) cand[count++] = k4;
    cand[count++] = one_lane_kernel(false);
    return count == 1 ? cand[0] : last_calibration().choose(cand, count);
  }();
  return chosen;
}

void processor_kernel_timings(double ns_per_draw[3]) {
  processor_kernel();
  for (int c = 0; c < 3; ++c) ns_per_draw[c] = last_calibration().ns[c];
}

bool processor_has_lanes(int L) {
  if (L == 8) return avx512_kernel().run != nullptr;
  if (L == 4) return avx2_kernel().run != nullptr;
  return L == 1;
}

bool lanes_from_knob(lane_kernel *kernel) {
  const int knob = call_knobs().lanes;
  if (knob == 0) return false;
  if (knob == 2) {
    *kernel = plain_kernel(8, false);
  } else if (knob == 3) {
    *kernel = one_lane_kernel(true);
  } else if (knob == 8 && processor_has_lanes(8)) {
    *kernel = avx512_kernel();
  } else if (knob >= 4 && processor_has_lanes(4)) {
    *kernel = avx2_kernel();
  } else {
    *kernel = one_lane_kernel(false);
  }
  return true;
}

}  // namespace tarnwick

TARNWICK_EXACT_END
