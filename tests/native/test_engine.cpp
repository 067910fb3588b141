// The permutation engine on its reference member (bivariate Moran): the workspace, the skip
// rules, and the p-value and moment rules on neighbourhoods whose permuted values are
// controlled (equal candidates, a single candidate, draws followed through rng_int).
#include <gtest/gtest.h>
#include <stdint.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tail_rules.h"
#include "fixtures.h"
#include "malloc_probe.h"
#include "tarnwick.h"

namespace {

using fx::Entry;
using fx::Stat;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------------------
// Workspace

TEST(PermWorkspace, OneBlockWithTheThreeArraysInOrder) {
  struct Case {
    int n, nperm;
  } cases[] = {{5, 3}, {1, 0}, {0, 7}, {1000, 999}, {3, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "n " << c.n << ", nperm " << c.nperm);
    const size_t bytes = 12 * (size_t)c.n + 8 * (size_t)c.nperm;
    perm_ws ws;
    probe::arm(bytes, 0, 0);
    ASSERT_EQ(perm_ws_alloc(&ws, c.n, c.nperm), 0);
    probe::disarm();
    EXPECT_EQ(probe::matched(), 1) << "one malloc of 12 n + 8 nperm bytes";
    ASSERT_NE(ws.block, nullptr);
    char *base = (char *)ws.block;
    EXPECT_EQ((char *)ws.perm_values, base);
    EXPECT_EQ((char *)ws.nbr_weights, base + 8 * c.nperm);
    EXPECT_EQ((char *)ws.pool, base + 8 * (c.nperm + c.n));
    // Every slot of the three arrays is usable (memcheck or a sanitizer sees an overrun).
    for (int p = 0; p < c.nperm; ++p) ws.perm_values[p] = p;
    for (int j = 0; j < c.n; ++j) ws.nbr_weights[j] = j, ws.pool[j] = j;
    perm_ws_free(&ws);
    EXPECT_EQ(ws.block, nullptr);
    EXPECT_EQ(ws.pool, nullptr);
    EXPECT_EQ(ws.nbr_weights, nullptr);
    EXPECT_EQ(ws.perm_values, nullptr);
    EXPECT_EQ(probe::live(), 0);
  }
}

TEST(PermWorkspace, FailureLeavesOnlyNullMembers) {
  int dummy_i = 0;
  double dummy_d = 0;
  perm_ws ws{&dummy_i, &dummy_d, &dummy_d, &dummy_i};
  probe::arm(12 * 40 + 8 * 9, 1, 1);
  EXPECT_EQ(perm_ws_alloc(&ws, 40, 9), 1);
  probe::disarm();
  EXPECT_EQ(probe::matched(), 1);
  EXPECT_EQ(ws.block, nullptr);
  EXPECT_EQ(ws.pool, nullptr);
  EXPECT_EQ(ws.nbr_weights, nullptr);
  EXPECT_EQ(ws.perm_values, nullptr);
  perm_ws_free(&ws);  // a null block is harmless
  EXPECT_EQ(ws.block, nullptr);
}

TEST(PermWorkspace, FreeNullsEveryMember) {
  int dummy_i = 0;
  double dummy_d = 0;
  perm_ws ws{&dummy_i, &dummy_d, &dummy_d, nullptr};
  perm_ws_free(&ws);
  EXPECT_EQ(ws.pool, nullptr);
  EXPECT_EQ(ws.nbr_weights, nullptr);
  EXPECT_EQ(ws.perm_values, nullptr);
  EXPECT_EQ(ws.block, nullptr);
}

// ---------------------------------------------------------------------------------------
// p-value rules on counts: the documented worked examples.

TEST(PValueRules, FoldedAndMidPOnWorkedExamples) {
  struct Case {
    const char *name;
    int nperm, at_or_above, ties;
    double folded, mid_p;
  } cases[] = {
      {"nperm 0", 0, 0, 0, 1.0, 1.0},
      {"nine permutations all tied", 9, 9, 9, 0.1, 0.5},
      {"99, half at or above, no ties", 99, 50, 0, 0.5, 0.5},
      {"99 all strictly above", 99, 99, 0, 0.01, 0.01},
      {"99 all strictly below", 99, 0, 0, 0.01, 0.01},
      {"9 all strictly above", 9, 9, 0, 0.1, 0.1},
      {"one permutation above", 1, 1, 0, 0.5, 0.5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const tarnwick::tail_counts counts{c.at_or_above, c.ties, c.nperm - c.at_or_above};
    EXPECT_EQ(tarnwick::pvalue_smaller_tail(counts, c.nperm, 0), c.folded);
    EXPECT_EQ(tarnwick::pvalue_smaller_tail(counts, c.nperm, 1), c.mid_p);
  }
  // The mid-p rule's rank: I = 5 of 10 for nine ties gives fmin(5 / 10, 6 / 10).
  const tarnwick::tail_counts nine_ties{9, 9, 0};
  EXPECT_EQ(tarnwick::pvalue_smaller_tail(nine_ties, 9, 1), fmin(5 / 10.0, 6 / 10.0));
}

// ---------------------------------------------------------------------------------------
// The engine end to end on controlled neighbourhoods

// Observation 0 with neighbours `nbrs` (weight 1 each) among n observations; every other
// observation has an empty row. x[0] = 1, so bimoran values are the lags.
fx::Inputs star(int n, const std::vector<int> &nbrs, std::vector<double> y,
                std::vector<int> na = {}) {
  std::vector<std::vector<Entry>> rows(n);
  for (int c : nbrs) rows[0].push_back({c, 1.0});
  fx::Inputs in;
  in.g = fx::graph_from_rows(rows, std::move(na));
  std::vector<double> x(n, 1.0);
  in.vars = {x, std::move(y)};
  return in;
}

struct Outcome {
  double p, mean, var, skew, kurt;
};

Outcome run0(const fx::Inputs &in, int nperm, int mid_p, int nthreads = 2) {
  const fx::Results r = fx::run_stat(Stat::bimoran, in, nperm, 20240611, nthreads, mid_p);
  return {r.p_val[0], r.mean[0], r.var[0], r.skew[0], r.kurt[0]};
}

TEST(EngineRules, NoPermutations) {
  // Every processed observation: p = 1 under both rules, mean NaN, var -0.0, skew and kurt 0.
  const fx::Inputs in = star(6, {1, 2}, {0, 1, 2, 3, 4, 5});
  for (int mid_p : {0, 1}) {
    const Outcome o = run0(in, 0, mid_p);
    EXPECT_EQ(o.p, 1.0);
    EXPECT_TRUE(std::isnan(o.mean));
    EXPECT_TRUE(fx::is_neg_zero(o.var));
    EXPECT_TRUE(fx::is_pos_zero(o.skew));
    EXPECT_TRUE(fx::is_pos_zero(o.kurt));
  }
}

TEST(EngineRules, OnePermutation) {
  // Only one candidate besides the neighbour itself is usable: the single permuted value is
  // known. Observation 0's neighbour 1 has y = 4; the candidates are 1 and 2 (y = 4, 7), k = 2
  // draws both, so the value is (4 + 7) / 2 whatever the order.
  const fx::Inputs in = star(4, {1, 2}, {0, 4, 7, 0}, {0, 0, 0, 1});
  for (int mid_p : {0, 1}) {
    const Outcome o = run0(in, 1, mid_p);
    EXPECT_EQ(o.mean, 5.5);
    EXPECT_TRUE(std::isnan(o.var));  // 0 / 0
    EXPECT_TRUE(fx::is_pos_zero(o.skew));
    EXPECT_TRUE(fx::is_pos_zero(o.kurt));
    // The value ties the observed one (same neighbours): A = T = 1, B = 0.
    EXPECT_EQ(o.p, mid_p ? fmin(1 / 2.0, 2 / 2.0) : 0.5);
  }
}

TEST(EngineRules, AllPermutedValuesTied) {
  // Every candidate has y = 3: every permuted value equals the observed value.
  const fx::Inputs in = star(12, {4, 7, 9}, std::vector<double>(12, 3.0));
  for (int mid_p : {0, 1}) {
    const Outcome o = run0(in, 9, mid_p);
    EXPECT_EQ(o.p, mid_p ? 0.5 : 0.1);
    EXPECT_EQ(o.mean, 3.0);
    EXPECT_TRUE(fx::is_pos_zero(o.var));
    EXPECT_TRUE(fx::is_pos_zero(o.skew));
    EXPECT_TRUE(fx::is_pos_zero(o.kurt));
  }
}

TEST(EngineRules, ConstantDistributionHasNoSpread) {
  // Ten permuted values of 0.1: their sum is not exactly 1, so the mean misses 0.1 and the
  // deviations are not zero. Variance, skewness and kurtosis must still be 0.
  const fx::Inputs in = star(5, {1}, {0, 0.1, 0.1, 0.1, 0.1});
  double sum = 0.0;
  for (int p = 0; p < 10; ++p) sum += 0.1;
  const double mean = sum / 10;
  ASSERT_NE(mean, 0.1);  // the fixture shows the rounding that the rule must override
  ASSERT_GT((0.1 - mean) * (0.1 - mean), 0.0);
  const Outcome o = run0(in, 10, 0);
  EXPECT_TRUE(fx::same_bits(o.mean, mean));
  EXPECT_TRUE(fx::is_pos_zero(o.var));
  EXPECT_TRUE(fx::is_pos_zero(o.skew));
  EXPECT_TRUE(fx::is_pos_zero(o.kurt));
}

TEST(EngineRules, NaNPermutedValuesCountBelow) {
  // Observation 0's only candidate (its neighbour 1) has y = NaN, so every permuted value
  // is NaN. With a finite observed value put in by hand, all of them count below it:
  // p = 1 / (nperm + 1) under both rules; mean and var NaN, skew and kurt 0.
  const fx::Inputs in = star(2, {1}, {0, kNaN});
  for (int nperm : {1, 9, 99})
    for (int mid_p : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << "nperm " << nperm << ", mid_p " << mid_p);
      fx::Results r(2);
      fx::run_observed(Stat::bimoran, in, r, 1);
      r.value[0] = 1.0;
      fx::run_inference(Stat::bimoran, in, r, nperm, 3, 2, mid_p);
      EXPECT_EQ(r.p_val[0], 1.0 / (nperm + 1));
      EXPECT_TRUE(std::isnan(r.mean[0]));
      EXPECT_TRUE(std::isnan(r.var[0]));
      EXPECT_TRUE(fx::is_pos_zero(r.skew[0]));
      EXPECT_TRUE(fx::is_pos_zero(r.kurt[0]));
    }
}

TEST(EngineRules, NaNObservedValueCountsNowhere) {
  // The observed value is NaN (x = NaN): A = T = 0, so p = 1 / (nperm + 1) under both rules.
  fx::Inputs in = star(8, {1, 2}, {0, 1, 2, 3, 4, 5, 6, 7});
  in.vars[0][0] = kNaN;
  for (int mid_p : {0, 1})
    for (int nperm : {9, 99}) {
      const Outcome o = run0(in, nperm, mid_p);
      EXPECT_EQ(o.p, 1.0 / (nperm + 1));
    }
}

TEST(EngineRules, AllAboveOrAllBelow) {
  // Observed value set by hand far below or above every possible permuted value.
  const fx::Inputs in = star(10, {1, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  for (double observed : {-100.0, 100.0})
    for (int mid_p : {0, 1}) {
      fx::Results r(10);
      fx::run_observed(Stat::bimoran, in, r, 1);
      r.value[0] = observed;
      fx::run_inference(Stat::bimoran, in, r, 99, 8, 3, mid_p);
      EXPECT_EQ(r.p_val[0], 0.01) << observed << " mid_p " << mid_p;
    }
}

// Draws of a one-neighbour observation followed through the exported primitives: the
// drawn candidate of each permutation, with the pool carried between permutations.
std::vector<int> single_draws(uint64_t seed, int i, std::vector<int> pool, int nperm) {
  uint64_t z = seed + (uint64_t)i * 0x9E3779B97F4A7C15ULL;
  xoshiro_state st;
  for (auto &w : st.s) w = splitmix64(&z);
  std::vector<int> drawn;
  for (int p = 0; p < nperm; ++p) {
    std::swap(pool[0], pool[rng_int(&st, (int)pool.size())]);
    drawn.push_back(pool[0]);
  }
  return drawn;
}

TEST(EngineRules, CountsAndMomentsOfKnownDraws) {
  // Observation 3 has one neighbour (0); the candidates are every other usable observation,
  // so each permuted value is y of the drawn candidate times x_3 = 2. The counts and the
  // moments are checked against the draws, the moments in long double by their definition
  // (skew = m3 / s^3, kurt = m4 / s^4 - 3 with the sample standard deviation s).
  const int n = 30;
  std::vector<std::vector<Entry>> rows(n);
  rows[3] = {{0, 1.0}};
  std::vector<int> na(n, 0);
  na[5] = na[17] = 1;
  fx::Inputs in;
  in.g = fx::graph_from_rows(rows, na);
  std::vector<double> x(n, 1.0), y(n);
  x[3] = 2.0;
  for (int j = 0; j < n; ++j) y[j] = (j * 37 % 11) - 4.5 + 0.25 * (j % 3);
  y[6] = y[0];  // a candidate that ties the observed value
  in.vars = {x, y};
  const double observed = 2.0 * y[0];
  std::vector<int> pool;
  for (int j = 0; j < n; ++j)
    if (!na[j] && j != 3) pool.push_back(j);
  for (int nperm : {9, 99, 999}) {
    SCOPED_TRACE(nperm);
    const uint64_t seed = 555 + nperm;
    const std::vector<int> drawn = single_draws(seed, 3, pool, nperm);
    int ge = 0, eq = 0;
    long double sum = 0;
    std::vector<long double> v;
    for (int c : drawn) {
      const double val = y[c] * 2.0;
      ge += val >= observed;
      eq += val == observed;
      v.push_back(val);
      sum += val;
    }
    ASSERT_GT(eq, 0) << "the draws should hit the tying candidate";
    const long double mean = sum / nperm;
    long double s2 = 0, s3 = 0, s4 = 0;
    for (long double a : v) {
      s2 += (a - mean) * (a - mean);
      s3 += (a - mean) * (a - mean) * (a - mean);
      s4 += (a - mean) * (a - mean) * (a - mean) * (a - mean);
    }
    const long double s = std::sqrt(s2 / (nperm - 1));
    const long double skew = (s3 / nperm) / (s * s * s), kurt = (s4 / nperm) / (s * s * s * s) - 3;
    for (int mid_p : {0, 1}) {
      const fx::Results r = fx::run_stat(Stat::bimoran, in, nperm, seed, 4, mid_p);
      const int A = ge, B = nperm - ge;
      const double want_p = mid_p ? fmin((int)(B + (eq + 2) * 0.5) / (nperm + 1.0),
                                         (nperm + 2 - (int)(B + (eq + 2) * 0.5)) / (nperm + 1.0))
                                  : (std::min(A, B) + 1) / (nperm + 1.0);
      EXPECT_EQ(r.p_val[3], want_p);
      EXPECT_NEAR(r.mean[3], (double)mean, 1e-12);
      EXPECT_NEAR(r.var[3], (double)(s2 / (nperm - 1)), 1e-10);
      EXPECT_NEAR(r.skew[3], (double)skew, 1e-10);
      EXPECT_NEAR(r.kurt[3], (double)kurt, 1e-10);
    }
  }
}

TEST(EngineRules, EveryCandidateDrawnOnlyWeightsMove) {
  // k = m: observation 0 lists all four other observations, so every permutation draws all
  // of them and only the assignment of the weights changes.
  std::vector<std::vector<Entry>> rows(5);
  fx::Inputs in;
  in.vars = {{1, 1, 1, 1, 1}, {0, 1, 2, 3, 4}};
  // Equal weights: every permuted lag is (1 + 2 + 3 + 4) / 4 exactly, the observed value.
  rows[0] = {{1, 1.0}, {2, 1.0}, {3, 1.0}, {4, 1.0}};
  in.g = fx::graph_from_rows(rows);
  for (int mid_p : {0, 1}) {
    const fx::Results r = fx::run_stat(Stat::bimoran, in, 99, 31, 2, mid_p);
    EXPECT_EQ(r.value[0], 2.5);
    EXPECT_EQ(r.mean[0], 2.5);
    EXPECT_TRUE(fx::is_pos_zero(r.var[0]));
    EXPECT_EQ(r.p_val[0], mid_p ? fmin(50 / 100.0, 51 / 100.0) : 0.01);
  }
  // Weights 1, 2, 3, 4 and y = 0, 0, 0, 1: the permuted lag is the weight that candidate 4
  // receives over 10, one of 0.1 .. 0.4, each equally likely.
  rows[0] = {{1, 1.0}, {2, 2.0}, {3, 3.0}, {4, 4.0}};
  in.g = fx::graph_from_rows(rows);
  in.vars[1] = {0, 0, 0, 0, 1};
  const fx::Results r = fx::run_stat(Stat::bimoran, in, 999, 31, 2, 0);
  EXPECT_NEAR(r.mean[0], 0.25, 0.01);
  EXPECT_NEAR(r.var[0], 0.0125, 0.001);
}

// ---------------------------------------------------------------------------------------
// Skip rules

TEST(EngineSkips, FiveNaNsAndTheCodesUntouched) {
  // 0: excluded; 1: empty row; 2: only a self entry; 3: only an excluded neighbour;
  // 4: reversed row; 5: processed (neighbour 6); 6: processed (neighbour 5).
  fx::Graph g;
  g.n = 7;
  g.na_flag = {1, 0, 0, 0, 0, 0, 0};
  g.col_idx = {3, 2, 0, 6, 5};
  g.weights = {1, 1, 1, 1, 1};
  g.row_ptr = {0, 1, 1, 2, 3, 2, 4, 5};  // row 0 lists 3 (never read); row 4 is 3 > 2
  fx::Inputs in{g, {{1, 2, 3, 4, 5, 6, 7}, {7, 6, 5, 4, 3, 2, 1}}};
  fx::Results r(7);
  fx::run_observed(Stat::bimoran, in, r, 3);
  const std::vector<int> codes = r.cluster;
  fx::run_inference(Stat::bimoran, in, r, 9, 1, 3, 0);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(std::isnan(r.p_val[i]) && std::isnan(r.mean[i]) && std::isnan(r.var[i]) &&
                std::isnan(r.skew[i]) && std::isnan(r.kurt[i]));
  }
  for (int i = 5; i < 7; ++i) EXPECT_FALSE(std::isnan(r.p_val[i])) << i;
  EXPECT_TRUE(fx::same_ints(r.cluster, codes));
  EXPECT_EQ(codes, (std::vector<int>{5, 6, 0, 0, 0, 1, 1}));
}

TEST(EngineSkips, RowWithMoreValidEntriesThanCandidates) {
  // Observation 0 lists neighbour 1 twice, and 1 is the only other usable observation:
  // two draws from one candidate are impossible, so the observation is skipped.
  std::vector<std::vector<Entry>> rows(3);
  rows[0] = {{1, 1.0}, {1, 1.0}};
  rows[1] = {{0, 1.0}};
  fx::Inputs in;
  in.g = fx::graph_from_rows(rows, {0, 0, 1});
  in.vars = {{1, 2, 3}, {4, 5, 6}};
  const fx::Results r = fx::run_stat(Stat::bimoran, in, 9, 1, 2, 0);
  EXPECT_EQ(r.value[0], 5.0);  // the observed pass counts the entry twice: (5 + 5) / 2
  EXPECT_TRUE(std::isnan(r.p_val[0]) && std::isnan(r.mean[0]) && std::isnan(r.var[0]) &&
              std::isnan(r.skew[0]) && std::isnan(r.kurt[0]));
  EXPECT_FALSE(std::isnan(r.p_val[1]));
}

TEST(EngineDeterminism, SameSeedSameBitsAnyThreadCount) {
  fx::Inputs in{fx::random_graph(500, 99), {}};
  in.vars = {fx::random_values(500, 1), fx::random_values(500, 2)};
  for (int mid_p : {0, 1}) {
    const fx::Results one = fx::run_stat(Stat::bimoran, in, 99, 123456789, 1, mid_p);
    for (int t : {2, 8, 15}) {
      SCOPED_TRACE(t);
      EXPECT_TRUE(fx::same_results(one, fx::run_stat(Stat::bimoran, in, 99, 123456789, t, mid_p)));
    }
    // A different seed changes the p-values (the draws do depend on the seed).
    const fx::Results other = fx::run_stat(Stat::bimoran, in, 99, 987654321, 1, mid_p);
    EXPECT_FALSE(fx::same_bits(one.p_val, other.p_val));
  }
}

}  // namespace
