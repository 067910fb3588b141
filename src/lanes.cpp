// The plain permutation kernel for any number of lanes (the definition the vector kernels
// are tested against) and the choice of the kernel, once per process. Portable C++ only;
// the vector kernels live in their own units, compiled for their instruction sets.
#include "lanes.h"

#include <stdlib.h>
#include <string.h>

#include "exact_arithmetic.h"
#include "threads.h"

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
      if (Prefetch)
        for (int c = 0, step = j.columns > 1 ? j.columns - 1 : 1; c < j.columns; c += step)
          __builtin_prefetch(j.col[c] + b * j.stride);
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

// The same steps, three permutations apart: draws of p + 2 (prefetching the pool slots
// they will swap), swaps of p + 1 (prefetching the values of the drawn observations), sums
// of p. Each lane's draws, swaps and sums stay in their order, so the bits are the same.
template <int L>
void plain_run_pipelined(const lane_job &j, int count) {
  const int width = j.kmax * L;
  int *J[3] = {j.drawn, j.drawn + width, j.drawn + 2 * width};
  int *D[2] = {j.drawn + 3 * width, j.drawn + 4 * width};
  auto draws = [&](int *Jp) {
    draw_slots<L>(j, Jp);
    for (int e = 0; e < width; ++e) __builtin_prefetch(j.pool + Jp[e] * L + e % L, 1);
  };
  auto swaps = [&](int p, const int *Jp, int *Dp) {
    swap_slots<L, true>(j, Jp, Dp, j.log ? j.log + (int64_t)p * width : nullptr);
  };
  if (count > 0) draws(J[0]);
  if (count > 1) draws(J[1]);
  if (count > 0) swaps(0, J[0], D[0]);
  int j_next = 1, j_ahead = 2;  // ring positions of permutations p + 1 and p + 2
  for (int p = 0; p < count; ++p) {
    if (p + 2 < count) draws(J[j_ahead]);
    if (p + 1 < count) swaps(p + 1, J[j_next], D[(p + 1) & 1]);
    j_next = j_ahead;
    j_ahead = j_ahead == 2 ? 0 : j_ahead + 1;
    column_sums<L>(j, D[p & 1], j.sums + (int64_t)p * j.columns * L);
  }
}

}  // namespace

// As plain_run_pipelined<1>, the pool an overlay.
void overlay_run(const lane_job &j, int count) {
  const int width = j.kmax;
  lane_overlay &ov = *j.overlay;
  int *J[3] = {j.drawn, j.drawn + width, j.drawn + 2 * width};
  int *D[2] = {j.drawn + 3 * width, j.drawn + 4 * width};
  auto draws = [&](int *Jp) {
    draw_slots<1>(j, Jp);
    for (int t = 0; t < j.k[0]; ++t) ov.prefetch(Jp[t]);
  };
  auto swaps = [&](const int *Jp, int *Dp) {
    for (int t = 0; t < j.k[0]; ++t) {
      const int b = ov.swap(t, Jp[t]);
      Dp[t] = b;
      for (int c = 0; c<j.columns; c += j.columns> 1 ? j.columns - 1 : 1)
        __builtin_prefetch(j.col[c] + b * j.stride);
    }
  };
  if (count > 0) draws(J[0]);
  if (count > 1) draws(J[1]);
  if (count > 0) swaps(J[0], D[0]);
  int j_next = 1, j_ahead = 2;
  for (int p = 0; p < count; ++p) {
    if (p + 2 < count) draws(J[j_ahead]);
    if (p + 1 < count) swaps(J[j_next], D[(p + 1) & 1]);
    j_next = j_ahead;
    j_ahead = j_ahead == 2 ? 0 : j_ahead + 1;
    column_sums<1>(j, D[p & 1], j.sums + (int64_t)p * j.columns);
  }
}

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

lane_kernel processor_kernel() {
  static const lane_kernel chosen = [] {
    const lane_kernel k8 = avx512_kernel();
    if (k8.run != nullptr) return k8;
    const lane_kernel k4 = avx2_kernel();
    if (k4.run != nullptr) return k4;
    return plain_kernel(1, false);
  }();
  return chosen;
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
  } else if (knob == 8 && processor_has_lanes(8)) {
    *kernel = avx512_kernel();
  } else if (knob >= 4 && processor_has_lanes(4)) {
    *kernel = avx2_kernel();
  } else {
    *kernel = plain_kernel(1, false);
  }
  return true;
}

}  // namespace tarnwick

TARNWICK_EXACT_END
