// The permutation kernel of 4 lanes in AVX2 registers: the streams in ymm words, the pools
// interleaved by lane (gathered, and stored back lane by lane: AVX2 has no scatter), the
// values gathered by lane, each lane's products and sums in its slot order. Compiled for
// that instruction set alone (function attributes) and run only where the processor has it.
#include "exact_arithmetic.h"
#include "lanes.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TARNWICK_HAVE_AVX2_LANES 1
#include <immintrin.h>
#endif

TARNWICK_EXACT_BEGIN

namespace tarnwick {

#if defined(TARNWICK_HAVE_AVX2_LANES)

#define TARNWICK_AVX2 __attribute__((target("avx2")))

namespace {

TARNWICK_AVX2 inline __m256i rotl4(__m256i x, int r) {
  return _mm256_or_si256(_mm256_slli_epi64(x, r), _mm256_srli_epi64(x, 64 - r));
}

// One xoshiro256++ step of the lanes whose mask word is all ones; the others keep their
// state. Returns the outputs.
TARNWICK_AVX2 inline __m256i step4(__m256i &s0, __m256i &s1, __m256i &s2, __m256i &s3, __m256i m) {
  const __m256i result = _mm256_add_epi64(rotl4(_mm256_add_epi64(s0, s3), 23), s0);
  const __m256i t = _mm256_slli_epi64(s1, 17);
  const __m256i n2 = _mm256_xor_si256(s2, s0);
  const __m256i n3 = _mm256_xor_si256(s3, s1);
  const __m256i n1 = _mm256_xor_si256(s1, n2);
  const __m256i n0 = _mm256_xor_si256(s0, n3);
  s0 = _mm256_blendv_epi8(s0, n0, m);
  s1 = _mm256_blendv_epi8(s1, n1, m);
  s2 = _mm256_blendv_epi8(s2, _mm256_xor_si256(n2, t), m);
  s3 = _mm256_blendv_epi8(s3, rotl4(n3, 45), m);
  return result;
}

// The high 64 bits of a * b in each lane from four 32 x 32-bit products; a_hi = a >> 32.
TARNWICK_AVX2 inline __m256i mulhi4(__m256i a, __m256i a_hi, __m256i b) {
  const __m256i b_hi = _mm256_srli_epi64(b, 32);
  const __m256i ll = _mm256_mul_epu32(a, b), lh = _mm256_mul_epu32(a, b_hi);
  const __m256i hl = _mm256_mul_epu32(a_hi, b), hh = _mm256_mul_epu32(a_hi, b_hi);
  const __m256i low32 = _mm256_set1_epi64x(0xffffffffLL);
  const __m256i mid =
      _mm256_add_epi64(_mm256_add_epi64(_mm256_srli_epi64(ll, 32), _mm256_and_si256(lh, low32)),
                       _mm256_and_si256(hl, low32));  // < 3 * 2^32: no carry lost
  return _mm256_add_epi64(_mm256_add_epi64(hh, _mm256_srli_epi64(lh, 32)),
                          _mm256_add_epi64(_mm256_srli_epi64(hl, 32), _mm256_srli_epi64(mid, 32)));
}

// The gather of column `col` at the drawn observations dv of the lanes in act (0.0 in the
// others).
TARNWICK_AVX2 inline __m256d gather_column(const double *col, __m128i dv, int64_t stride,
                                           __m256d act) {
  __m256i at = _mm256_cvtepi32_epi64(dv);
  if (stride != 1) {
    // d * stride < 2^63: the low 32 bits of the stride times d, plus the high ones.
    const __m256i st = _mm256_set1_epi64x((long long)stride);
    at = _mm256_add_epi64(_mm256_mul_epu32(at, st),
                          _mm256_slli_epi64(_mm256_mul_epu32(at, _mm256_srli_epi64(st, 32)), 32));
  }
  return _mm256_mask_i64gather_pd(_mm256_setzero_pd(), col, at, act, 8);
}

// C > 0: exactly C columns, summed as each slot is drawn; C = 0: any number, summed after
// the permutation's draws from the drawn list.
template <int C>
TARNWICK_AVX2 void avx2_run(const lane_job &j, int count) {
  constexpr int L = 4;
  __m256i s0 = _mm256_loadu_si256((const __m256i *)j.streams);
  __m256i s1 = _mm256_loadu_si256((const __m256i *)(j.streams + L));
  __m256i s2 = _mm256_loadu_si256((const __m256i *)(j.streams + 2 * L));
  __m256i s3 = _mm256_loadu_si256((const __m256i *)(j.streams + 3 * L));
  const __m256i k64 = _mm256_setr_epi64x(j.k[0], j.k[1], j.k[2], j.k[3]);
  const __m128i k32 = _mm_loadu_si128((const __m128i *)j.k);
  const __m128i lane = _mm_setr_epi32(0, 1, 2, 3);
  // Unsigned comparison through the signed one: both sides with the top bit flipped.
  const __m256i flip = _mm256_set1_epi64x((long long)0x8000000000000000ULL);
  const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  int *const pool = j.pool;
  const int kmax = j.kmax;
  const double *c0 = j.col[0], *c1 = C == 2 ? j.col[1] : nullptr;
  for (int p = 0; p < count; ++p) {
    int *log = j.log ? j.log + (int64_t)p * kmax * L : nullptr;
    double *sums = j.sums + (int64_t)p * j.columns * L;
    __m256d acc0 = _mm256_setzero_pd(), acc1 = _mm256_setzero_pd();
    for (int t = 0; t < kmax; ++t) {
      const __m256i act = _mm256_cmpgt_epi64(k64, _mm256_set1_epi64x(t));
      const __m128i act32 = _mm_cmpgt_epi32(k32, _mm_set1_epi32(t));
      const slot_divisor &sd = j.slots[t];
      __m256i r = step4(s0, s1, s2, s3, act);
      const __m256i thr = _mm256_xor_si256(_mm256_set1_epi64x((long long)sd.threshold), flip);
      __m256i again = _mm256_and_si256(_mm256_cmpgt_epi64(thr, _mm256_xor_si256(r, flip)), act);
      while (!_mm256_testz_si256(again, again)) {
        const __m256i r2 = step4(s0, s1, s2, s3, again);
        r = _mm256_blendv_epi8(r, r2, again);
        again = _mm256_and_si256(_mm256_cmpgt_epi64(thr, _mm256_xor_si256(r, flip)), again);
      }
      const __m256i magic = _mm256_set1_epi64x((long long)sd.magic);
      const __m256i t1 = mulhi4(magic, _mm256_srli_epi64(magic, 32), r);
      const __m128i sh1 = _mm_cvtsi32_si128((int)sd.sh1), sh2 = _mm_cvtsi32_si128((int)sd.sh2);
      const __m256i q = _mm256_srl_epi64(
          _mm256_add_epi64(t1, _mm256_srl_epi64(_mm256_sub_epi64(r, t1), sh1)), sh2);
      const __m256i d = _mm256_set1_epi64x((long long)sd.d);
      const __m256i qd =
          _mm256_add_epi64(_mm256_mul_epu32(q, d),
                           _mm256_slli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(q, 32), d), 32));
      // The remainders are below 2^31: their low halves, plus t, are the four slots.
      const __m128i u =
          _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_sub_epi64(r, qd), low_halves));
      const __m128i tv = _mm_set1_epi32(t);
      const __m128i slot = _mm_blendv_epi8(tv, _mm_add_epi32(u, tv), act32);
      const __m128i at_t = _mm_loadu_si128((const __m128i *)(pool + t * L));
      const __m128i where = _mm_add_epi32(_mm_slli_epi32(slot, 2), lane);
      const __m128i drawn = _mm_mask_i32gather_epi32(at_t, pool, where, act32, 4);
      alignas(16) int w_at[L], a_at[L];
      _mm_store_si128((__m128i *)w_at, where);
      _mm_store_si128((__m128i *)a_at, at_t);
      _mm_storeu_si128((__m128i *)(pool + t * L), drawn);  // inactive lanes: their own value
      for (int g = 0; g < L; ++g)
        if (t < j.k[g]) pool[w_at[g]] = a_at[g];
      if (log) _mm_storeu_si128((__m128i *)(log + t * L), slot);
      if (C > 0) {
        const __m256d on = _mm256_castsi256_pd(act);
        const __m256d wt = _mm256_loadu_pd(j.w + t * L);
        acc0 = _mm256_blendv_pd(
            acc0, _mm256_add_pd(acc0, _mm256_mul_pd(gather_column(c0, drawn, j.stride, on), wt)),
            on);
        if (C == 2)
          acc1 = _mm256_blendv_pd(
              acc1, _mm256_add_pd(acc1, _mm256_mul_pd(gather_column(c1, drawn, j.stride, on), wt)),
              on);
      } else {
        _mm_storeu_si128((__m128i *)(j.drawn + t * L), drawn);
      }
    }
    if (C > 0) {
      _mm256_storeu_pd(sums, acc0);
      if (C == 2) _mm256_storeu_pd(sums + L, acc1);
      continue;
    }
    for (int c = 0; c < j.columns; ++c) {
      const double *col = j.col[c];
      __m256d acc = _mm256_setzero_pd();
      for (int t = 0; t < kmax; ++t) {
        const __m256d act = _mm256_castsi256_pd(_mm256_cmpgt_epi64(k64, _mm256_set1_epi64x(t)));
        const __m128i dv = _mm_loadu_si128((const __m128i *)(j.drawn + t * L));
        const __m256d v = gather_column(col, dv, j.stride, act);
        const __m256d prod = _mm256_mul_pd(v, _mm256_loadu_pd(j.w + t * L));
        acc = _mm256_blendv_pd(acc, _mm256_add_pd(acc, prod), act);
      }
      _mm256_storeu_pd(sums + c * L, acc);
    }
  }
  _mm256_storeu_si256((__m256i *)j.streams, s0);
  _mm256_storeu_si256((__m256i *)(j.streams + L), s1);
  _mm256_storeu_si256((__m256i *)(j.streams + 2 * L), s2);
  _mm256_storeu_si256((__m256i *)(j.streams + 3 * L), s3);
}

TARNWICK_AVX2 void avx2_run_any(const lane_job &j, int count) {
  switch (j.columns) {
    case 1:
      return avx2_run<1>(j, count);
    case 2:
      return avx2_run<2>(j, count);
    default:
      return avx2_run<0>(j, count);
  }
}

TARNWICK_AVX2 void avx2_refill(int *pool, const int *valid, int m, const int *hole) {
  const __m128i h = _mm_loadu_si128((const __m128i *)hole);
  for (int q = 0; q < m; ++q) {
    const __m128i before = _mm_cmpgt_epi32(h, _mm_set1_epi32(q));  // q < hole: valid[q]
    const __m128i v =
        _mm_blendv_epi8(_mm_set1_epi32(valid[q + 1]), _mm_set1_epi32(valid[q]), before);
    _mm_storeu_si128((__m128i *)(pool + (int64_t)q * 4), v);
  }
}

}  // namespace

lane_kernel avx2_kernel() {
  return {4, __builtin_cpu_supports("avx2") ? avx2_run_any : nullptr, avx2_refill, "avx2 4"};
}

#else

lane_kernel avx2_kernel() { return {4, nullptr, nullptr, "avx2 4"}; }

#endif

}  // namespace tarnwick

TARNWICK_EXACT_END
