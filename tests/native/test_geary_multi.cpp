// Multivariate local Geary: the averaged value, its codes before and after inference, the
// weight-total rules, nvar = 0, agreement with local Geary for one variable, the draws
// shared by all variables, nperm = 0, and the scratch released when R's allocator fails.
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

// Like fx::same_results, but any NaN matches any NaN: which NaN an operation on two NaN
// operands returns is not fixed by IEEE 754, so two code paths may differ in it.
::testing::AssertionResult same_results_any_nan(const fx::Results &a, const fx::Results &b) {
  auto blur = [](fx::Results r) {
    for (auto *v : {&r.value, &r.sp_lag, &r.p_val, &r.mean, &r.var, &r.skew, &r.kurt})
      for (double &d : *v)
        if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
    return r;
  };
  return fx::same_results(blur(a), blur(b));
}

TEST(LocalMultiGeary, WorkedExample) {
  // x term: (4 - 8) + 5 = 1; y term: (0 - 0) + (0 + 4) / 2 = 2; (1 + 2) / 2.
  const fx::Inputs in{fx::graph_from_rows({{{1, 1.0}, {2, 1.0}}, {}, {}}), {{2, 1, 3}, {0, 0, 2}}};
  fx::Results r(3);
  fx::run_observed(Stat::localmultigeary, in, r, 1);
  EXPECT_EQ(r.value[0], 1.5);
  EXPECT_EQ(r.cluster[0], tarnwick::multigeary_code::not_significant);
}

// Observation 5 is the subject with neighbours 1 and 2; 0, 3 and 4 fill the pool, and 0's
// row gives a reversed subject row an entry to point into.
TEST(LocalMultiGeary, CodesForEachKindOfRow) {
  struct KindCase {
    std::string name;
    std::vector<Entry> row;
    bool reversed;
    std::vector<int> excluded;
    double geary;
    int provisional;
    bool processed;
  };
  const std::vector<Entry> two = {{1, 1.0}, {2, 1.0}};
  const std::vector<KindCase> cases = {
      {"computed", two, false, {}, 1.5, 0, true},
      {"unequal weights", {{1, 3.0}, {2, 1.0}}, false, {}, 1.0, 0, true},
      {"negative total divides", {{1, -1.0}, {2, -1.0}}, false, {}, 1.5, 0, true},
      {"self entry skipped", {{5, 2.0}, {1, 1.0}, {2, 1.0}}, false, {}, 1.5, 0, true},
      {"zero total", {{1, 1.0}, {2, -1.0}}, false, {}, 0.0, 4, true},
      {"excluded", two, false, {5}, 0.0, 3, false},
      {"empty row", {}, false, {}, 0.0, 4, false},
      {"reversed row", {}, true, {}, 0.0, 4, false},
      {"only itself", {{5, 1.0}}, false, {}, 0.0, 4, false},
      {"neighbours excluded", two, false, {1, 2}, 0.0, 4, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> na(6, 0);
    for (int e : c.excluded) na[e] = 1;
    fx::Graph g = fx::graph_from_rows({{{3, 1.0}}, {}, {}, {}, {}, c.row}, na);
    if (c.reversed) g = fx::with_reversed_last_row(g);
    const fx::Inputs in{g, {{4, 1, 3, -1, 0.5, 2}, {1, 0, 2, 3, -2, 0}}};
    const fx::Run run = fx::run_keeping_codes(Stat::localmultigeary, in);
    const fx::Results &r = run.r;
    EXPECT_NEAR(r.value[5], c.geary, 1e-12);
    EXPECT_EQ(run.provisional[5], c.provisional);
    if (!c.processed) {
      fx::expect_skipped_with_code(run, 5, c.provisional);
      continue;
    }
    EXPECT_GT(r.p_val[5], 0.0);
    EXPECT_LE(r.p_val[5], 1.0);
    EXPECT_EQ(r.cluster[5], r.value[5] <= r.mean[5] ? 1 : 2)
        << "observed " << r.value[5] << ", mean " << r.mean[5];
  }
}

// The inference pass writes 1 for the lower tail and 2 for the upper one whatever the code
// array held; -inf and +inf as observed values force the two tails.
TEST(LocalMultiGeary, TailSetsCodeWhateverItHeld) {
  const fx::Inputs in{fx::graph_from_rows({{{1, 1.0}, {2, 1.0}}, {}, {}, {}, {}}),
                      {{2, 1, 3, -1, 5}, {0, 0, 2, 1, 1}}};
  for (int held : {0, 1, 2, 3, 4, 7}) {
    for (double observed : {-kInf, kInf}) {
      SCOPED_TRACE(testing::Message() << "held " << held << ", observed " << observed);
      fx::Results r(5);
      r.value = {observed, 0, 0, 0, 0};
      r.cluster = {held, 4, 4, 4, 4};
      fx::run_inference(Stat::localmultigeary, in, r, 99, 3, 2, 0);
      EXPECT_EQ(r.cluster[0], observed < 0 ? 1 : 2);
      EXPECT_EQ(r.p_val[0], 0.01);
      EXPECT_EQ(r.cluster[1], tarnwick::multigeary_code::no_neighbours);
      EXPECT_TRUE(fx::inference_skipped(r, 1));
    }
  }
}

// Every permuted value equal to the observed one (k = m, integer values): c equals the
// mean and takes the lower tail.
TEST(LocalMultiGeary, ObservedEqualToTheMeanTakesTheLowerTail) {
  const fx::Inputs in{fx::graph_from_rows({{{1, 1.0}, {2, 1.0}}, {}, {}}), {{2, 1, 3}, {0, 0, 2}}};
  const fx::Run run = fx::run_keeping_codes(Stat::localmultigeary, in);
  ASSERT_EQ(run.r.mean[0], run.r.value[0]);
  EXPECT_EQ(run.r.cluster[0], tarnwick::multigeary_code::positive);
  EXPECT_EQ(run.r.p_val[0], 1.0);
}

// Zero and negative totals: the permuted sums stay undivided, for every variable.
TEST(LocalMultiGeary, PermutedValuesDivideOnlyByAPositiveTotal) {
  const int n = 7, i = 0, nperm = 99;
  const uint64_t seed = 77;
  const std::vector<std::vector<double>> cols = {{2, 1, 3, -1.5, 0.25, 4, -3},
                                                 {0, 0, 2, 1, -1, 0.5, 3}};
  const std::vector<int> na(n, 0);
  const auto draws = fx::drawn_observations(seed, i, na, 2, nperm);
  for (const std::vector<double> &w :
       std::vector<std::vector<double>>{{1.0, 1.0}, {1.0, -1.0}, {-0.5, -2.0}}) {
    SCOPED_TRACE(testing::Message() << "weights " << w[0] << ", " << w[1]);
    std::vector<std::vector<Entry>> rows(n);
    rows[i] = {{1, w[0]}, {2, w[1]}};
    const fx::Inputs in{fx::graph_from_rows(rows), cols};
    const double W = w[0] + w[1];
    const double mean = fx::permutation_mean(draws, [&](const std::vector<int> &d) {
      double acc = 0.0;
      for (const auto &x : cols) {
        double L = 0.0, Q = 0.0;
        for (int t = 0; t < 2; ++t) {
          L += x[d[t]] * w[t];
          Q += w[t] * (x[d[t]] * x[d[t]]);
        }
        if (W > 0) L = L / W, Q = Q / W;
        acc += (x[i] * x[i] - L * (x[i] + x[i])) + Q;
      }
      return acc / 2.0;
    });
    fx::Settings s;
    s.seed = seed;
    const fx::Run run = fx::run_keeping_codes(Stat::localmultigeary, in, s);
    EXPECT_EQ(run.provisional[i], W == 0 ? 4 : 0);
    EXPECT_TRUE(fx::same_bits(run.r.mean[i], mean)) << run.r.mean[i] << " vs " << mean;
    EXPECT_EQ(run.r.cluster[i], run.r.value[i] <= mean ? 1 : 2);
    EXPECT_TRUE(std::isfinite(run.r.p_val[i]));
  }
}

TEST(LocalMultiGeary, NoVariables) {
  // 0: computed (NaN), 1: excluded, 2: empty row, 3: computed.
  const fx::Inputs in{
      fx::graph_from_rows({{{3, 1.0}, {2, 1.0}}, {{0, 1.0}}, {}, {{0, 1.0}}}, {0, 1, 0, 0}), {}};
  for (int mid_p : {0, 1}) {
    SCOPED_TRACE(mid_p);
    fx::Settings s;
    s.nperm = 19;
    s.mid_p = mid_p;
    const fx::Run run = fx::run_keeping_codes(Stat::localmultigeary, in, s);
    const fx::Results &r = run.r;
    for (int i : {0, 3}) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(std::isnan(r.value[i]));
      EXPECT_EQ(run.provisional[i], 0);
      EXPECT_EQ(r.cluster[i], tarnwick::multigeary_code::negative);
      EXPECT_EQ(r.p_val[i], mid_p ? 1.0 / 20.0 : 1.0);
      EXPECT_TRUE(std::isnan(r.mean[i]));
      EXPECT_TRUE(std::isnan(r.var[i]));
      EXPECT_EQ(r.skew[i], 0.0);
      EXPECT_EQ(r.kurt[i], 0.0);
    }
    EXPECT_EQ(r.cluster[1], tarnwick::multigeary_code::missing);
    EXPECT_EQ(r.cluster[2], tarnwick::multigeary_code::no_neighbours);
    EXPECT_TRUE(fx::inference_skipped(r, 1));
    EXPECT_TRUE(fx::inference_skipped(r, 2));
  }
}

// Every kind of row at once: computed, zero total, negative total, only itself, excluded,
// empty, neighbours all excluded, a NaN value, and a reversed last row.
fx::Inputs all_kinds() {
  fx::Graph g = fx::graph_from_rows({{{1, 1.0}, {2, 0.5}},
                                     {{0, 1.0}, {2, -1.0}},
                                     {{3, -1.0}, {0, -0.25}},
                                     {{3, 1.0}},
                                     {{0, 1.0}},
                                     {},
                                     {{4, 1.0}},
                                     {{0, 2.0}, {8, 1.0}, {1, 1.0}},
                                     {{7, 1.0}},
                                     {}},
                                    {0, 0, 0, 0, 1, 0, 0, 0, 0, 0});
  return {fx::with_reversed_last_row(g), {{1.5, -2, 0.25, 3, 9, -1, 2, kNaN, 0.5, 4}}};
}

TEST(LocalMultiGeary, OneVariableIsLocalGeary) {
  std::vector<fx::Inputs> inputs = {all_kinds(), {fx::random_graph(200, 5), {}}};
  inputs[1].vars.push_back(fx::random_values(200, 6));
  for (size_t q = 0; q < inputs.size(); ++q) {
    for (int mid_p : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "inputs " << q << ", mid_p " << mid_p);
      fx::Settings s;
      s.mid_p = mid_p;
      const fx::Run geary = fx::run_keeping_codes(Stat::localgeary, inputs[q], s);
      const fx::Run multi = fx::run_keeping_codes(Stat::localmultigeary, inputs[q], s);
      fx::Results mapped = geary.r;
      std::vector<int> mapped_provisional = geary.provisional;
      const int final_code[] = {-1, 1, 1, 1, 2, 3, 4};
      const int provisional_code[] = {-1, 0, 0, 0, 0, 3, 4};
      for (size_t i = 0; i < mapped.cluster.size(); ++i) {
        mapped.cluster[i] = final_code[geary.r.cluster[i]];
        mapped_provisional[i] = provisional_code[geary.provisional[i]];
      }
      EXPECT_TRUE(same_results_any_nan(multi.r, mapped));
      EXPECT_TRUE(fx::same_ints(multi.provisional, mapped_provisional));
    }
  }
}

// Twice the same column averages to the one-column value bit for bit, and so do all its
// permuted values only if one draw per permutation serves both columns.
TEST(LocalMultiGeary, VariablesShareTheDraws) {
  fx::Inputs one{fx::random_graph(150, 8), {fx::random_values(150, 9, 0.0)}};
  fx::Inputs twice = one;
  twice.vars.push_back(one.vars[0]);
  const fx::Run a = fx::run_keeping_codes(Stat::localmultigeary, one);
  const fx::Run b = fx::run_keeping_codes(Stat::localmultigeary, twice);
  EXPECT_TRUE(fx::same_results(a.r, b.r));
}

TEST(LocalMultiGeary, NoPermutationsGiveCodeTwoAndPOne) {
  const fx::Inputs in = all_kinds();
  for (int mid_p : {0, 1}) {
    SCOPED_TRACE(mid_p);
    fx::Settings s;
    s.nperm = 0;
    s.mid_p = mid_p;
    const fx::Run run = fx::run_keeping_codes(Stat::localmultigeary, in, s);
    for (int i : {0, 1, 2, 7, 8}) {  // processed
      SCOPED_TRACE(i);
      EXPECT_EQ(run.r.cluster[i], tarnwick::multigeary_code::negative);
      EXPECT_EQ(run.r.p_val[i], 1.0);
      EXPECT_TRUE(std::isnan(run.r.mean[i]));
      EXPECT_TRUE(fx::is_neg_zero(run.r.var[i]));
    }
    for (int i : {3, 4, 5, 6, 9}) {
      SCOPED_TRACE(i);
      EXPECT_EQ(run.r.cluster[i], run.provisional[i]);
      EXPECT_TRUE(fx::inference_skipped(run.r, i));
    }
  }
}

// R's allocator fails part-way through the scratch arrays: in the observed pass at the
// second squared column, in the inference pass at the index list after the values and
// squares. What was taken before is released.
TEST(ScratchOnRError, LocalMultiGearyReleasesWhatWasTaken) {
  if (!mem::address_space_limit_usable()) GTEST_SKIP() << "allocator cannot fail here";
  mem::mapped_inputs m;
  ASSERT_NE(m.block, MAP_FAILED);
  const int n = m.n, col = 0;
  const double w = 1.0;
  const double *cols[3] = {m.x, m.x, m.x};
  struct Stage {
    const char *name;
    size_t headroom;
    bool inference;
  };
  const Stage stages[] = {{"observed pass, column 1 of 3", (size_t)12 * n, false},
                          {"inference pass, index list", (size_t)18 * n, true}};
  for (const Stage &st : stages) {
    SCOPED_TRACE(st.name);
    const size_t held = mem::heap_in_use();
    fx::RError e;
    mem::with_address_space_headroom(st.headroom, [&] {
      e = fx::catch_r_error([&] {
        if (st.inference)
          compute_localmultigeary_pvalues(n, 1, m.row_ptr, &col, &w, cols, m.na_flag, m.value, 9, 1,
                                          2, 0, m.out_array(0), m.out_array(1), m.out_array(2),
                                          m.cluster, m.out_array(3), m.out_array(4));
        else
          compute_localmultigeary(n, 3, m.row_ptr, &col, &w, cols, m.na_flag, m.value, m.cluster,
                                  2);
      });
    });
    const size_t after = mem::heap_in_use();
    EXPECT_TRUE(e.raised);
    EXPECT_NE(e.message, "Memory allocation failed in OpenMP parallel region.");
    EXPECT_LT(after, held + (size_t)n) << "held " << held << ", after " << after;
  }
}

}  // namespace
