// Local G: values L_i / (S - x_i) with raw weights, the codes and their precedence, the
// high/low sweeps, zero sums and zero denominators, NaN, missing observations, inference
// skips.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tarnwick.h"

namespace {

using fx::Entry;
using fx::Stat;

using fx::kNaN;

TEST(LocalG, ValuesCodesAndSkips) {
  const std::vector<fx::Scenario> cases = {
      // S = 16. 0: (1 * 2 + 0.5 * 3) / 15; 1: 2 * 1 / 14; 2: weights cancel; 3: negative
      // total, -6 / 12; 4: empty row. Mean of the three values below 1's and 0's.
      {"raw weights",
       {{{1, 1.0}, {2, 0.5}}, {{0, 2.0}}, {{3, -1.0}, {4, 1.0}}, {{4, -1.0}}, {}},
       {},
       {1, 2, 3, 4, 6},
       {3.5 / 15, 2.0 / 14, 0, -6.0 / 12, 0},
       {1, 1, 4, 2, 4},
       {0, 1, 2, 3}},
      // x_2 = S: D_2 = 0 gives value 0 and code 3 and no inference.
      {"zero denominator",
       {{{2, 1.0}}, {{2, 1.0}}, {{0, 1.0}, {1, 1.0}}, {{1, 1.0}}},
       {},
       {0, 0, 5, 0},
       {5.0 / 5, 5.0 / 5, 0, 0.0 / 5},
       {1, 1, 3, 2},
       {0, 1, 3}},
      // The same observation without usable neighbours is coded 4: that test comes first.
      {"zero denominator, no neighbours",
       {{{2, 1.0}}, {{2, 1.0}}, {{2, 1.0}, {3, 1.0}}, {{1, 1.0}}},
       {0, 0, 0, 1},
       {0, 0, 5, 9},
       {1, 1, 0, 0},
       {1, 1, 4, 3},
       {0, 1}},
      // S = 0: D_i = -x_i; only x_i = 0 is coded 3. Values 1, 0, 1, 0.5, mean 0.625.
      {"zero sum",
       {{{1, 1.0}}, {{2, 1.0}}, {{3, 1.0}}, {{4, 1.0}}, {{0, 1.0}}},
       {},
       {1, -1, 0, 2, -2},
       {1, 0, 0, 1, 0.5},
       {1, 2, 3, 1, 2},
       {0, 1, 3, 4}},
      {"all missing", {{{1, 1.0}}, {{0, 1.0}}, {}}, {1, 1, 1}, {1, 2, 3}, {0, 0, 0}, {3, 3, 3}, {}},
      // Empty row, only itself, only missing neighbours, reversed row: code 4; a missing
      // observation with neighbours: 3. The one computed value is its own mean: code 1.
      {"no usable neighbours",
       {{}, {{1, 1.0}}, {{4, 1.0}}, {{0, 1.0}, {1, 1.0}}, {{0, 1.0}}, {}},
       {0, 0, 0, 0, 1, 0},
       {1, 2, 3, 4, 5, 6},
       {0, 0, 0, 3.0 / 12, 0, 0},
       {4, 4, 4, 1, 3, 4},
       {3},
       true},
      // All x = 1, S = 5, D = 4: values 0.25, 0.5, 0.75 with mean 0.5 exactly.
      {"value equal to the mean",
       {{{1, 1.0}}, {{0, 1.0}, {2, 1.0}}, {{0, 1.0}, {1, 1.0}, {3, 1.0}}, {}, {}},
       {},
       {1, 1, 1, 1, 1},
       {0.25, 0.5, 0.75, 0, 0},
       {2, 1, 1, 4, 4},
       {0, 1, 2}},
  };
  for (const auto &c : cases) fx::check_scenario(Stat::localg, c);
}

// A usable NaN makes the usable sum S NaN, in local G and in G*: no denominator is 0 (and
// G* takes no zero-sum path), every computed value is NaN and a cold spot.
TEST(LocalGFamily, UsableNaNMakesEveryValueNaN) {
  const fx::Scenario nan_value = {"NaN value",
                                  {{{2, 1.0}}, {}, {{3, 1.0}}, {{0, 1.0}}, {{0, 1.0}}},
                                  {0, 0, 0, 0, 1},
                                  {1, kNaN, 2, 3, 4},
                                  {kNaN, 0, kNaN, kNaN, 0},
                                  {2, 4, 2, 2, 3},
                                  {0, 2, 3}};
  for (Stat stat : {Stat::localg, Stat::localgstar}) {
    SCOPED_TRACE(fx::stat_name(stat));
    fx::check_scenario(stat, nan_value);
  }
}

// Permuted values: the drawn observations' values with the gathered raw weights, over
// S - x_i; a zero weight total is no skip, and its permuted values are compared with 0.
TEST(LocalG, PermutedValuesUseRawWeights) {
  const int n = 9, i = 0, nperm = 99;
  const uint64_t seed = 31;
  std::vector<double> x = {2, 1, 3, -1.5, 0.25, 4, -3, 2.5, 7};
  std::vector<int> na(n, 0);
  na[8] = 1;
  double S = 0.0;
  for (int j = 0; j < n; ++j)
    if (!na[j]) S += x[j];
  const auto draws = fx::drawn_observations(seed, i, na, 2, nperm);
  for (const std::vector<double> &w :
       std::vector<std::vector<double>>{{1.0, 0.5}, {1.0, -1.0}, {-2.0, -1.0}}) {
    SCOPED_TRACE(testing::Message() << "weights " << w[0] << ", " << w[1]);
    std::vector<std::vector<Entry>> rows(n);
    rows[i] = {{1, w[0]}, {2, w[1]}};
    const fx::Inputs in{fx::graph_from_rows(rows, na), {x}};
    const double mean = fx::permutation_mean(draws, [&](const std::vector<int> &d) {
      return (0.0 + x[d[0]] * w[0] + x[d[1]] * w[1]) / (S - x[i]);
    });
    fx::Settings s;
    s.seed = seed;
    const fx::Run run = fx::run_keeping_codes(Stat::localg, in, s);
    EXPECT_EQ(run.r.cluster[i], w[0] + w[1] == 0 ? 4 : 1);
    EXPECT_TRUE(fx::same_bits(run.r.mean[i], mean)) << run.r.mean[i] << " vs " << mean;
  }
}

// A missing observation's x enters neither S, nor any neighbour sum, nor the pool.
TEST(LocalG, MissingValueEntersNothing) {
  fx::Inputs in{fx::random_graph(120, 21), {fx::random_values(120, 22, 0.0)}};
  const fx::Run base = fx::run_keeping_codes(Stat::localg, in);
  int changed = 0;
  for (int i = 0; i < in.g.n; ++i)
    if (in.g.na_flag[i]) {
      in.vars[0][i] = ++changed % 2 ? kNaN : 1e300;
    }
  ASSERT_GT(changed, 0);
  const fx::Run other = fx::run_keeping_codes(Stat::localg, in);
  EXPECT_TRUE(fx::same_results(base.r, other.r));
}

}  // namespace
