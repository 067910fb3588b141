// The lockstep draws of four observations' streams: plainly, and in AVX2 registers (compiled
// for that instruction set alone and chosen at run time, so that the default build runs
// everywhere). Integer arithmetic only: both give the bits of draw() on every processor.
#include <stdlib.h>
#include <string.h>

#include "exact_arithmetic.h"
#include "lanes.h"
#include "threads.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TARNWICK_HAVE_AVX2_LANES 1
#include <immintrin.h>
#endif

TARNWICK_EXACT_BEGIN

namespace tarnwick {

void draw_lanes_plain(lane_streams *ls, const slot_divisor *slots, const int *k, int kmax,
                      int *J) {
  for (int g = 0; g < lane_count; ++g) {
    uint64_t st[4];
    lane_stream_get(ls, g, st);
    for (int t = 0; t < k[g] && t < kmax; ++t) J[t * lane_count + g] = t + (int)draw(st, slots[t]);
    lane_stream_set(ls, g, st);
  }
}

#if defined(TARNWICK_HAVE_AVX2_LANES)

#define TARNWICK_AVX2 __attribute__((target("avx2")))

namespace {

TARNWICK_AVX2 inline __m256i rotl_lanes(__m256i x, int r) {
  return _mm256_or_si256(_mm256_slli_epi64(x, r), _mm256_srli_epi64(x, 64 - r));
}

// One xoshiro256++ step of all four lanes; returns the four outputs.
TARNWICK_AVX2 inline __m256i step_lanes(__m256i &s0, __m256i &s1, __m256i &s2, __m256i &s3) {
  const __m256i result = _mm256_add_epi64(rotl_lanes(_mm256_add_epi64(s0, s3), 23), s0);
  const __m256i t = _mm256_slli_epi64(s1, 17);
  s2 = _mm256_xor_si256(s2, s0);
  s3 = _mm256_xor_si256(s3, s1);
  s1 = _mm256_xor_si256(s1, s2);
  s0 = _mm256_xor_si256(s0, s3);
  s2 = _mm256_xor_si256(s2, t);
  s3 = rotl_lanes(s3, 45);
  return result;
}

// The high 64 bits of a * b in each lane from four 32 x 32-bit products; a_hi = a >> 32.
TARNWICK_AVX2 inline __m256i mulhi_lanes(__m256i a, __m256i a_hi, __m256i b) {
  const __m256i b_hi = _mm256_srli_epi64(b, 32);
  const __m256i ll = _mm256_mul_epu32(a, b), lh = _mm256_mul_epu32(a, b_hi);
  const __m256i hl = _mm256_mul_epu32(a_hi, b), hh = _mm256_mul_epu32(a_hi, b_hi);
  const __m256i low32 = _mm256_set1_epi64x(0xffffffffLL);
  const __m256i mid = _mm256_add_epi64(
      _mm256_add_epi64(_mm256_srli_epi64(ll, 32), _mm256_and_si256(lh, low32)),
      _mm256_and_si256(hl, low32));  // < 3 * 2^32: no carry lost
  return _mm256_add_epi64(_mm256_add_epi64(hh, _mm256_srli_epi64(lh, 32)),
                          _mm256_add_epi64(_mm256_srli_epi64(hl, 32), _mm256_srli_epi64(mid, 32)));
}

// Keeps the lanes of `old` where mask is 0.
TARNWICK_AVX2 inline __m256i keep_unmasked(__m256i old, __m256i updated, __m256i mask) {
  return _mm256_blendv_epi8(old, updated, mask);
}

TARNWICK_AVX2 void draw_lanes_avx2(lane_streams *ls, const slot_divisor *slots, const int *k,
                                   int kmax, int *J) {
  __m256i s0 = _mm256_loadu_si256((const __m256i *)ls->s[0]);
  __m256i s1 = _mm256_loadu_si256((const __m256i *)ls->s[1]);
  __m256i s2 = _mm256_loadu_si256((const __m256i *)ls->s[2]);
  __m256i s3 = _mm256_loadu_si256((const __m256i *)ls->s[3]);
  // Unsigned comparison through the signed one: both sides with the top bit flipped.
  const __m256i flip = _mm256_set1_epi64x((long long)0x8000000000000000ULL);
  const __m256i kv = _mm256_setr_epi64x(k[0], k[1], k[2], k[3]);
  const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  for (int t = 0; t < kmax; ++t) {
    const slot_divisor &sd = slots[t];
    // Only lanes with more than t neighbours draw; the others keep their state.
    const __m256i active = _mm256_cmpgt_epi64(kv, _mm256_set1_epi64x(t));
    const __m256i o0 = s0, o1 = s1, o2 = s2, o3 = s3;
    __m256i r = step_lanes(s0, s1, s2, s3);
    if (_mm256_movemask_pd(_mm256_castsi256_pd(active)) != 0xF) {
      s0 = keep_unmasked(o0, s0, active);
      s1 = keep_unmasked(o1, s1, active);
      s2 = keep_unmasked(o2, s2, active);
      s3 = keep_unmasked(o3, s3, active);
    }
    // The rejection rule: a lane whose output is below the threshold steps again, alone.
    const __m256i thr = _mm256_xor_si256(_mm256_set1_epi64x((long long)sd.threshold), flip);
    __m256i again = _mm256_and_si256(_mm256_cmpgt_epi64(thr, _mm256_xor_si256(r, flip)), active);
    while (!_mm256_testz_si256(again, again)) {
      const __m256i p0 = s0, p1 = s1, p2 = s2, p3 = s3;
      const __m256i r2 = step_lanes(s0, s1, s2, s3);
      s0 = keep_unmasked(p0, s0, again);
      s1 = keep_unmasked(p1, s1, again);
      s2 = keep_unmasked(p2, s2, again);
      s3 = keep_unmasked(p3, s3, again);
      r = keep_unmasked(r, r2, again);
      again = _mm256_and_si256(_mm256_cmpgt_epi64(thr, _mm256_xor_si256(r, flip)), again);
    }
    // r % d by the quotient of fast_mod; d < 2^31, so q * d needs two 32-bit products.
    const __m256i magic = _mm256_set1_epi64x((long long)sd.magic);
    const __m256i t1 = mulhi_lanes(magic, _mm256_srli_epi64(magic, 32), r);
    const __m128i sh1 = _mm_cvtsi32_si128((int)sd.sh1), sh2 = _mm_cvtsi32_si128((int)sd.sh2);
    const __m256i q = _mm256_srl_epi64(
        _mm256_add_epi64(t1, _mm256_srl_epi64(_mm256_sub_epi64(r, t1), sh1)), sh2);
    const __m256i d = _mm256_set1_epi64x((long long)sd.d);
    const __m256i qd = _mm256_add_epi64(
        _mm256_mul_epu32(q, d),
        _mm256_slli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(q, 32), d), 32));
    // The remainders are below 2^31: their low halves, plus t, are the four slots.
    const __m256i u = _mm256_permutevar8x32_epi32(_mm256_sub_epi64(r, qd), low_halves);
    _mm_storeu_si128((__m128i *)(J + lane_count * t),
                     _mm_add_epi32(_mm256_castsi256_si128(u), _mm_set1_epi32(t)));
  }
  _mm256_storeu_si256((__m256i *)ls->s[0], s0);
  _mm256_storeu_si256((__m256i *)ls->s[1], s1);
  _mm256_storeu_si256((__m256i *)ls->s[2], s2);
  _mm256_storeu_si256((__m256i *)ls->s[3], s3);
}

}  // namespace

#endif

lane_draw_fn lane_drawer() {
  const int knob = call_knobs().lanes;
  if (knob == 1) return nullptr;
  if (knob == 2) return draw_lanes_plain;
#if defined(TARNWICK_HAVE_AVX2_LANES)
  if (__builtin_cpu_supports("avx2")) return draw_lanes_avx2;
#endif
  return nullptr;
}

}  // namespace tarnwick

TARNWICK_EXACT_END
