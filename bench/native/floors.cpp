// Exact floors for the permutation engine, timed against the library in one process.
//
//   bench_floors N NPERM THREADS ROUNDS STAT [STAT ...]
//
// STAT: bimoran, geary, g, gstar, jc (the univariate join count on a 0/1 variable). For
// each, per round and in the order A F P V4 V8 H H V8 V4 P F A (so that drifts of a shared
// machine fall on all alike): A the library's inference pass, then the floors. A floor
// does the whole conditional permutation of every observation and nothing else: the
// stream from (seed, i), the pool of all other observations, nperm partial Fisher-Yates
// shuffles of the first k slots, the gather of the drawn values, the statistic's permuted
// value in the scalar order, the sum of the values and the pool reset between
// observations by the engine's rule (undone from a log of the swaps while
// nperm * k <= n / 4 + 64, else refilled). The floors:
//   F  fused scalar: one stream, draw, swap, log and product slot by slot in one pass;
//   P  pipelined scalar: F's steps three permutations apart (the draws of p + 2 prefetch
//      the pool slots they will swap, the swaps of p + 1 write the log and prefetch the
//      drawn values, the sums, value and running sum of p), for pools past the caches;
//   V4 4 streams end to end in AVX2 (pools interleaved by lane, gathers, stores lane by
//      lane, each lane's value in vector registers), where the processor has AVX2;
//   V8 8 streams end to end in AVX-512 (masked gather and scatter), where it has
//      AVX-512 F/VL/DQ;
//   H  P with its pool and a copy of the values on transparent huge pages, past 2^17
//      observations (FLOOR_HUGE=1: at any size).
// FLOOR_KINDS="pipelined pipelined_huge" (names as in the output) runs only those floors.
// Each floor's permutation means must equal the library's bit for bit, or the program
// stops. Prints one CSV line per statistic: medians of each in ns per draw, the fastest
// floor, the library over it, and the kernel the library's calibration chose.
#define CSTACK_DEFNS 1
#include <Rembedded.h>
#include <Rinterface.h>
#include <immintrin.h>
#include <omp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dispatch.h"
#include "lanes.h"
#include "streams.h"
#include "tarnwick.h"

namespace {

using tarnwick::slot_divisor;

struct grid {
  int n;
  std::vector<int> row_ptr, col_idx;
  std::vector<double> weights;
};

grid queen_grid(int n) {
  int nr = 1;
  for (int d = 1; (int64_t)d * d <= n; ++d)
    if (n % d == 0) nr = d;
  const int nc = n / nr;
  grid g;
  g.n = n;
  g.row_ptr.assign((size_t)n + 1, 0);
  for (int r = 0; r < nr; ++r)
    for (int c = 0; c < nc; ++c) {
      for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc) {
          const int rr = r + dr, cc = c + dc;
          if ((dr || dc) && rr >= 0 && rr < nr && cc >= 0 && cc < nc)
            g.col_idx.push_back(rr * nc + cc);
        }
      g.row_ptr[(size_t)r * nc + c + 1] = (int)g.col_idx.size();
    }
  g.weights.assign(g.col_idx.size(), 1.0);
  return g;
}

std::vector<double> values(int n, uint64_t salt) {
  std::vector<double> v((size_t)n);
  uint64_t z = 0x5EEDULL ^ (salt * 0x9E3779B97F4A7C15ULL);
  for (int i = 0; i < n; ++i)
    v[i] = (double)(tarnwick::splitmix64_step(&z) >> 11) * 0x1.0p-52 - 1.0;
  return v;
}

enum class which { bimoran, geary, g, gstar, jc };

// What the floors read: columns a (y for Moran, x otherwise) and b (the squares, Geary).
struct problem {
  which stat;
  int n, nperm;
  const int *rp, *ci;
  const double *w;
  const double *x, *a, *b;
  double S;  // sum of x (G, G*)
  std::vector<slot_divisor> slots;
};

// The permuted value of one observation from its sums, in the library's order.
inline double finish(const problem &P, int i, int k, double W, double La, double Lb) {
  switch (P.stat) {
    case which::bimoran:
      return (W > 0 ? La / W : La) * P.x[i];
    case which::geary: {
      if (W > 0) La = La / W, Lb = Lb / W;
      return (P.b[i] - La * (P.x[i] + P.x[i])) + Lb;
    }
    case which::g:
      return La / (P.S - P.x[i]);
    case which::gstar:
      return ((La / W) * (double)k + P.x[i]) / (double)(k + 1) / P.S;
    case which::jc:
      return La;
  }
  return 0.0;
}

// The join count tests only the observations whose indicator is 1.
inline bool tested(const problem &P, int i) { return P.stat != which::jc || P.x[i] == 1; }

// The engine's cap on the undo log: a pool is undone from the log of its swaps while each
// lane's nperm * k swaps fit, else refilled.
inline int64_t undo_cap(int n) { return n / 4 + 64; }

// Observation i's weights into lane g of w (slot t at w[t * L + g]); returns its k, and its
// total in *W, summed in slot order.
inline int gather_row(const problem &P, int i, double *w, int L, int g, double *W) {
  int k = 0;
  *W = 0.0;
  for (int e = P.rp[i]; e < P.rp[i + 1]; ++e) *W += (w[k++ * L + g] = P.w[e]);
  return k;
}

// The engine's reset of L interleaved pools (L = 1: one pool of m slots) for the
// observations obs[g] (n for an absent lane, whose hole is then m): each lane's hole
// moved, or, when their content is unknown, every lane refilled slot by slot.
template <int L>
void reset_pools(int *pool, int m, int *hole, const int *obs) {
  if (hole[0] < 0) {
    for (int q = 0; q < m; ++q)
      for (int g = 0; g < L; ++g) pool[(size_t)q * L + g] = q + (q >= obs[g]);
  } else {
    for (int g = 0; g < L; ++g) {
      const int h = hole[g], r = obs[g] < m ? obs[g] : m;
      if (r > h)
        for (int q = h; q < r; ++q) pool[(size_t)q * L + g] = q;
      else
        for (int q = r; q < h; ++q) pool[(size_t)q * L + g] = q + 1;
    }
  }
  for (int g = 0; g < L; ++g) hole[g] = obs[g] < m ? obs[g] : m;
}

// After the permutations: the first kmax slots of every lane and each slot in the log
// (log .. log_end, L entries a swap) made canonical again, or, without a log, the lanes'
// content marked unknown.
template <int L>
void restore_pools(int *pool, int kmax, int *hole, const int *log, const int *log_end,
                   bool logging) {
  if (!logging) {
    for (int g = 0; g < L; ++g) hole[g] = -1;
    return;
  }
  for (int q = 0; q < kmax; ++q)
    for (int g = 0; g < L; ++g) pool[(size_t)q * L + g] = q + (q >= hole[g]);
  for (const int *e = log; e < log_end; e += L)
    for (int g = 0; g < L; ++g) pool[(size_t)e[g] * L + g] = e[g] + (e[g] >= hole[g]);
}

// ---- the scalar floor: one stream ----
void scalar_floor(const problem &P, int threads, double *mean_out) {
  const int n = P.n, m = n - 1, nperm = P.nperm;
  const int64_t cap = undo_cap(n);
#pragma omp parallel num_threads(threads)
  {
    std::vector<int> pool((size_t)m), log((size_t)cap + 1);
    std::vector<double> w(64);
    int hole = -1;
#pragma omp for schedule(dynamic, 8)
    for (int i = 0; i < n; ++i) {
      if (!tested(P, i)) continue;
      double W;
      const int k = gather_row(P, i, w.data(), 1, 0, &W);
      reset_pools<1>(pool.data(), m, &hole, &i);
      const bool logging = (int64_t)nperm * k <= cap;
      int64_t len = 0;
      uint64_t st[4];
      tarnwick::derive_stream(123456789ULL, i, st);
      double sum = 0.0;
      for (int p = 0; p < nperm; ++p) {
        double La = 0.0, Lb = 0.0;
        for (int t = 0; t < k; ++t) {
          const int j = t + (int)tarnwick::draw(st, P.slots[t]);
          const int d = pool[j];
          pool[j] = pool[t];
          pool[t] = d;
          if (logging) log[len++] = j;
          La += P.a[d] * w[t];
          if (P.stat == which::geary) Lb += P.b[d] * w[t];
        }
        sum += finish(P, i, k, W, La, Lb);
      }
      restore_pools<1>(pool.data(), k, &hole, log.data(), log.data() + len, logging);
      mean_out[i] = sum / nperm;
    }
  }
}

// Memory on transparent huge pages (2 MiB aligned, advised), released by free().
void *huge_alloc(size_t bytes) {
  const size_t huge = (size_t)2 << 20;
  bytes = (bytes + huge - 1) / huge * huge;
  void *p = aligned_alloc(huge, bytes);
  if (p) madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

// ---- the pipelined scalar floor: one stream, three permutations in flight ----
// Huge: the pool and a copy of the values on transparent huge pages.
template <bool Huge>
void pipelined_floor_on(const problem &P0, int threads, double *mean_out) {
  const int n = P0.n, m = n - 1, nperm = P0.nperm;
  const int64_t cap = undo_cap(n);
  const bool two = P0.stat == which::geary;
  problem P = P0;
  double *copies = nullptr;
  if (Huge) {
    copies = (double *)huge_alloc(sizeof(double) * 2 * (size_t)n);
    memcpy(copies, P0.a, sizeof(double) * (size_t)n);
    P.a = copies;
    if (two) memcpy(copies + n, P0.b, sizeof(double) * (size_t)n), P.b = copies + n;
  }
#pragma omp parallel num_threads(threads)
  {
    int *const pool_mem = Huge ? (int *)huge_alloc(sizeof(int) * (size_t)m) : nullptr;
    std::vector<int> pool_vec(Huge ? 0 : (size_t)m), log((size_t)cap + 64);
    int *const pl = Huge ? pool_mem : pool_vec.data();
    int *const lg = log.data();
    std::vector<double> w(64);
    int J[3][64], D[2][64];
    int hole = -1;
#pragma omp for schedule(dynamic, 8)
    for (int i = 0; i < n; ++i) {
      if (!tested(P, i)) continue;
      double W;
      const int k = gather_row(P, i, w.data(), 1, 0, &W);
      reset_pools<1>(pl, m, &hole, &i);
      const bool logging = (int64_t)nperm * k <= cap;
      int64_t len = 0;
      uint64_t st[4];
      tarnwick::derive_stream(123456789ULL, i, st);
      auto draws = [&](int *Jp) {
        for (int t = 0; t < k; ++t) {
          Jp[t] = t + (int)tarnwick::draw(st, P.slots[t]);
          __builtin_prefetch(pl + Jp[t], 1);
        }
      };
      auto swaps = [&](const int *Jp, int *Dp) {
        for (int t = 0; t < k; ++t) {
          const int j = Jp[t], d = pl[j];
          pl[j] = pl[t];
          pl[t] = d;
          Dp[t] = d;
          if (logging) lg[len++] = j;
          __builtin_prefetch(P.a + d);
          if (two) __builtin_prefetch(P.b + d);
        }
      };
      double sum = 0.0;
      if (nperm > 0) draws(J[0]);
      if (nperm > 1) draws(J[1]);
      if (nperm > 0) swaps(J[0], D[0]);
      int next = 1, ahead = 2;
      for (int p = 0; p < nperm; ++p) {
        if (p + 2 < nperm) draws(J[ahead]);
        if (p + 1 < nperm) swaps(J[next], D[(p + 1) & 1]);
        next = ahead;
        ahead = ahead == 2 ? 0 : ahead + 1;
        const int *Dp = D[p & 1];
        double La = 0.0, Lb = 0.0;
        for (int t = 0; t < k; ++t) {
          La += P.a[Dp[t]] * w[t];
          if (two) Lb += P.b[Dp[t]] * w[t];
        }
        sum += finish(P, i, k, W, La, Lb);
      }
      restore_pools<1>(pl, k, &hole, lg, lg + len, logging);
      mean_out[i] = sum / nperm;
    }
    free(pool_mem);
  }
  free(copies);
}

void pipelined_floor(const problem &P, int threads, double *mean_out) {
  pipelined_floor_on<false>(P, threads, mean_out);
}

void pipelined_huge_floor(const problem &P, int threads, double *mean_out) {
  pipelined_floor_on<true>(P, threads, mean_out);
}

// ---- the floors of L lanes: what the vector floors share ----
// One group of L observations in flight: lane g is observation obs[g], or absent (obs n,
// k 0, its values 1) past the end of the tested ones.
template <int L>
struct lane_group {
  alignas(64) int k[L], obs[L];
  alignas(64) double W[L], xi[L], bi[L], kd[L], D[L], mean[L];
  alignas(64) uint64_t s[4][L];
  int kmax;
};

// Group b of the tested observations `todo`: the lanes' weights into w (slot t of lane g at
// w[t * L + g]), their streams, own values and sums.
template <int L>
void load_group(const problem &P, const std::vector<int> &todo, int b, double *w,
                lane_group<L> &G) {
  G.kmax = 0;
  for (int g = 0; g < L; ++g) {
    const int at = b * L + g;
    const int i = at < (int)todo.size() ? todo[at] : P.n;
    G.obs[g] = i;
    G.k[g] = 0;
    G.W[g] = 0.0;
    G.xi[g] = G.bi[g] = G.D[g] = 1.0;
    for (int q = 0; q < 4; ++q) G.s[q][g] = 1;
    if (i < P.n) {
      G.k[g] = gather_row(P, i, w, L, g, &G.W[g]);
      uint64_t st[4];
      tarnwick::derive_stream(123456789ULL, i, st);
      for (int q = 0; q < 4; ++q) G.s[q][g] = st[q];
      G.xi[g] = P.x[i];
      G.bi[g] = P.b ? P.b[i] : 0.0;
      G.D[g] = P.S - P.x[i];
    }
    G.kd[g] = (double)G.k[g];
    G.kmax = std::max(G.kmax, G.k[g]);
  }
}

// A vector floor: the tested observations L at a time (Kernel::L), schedule chunks of
// `chunk` groups, each thread with its L interleaved pools (16 spare slots a lane) and its
// log. For each group: the lanes loaded, the pools reset by the engine's rule, then
// Kernel::run, the nperm permutations of the group in vector registers, which writes the
// lanes' means into G.mean and its swaps to the log (null: no log), returning the log's
// end; then the pools restored and the means stored.
template <class Kernel, int chunk>
void lane_floor(const problem &P, int threads, double *mean_out) {
  constexpr int L = Kernel::L;
  const int n = P.n, m = n - 1;
  const int64_t cap = undo_cap(n);
  std::vector<int> todo;
  for (int i = 0; i < n; ++i)
    if (tested(P, i)) todo.push_back(i);
  const int groups = ((int)todo.size() + L - 1) / L;
#pragma omp parallel num_threads(threads)
  {
    int *pool = (int *)aligned_alloc(64, sizeof(int) * L * ((size_t)m + 16));
    int *log = (int *)malloc(sizeof(int) * L * ((size_t)cap + 64));
    alignas(64) double w[64 * L];
    int hole[L];
    for (int g = 0; g < L; ++g) hole[g] = -1;
#pragma omp for schedule(dynamic, chunk)
    for (int b = 0; b < groups; ++b) {
      lane_group<L> G;
      load_group<L>(P, todo, b, w, G);
      reset_pools<L>(pool, m, hole, G.obs);
      const bool logging = (int64_t)P.nperm * G.kmax <= cap;
      const int *log_end = Kernel::run(P, G, pool, w, logging ? log : nullptr);
      restore_pools<L>(pool, G.kmax, hole, log, log_end, logging);
      for (int g = 0; g < L; ++g)
        if (G.obs[g] < n) mean_out[G.obs[g]] = G.mean[g];
    }
    free(pool);
    free(log);
  }
}

// ---- the AVX2 floor: 4 streams end to end in ymm registers ----
#define AVX2 __attribute__((target("avx2")))

AVX2 inline __m256i rotl4(__m256i x, int r) {
  return _mm256_or_si256(_mm256_slli_epi64(x, r), _mm256_srli_epi64(x, 64 - r));
}

AVX2 inline __m256i mulhi4(__m256i a, __m256i b) {
  const __m256i a_hi = _mm256_srli_epi64(a, 32), b_hi = _mm256_srli_epi64(b, 32);
  const __m256i ll = _mm256_mul_epu32(a, b), lh = _mm256_mul_epu32(a, b_hi);
  const __m256i hl = _mm256_mul_epu32(a_hi, b), hh = _mm256_mul_epu32(a_hi, b_hi);
  const __m256i lo = _mm256_set1_epi64x(0xffffffffLL);
  const __m256i mid =
      _mm256_add_epi64(_mm256_add_epi64(_mm256_srli_epi64(ll, 32), _mm256_and_si256(lh, lo)),
                       _mm256_and_si256(hl, lo));
  return _mm256_add_epi64(_mm256_add_epi64(hh, _mm256_srli_epi64(lh, 32)),
                          _mm256_add_epi64(_mm256_srli_epi64(hl, 32), _mm256_srli_epi64(mid, 32)));
}

// The permutations of one group of 4 lanes; their means into G.mean.
struct avx2_lanes {
  static constexpr int L = 4;
  AVX2 static int *run(const problem &P, lane_group<L> &G, int *pool, const double *w, int *log);
};

AVX2 int *avx2_lanes::run(const problem &P, lane_group<L> &G, int *pool, const double *w,
                          int *log) {
  const int nperm = P.nperm, kmax = G.kmax;
  const bool two = P.stat == which::geary;
  const __m128i lane = _mm_setr_epi32(0, 1, 2, 3);
  const __m256i flip = _mm256_set1_epi64x((long long)0x8000000000000000ULL);
  const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  int *lp = log;
  __m256i s0 = _mm256_load_si256((const __m256i *)G.s[0]);
  __m256i s1 = _mm256_load_si256((const __m256i *)G.s[1]);
  __m256i s2 = _mm256_load_si256((const __m256i *)G.s[2]);
  __m256i s3 = _mm256_load_si256((const __m256i *)G.s[3]);
  const __m256i k64 = _mm256_setr_epi64x(G.k[0], G.k[1], G.k[2], G.k[3]);
  const __m128i k32 = _mm_load_si128((const __m128i *)G.k);
  const __m256d Wv = _mm256_load_pd(G.W), xv = _mm256_load_pd(G.xi), bv = _mm256_load_pd(G.bi);
  const __m256d kdv = _mm256_load_pd(G.kd), Dv = _mm256_load_pd(G.D), Sv = _mm256_set1_pd(P.S);
  const __m256d k1v = _mm256_add_pd(kdv, _mm256_set1_pd(1.0));
  const __m256d pos = _mm256_cmp_pd(Wv, _mm256_setzero_pd(), _CMP_GT_OQ);
  __m256d sum = _mm256_setzero_pd();
  for (int p = 0; p < nperm; ++p) {
    __m256d La = _mm256_setzero_pd(), Lb = _mm256_setzero_pd();
    for (int t = 0; t < kmax; ++t) {
      const __m256i act = _mm256_cmpgt_epi64(k64, _mm256_set1_epi64x(t));
      const __m128i act32 = _mm_cmpgt_epi32(k32, _mm_set1_epi32(t));
      const slot_divisor &sd = P.slots[t];
      const __m256i thr = _mm256_xor_si256(_mm256_set1_epi64x((long long)sd.threshold), flip);
      __m256i need = act, r = _mm256_setzero_si256();
      while (!_mm256_testz_si256(need, need)) {
        const __m256i res = _mm256_add_epi64(rotl4(_mm256_add_epi64(s0, s3), 23), s0);
        const __m256i tt = _mm256_slli_epi64(s1, 17);
        const __m256i n2 = _mm256_xor_si256(s2, s0), n3 = _mm256_xor_si256(s3, s1);
        const __m256i n1 = _mm256_xor_si256(s1, n2), n0 = _mm256_xor_si256(s0, n3);
        s0 = _mm256_blendv_epi8(s0, n0, need);
        s1 = _mm256_blendv_epi8(s1, n1, need);
        s2 = _mm256_blendv_epi8(s2, _mm256_xor_si256(n2, tt), need);
        s3 = _mm256_blendv_epi8(s3, rotl4(n3, 45), need);
        r = _mm256_blendv_epi8(r, res, need);
        need = _mm256_and_si256(_mm256_cmpgt_epi64(thr, _mm256_xor_si256(r, flip)), need);
      }
      const __m256i t1 = mulhi4(_mm256_set1_epi64x((long long)sd.magic), r);
      const __m256i q = _mm256_srli_epi64(
          _mm256_add_epi64(t1, _mm256_srli_epi64(_mm256_sub_epi64(r, t1), sd.sh1)), sd.sh2);
      const __m256i dd = _mm256_set1_epi64x((long long)sd.d);
      const __m256i qd =
          _mm256_add_epi64(_mm256_mul_epu32(q, dd),
                           _mm256_slli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(q, 32), dd), 32));
      const __m128i u =
          _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_sub_epi64(r, qd), low_halves));
      const __m128i tv = _mm_set1_epi32(t);
      const __m128i slot = _mm_blendv_epi8(tv, _mm_add_epi32(u, tv), act32);
      const __m128i at_t = _mm_load_si128((const __m128i *)(pool + t * L));
      const __m128i where = _mm_add_epi32(_mm_slli_epi32(slot, 2), lane);
      const __m128i d = _mm_mask_i32gather_epi32(at_t, pool, where, act32, 4);
      alignas(16) int w_at[L], a_at[L];
      _mm_store_si128((__m128i *)w_at, where);
      _mm_store_si128((__m128i *)a_at, at_t);
      _mm_store_si128((__m128i *)(pool + t * L), d);
      for (int g = 0; g < L; ++g)
        if (t < G.k[g]) pool[w_at[g]] = a_at[g];
      if (lp) {
        _mm_storeu_si128((__m128i *)lp, slot);
        lp += L;
      }
      const __m256d on = _mm256_castsi256_pd(act);
      const __m256d wt = _mm256_load_pd(w + t * L);
      La = _mm256_blendv_pd(
          La,
          _mm256_add_pd(
              La, _mm256_mul_pd(_mm256_mask_i32gather_pd(_mm256_setzero_pd(), P.a, d, on, 8), wt)),
          on);
      if (two)
        Lb = _mm256_blendv_pd(
            Lb,
            _mm256_add_pd(
                Lb,
                _mm256_mul_pd(_mm256_mask_i32gather_pd(_mm256_setzero_pd(), P.b, d, on, 8), wt)),
            on);
    }
    __m256d v;
    switch (P.stat) {
      case which::bimoran:
        v = _mm256_mul_pd(_mm256_blendv_pd(La, _mm256_div_pd(La, Wv), pos), xv);
        break;
      case which::geary:
        La = _mm256_blendv_pd(La, _mm256_div_pd(La, Wv), pos);
        Lb = _mm256_blendv_pd(Lb, _mm256_div_pd(Lb, Wv), pos);
        v = _mm256_add_pd(_mm256_sub_pd(bv, _mm256_mul_pd(La, _mm256_add_pd(xv, xv))), Lb);
        break;
      case which::g:
        v = _mm256_div_pd(La, Dv);
        break;
      case which::jc:
        v = La;
        break;
      default:
        v = _mm256_div_pd(
            _mm256_div_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_div_pd(La, Wv), kdv), xv), k1v), Sv);
    }
    sum = _mm256_add_pd(sum, v);
  }
  _mm256_store_pd(G.mean, _mm256_div_pd(sum, _mm256_set1_pd((double)nperm)));
  return lp;
}

void avx2_floor(const problem &P, int threads, double *mean_out) {
  lane_floor<avx2_lanes, 2>(P, threads, mean_out);
}

// ---- the vector floor: 8 streams end to end in AVX-512 ----
#define AVX512 __attribute__((target("avx512f,avx512vl,avx512dq")))

AVX512 inline __m512i mulhi8(__m512i a, __m512i b) {
  const __m512i a_hi = _mm512_srli_epi64(a, 32), b_hi = _mm512_srli_epi64(b, 32);
  const __m512i ll = _mm512_mul_epu32(a, b), lh = _mm512_mul_epu32(a, b_hi);
  const __m512i hl = _mm512_mul_epu32(a_hi, b), hh = _mm512_mul_epu32(a_hi, b_hi);
  const __m512i lo = _mm512_set1_epi64(0xffffffffLL);
  const __m512i mid =
      _mm512_add_epi64(_mm512_add_epi64(_mm512_srli_epi64(ll, 32), _mm512_and_si512(lh, lo)),
                       _mm512_and_si512(hl, lo));
  return _mm512_add_epi64(_mm512_add_epi64(hh, _mm512_srli_epi64(lh, 32)),
                          _mm512_add_epi64(_mm512_srli_epi64(hl, 32), _mm512_srli_epi64(mid, 32)));
}

// The permutations of one group of 8 lanes; their means into G.mean.
struct avx512_lanes {
  static constexpr int L = 8;
  AVX512 static int *run(const problem &P, lane_group<L> &G, int *pool, const double *w, int *log);
};

AVX512 int *avx512_lanes::run(const problem &P, lane_group<L> &G, int *pool, const double *w,
                              int *log) {
  const int nperm = P.nperm, kmax = G.kmax;
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  int *lp = log;
  __m512i s0 = _mm512_load_si512(G.s[0]), s1 = _mm512_load_si512(G.s[1]);
  __m512i s2 = _mm512_load_si512(G.s[2]), s3 = _mm512_load_si512(G.s[3]);
  const __m256i kv = _mm256_load_si256((const __m256i *)G.k);
  const __m512d Wv = _mm512_load_pd(G.W), xv = _mm512_load_pd(G.xi), bv = _mm512_load_pd(G.bi);
  const __m512d kdv = _mm512_load_pd(G.kd), Dv = _mm512_load_pd(G.D), Sv = _mm512_set1_pd(P.S);
  const __m512d k1v = _mm512_add_pd(kdv, _mm512_set1_pd(1.0));
  const __mmask8 pos = _mm512_cmp_pd_mask(Wv, _mm512_setzero_pd(), _CMP_GT_OQ);
  __m512d sum = _mm512_setzero_pd();
  for (int p = 0; p < nperm; ++p) {
    __m512d La = _mm512_setzero_pd(), Lb = _mm512_setzero_pd();
    for (int t = 0; t < kmax; ++t) {
      const __m256i tv = _mm256_set1_epi32(t);
      const __mmask8 act = _mm256_cmpgt_epi32_mask(kv, tv);
      const slot_divisor &sd = P.slots[t];
      __mmask8 need = act;
      __m512i r = _mm512_setzero_si512();
      const __m512i thr = _mm512_set1_epi64((long long)sd.threshold);
      while (need) {
        const __m512i res = _mm512_add_epi64(_mm512_rol_epi64(_mm512_add_epi64(s0, s3), 23), s0);
        const __m512i tt = _mm512_slli_epi64(s1, 17);
        const __m512i n2 = _mm512_xor_si512(s2, s0), n3 = _mm512_xor_si512(s3, s1);
        const __m512i n1 = _mm512_xor_si512(s1, n2), n0 = _mm512_xor_si512(s0, n3);
        s0 = _mm512_mask_mov_epi64(s0, need, n0);
        s1 = _mm512_mask_mov_epi64(s1, need, n1);
        s2 = _mm512_mask_mov_epi64(s2, need, _mm512_xor_si512(n2, tt));
        s3 = _mm512_mask_mov_epi64(s3, need, _mm512_rol_epi64(n3, 45));
        r = _mm512_mask_mov_epi64(r, need, res);
        need = _mm512_mask_cmplt_epu64_mask(need, r, thr);
      }
      const __m512i t1 = mulhi8(_mm512_set1_epi64((long long)sd.magic), r);
      const __m512i q = _mm512_srli_epi64(
          _mm512_add_epi64(t1, _mm512_srli_epi64(_mm512_sub_epi64(r, t1), sd.sh1)), sd.sh2);
      const __m512i rem =
          _mm512_sub_epi64(r, _mm512_mullo_epi64(q, _mm512_set1_epi64((long long)sd.d)));
      const __m256i slot = _mm256_add_epi32(_mm512_cvtepi64_epi32(rem), tv);
      const __m256i at_t = _mm256_load_si256((const __m256i *)(pool + t * L));
      const __m256i where = _mm256_add_epi32(_mm256_slli_epi32(slot, 3), lane);
      const __m256i d = _mm256_mmask_i32gather_epi32(at_t, act, where, pool, 4);
      _mm256_mask_store_epi32(pool + t * L, act, d);
      _mm256_mask_i32scatter_epi32(pool, act, where, at_t, 4);
      if (lp) {
        _mm256_storeu_si256((__m256i *)lp, _mm256_mask_blend_epi32(act, tv, slot));
        lp += L;
      }
      const __m512d wt = _mm512_load_pd(w + t * L);
      La = _mm512_mask_add_pd(
          La, act, La,
          _mm512_mul_pd(_mm512_mask_i32gather_pd(_mm512_setzero_pd(), act, d, P.a, 8), wt));
      if (P.stat == which::geary)
        Lb = _mm512_mask_add_pd(
            Lb, act, Lb,
            _mm512_mul_pd(_mm512_mask_i32gather_pd(_mm512_setzero_pd(), act, d, P.b, 8), wt));
    }
    __m512d v;
    switch (P.stat) {
      case which::bimoran:
        v = _mm512_mul_pd(_mm512_mask_div_pd(La, pos, La, Wv), xv);
        break;
      case which::geary:
        La = _mm512_mask_div_pd(La, pos, La, Wv);
        Lb = _mm512_mask_div_pd(Lb, pos, Lb, Wv);
        v = _mm512_add_pd(_mm512_sub_pd(bv, _mm512_mul_pd(La, _mm512_add_pd(xv, xv))), Lb);
        break;
      case which::g:
        v = _mm512_div_pd(La, Dv);
        break;
      case which::jc:
        v = La;
        break;
      default:
        v = _mm512_div_pd(
            _mm512_div_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_div_pd(La, Wv), kdv), xv), k1v), Sv);
    }
    sum = _mm512_add_pd(sum, v);
  }
  _mm512_store_pd(G.mean, _mm512_div_pd(sum, _mm512_set1_pd((double)nperm)));
  return lp;
}

void vector_floor(const problem &P, int threads, double *mean_out) {
  lane_floor<avx512_lanes, 1>(P, threads, mean_out);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

// The library's kernel, as its calibration chose it, and the calibration's ns per draw.
std::string library_kernel() {
  double ns[3];
  tarnwick::processor_kernel_timings(ns);
  char buf[160];
  snprintf(buf, sizeof buf, "%s (calibration 8/4/1 lanes: %.2f/%.2f/%.2f ns)",
           tarnwick::processor_kernel().name, ns[0], ns[1], ns[2]);
  return buf;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: %s N NPERM THREADS ROUNDS STAT [STAT ...]\n", argv[0]);
    return 2;
  }
  const int n = atoi(argv[1]), nperm = atoi(argv[2]), threads = atoi(argv[3]),
            rounds = atoi(argv[4]);
  if (!getenv("R_HOME")) setenv("R_HOME", R_HOME_DIR_FALLBACK, 1);
  const char *rargv[] = {"bench_floors", "--vanilla", "--silent", "--no-echo"};
  Rf_initEmbeddedR(4, (char **)rargv);
  R_CStackLimit = (uintptr_t)-1;
  const bool has512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                      __builtin_cpu_supports("avx512dq");
  const bool has2 = __builtin_cpu_supports("avx2");
  const grid g = queen_grid(n);
  const std::vector<double> x = values(n, 1), y = values(n, 2);
  std::vector<double> sq((size_t)n), bin((size_t)n);
  for (int i = 0; i < n; ++i) sq[i] = x[i] * x[i];
  for (int i = 0; i < n; ++i) bin[i] = x[i] > 0 ? 1.0 : 0.0;
  double S = 0.0;
  for (int i = 0; i < n; ++i) S += x[i];
  std::vector<int> na((size_t)n, 0), cluster((size_t)n);
  std::vector<double> val((size_t)n), lag((size_t)n), pv((size_t)n), mean((size_t)n),
      var((size_t)n), skew((size_t)n), kurt((size_t)n);
  const double *cols[1] = {x.data()};
  const std::string kernel = library_kernel();
  for (int a = 5; a < argc; ++a) {
    const std::string name = argv[a];
    problem P{which::bimoran,
              n,
              nperm,
              g.row_ptr.data(),
              g.col_idx.data(),
              g.weights.data(),
              x.data(),
              x.data(),
              nullptr,
              S,
              {}};
    tarnwick::statistic st = tarnwick::statistic::bimoran;
    const double *xin = x.data(), *yin = y.data();
    if (name == "bimoran") {
      P.a = y.data();
    } else if (name == "geary") {
      P.stat = which::geary, P.b = sq.data(), st = tarnwick::statistic::localgeary;
    } else if (name == "g") {
      P.stat = which::g, st = tarnwick::statistic::localg;
    } else if (name == "gstar") {
      P.stat = which::gstar, st = tarnwick::statistic::localgstar;
    } else if (name == "jc") {
      P.stat = which::jc, P.x = P.a = bin.data(), st = tarnwick::statistic::localjc;
      xin = yin = bin.data();
    } else {
      fprintf(stderr, "unknown statistic %s\n", name.c_str());
      return 2;
    }
    for (int t = 0; t < 8; ++t)
      P.slots.push_back(tarnwick::make_slot_divisor((uint64_t)(n - 1 - t)));
    // Draws: the entries of the tested rows, nperm each.
    double entries = 0;
    for (int i = 0; i < n; ++i)
      if (tested(P, i)) entries += g.row_ptr[i + 1] - g.row_ptr[i];
    const double draws = entries * nperm;
    const tarnwick::compute_inputs in{
        n, g.row_ptr.data(), g.col_idx.data(), g.weights.data(), na.data(), xin, yin, cols, 1};
    const tarnwick::compute_outputs out{val.data(), lag.data(),  pv.data(),   mean.data(),
                                        var.data(), skew.data(), kurt.data(), cluster.data()};
    tarnwick::compute_observed(st, in, out, threads);
    // The floors, by column: fused, pipelined, AVX2 4 lanes, AVX-512 8 lanes, and the
    // pipelined one on huge pages (past 2^17 observations, where the pool and the values
    // leave the caches; with FLOOR_HUGE=1 at any size).
    constexpr int NF = 5;
    const char *floor_names[NF] = {"fused", "pipelined", "avx2_4", "avx512_8", "pipelined_huge"};
    void (*floors[NF])(const problem &, int, double *) = {scalar_floor, pipelined_floor, avx2_floor,
                                                          vector_floor, pipelined_huge_floor};
    const bool huge = n > (1 << 17) || getenv("FLOOR_HUGE") != nullptr;
    bool runs[NF] = {true, true, has2, has512, huge};
    // FLOOR_KINDS: the floors to run, by name (default every one the processor has).
    const char *kinds = getenv("FLOOR_KINDS");
    if (kinds != nullptr && kinds[0] != 0)
      for (int f = 0; f < NF; ++f)
        runs[f] = runs[f] &&
                  (" " + std::string(kinds) + " ").find(std::string(" ") + floor_names[f] + " ") !=
                      std::string::npos;
    std::vector<std::vector<double>> means(NF, std::vector<double>((size_t)n));
    std::vector<double> tA, tF[NF];
    auto A = [&] {
      const double t0 = omp_get_wtime();
      tarnwick::compute_inference(st, in, out, nperm, 123456789ULL, threads, 0);
      tA.push_back(omp_get_wtime() - t0);
    };
    auto F = [&](int f) {
      if (!runs[f]) return;
      const double t0 = omp_get_wtime();
      floors[f](P, threads, means[f].data());
      tF[f].push_back(omp_get_wtime() - t0);
    };
    for (int r = 0; r < rounds; ++r) {
      A();
      for (int f = 0; f < NF; ++f) F(f);
      for (int f = NF - 1; f >= 0; --f) F(f);
      A();
    }
    for (int i = 0; i < n; ++i) {
      if (!tested(P, i)) continue;
      for (int f = 0; f < NF; ++f) {
        if (!runs[f]) continue;
        uint64_t a, b;
        memcpy(&a, &mean[i], 8), memcpy(&b, &means[f][i], 8);
        if (a != b) {
          fprintf(stderr, "%s: the %s floor's mean differs from the library's at %d: %.17g %.17g\n",
                  name.c_str(), floor_names[f], i, mean[i], means[f][i]);
          return 1;
        }
      }
    }
    const double a_ns = median(tA) / draws * 1e9;
    double f_ns[NF], best = 0.0;
    int best_f = 0;
    for (int f = 0; f < NF; ++f) {
      f_ns[f] = runs[f] ? median(tF[f]) / draws * 1e9 : 0.0;
      if (runs[f] && (best == 0.0 || f_ns[f] < best)) best = f_ns[f], best_f = f;
    }
    auto cell = [](bool on, double v) {
      char b[32];
      if (on)
        snprintf(b, sizeof b, "%.4f", v);
      else
        snprintf(b, sizeof b, "NA");
      return std::string(b);
    };
    printf("%s,%d,%d,%d,%d,%.4f,%s,%s,%s,%s,%s,%s,%.3f,%s\n", name.c_str(), n, nperm, threads,
           2 * rounds, a_ns, cell(runs[0], f_ns[0]).c_str(), cell(runs[1], f_ns[1]).c_str(),
           cell(runs[2], f_ns[2]).c_str(), cell(runs[3], f_ns[3]).c_str(),
           cell(runs[4], f_ns[4]).c_str(), floor_names[best_f], a_ns / best, kernel.c_str());
    fflush(stdout);
  }
  _exit(0);
}
