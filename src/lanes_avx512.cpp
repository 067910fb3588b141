// The permutation kernel of 8 lanes in AVX-512 (F, VL, DQ) registers: the streams in zmm
// words, the pools interleaved by lane and swapped by masked gather and scatter, the values
// gathered by lane, each lane's products and sums in its slot order. Compiled for that
// instruction set alone (function attributes) and run only where the processor has it.
// Integer arithmetic and IEEE products and sums only, so every lane's bits are the plain
// kernel's.
#include "exact_arithmetic.h"
#include "lanes.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TARNWICK_HAVE_AVX512_LANES 1
// gcc 12's AVX-512 headers start some vectors from _mm512_undefined_*(): a known false alarm.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#endif

TARNWICK_EXACT_BEGIN

namespace tarnwick {

#if defined(TARNWICK_HAVE_AVX512_LANES)

#define TARNWICK_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq")))

namespace {

// One xoshiro256++ step of the lanes in `m`; the others keep their state. Returns the
// outputs (undefined outside m).
TARNWICK_AVX512 inline __m512i step8(__m512i &s0, __m512i &s1, __m512i &s2, __m512i &s3,
                                     __mmask8 m) {
  const __m512i result = _mm512_add_epi64(_mm512_rol_epi64(_mm512_add_epi64(s0, s3), 23), s0);
  const __m512i t = _mm512_slli_epi64(s1, 17);
  const __m512i n2 = _mm512_xor_si512(s2, s0);
  const __m512i n3 = _mm512_xor_si512(s3, s1);
  const __m512i n1 = _mm512_xor_si512(s1, n2);
  const __m512i n0 = _mm512_xor_si512(s0, n3);
  s0 = _mm512_mask_mov_epi64(s0, m, n0);
  s1 = _mm512_mask_mov_epi64(s1, m, n1);
  s2 = _mm512_mask_mov_epi64(s2, m, _mm512_xor_si512(n2, t));
  s3 = _mm512_mask_mov_epi64(s3, m, _mm512_rol_epi64(n3, 45));
  return result;
}

// The high 64 bits of a * b in each lane from four 32 x 32-bit products; a_hi = a >> 32.
TARNWICK_AVX512 inline __m512i mulhi8(__m512i a, __m512i a_hi, __m512i b) {
  const __m512i b_hi = _mm512_srli_epi64(b, 32);
  const __m512i ll = _mm512_mul_epu32(a, b), lh = _mm512_mul_epu32(a, b_hi);
  const __m512i hl = _mm512_mul_epu32(a_hi, b), hh = _mm512_mul_epu32(a_hi, b_hi);
  const __m512i low32 = _mm512_set1_epi64(0xffffffffLL);
  const __m512i mid =
      _mm512_add_epi64(_mm512_add_epi64(_mm512_srli_epi64(ll, 32), _mm512_and_si512(lh, low32)),
                       _mm512_and_si512(hl, low32));  // < 3 * 2^32: no carry lost
  return _mm512_add_epi64(_mm512_add_epi64(hh, _mm512_srli_epi64(lh, 32)),
                          _mm512_add_epi64(_mm512_srli_epi64(hl, 32), _mm512_srli_epi64(mid, 32)));
}

// The gather of column `col` at the drawn observations d of the active lanes (0.0 in the
// others).
TARNWICK_AVX512 inline __m512d gather_column(const double *col, __m256i d, int64_t stride,
                                             __mmask8 act) {
  if (stride == 1) return _mm512_mask_i32gather_pd(_mm512_setzero_pd(), act, d, col, 8);
  const __m512i at =
      _mm512_mullo_epi64(_mm512_cvtepi32_epi64(d), _mm512_set1_epi64((long long)stride));
  return _mm512_mask_i64gather_pd(_mm512_setzero_pd(), act, at, col, 8);
}

// C > 0: exactly C columns, summed as each slot is drawn (the gathers overlap the next
// draws); C = 0: any number, summed after the permutation's draws from the drawn list.
template <int C>
TARNWICK_AVX512 void avx512_run(const lane_job &j, int count) {
  constexpr int L = 8;
  __m512i s0 = _mm512_loadu_si512(j.streams);
  __m512i s1 = _mm512_loadu_si512(j.streams + L);
  __m512i s2 = _mm512_loadu_si512(j.streams + 2 * L);
  __m512i s3 = _mm512_loadu_si512(j.streams + 3 * L);
  const __m256i k32 = _mm256_loadu_si256((const __m256i *)j.k);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  int *const pool = j.pool;
  const int kmax = j.kmax;
  const double *c0 = j.col[0], *c1 = C == 2 ? j.col[1] : nullptr;
  for (int p = 0; p < count; ++p) {
    int *log = j.log ? j.log + (int64_t)p * kmax * L : nullptr;
    double *sums = j.sums + (int64_t)p * j.columns * L;
    __m512d acc0 = _mm512_setzero_pd(), acc1 = _mm512_setzero_pd();
    for (int t = 0; t < kmax; ++t) {
      const __m256i tv = _mm256_set1_epi32(t);
      const __mmask8 act = _mm256_cmpgt_epi32_mask(k32, tv);
      const slot_divisor &sd = j.slots[t];
      __m512i r = step8(s0, s1, s2, s3, act);
      // The rejection rule: a lane whose output is below the threshold steps again, alone.
      const __m512i thr = _mm512_set1_epi64((long long)sd.threshold);
      __mmask8 again = _mm512_mask_cmplt_epu64_mask(act, r, thr);
      while (again) {
        const __m512i r2 = step8(s0, s1, s2, s3, again);
        r = _mm512_mask_mov_epi64(r, again, r2);
        again = _mm512_mask_cmplt_epu64_mask(again, r, thr);
      }
      // r % d by the quotient of fast_mod; d < 2^31, so the remainder fits 32 bits.
      const __m512i magic = _mm512_set1_epi64((long long)sd.magic);
      const __m512i t1 = mulhi8(magic, _mm512_srli_epi64(magic, 32), r);
      const __m128i sh1 = _mm_cvtsi32_si128((int)sd.sh1), sh2 = _mm_cvtsi32_si128((int)sd.sh2);
      const __m512i q = _mm512_srl_epi64(
          _mm512_add_epi64(t1, _mm512_srl_epi64(_mm512_sub_epi64(r, t1), sh1)), sh2);
      const __m512i rem =
          _mm512_sub_epi64(r, _mm512_mullo_epi64(q, _mm512_set1_epi64((long long)sd.d)));
      const __m256i slot =
          _mm256_mask_blend_epi32(act, tv, _mm256_add_epi32(_mm512_cvtepi64_epi32(rem), tv));
      // The swap of slot t with the drawn slot, lane by lane in its own column of the pool.
      const __m256i at_t = _mm256_loadu_si256((const __m256i *)(pool + t * L));
      const __m256i where = _mm256_add_epi32(_mm256_slli_epi32(slot, 3), lane);
      const __m256i drawn = _mm256_mmask_i32gather_epi32(at_t, act, where, pool, 4);
      _mm256_mask_storeu_epi32(pool + t * L, act, drawn);
      _mm256_mask_i32scatter_epi32(pool, act, where, at_t, 4);
      if (log) _mm256_storeu_si256((__m256i *)(log + t * L), slot);
      if (C > 0) {
        const __m512d wt = _mm512_loadu_pd(j.w + t * L);
        acc0 = _mm512_mask_add_pd(acc0, act, acc0,
                                  _mm512_mul_pd(gather_column(c0, drawn, j.stride, act), wt));
        if (C == 2)
          acc1 = _mm512_mask_add_pd(acc1, act, acc1,
                                    _mm512_mul_pd(gather_column(c1, drawn, j.stride, act), wt));
      } else {
        _mm256_storeu_si256((__m256i *)(j.drawn + t * L), drawn);
      }
    }
    if (C > 0) {
      _mm512_storeu_pd(sums, acc0);
      if (C == 2) _mm512_storeu_pd(sums + L, acc1);
      continue;
    }
    // The column sums, each lane over its own slots in order.
    for (int c = 0; c < j.columns; ++c) {
      const double *col = j.col[c];
      __m512d acc = _mm512_setzero_pd();
      for (int t = 0; t < kmax; ++t) {
        const __mmask8 act = _mm256_cmpgt_epi32_mask(k32, _mm256_set1_epi32(t));
        const __m256i d = _mm256_loadu_si256((const __m256i *)(j.drawn + t * L));
        const __m512d prod =
            _mm512_mul_pd(gather_column(col, d, j.stride, act), _mm512_loadu_pd(j.w + t * L));
        acc = _mm512_mask_add_pd(acc, act, acc, prod);
      }
      _mm512_storeu_pd(sums + c * L, acc);
    }
  }
  _mm512_storeu_si512(j.streams, s0);
  _mm512_storeu_si512(j.streams + L, s1);
  _mm512_storeu_si512(j.streams + 2 * L, s2);
  _mm512_storeu_si512(j.streams + 3 * L, s3);
}

TARNWICK_AVX512 void avx512_run_any(const lane_job &j, int count) {
  switch (j.columns) {
    case 1:
      return avx512_run<1>(j, count);
    case 2:
      return avx512_run<2>(j, count);
    default:
      return avx512_run<0>(j, count);
  }
}

TARNWICK_AVX512 void avx512_refill(int *pool, const int *valid, int m, const int *hole) {
  const __m256i h = _mm256_loadu_si256((const __m256i *)hole);
  for (int q = 0; q < m; ++q) {
    const __mmask8 past = _mm256_cmple_epi32_mask(h, _mm256_set1_epi32(q));
    const __m256i v =
        _mm256_mask_blend_epi32(past, _mm256_set1_epi32(valid[q]), _mm256_set1_epi32(valid[q + 1]));
    _mm256_storeu_si256((__m256i *)(pool + (int64_t)q * 8), v);
  }
}

}  // namespace

lane_kernel avx512_kernel() {
  const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("avx512dq");
  return {8, has ? avx512_run_any : nullptr, avx512_refill, "avx512 8"};
}

#else

lane_kernel avx512_kernel() { return {8, nullptr, nullptr, "avx512 8"}; }

#endif

}  // namespace tarnwick

TARNWICK_EXACT_END
