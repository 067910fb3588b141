// Local Geary: observed values and provisional codes, the tail rule and its code rewrites,
// the weight-total rules of the two passes, NaN values, nperm = 0, and the scratch
// released when R's allocator fails.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "codes.h"
#include "fixtures.h"
#include "memory_checks.h"
#include "tarnwick.h"

namespace {

using fx::Entry;
using fx::Stat;

using fx::kInf;
using fx::kNaN;

// Observation 5 is the subject and 1 and 2 its neighbours; 0, 3 and 4 fill the candidate
// pool. Observation 0 lists 3, so that a reversed subject row has an entry to point into.
struct SubjectCase {
  std::string name;
  std::vector<Entry> row;
  bool reversed;
  double x5, x1, x2;
  std::vector<int> excluded;
  double geary;     // NaN: a NaN value expected
  int provisional;  // code after the observed pass
  bool processed;   // whether the inference pass processes the subject
};

fx::Inputs subject_inputs(const SubjectCase &c) {
  std::vector<int> na(6, 0);
  for (int e : c.excluded) na[e] = 1;
  fx::Graph g = fx::graph_from_rows(
      {{{3, 1.0}}, {}, {}, {}, {}, c.reversed ? std::vector<Entry>{} : c.row}, na);
  if (c.reversed) g = fx::with_reversed_last_row(g);
  return {g, {{4.0, c.x1, c.x2, -1.0, 0.5, c.x5}}};
}

TEST(LocalGeary, ObservedValueAndCodeForEachKindOfRow) {
  const std::vector<Entry> two = {{1, 1.0}, {2, 1.0}};
  const std::vector<SubjectCase> cases = {
      {"worked example", two, false, 2, 1, 3, {}, 1.0, 1, true},
      {"high-high", two, false, 2, 1, 1, {}, 1.0, 1, true},
      {"x > 0, lag < 0", two, false, 2, -1, -3, {}, 17.0, 4, true},
      {"x > 0, lag = 0", two, false, 2, -1, 1, {}, 5.0, 4, true},
      {"low-low", two, false, -2, -1, -3, {}, 1.0, 2, true},
      {"x < 0, lag > 0", two, false, -2, 1, 3, {}, 17.0, 3, true},
      {"x < 0, lag = 0", two, false, -2, -1, 1, {}, 5.0, 4, true},
      {"x = 0", two, false, 0, 1, 3, {}, 5.0, 4, true},
      {"x = -0", two, false, -0.0, -1, -3, {}, 5.0, 4, true},
      {"x NaN", two, false, kNaN, 1, 3, {}, kNaN, 4, true},
      {"x > 0, lag NaN", two, false, 2, kNaN, 3, {}, kNaN, 4, true},
      {"x < 0, lag NaN", two, false, -2, kNaN, -3, {}, kNaN, 4, true},
      {"unequal weights", {{1, 3.0}, {2, 1.0}}, false, 2, 1, 3, {}, 1.0, 1, true},
      {"fractional weights", {{1, 0.25}, {2, 0.5}}, false, 1.5, 0.5, -2, {}, 8.5, 4, true},
      {"negative total divides", {{1, -1.0}, {2, -1.0}}, false, 2, 1, 3, {}, 1.0, 1, true},
      {"NaN total divides", {{1, kNaN}, {2, 1.0}}, false, 2, 1, 3, {}, kNaN, 4, true},
      {"self entry skipped", {{5, 7.0}, {1, 1.0}, {2, 1.0}}, false, 2, 1, 3, {}, 1.0, 1, true},
      {"excluded neighbour skipped", {{1, 9.0}, {2, 1.0}}, false, 2, 1, 3, {1}, 1.0, 1, true},
      {"excluded", two, false, 2, 1, 3, {5}, 0.0, 5, false},
      {"empty row", {}, false, 2, 1, 3, {}, 0.0, 6, false},
      {"reversed row", {}, true, 2, 1, 3, {}, 0.0, 6, false},
      {"only itself", {{5, 1.0}}, false, 2, 1, 3, {}, 0.0, 6, false},
      {"neighbours excluded", two, false, 2, 1, 3, {1, 2}, 0.0, 6, false},
      {"zero total", {{1, 1.0}, {2, -1.0}}, false, 2, 1, 3, {}, 0.0, 6, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const fx::Run run = fx::run_keeping_codes(Stat::localgeary, subject_inputs(c));
    const fx::Results &r = run.r;
    if (std::isnan(c.geary))
      EXPECT_TRUE(std::isnan(r.value[5])) << r.value[5];
    else
      EXPECT_NEAR(r.value[5], c.geary, 1e-12 * std::fabs(c.geary));
    EXPECT_EQ(run.provisional[5], c.provisional);
    if (!c.processed) {
      fx::expect_skipped_with_code(run, 5, c.provisional);
      continue;
    }
    // Processed: a p-value, and a final code that records the tail against the mean.
    EXPECT_GT(r.p_val[5], 0.0);
    EXPECT_LE(r.p_val[5], 1.0);
    const bool lower = r.value[5] <= r.mean[5];
    const bool keeps = c.provisional == 1 || c.provisional == 2;
    EXPECT_EQ(r.cluster[5], !lower  ? 4
                            : keeps ? c.provisional
                                    : 3)
        << "observed " << r.value[5] << ", mean " << r.mean[5];
  }
}

TEST(LocalGeary, WorkedExampleIsExact) {
  const fx::Inputs in{fx::graph_from_rows({{{1, 1.0}, {2, 1.0}}, {}, {}}), {{2, 1, 3}}};
  fx::Results r(3);
  fx::run_observed(Stat::localgeary, in, r, 1);
  EXPECT_EQ(r.value[0], 1.0);  // lag 2, Q / W = 5: (4 - 8) + 5
  EXPECT_EQ(r.cluster[0], tarnwick::geary_code::positive_high_high);
}

// The inference pass takes the observed value and the provisional code from the arrays it
// is given. An observed value of -inf lies below every permuted value (lower tail), +inf
// above them (upper tail); either way the count is 0 and p = 1 / (nperm + 1).
TEST(LocalGeary, TailRewritesProvisionalCodes) {
  struct Rewrite {
    int provisional;
    double observed;
    int final_code;
  };
  const std::vector<Rewrite> cases = {
      {1, -kInf, 1}, {2, -kInf, 2}, {3, -kInf, 3}, {4, -kInf, 3}, {6, -kInf, 3},
      {1, kInf, 4},  {2, kInf, 4},  {3, kInf, 4},  {4, kInf, 4},  {6, kInf, 4},
  };
  const fx::Inputs in{fx::graph_from_rows({{{1, 1.0}, {2, 1.0}}, {{0, 1.0}}, {}, {}, {}}),
                      {{2, 1, 3, -1, 5}}};
  for (int mid_p : {0, 1}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << "provisional " << c.provisional << ", observed "
                                      << c.observed << ", mid_p " << mid_p);
      fx::Results r(5);
      r.value = {c.observed, 0, 0, 0, 0};
      r.cluster = {c.provisional, 6, 6, 6, 6};
      fx::run_inference(Stat::localgeary, in, r, 99, 7, 2, mid_p);
      EXPECT_EQ(r.cluster[0], c.final_code);
      EXPECT_EQ(r.p_val[0], 1.0 / 100.0);
      EXPECT_TRUE(std::isfinite(r.mean[0]));
      EXPECT_EQ(r.cluster[2],
                tarnwick::geary_code::no_neighbours);  // empty row: skipped, code untouched
      EXPECT_TRUE(fx::inference_skipped(r, 2));
    }
  }
}

// The value of one permutation: sums over the drawn observations with the gathered weights
// in slot order, divided only when the total is positive.
double geary_permuted(const std::vector<double> &x, int i, const std::vector<int> &drawn,
                      const std::vector<double> &w) {
  double L = 0.0, Q = 0.0, W = 0.0;
  for (double wt : w) W += wt;
  for (size_t t = 0; t < drawn.size(); ++t) {
    L += x[drawn[t]] * w[t];
    Q += w[t] * (x[drawn[t]] * x[drawn[t]]);
  }
  if (W > 0) {
    L = L / W;
    Q = Q / W;
  }
  return (x[i] * x[i] - L * (x[i] + x[i])) + Q;
}

// The observed pass divides by any total that is not exactly 0 and codes a zero total 6;
// the inference pass processes every observation with a valid neighbour and divides only
// by a positive total. The permutation mean shows which sums it used.
TEST(LocalGeary, WeightTotalRulesOfTheTwoPasses) {
  struct TotalCase {
    std::vector<double> w;
    double observed;
    int provisional;
  };
  const std::vector<TotalCase> cases = {
      {{1.0, 1.0}, 1.0, 1},  // positive total: both passes divide
      {{0.5, 0.25}, 1.0, 1},
      {{-1.0, -1.0}, 1.0, 1},  // negative: the observed value divides, permuted ones do not
      {{1.0, -1.0}, 0.0, 6},   // zero: observed 0 and code 6, processed undivided
      {{-2.5, 2.5}, 0.0, 6},
  };
  const int n = 8, i = 0, nperm = 99;
  const uint64_t seed = 2024;
  const std::vector<double> x = {2, 1, 3, -1.5, 0.25, 4, -3, 2.5};
  std::vector<int> na(n, 0);
  na[6] = 1;  // never drawn
  const auto draws = fx::drawn_observations(seed, i, na, 2, nperm);
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "weights " << c.w[0] << ", " << c.w[1]);
    std::vector<std::vector<Entry>> rows(n);
    rows[0] = {{1, c.w[0]}, {2, c.w[1]}};
    const fx::Inputs in{fx::graph_from_rows(rows, na), {x}};
    const double mean = fx::permutation_mean(
        draws, [&](const std::vector<int> &d) { return geary_permuted(x, i, d, c.w); });
    for (int mid_p : {0, 1}) {
      fx::Settings s;
      s.seed = seed;
      s.mid_p = mid_p;
      const fx::Run run = fx::run_keeping_codes(Stat::localgeary, in, s);
      EXPECT_NEAR(run.r.value[i], c.observed, 1e-12);
      EXPECT_EQ(run.provisional[i], c.provisional);
      EXPECT_TRUE(fx::same_bits(run.r.mean[i], mean)) << run.r.mean[i] << " vs " << mean;
      EXPECT_TRUE(std::isfinite(run.r.p_val[i]));
      if (c.provisional == 6) {
        EXPECT_EQ(run.r.cluster[i], run.r.value[i] <= mean ? 3 : 4);
      }
    }
  }
}

TEST(LocalGeary, NaNValueTakesTheUpperTail) {
  // Observation 0 has a NaN value; 3 lists 0 as a neighbour, so its lag is NaN as well.
  const fx::Inputs in{fx::graph_from_rows({{{1, 1.0}, {2, 1.0}}, {}, {}, {{0, 1.0}, {4, 1.0}}, {}}),
                      {{kNaN, 1, 3, 2, 5}}};
  for (int nperm : {1, 19, 99}) {
    for (int mid_p : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "nperm " << nperm << ", mid_p " << mid_p);
      fx::Settings s;
      s.nperm = nperm;
      s.mid_p = mid_p;
      const fx::Run run = fx::run_keeping_codes(Stat::localgeary, in, s);
      EXPECT_TRUE(std::isnan(run.r.value[0]));
      EXPECT_EQ(run.provisional[0], 4);
      EXPECT_EQ(run.r.cluster[0], tarnwick::geary_code::negative);
      EXPECT_EQ(run.r.p_val[0], mid_p ? 1.0 / (nperm + 1) : 1.0);
      EXPECT_TRUE(std::isnan(run.r.mean[0]));
      EXPECT_TRUE(std::isnan(run.r.value[3]));
      EXPECT_EQ(run.provisional[3], 4);
    }
  }
}

// One neighbour of weight 1 and x_i = 0: a permuted value is x_j^2 of the one observation
// drawn. The draws depend on the seed and the pool, not on the values, so values assigned
// after the draws are known give exact counts below and tied.
TEST(LocalGeary, TailCountsGiveTheirPValues) {
  const int n = 202, i = 0, nperm = 99;
  const uint64_t seed = 99;
  const std::vector<int> na(n, 0);
  const auto draws = fx::drawn_observations(seed, i, na, 1, nperm);
  std::vector<int> times(n, 0);
  for (const auto &d : draws) ++times[d[0]];
  std::vector<int> once, never;
  for (int j = 1; j < n; ++j) {
    if (times[j] == 1) once.push_back(j);
    if (times[j] == 0) never.push_back(j);
  }
  ASSERT_GE(once.size(), 7u);
  ASSERT_GE(never.size(), 1u);

  // Lower tail: values 1 (three draws) below, one tie at 4 (the neighbour, drawn once),
  // 95 draws at 100.
  std::vector<double> lower(n, 10.0);
  lower[i] = 0;
  for (int q = 0; q < 3; ++q) lower[once[q]] = 1;
  lower[once[3]] = 2;
  // Upper tail: observed 9 (the neighbour, never drawn); four draws at 100, 95 at 1.
  std::vector<double> upper(n, 1.0);
  upper[i] = 0;
  for (int q = 0; q < 4; ++q) upper[once[q]] = 10;
  upper[never[0]] = 3;
  // NaN draws: the mean is NaN, so the upper tail, whose count (values above or unordered)
  // is the three NaN draws; 96 values of 1 lie below the observed 9.
  std::vector<double> with_nan = upper;
  for (int q = 0; q < 4; ++q) with_nan[once[q]] = 1;
  for (int q = 4; q < 7; ++q) with_nan[once[q]] = kNaN;

  struct TailCase {
    std::string name;
    std::vector<double> x;
    int neighbour;
    double p_plain, p_mid;
    int code;
  };
  const std::vector<TailCase> cases = {
      {"below 3, ties 1", lower, once[3], 0.05, 0.04, 3},      // G = 4
      {"below 95, ties 0", upper, never[0], 0.05, 0.05, 4},    // G = 96
      {"three NaN draws", with_nan, never[0], 0.04, 0.04, 4},  // G = 97
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<Entry>> rows(n);
    rows[i] = {{c.neighbour, 1.0}};
    const fx::Inputs in{fx::graph_from_rows(rows), {c.x}};
    for (int mid_p : {0, 1}) {
      fx::Settings s;
      s.seed = seed;
      s.mid_p = mid_p;
      const fx::Run run = fx::run_keeping_codes(Stat::localgeary, in, s);
      EXPECT_DOUBLE_EQ(run.r.p_val[i], mid_p ? c.p_mid : c.p_plain) << "mid_p " << mid_p;
      EXPECT_EQ(run.r.cluster[i], c.code);
    }
  }
}

// Every permuted value equal to the observed one, so c equals the mean: the lower tail,
// with all 99 values tied. k = m (every permutation draws all candidates, in some order)
// or candidates of equal value; integer values keep every sum exact.
TEST(LocalGeary, ObservedEqualToTheMeanTakesTheLowerTail) {
  struct TieCase {
    std::string name;
    fx::Inputs in;
    int provisional;
  };
  const std::vector<TieCase> cases = {
      {"k = m", {fx::graph_from_rows({{{1, 1.0}, {2, 1.0}}, {}, {}}), {{2, 1, 3}}}, 1},
      {"equal candidates",
       {fx::graph_from_rows({{{1, 1.0}}, {}, {}, {}, {}}), {{-1, 2, 2, 2, 2}}},
       3},
  };
  for (const auto &c : cases) {
    for (int mid_p : {0, 1}) {
      SCOPED_TRACE(testing::Message() << c.name << ", mid_p " << mid_p);
      fx::Settings s;
      s.mid_p = mid_p;
      const fx::Run run = fx::run_keeping_codes(Stat::localgeary, c.in, s);
      ASSERT_EQ(run.r.mean[0], run.r.value[0]);
      EXPECT_EQ(run.provisional[0], c.provisional);
      EXPECT_EQ(run.r.cluster[0], c.provisional);
      // count = below + ties = 99; mid-p: G = (99 + 2) / 2 truncated = 50.
      EXPECT_EQ(run.r.p_val[0], mid_p ? 0.5 : 1.0);
      EXPECT_EQ(run.r.var[0], 0.0);
    }
  }
}

TEST(LocalGeary, NoPermutationsGiveCodeFourAndPOne) {
  const fx::Inputs in{
      fx::graph_from_rows({{{1, 1.0}, {2, 1.0}}, {{0, 1.0}}, {{0, 1.0}, {1, 1.0}}, {}}),
      {{2, 1, 3, 7}}};
  for (int mid_p : {0, 1}) {
    SCOPED_TRACE(mid_p);
    fx::Settings s;
    s.nperm = 0;
    s.mid_p = mid_p;
    const fx::Run run = fx::run_keeping_codes(Stat::localgeary, in, s);
    const fx::Results &r = run.r;
    EXPECT_EQ(run.provisional[0], 1);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(r.cluster[i], tarnwick::geary_code::negative);
      EXPECT_EQ(r.p_val[i], 1.0);
      EXPECT_TRUE(std::isnan(r.mean[i]));
      EXPECT_TRUE(fx::is_neg_zero(r.var[i]));
      EXPECT_EQ(r.skew[i], 0.0);
      EXPECT_EQ(r.kurt[i], 0.0);
    }
    EXPECT_EQ(r.cluster[3], tarnwick::geary_code::no_neighbours);
    EXPECT_TRUE(fx::inference_skipped(r, 3));
  }
}

// An R error from R's allocator ends the inference pass after the squares were taken
// (the index list does not fit): the squares are released all the same.
TEST(ScratchOnRError, LocalGearyReleasesSquaresWhenTheIndexListFails) {
  if (!mem::address_space_limit_usable()) GTEST_SKIP() << "allocator cannot fail here";
  mem::mapped_inputs m;
  ASSERT_NE(m.block, MAP_FAILED);
  const int n = m.n, col = 0;
  const double w = 1.0;
  const size_t held = mem::heap_in_use();
  fx::RError e;
  // The squares (8n bytes) fit, the index list (4n more) does not.
  mem::with_address_space_headroom((size_t)10 * n, [&] {
    e = fx::catch_r_error([&] {
      compute_localgeary_pvalues(n, m.row_ptr, &col, &w, m.x, m.na_flag, m.value, 9, 1, 2, 0,
                                 m.out_array(0), m.out_array(1), m.out_array(2), m.cluster,
                                 m.out_array(3), m.out_array(4));
    });
  });
  const size_t after = mem::heap_in_use();
  EXPECT_TRUE(e.raised);
  EXPECT_NE(e.message, "Memory allocation failed in OpenMP parallel region.");
  EXPECT_LT(after, held + (size_t)n) << "held " << held << ", after " << after;
}

}  // namespace
