// Local G*: values ((L_i / W_i) * k_i + x_i) / (k_i + 1) / S, the codes of a zero and a
// nonzero global sum, zero weight totals, NaN, the high/low sweeps and permuted values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fixtures.h"
#include "tarnwick.h"

namespace {

using fx::Entry;
using fx::Stat;

using fx::kNaN;

// One row shape of each kind: 0 one neighbour, 1 empty, 2 only itself, 3 only a missing
// neighbour, 4 missing with a neighbour, 5 missing and empty, 6 missing and reversed.
const std::vector<std::vector<Entry>> kShapes = {{{1, 1.0}}, {}, {{2, 1.0}}, {{4, 1.0}},
                                                 {{0, 1.0}}, {}, {}};
const std::vector<int> kShapesNa = {0, 0, 0, 0, 1, 1, 1};

TEST(LocalGStar, ValuesCodesAndSkips) {
  const std::vector<fx::Scenario> cases = {
      // S = 0: every value 0, code 4 for a row without entries and 3 for every other row
      // (missing, only itself, reversed), no inference for anybody.
      {"zero sum",
       kShapes,
       kShapesNa,
       {1, -1, 2, -2, 5, 7, 3},
       {0, 0, 0, 0, 0, 0, 0},
       {3, 4, 3, 3, 3, 4, 3},
       {},
       true},
      // The same rows with S = 1: missing is 3 and no usable neighbour is 4 whatever the row.
      {"nonzero sum",
       kShapes,
       kShapesNa,
       {1, -1, 1, 0, 5, 7, 3},
       {((-1.0 * 1) / 1 * 1 + 1) / 2 / 1, 0, 0, 0, 0, 0, 0},
       {1, 4, 4, 4, 3, 3, 3},
       {0},
       true},
      {"all missing", {{{1, 1.0}}, {}, {{0, 1.0}}}, {1, 1, 1}, {1, 2, 3}, {0, 0, 0}, {3, 4, 3}, {}},
      // S = 8.5. 0: a weight-0 neighbour counts in k; 1: one neighbour; 2: a self entry is
      // ignored; 3: weights cancel (value 0, code 4, no inference); 4: negative total.
      {"formula",
       {{{1, 1.0}, {2, 0.0}}, {{0, 0.3}}, {{2, 5.0}, {3, 1.0}}, {{1, 1.0}, {4, -1.0}}, {{0, -2.0}}},
       {},
       {2, 4, -1, 3, 0.5},
       {((4.0 * 1 + -1.0 * 0) / 1 * 2 + 2) / 3 / 8.5, ((2 * 0.3) / 0.3 * 1 + 4) / 2 / 8.5,
        ((3.0 * 1) / 1 * 1 + -1) / 2 / 8.5, 0, ((2 * -2.0) / -2.0 * 1 + 0.5) / 2 / 8.5},
       {1, 1, 2, 4, 2},
       {0, 1, 2, 4}},
      // S = 1; values 2, 4, 3 with mean 3 exactly.
      {"value equal to the mean",
       {{{1, 1.0}}, {{2, 1.0}}, {{0, 1.0}}, {}},
       {},
       {1, 3, 5, -8},
       {2, 4, 3, 0},
       {2, 1, 1, 4},
       {0, 1, 2}},
  };
  for (const auto &c : cases) fx::check_scenario(Stat::localgstar, c);
}

TEST(LocalGStar, OneNeighbourAveragesTheTwoValues) {
  for (double w : {0.3, 1.0, -2.5, 1e-300}) {
    SCOPED_TRACE(w);
    const fx::Inputs in{fx::graph_from_rows({{{1, w}}, {}, {}}), {{1.25, -3.5, 7}}};
    fx::Results r(3);
    fx::run_observed(Stat::localgstar, in, r, 1);
    EXPECT_NEAR(r.value[0], (-3.5 + 1.25) / 2 / 4.75, 1e-15);
  }
}

// Permuted values: the row-standardised sum over the drawn observations counted k times,
// plus x_i, over k + 1, over S.
TEST(LocalGStar, PermutedValues) {
  const int n = 9, i = 0, nperm = 99;
  const uint64_t seed = 5;
  std::vector<double> x = {0.7, 1.1, 2.9, -1.3, 0.45, 3.7, -2.9, 2.3, 7};
  std::vector<int> na(n, 0);
  na[8] = 1;
  double S = 0.0;
  for (int j = 0; j < n; ++j)
    if (!na[j]) S += x[j];
  const auto draws = fx::drawn_observations(seed, i, na, 3, nperm);
  for (const std::vector<double> &w :
       std::vector<std::vector<double>>{{0.3, 0.45, 1.1}, {1.0, 0.0, 0.0}, {-0.7, -1.9, 0.25}}) {
    SCOPED_TRACE(testing::Message() << "weights " << w[0] << ", " << w[1] << ", " << w[2]);
    std::vector<std::vector<Entry>> rows(n);
    rows[i] = {{1, w[0]}, {2, w[1]}, {3, w[2]}};
    const fx::Inputs in{fx::graph_from_rows(rows, na), {x}};
    const double W = 0.0 + w[0] + w[1] + w[2];
    const double mean = fx::permutation_mean(draws, [&](const std::vector<int> &d) {
      const double Q = 0.0 + x[d[0]] * w[0] + x[d[1]] * w[1] + x[d[2]] * w[2];
      return ((Q / W) * 3 + x[i]) / 4 / S;
    });
    fx::Settings s;
    s.seed = seed;
    const fx::Run run = fx::run_keeping_codes(Stat::localgstar, in, s);
    EXPECT_TRUE(fx::same_bits(run.r.mean[i], mean)) << run.r.mean[i] << " vs " << mean;
  }
}

}  // namespace
