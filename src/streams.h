// The random streams and the bounded draw the permutations are made of: SplitMix64,
// xoshiro256++, the per-observation stream and the rejection draw by a precomputed divisor.
// Pure functions of the state they are given.
#ifndef TARNWICK_STREAMS_H
#define TARNWICK_STREAMS_H

#include <stdint.h>
#include "exact_arithmetic.h"

TARNWICK_EXACT_BEGIN

namespace tarnwick {

constexpr uint64_t golden_gamma = 0x9E3779B97F4A7C15ULL;

inline uint64_t rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

// One SplitMix64 step: advances *state by the golden-ratio increment and mixes it. Any state.
inline uint64_t splitmix64_step(uint64_t *state) {
  uint64_t z = (*state += golden_gamma);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// One xoshiro256++ step over s[0..3]; the state must not be all zero.
inline uint64_t xoshiro_step(uint64_t *s) {
  const uint64_t result = rotl(s[0] + s[3], 23) + s[0];
  const uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

// The xoshiro256++ state of observation i: four SplitMix64 outputs from seed + i * gamma, so
// it depends on seed and i alone. Never all zero. Any seed, any i >= 0.
inline void derive_stream(uint64_t seed, int i, uint64_t *s) {
  uint64_t z = seed + (uint64_t)i * golden_gamma;
  for (int w = 0; w < 4; ++w) s[w] = splitmix64_step(&z);
  if ((s[0] | s[1] | s[2] | s[3]) == 0) s[0] = 1;
}

// rng_int(state, d) with the rejection threshold and the remainder precomputed for one
// divisor: the quotient by Granlund-Montgomery multiplication (exact for every 64-bit r),
// so every result equals r % d of the accepted r.
struct slot_divisor {
  uint64_t magic;
  uint64_t threshold;
  uint64_t d;
  unsigned sh1, sh2;
};

// The divisor record of d; requires 1 <= d < 2^31.
inline slot_divisor make_slot_divisor(uint64_t d) {
  slot_divisor sd;
  unsigned l = 0;
  while (l < 64 && ((uint64_t)1 << l) < d) ++l;  // l = ceil(log2 d)
  const __uint128_t num = ((__uint128_t)(((uint64_t)1 << l) - d)) << 64;
  sd.magic = (uint64_t)(num / d) + 1;
  sd.threshold = (0 - d) % d;
  sd.d = d;
  sd.sh1 = l < 1 ? l : 1;
  sd.sh2 = l > 1 ? l - 1 : 0;
  return sd;
}

// r % sd.d for every 64-bit r, without a division.
inline uint64_t fast_mod(uint64_t r, const slot_divisor &sd) {
  const uint64_t t1 = (uint64_t)(((__uint128_t)sd.magic * r) >> 64);
  const uint64_t q = (t1 + ((r - t1) >> sd.sh1)) >> sd.sh2;
  return r - q * sd.d;
}

// Uniform in 0 .. sd.d - 1 by rejection of the lowest 2^64 mod d outputs: the same value
// and the same steps of s as rng_int with k = d. The state must not be all zero.
inline uint64_t draw(uint64_t *s, const slot_divisor &sd) {
  uint64_t r;
  do {
    r = xoshiro_step(s);
  } while (r < sd.threshold);
  return fast_mod(r, sd);
}

}  // namespace tarnwick

TARNWICK_EXACT_END

#endif  // TARNWICK_STREAMS_H
