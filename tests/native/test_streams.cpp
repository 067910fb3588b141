// Random streams: SplitMix64 and xoshiro256++ against the published reference algorithms,
// bounded integers by rejection, and the per-observation seeding seen through its draws.
#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "streams.h"
#include "fixtures.h"
#include "tarnwick.h"

namespace {

// The published reference algorithms, in the shape of their authors' C code
// (splitmix64.c and xoshiro256plusplus.c by Blackman and Vigna), kept apart from ours.
uint64_t published_splitmix64_x;
uint64_t published_splitmix64_next() {
  uint64_t z = (published_splitmix64_x += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

uint64_t published_s[4];
inline uint64_t published_rotl(const uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
uint64_t published_xoshiro_next(void) {
  const uint64_t result = published_rotl(published_s[0] + published_s[3], 23) + published_s[0];
  const uint64_t t = published_s[1] << 17;
  published_s[2] ^= published_s[0];
  published_s[3] ^= published_s[1];
  published_s[1] ^= published_s[2];
  published_s[0] ^= published_s[3];
  published_s[2] ^= t;
  published_s[3] = published_rotl(published_s[3], 45);
  return result;
}

// The state of observation i as the streams are documented: four SplitMix64 outputs from
// seed + i * golden gamma.
xoshiro_state observation_state(uint64_t seed, int i) {
  published_splitmix64_x = seed + (uint64_t)i * 0x9e3779b97f4a7c15;
  xoshiro_state st;
  for (auto &w : st.s) w = published_splitmix64_next();
  return st;
}

TEST(SplitMix64, PublishedOutputs) {
  // Widely quoted first outputs for seed 1234567 (e.g. the SplitMix64 exercise on Rosetta
  // Code); they pin the published algorithm that the inline copy above reproduces.
  const uint64_t quoted[] = {6457827717110365317ULL, 3203168211198807973ULL, 9817491932198370423ULL,
                             4593380528125082431ULL, 16408922859458223821ULL};
  uint64_t state = 1234567;
  for (uint64_t want : quoted) EXPECT_EQ(splitmix64(&state), want);
  EXPECT_EQ(state, 1234567 + 5 * 0x9e3779b97f4a7c15ULL);

  for (uint64_t seed : {0ULL, 1ULL, 123456789ULL, 0xFFFFFFFFFFFFFFFFULL}) {
    SCOPED_TRACE(seed);
    uint64_t ours = seed;
    published_splitmix64_x = seed;
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(splitmix64(&ours), published_splitmix64_next());
    EXPECT_EQ(ours, published_splitmix64_x);
  }
}

TEST(Xoshiro256pp, MatchesPublishedAlgorithm) {
  const xoshiro_state starts[] = {
      {{1, 2, 3, 4}}, {{1, 0, 0, 0}}, {{0, 0, 0, 0xFFFFFFFFFFFFFFFFULL}}, observation_state(42, 7)};
  for (const xoshiro_state &start : starts) {
    xoshiro_state ours = start;
    for (int w = 0; w < 4; ++w) published_s[w] = start.s[w];
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(xoshiro256plusplus(&ours), published_xoshiro_next());
    for (int w = 0; w < 4; ++w) EXPECT_EQ(ours.s[w], published_s[w]);
  }
  // First output from state {1, 2, 3, 4}: rotl(1 + 4, 23) + 1.
  xoshiro_state st = {{1, 2, 3, 4}};
  EXPECT_EQ(xoshiro256plusplus(&st), (5ULL << 23) + 1);
}

// Steps needed to draw one value in [0, k) from `st` by rejection below 2^64 mod k.
int steps_for_draw(xoshiro_state st, int k, int *value) {
  for (int w = 0; w < 4; ++w) published_s[w] = st.s[w];
  const uint64_t K = (uint64_t)k, threshold = (0 - K) % K;
  int steps = 0;
  uint64_t r;
  do {
    r = published_xoshiro_next();
    ++steps;
  } while (r < threshold);
  *value = (int)(r % K);
  return steps;
}

TEST(RngInt, DocumentedDrawsForSeed123456789) {
  xoshiro_state st = observation_state(123456789, 0);
  const int want[] = {4, 7, 7, 5, 8};
  for (int v : want) EXPECT_EQ(rng_int(&st, 10), v);
}

TEST(RngInt, ThresholdsFromTheirRejections) {
  // Rejection thresholds 2^64 mod k: 6 for k = 10, 2 for 7, 1 for 3, 0 for powers of two.
  struct Case {
    int k;
    uint64_t threshold;
  } cases[] = {{10, 6}, {7, 2}, {3, 1}, {1, 0}, {2, 0}, {1 << 20, 0}, {1 << 30, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.k);
    const uint64_t K = (uint64_t)c.k;
    EXPECT_EQ((0 - K) % K, c.threshold);
  }
  // The boundary of the rejection: with s0 = 0 the first output is rotl(s3, 23), so
  // s3 = rotr(r, 23) makes it r. Outputs r < threshold are rejected (one more step each),
  // r = threshold is the smallest accepted output.
  for (int k : {10, 7, 3}) {
    SCOPED_TRACE(k);
    const uint64_t K = (uint64_t)k, threshold = (0 - K) % K;
    for (uint64_t r = 0; r <= threshold; ++r) {
      SCOPED_TRACE(r);
      const xoshiro_state start = {{0, 5, 9, (r >> 23) | (r << 41)}};
      xoshiro_state first = start;
      ASSERT_EQ(xoshiro256plusplus(&first), r);
      int want_value;
      const int steps = steps_for_draw(start, k, &want_value);
      EXPECT_EQ(steps >= 2, r < threshold);
      xoshiro_state st = start;
      EXPECT_EQ(rng_int(&st, k), want_value);
      if (r == threshold) {
        EXPECT_EQ(want_value, (int)(threshold % K));
      }
      xoshiro_state stepped = start;
      for (int s = 0; s < steps; ++s) xoshiro256plusplus(&stepped);
      for (int w = 0; w < 4; ++w) EXPECT_EQ(st.s[w], stepped.s[w]);
    }
  }
}

TEST(RngInt, MatchesRejectionSamplingOverManyDraws) {
  const int ks[] = {1, 2, 3, 7, 10, 99, 1000, 65537, (1 << 30) + 1, 2147483647};
  for (int k : ks) {
    SCOPED_TRACE(k);
    xoshiro_state st = observation_state(987654321, k % 1000);
    for (int i = 0; i < 2000; ++i) {
      int want;
      const int steps = steps_for_draw(st, k, &want);
      xoshiro_state expect_after = st;
      for (int s = 0; s < steps; ++s) xoshiro256plusplus(&expect_after);
      const int got = rng_int(&st, k);
      ASSERT_EQ(got, want);
      ASSERT_GE(got, 0);
      ASSERT_LT(got, k);
      for (int w = 0; w < 4; ++w) ASSERT_EQ(st.s[w], expect_after.s[w]);
    }
  }
}

TEST(RngInt, KOneReturnsZeroAndAdvancesOneStep) {
  xoshiro_state st = observation_state(5, 3);
  for (int i = 0; i < 100; ++i) {
    xoshiro_state stepped = st;
    xoshiro256plusplus(&stepped);
    ASSERT_EQ(rng_int(&st, 1), 0);
    for (int w = 0; w < 4; ++w) ASSERT_EQ(st.s[w], stepped.s[w]);
  }
}

TEST(Streams, ObservationStateFromSeedAndIndex) {
  for (uint64_t seed : {0ULL, 1ULL, 123456789ULL, 0xFFFFFFFFFFFFFFFFULL}) {
    SCOPED_TRACE(seed);
    for (int i : {0, 1, 2, 100, 2147483646}) {
      uint64_t a[4], b[4];
      tarnwick::derive_stream(seed, i, a);
      tarnwick::derive_stream(seed, i + 1, b);
      const xoshiro_state want = observation_state(seed, i);
      for (int w = 0; w < 4; ++w) EXPECT_EQ(a[w], want.s[w]);
      // Words 0..2 of observation i + 1 are words 1..3 of observation i.
      EXPECT_EQ(b[0], a[1]);
      EXPECT_EQ(b[1], a[2]);
      EXPECT_EQ(b[2], a[3]);
    }
  }
}

}  // namespace
