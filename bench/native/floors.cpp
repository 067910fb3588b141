// Exact floors for the permutation engine, timed against the library in one process.
//
//   bench_floors N NPERM THREADS ROUNDS STAT [STAT ...]
//
// STAT: bimoran, geary, g, gstar. For each, per round and in the order A B C C B A (so that
// drifts of a shared machine fall on all three alike): A the library's inference pass, B
// the vector floor, C the scalar floor. A floor does the whole conditional permutation of
// every observation and nothing else: the stream from (seed, i), the pool of all other
// observations, nperm partial Fisher-Yates shuffles of the first k slots, the gather of the
// drawn values, the statistic's permuted value in the scalar order, the sum of the values
// and the pool reset between observations by the engine's rule (undone from a log of the
// swaps while nperm * k <= n / 4 + 64, else refilled). The scalar floor runs one stream;
// the vector floor 8 streams end to end in AVX-512 registers (pools interleaved by lane,
// masked gather and scatter, the value lane by lane in vector registers). Each floor's
// permutation means must equal the library's bit for bit, or the program stops.
// Prints one CSV line per statistic: medians of the three and their ratios.
#define CSTACK_DEFNS 1
#include <Rembedded.h>
#include <Rinterface.h>
#include <immintrin.h>
#include <omp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dispatch.h"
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
          if ((dr || dc) && rr >= 0 && rr < nr && cc >= 0 && cc < nc) g.col_idx.push_back(rr * nc + cc);
        }
      g.row_ptr[(size_t)r * nc + c + 1] = (int)g.col_idx.size();
    }
  g.weights.assign(g.col_idx.size(), 1.0);
  return g;
}

std::vector<double> values(int n, uint64_t salt) {
  std::vector<double> v((size_t)n);
  uint64_t z = 0x5EEDULL ^ (salt * 0x9E3779B97F4A7C15ULL);
  for (int i = 0; i < n; ++i) v[i] = (double)(tarnwick::splitmix64_step(&z) >> 11) * 0x1.0p-52 - 1.0;
  return v;
}

enum class which { bimoran, geary, g, gstar };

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
  }
  return 0.0;
}

// ---- the scalar floor: one stream ----
void scalar_floor(const problem &P, int threads, double *mean_out) {
  const int n = P.n, m = n - 1, nperm = P.nperm;
  const int64_t cap = n / 4 + 64;
#pragma omp parallel num_threads(threads)
  {
    std::vector<int> pool((size_t)m), log((size_t)cap + 1);
    std::vector<double> w(64);
    int hole = -1;
    for (int q = 0; q < m; ++q) pool[q] = q;  // refilled below as needed
#pragma omp for schedule(dynamic, 8)
    for (int i = 0; i < n; ++i) {
      int k = 0;
      double W = 0.0;
      for (int e = P.rp[i]; e < P.rp[i + 1]; ++e) W += (w[k++] = P.w[e]);
      if (hole < 0)
        for (int q = 0; q < m; ++q) pool[q] = q + (q >= i);
      else if (i > hole)
        for (int q = hole; q < i; ++q) pool[q] = q;
      else
        for (int q = i; q < hole; ++q) pool[q] = q + 1;
      hole = i;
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
      if (logging) {
        for (int q = 0; q < k; ++q) pool[q] = q + (q >= i);
        for (int64_t e = 0; e < len; ++e) pool[log[e]] = log[e] + (log[e] >= i);
      } else {
        hole = -1;
      }
      mean_out[i] = sum / nperm;
    }
  }
}

// ---- the vector floor: 8 streams end to end in AVX-512 ----
#define AVX512 __attribute__((target("avx512f,avx512vl,avx512dq")))

AVX512 inline __m512i mulhi8(__m512i a, __m512i b) {
  const __m512i a_hi = _mm512_srli_epi64(a, 32), b_hi = _mm512_srli_epi64(b, 32);
  const __m512i ll = _mm512_mul_epu32(a, b), lh = _mm512_mul_epu32(a, b_hi);
  const __m512i hl = _mm512_mul_epu32(a_hi, b), hh = _mm512_mul_epu32(a_hi, b_hi);
  const __m512i lo = _mm512_set1_epi64(0xffffffffLL);
  const __m512i mid = _mm512_add_epi64(_mm512_add_epi64(_mm512_srli_epi64(ll, 32), _mm512_and_si512(lh, lo)),
                                       _mm512_and_si512(hl, lo));
  return _mm512_add_epi64(_mm512_add_epi64(hh, _mm512_srli_epi64(lh, 32)),
                          _mm512_add_epi64(_mm512_srli_epi64(hl, 32), _mm512_srli_epi64(mid, 32)));
}

AVX512 void vector_floor(const problem &P, int threads, double *mean_out) {
  constexpr int L = 8;
  const int n = P.n, m = n - 1, nperm = P.nperm;
  const int64_t cap = n / 4 + 64;
  const int groups = (n + L - 1) / L;
#pragma omp parallel num_threads(threads)
  {
    int *pool = (int *)aligned_alloc(64, sizeof(int) * L * ((size_t)m + 16));
    int *log = (int *)malloc(sizeof(int) * L * ((size_t)cap + 1));
    alignas(64) double w[64 * L];
    alignas(64) int drawn[64 * L];
    int hole[L];
    for (int g = 0; g < L; ++g) hole[g] = -1;
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
#pragma omp for schedule(dynamic, 1)
    for (int b = 0; b < groups; ++b) {
      alignas(32) int k[L], obs[L];
      alignas(64) double W[L], xi[L], bi[L], kd[L], D[L];
      alignas(64) uint64_t s[4][L];
      int kmax = 0;
      for (int g = 0; g < L; ++g) {
        const int i = b * L + g;
        obs[g] = i;
        k[g] = 0;
        W[g] = 0.0;
        if (i < n) {
          for (int e = P.rp[i]; e < P.rp[i + 1]; ++e) {
            W[g] += (w[k[g] * L + g] = P.w[e]);
            ++k[g];
          }
          uint64_t st[4];
          tarnwick::derive_stream(123456789ULL, i, st);
          for (int q = 0; q < 4; ++q) s[q][g] = st[q];
          xi[g] = P.x[i];
          bi[g] = P.b ? P.b[i] : 0.0;
          D[g] = P.S - P.x[i];
        } else {
          xi[g] = bi[g] = D[g] = 1.0;
        }
        kd[g] = (double)k[g];
        kmax = std::max(kmax, k[g]);
      }
      // The engine's reset: move each lane's hole, or refill all lanes slot by slot.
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
      const bool logging = (int64_t)nperm * kmax <= cap;
      int *lp = log;
      __m512i s0 = _mm512_load_si512(s[0]), s1 = _mm512_load_si512(s[1]);
      __m512i s2 = _mm512_load_si512(s[2]), s3 = _mm512_load_si512(s[3]);
      const __m256i kv = _mm256_load_si256((const __m256i *)k);
      const __m512d Wv = _mm512_load_pd(W), xv = _mm512_load_pd(xi), bv = _mm512_load_pd(bi);
      const __m512d kdv = _mm512_load_pd(kd), Dv = _mm512_load_pd(D), Sv = _mm512_set1_pd(P.S);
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
          const __m512i rem = _mm512_sub_epi64(r, _mm512_mullo_epi64(q, _mm512_set1_epi64((long long)sd.d)));
          const __m256i slot = _mm256_add_epi32(_mm512_cvtepi64_epi32(rem), tv);
          const __m256i at_t = _mm256_load_si256((const __m256i *)(pool + t * L));
          const __m256i where = _mm256_add_epi32(_mm256_slli_epi32(slot, 3), lane);
          const __m256i d = _mm256_mmask_i32gather_epi32(at_t, act, where, pool, 4);
          _mm256_mask_store_epi32(pool + t * L, act, d);
          _mm256_mask_i32scatter_epi32(pool, act, where, at_t, 4);
          if (logging) {
            _mm256_storeu_si256((__m256i *)lp, _mm256_mask_blend_epi32(act, tv, slot));
            lp += L;
          }
          const __m512d wt = _mm512_load_pd(w + t * L);
          La = _mm512_mask_add_pd(La, act, La,
                                  _mm512_mul_pd(_mm512_mask_i32gather_pd(_mm512_setzero_pd(), act, d, P.a, 8), wt));
          if (P.stat == which::geary)
            Lb = _mm512_mask_add_pd(Lb, act, Lb,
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
          default:
            v = _mm512_div_pd(_mm512_div_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_div_pd(La, Wv), kdv), xv), k1v), Sv);
        }
        sum = _mm512_add_pd(sum, v);
      }
      (void)drawn;
      if (logging) {
        for (int q = 0; q < kmax; ++q)
          for (int g = 0; g < L; ++g) pool[(size_t)q * L + g] = q + (q >= hole[g]);
        for (int *e = log; e < lp; e += L)
          for (int g = 0; g < L; ++g) pool[(size_t)e[g] * L + g] = e[g] + (e[g] >= hole[g]);
      } else {
        for (int g = 0; g < L; ++g) hole[g] = -1;
      }
      alignas(64) double sums[L];
      _mm512_store_pd(sums, _mm512_div_pd(sum, _mm512_set1_pd((double)nperm)));
      for (int g = 0; g < L; ++g)
        if (obs[g] < n) mean_out[obs[g]] = sums[g];
    }
    free(pool);
    free(log);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: %s N NPERM THREADS ROUNDS STAT [STAT ...]\n", argv[0]);
    return 2;
  }
  const int n = atoi(argv[1]), nperm = atoi(argv[2]), threads = atoi(argv[3]), rounds = atoi(argv[4]);
  if (!getenv("R_HOME")) setenv("R_HOME", R_HOME_DIR_FALLBACK, 1);
  const char *rargv[] = {"bench_floors", "--vanilla", "--silent", "--no-echo"};
  Rf_initEmbeddedR(4, (char **)rargv);
  R_CStackLimit = (uintptr_t)-1;
  const bool has512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                      __builtin_cpu_supports("avx512dq");
  const grid g = queen_grid(n);
  const std::vector<double> x = values(n, 1), y = values(n, 2);
  std::vector<double> sq((size_t)n);
  for (int i = 0; i < n; ++i) sq[i] = x[i] * x[i];
  double S = 0.0;
  for (int i = 0; i < n; ++i) S += x[i];
  std::vector<int> na((size_t)n, 0), cluster((size_t)n);
  std::vector<double> val((size_t)n), lag((size_t)n), pv((size_t)n), mean((size_t)n), var((size_t)n),
      skew((size_t)n), kurt((size_t)n), mean_v((size_t)n), mean_s((size_t)n);
  const double *cols[1] = {x.data()};
  const double draws = (double)g.col_idx.size() * nperm;
  for (int a = 5; a < argc; ++a) {
    const std::string name = argv[a];
    problem P{which::bimoran, n, nperm, g.row_ptr.data(), g.col_idx.data(), g.weights.data(),
              x.data(), x.data(), nullptr, S, {}};
    tarnwick::statistic st = tarnwick::statistic::bimoran;
    if (name == "bimoran") {
      P.a = y.data();
    } else if (name == "geary") {
      P.stat = which::geary, P.b = sq.data(), st = tarnwick::statistic::localgeary;
    } else if (name == "g") {
      P.stat = which::g, st = tarnwick::statistic::localg;
    } else if (name == "gstar") {
      P.stat = which::gstar, st = tarnwick::statistic::localgstar;
    } else {
      fprintf(stderr, "unknown statistic %s\n", name.c_str());
      return 2;
    }
    for (int t = 0; t < 8; ++t) P.slots.push_back(tarnwick::make_slot_divisor((uint64_t)(n - 1 - t)));
    const tarnwick::compute_inputs in{n, g.row_ptr.data(), g.col_idx.data(), g.weights.data(), na.data(),
                                      x.data(), y.data(), cols, 1};
    const tarnwick::compute_outputs out{val.data(), lag.data(), pv.data(), mean.data(),
                                        var.data(), skew.data(), kurt.data(), cluster.data()};
    tarnwick::compute_observed(st, in, out, threads);
    std::vector<double> tA, tB, tC;
    auto A = [&] {
      const double t0 = omp_get_wtime();
      tarnwick::compute_inference(st, in, out, nperm, 123456789ULL, threads, 0);
      tA.push_back(omp_get_wtime() - t0);
    };
    auto B = [&] {
      if (!has512) return;
      const double t0 = omp_get_wtime();
      vector_floor(P, threads, mean_v.data());
      tB.push_back(omp_get_wtime() - t0);
    };
    auto C = [&] {
      const double t0 = omp_get_wtime();
      scalar_floor(P, threads, mean_s.data());
      tC.push_back(omp_get_wtime() - t0);
    };
    for (int r = 0; r < rounds; ++r) {
      A(), B(), C(), C(), B(), A();
    }
    for (int i = 0; i < n; ++i) {
      uint64_t a, b, c;
      memcpy(&a, &mean[i], 8), memcpy(&b, &mean_v[i], 8), memcpy(&c, &mean_s[i], 8);
      if (a != c || (has512 && a != b)) {
        fprintf(stderr, "%s: floor means differ from the library's at %d: %.17g %.17g %.17g\n",
                name.c_str(), i, mean[i], mean_v[i], mean_s[i]);
        return 1;
      }
    }
    const double a_ns = median(tA) / draws * 1e9, c_ns = median(tC) / draws * 1e9;
    const double b_ns = has512 ? median(tB) / draws * 1e9 : 0.0;
    printf("%s,%d,%d,%d,%d,%.4f,%.4f,%.4f,%.3f,%.3f\n", name.c_str(), n, nperm, threads,
           2 * rounds, a_ns, b_ns, c_ns, has512 ? a_ns / b_ns : 0.0, a_ns / c_ns);
    fflush(stdout);
  }
  _exit(0);
}
