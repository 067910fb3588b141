// Local join count: the library against the plain reference bit for bit (univariate,
// bivariate and co-location inputs, every row shape, both p-value rules, 1, 2 and all
// threads), the codes and skips, the upper-tail rule on worked counts, and the draws'
// distribution on a graph whose answer is known in closed form.
#include <gtest/gtest.h>
#include <math.h>
#include <omp.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "reference.h"
#include "tail_rules.h"

namespace {

using fx::Stat;

// 0/1 indicators with probability p of a one, and a few values that are neither (never
// tested as a focal 1, counted at their value as a neighbour).
std::vector<double> indicators(int n, uint64_t seed, double p, double p_other = 0.0) {
  fx::TestRng rng(seed);
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i) v[i] = rng.chance(p_other) ? 0.5 : rng.chance(p) ? 1.0 : 0.0;
  return v;
}

struct Form {
  const char *name;
  // x (focal) and z (counted) from two independent indicator columns a and b.
  std::vector<double> (*make_x)(const std::vector<double> &, const std::vector<double> &);
  std::vector<double> (*make_z)(const std::vector<double> &, const std::vector<double> &);
};

std::vector<double> first(const std::vector<double> &a, const std::vector<double> &) { return a; }
// Bivariate: z_j = 1 only where x_j = 0, so x and z are never both 1 at one place.
std::vector<double> other_where_zero(const std::vector<double> &a, const std::vector<double> &b) {
  std::vector<double> z(a.size());
  for (size_t i = 0; i < a.size(); ++i) z[i] = a[i] == 1 ? 0.0 : b[i];
  return z;
}
// Co-location of two variables: both 1.
std::vector<double> both(const std::vector<double> &a, const std::vector<double> &b) {
  std::vector<double> z(a.size());
  for (size_t i = 0; i < a.size(); ++i) z[i] = a[i] * b[i];
  return z;
}

const Form kForms[] = {
    {"univariate", first, first},
    {"bivariate", first, other_where_zero},
    {"co-location", both, both},
};

TEST(LocalJoinCount, MatchesPlainReferenceForOneTwoAndAllThreads) {
  const int all = omp_get_num_procs();
  for (const Form &f : kForms)
    for (int n : {1, 7, 60, 400}) {
      fx::GraphOptions opt;  // excluded, self, empty, reversed, full rows; odd weights
      const fx::Graph g = fx::random_graph(n, 900 + n, opt);
      const auto a = indicators(n, 31 * n + 1, 0.35, 0.03), b = indicators(n, 31 * n + 2, 0.5);
      const fx::Inputs in{g, {f.make_x(a, b), f.make_z(a, b)}};
      for (int nperm : {0, 1, 9, 199})
        for (int mid_p : {0, 1}) {
          const uint64_t seed = 77 + nperm + n;
          const fx::Results want = ref::run(Stat::localjc, in, nperm, seed, mid_p);
          for (int t : {1, 2, all}) {
            SCOPED_TRACE(::testing::Message() << f.name << ", n " << n << ", nperm " << nperm
                                              << ", mid_p " << mid_p << ", threads " << t);
            ASSERT_TRUE(
                fx::same_results(fx::run_stat(Stat::localjc, in, nperm, seed, t, mid_p), want));
          }
        }
    }
}

TEST(LocalJoinCount, CodesValuesAndSkips) {
  // 0: x = 1, neighbours 1 (z 1, w 2) and 2 (z 0); 1: x = 0, not tested; 2: x = 1 but its
  // one neighbour is excluded; 3: excluded; 4: empty row; 5: x = 1, neighbours 0 and 1.
  const fx::Graph g = fx::graph_from_rows(
      {{{1, 2.0}, {2, 1.0}}, {{0, 1.0}}, {{3, 1.0}}, {{0, 1.0}}, {}, {{0, 1.0}, {1, 0.5}}},
      {0, 0, 0, 1, 0, 0});
  const fx::Inputs in{g, {{1, 0, 1, 1, 1, 1}, {1, 1, 0, 1, 0, 1}}};
  fx::Settings s;
  const fx::Run run = fx::run_keeping_codes(Stat::localjc, in, s);
  const std::vector<double> value = {2.0, 0.0, 0.0, 0.0, 0.0, 1.5};
  const std::vector<int> code = {1, 2, 4, 3, 4, 1};
  EXPECT_TRUE(fx::same_bits(run.r.value, value));
  EXPECT_TRUE(fx::same_ints(run.provisional, code));
  EXPECT_TRUE(fx::same_ints(run.r.cluster, code)) << "the inference pass leaves the codes";
  for (int i : {1, 2, 3, 4}) EXPECT_TRUE(fx::inference_skipped(run.r, i)) << i;
  for (int i : {0, 5}) EXPECT_FALSE(std::isnan(run.r.p_val[i])) << i;
}

TEST(LocalJoinCount, UpperTailRuleOnWorkedCounts) {
  struct Case {
    const char *name;
    int nperm, at_or_above, ties;
    double plain, mid_p;
  } cases[] = {
      {"nperm 0", 0, 0, 0, 1.0, 1.0},
      {"nine, all tied", 9, 9, 9, 1.0, 0.6},  // I = 0 + 11 / 2 -> 5; (11 - 5) / 10
      {"nine, all strictly above", 9, 9, 0, 1.0, 1.0},
      {"nine, all strictly below", 9, 0, 0, 0.1, 0.1},
      {"99, 4 at or above, 3 of them tied", 99, 4, 3, 0.05, 0.04},  // I = 97; 4 / 100
      {"99, half at or above, no ties", 99, 50, 0, 0.51, 0.51},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const tarnwick::tail_counts counts{c.at_or_above, c.ties, c.nperm - c.at_or_above};
    EXPECT_DOUBLE_EQ(tarnwick::pvalue_upper_tail(counts, c.nperm, 0), c.plain);
    EXPECT_DOUBLE_EQ(tarnwick::pvalue_upper_tail(counts, c.nperm, 1), c.mid_p);
    EXPECT_EQ(tarnwick::pvalue_upper_tail(counts, c.nperm, 0),
              ref::upper_tail_pvalue(c.at_or_above, c.ties, c.nperm, 0));
    EXPECT_EQ(tarnwick::pvalue_upper_tail(counts, c.nperm, 1),
              ref::upper_tail_pvalue(c.at_or_above, c.ties, c.nperm, 1));
  }
}

// A star: observation 0 has the four neighbours 1..4, all ones; 5..9 are zeros, so each of
// 0's permutations draws 4 distinct observations of 9 of which 4 are ones. Its count is
// hypergeometric: P(4) = 1 / C(9, 4) = 1 / 126, mean 16 / 9, variance
// 4 (4/9) (5/9) (5/8) = 50 / 81. Draws with replacement would give variance 80 / 81.
TEST(LocalJoinCount, DistinctDrawsGiveTheHypergeometricCount) {
  std::vector<std::vector<fx::Entry>> rows(10);
  rows[0] = {{1, 1.0}, {2, 1.0}, {3, 1.0}, {4, 1.0}};
  for (int j = 1; j < 10; ++j) rows[j] = {{0, 1.0}};
  const std::vector<double> x = {1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
  const fx::Inputs in{fx::graph_from_rows(rows), {x, x}};
  const int nperm = 20000;
  const fx::Results r = fx::run_stat(Stat::localjc, in, nperm, 2024, 2, 0);
  EXPECT_EQ(r.value[0], 4.0);
  EXPECT_NEAR(r.mean[0], 16.0 / 9, 0.02);
  EXPECT_NEAR(r.var[0], 50.0 / 81, 0.02);
  // (A + 1) / (N + 1) with A ~ N / 126 = 159 (sd 12.6).
  EXPECT_GT(r.p_val[0], 110.0 / nperm);
  EXPECT_LT(r.p_val[0], 210.0 / nperm);
  // Observations 1..4 have the one neighbour 0; each draw takes 1 of the 9 others, of
  // which 4 are ones (0 and the three other leaves).
  for (int i = 1; i <= 4; ++i) EXPECT_NEAR(r.mean[i], 4.0 / 9, 0.02) << i;
  for (int i = 5; i < 10; ++i) EXPECT_TRUE(fx::inference_skipped(r, i)) << i;
}

}  // namespace
