// Draws of G observations' streams in lockstep: for every slot t of one permutation, one
// draw from the stream of each lane whose observation has more than t neighbours. Lane g's
// draws are exactly those of draw() on its own stream, in the same order.
#ifndef TARNWICK_BENCH_LANE_DRAWS_H
#define TARNWICK_BENCH_LANE_DRAWS_H

#include <immintrin.h>

#include "engine.h"

namespace tarnwick {

// Streams of up to 4 lanes, word w of lane g at s[w][g].
struct lane_streams {
  alignas(32) uint64_t s[4][4];
};

inline void lane_load(lane_streams *ls, int g, const uint64_t *st) {
  for (int w = 0; w < 4; ++w) ls->s[w][g] = st[w];
}

// J[t * 4 + g] = t + draw(lane g, slots[t]) for t < k[g]; other entries undefined.
typedef void (*lane_draw_fn)(lane_streams *, const slot_divisor *, const int *, int, int *);

inline void draw_lanes_scalar(lane_streams *ls, const slot_divisor *slots, const int *k, int kmax,
                              int *J) {
  uint64_t st[4][4];
  for (int g = 0; g < 4; ++g)
    for (int w = 0; w < 4; ++w) st[g][w] = ls->s[w][g];
  for (int t = 0; t < kmax; ++t) {
    const slot_divisor sd = slots[t];
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g)
      if (t < k[g]) J[t * 4 + g] = t + (int)draw(st[g], sd);
  }
  for (int g = 0; g < 4; ++g)
    for (int w = 0; w < 4; ++w) ls->s[w][g] = st[g][w];
}

#define TW_AVX2 __attribute__((target("avx2")))

TW_AVX2 inline __m256i rotl4(__m256i x, int r) {
  return _mm256_or_si256(_mm256_slli_epi64(x, r), _mm256_srli_epi64(x, 64 - r));
}

TW_AVX2 inline void step4(__m256i &s0, __m256i &s1, __m256i &s2, __m256i &s3, __m256i &res) {
  res = _mm256_add_epi64(rotl4(_mm256_add_epi64(s0, s3), 23), s0);
  const __m256i t = _mm256_slli_epi64(s1, 17);
  s2 = _mm256_xor_si256(s2, s0);
  s3 = _mm256_xor_si256(s3, s1);
  s1 = _mm256_xor_si256(s1, s2);
  s0 = _mm256_xor_si256(s0, s3);
  s2 = _mm256_xor_si256(s2, t);
  s3 = rotl4(s3, 45);
}

// High 64 bits of a * b per lane from four 32 x 32 products; ahi = a >> 32.
TW_AVX2 inline __m256i mulhi4(__m256i a, __m256i ahi, __m256i b) {
  const __m256i bhi = _mm256_srli_epi64(b, 32);
  const __m256i ll = _mm256_mul_epu32(a, b), lh = _mm256_mul_epu32(a, bhi);
  const __m256i hl = _mm256_mul_epu32(ahi, b), hh = _mm256_mul_epu32(ahi, bhi);
  const __m256i lo32 = _mm256_set1_epi64x(0xffffffffLL);
  const __m256i mid = _mm256_add_epi64(
      _mm256_add_epi64(_mm256_srli_epi64(ll, 32), _mm256_and_si256(lh, lo32)),
      _mm256_and_si256(hl, lo32));
  return _mm256_add_epi64(_mm256_add_epi64(hh, _mm256_srli_epi64(lh, 32)),
                          _mm256_add_epi64(_mm256_srli_epi64(hl, 32), _mm256_srli_epi64(mid, 32)));
}

TW_AVX2 inline void draw_lanes_avx2(lane_streams *ls, const slot_divisor *slots, const int *k,
                                    int kmax, int *J) {
  __m256i s0 = _mm256_load_si256((const __m256i *)ls->s[0]);
  __m256i s1 = _mm256_load_si256((const __m256i *)ls->s[1]);
  __m256i s2 = _mm256_load_si256((const __m256i *)ls->s[2]);
  __m256i s3 = _mm256_load_si256((const __m256i *)ls->s[3]);
  const __m256i sign = _mm256_set1_epi64x((long long)0x8000000000000000ULL);
  const __m256i kv = _mm256_setr_epi64x(k[0], k[1], k[2], k[3]);
  const __m256i low_dwords = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  for (int t = 0; t < kmax; ++t) {
    const slot_divisor &sd = slots[t];
    // Lanes with more than t neighbours draw; the others keep their state.
    const __m256i active = _mm256_cmpgt_epi64(kv, _mm256_set1_epi64x(t));
    __m256i o0 = s0, o1 = s1, o2 = s2, o3 = s3, r;
    step4(s0, s1, s2, s3, r);
    if (_mm256_movemask_pd(_mm256_castsi256_pd(active)) != 0xF) {
      s0 = _mm256_blendv_epi8(o0, s0, active);
      s1 = _mm256_blendv_epi8(o1, s1, active);
      s2 = _mm256_blendv_epi8(o2, s2, active);
      s3 = _mm256_blendv_epi8(o3, s3, active);
    }
    // Rejection: r < threshold (unsigned) draws again, on those lanes only.
    const __m256i thr = _mm256_xor_si256(_mm256_set1_epi64x((long long)sd.threshold), sign);
    __m256i rej = _mm256_and_si256(_mm256_cmpgt_epi64(thr, _mm256_xor_si256(r, sign)), active);
    while (!_mm256_testz_si256(rej, rej)) {
      o0 = s0, o1 = s1, o2 = s2, o3 = s3;
      __m256i r2;
      step4(s0, s1, s2, s3, r2);
      s0 = _mm256_blendv_epi8(o0, s0, rej);
      s1 = _mm256_blendv_epi8(o1, s1, rej);
      s2 = _mm256_blendv_epi8(o2, s2, rej);
      s3 = _mm256_blendv_epi8(o3, s3, rej);
      r = _mm256_blendv_epi8(r, r2, rej);
      rej = _mm256_and_si256(_mm256_cmpgt_epi64(thr, _mm256_xor_si256(r, sign)), rej);
    }
    // r mod d by the Granlund-Montgomery quotient, as fast_mod.
    const __m256i magic = _mm256_set1_epi64x((long long)sd.magic);
    const __m256i t1 = mulhi4(magic, _mm256_srli_epi64(magic, 32), r);
    const __m128i sh1 = _mm_cvtsi32_si128((int)sd.sh1), sh2 = _mm_cvtsi32_si128((int)sd.sh2);
    const __m256i q = _mm256_srl_epi64(
        _mm256_add_epi64(t1, _mm256_srl_epi64(_mm256_sub_epi64(r, t1), sh1)), sh2);
    const __m256i d = _mm256_set1_epi64x((long long)sd.d);  // d < 2^32
    const __m256i qd = _mm256_add_epi64(
        _mm256_mul_epu32(q, d), _mm256_slli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(q, 32), d), 32));
    // u < 2^31: the low halves of the four lanes, plus t, are the four slots.
    const __m256i u = _mm256_permutevar8x32_epi32(_mm256_sub_epi64(r, qd), low_dwords);
    _mm_storeu_si128((__m128i *)(J + 4 * t),
                     _mm_add_epi32(_mm256_castsi256_si128(u), _mm_set1_epi32(t)));
  }
  _mm256_store_si256((__m256i *)ls->s[0], s0);
  _mm256_store_si256((__m256i *)ls->s[1], s1);
  _mm256_store_si256((__m256i *)ls->s[2], s2);
  _mm256_store_si256((__m256i *)ls->s[3], s3);
}

}  // namespace tarnwick

#endif
