// Global Moran's I and Geary's c with total randomisation: the library against the plain
// reference bit for bit (every row shape, excluded observations, 1, 2 and all threads,
// blocks of permutations), worked values, and the permutation distribution's known mean.
#include <gtest/gtest.h>
#include <math.h>
#include <omp.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "reference.h"

namespace {

struct GlobalRun {
  double observed;
  std::vector<double> perms;
};

GlobalRun run_global(bool moran, const fx::Inputs &in, int nperm, uint64_t seed, int nthreads) {
  GlobalRun r{fx::kSentinel, std::vector<double>(nperm, fx::kSentinel)};
  const fx::Graph &g = in.g;
  (moran ? compute_global_moran : compute_global_geary)(
      g.n, g.row_ptr.data(), g.col_idx.data(), g.weights.data(), in.vars[0].data(),
      g.na_flag.data(), nperm, seed, nthreads, &r.observed, r.perms.data());
  return r;
}

// A ring of n, each observation joined to the next and the previous one with weight 1.
fx::Graph ring(int n) {
  std::vector<std::vector<fx::Entry>> rows(n);
  for (int i = 0; i < n; ++i) rows[i] = {{(i + n - 1) % n, 1.0}, {(i + 1) % n, 1.0}};
  return fx::graph_from_rows(rows);
}

TEST(GlobalTest, MatchesPlainReferenceForOneTwoAndAllThreads) {
  const int all = omp_get_num_procs();
  fx::GraphOptions clean;
  clean.p_excluded = clean.p_self = clean.p_empty = clean.p_reversed = clean.p_full = 0;
  clean.p_zero_weight = clean.p_negative_weight = 0;
  struct Case {
    const char *name;
    fx::Graph g;
  } cases[] = {{"ring of 12", ring(12)},
               {"clean random 150", fx::random_graph(150, 5, clean)},
               {"every row shape, excluded observations", fx::random_graph(300, 6)}};
  for (const Case &c : cases)
    for (bool moran : {true, false}) {
      const fx::Inputs in{c.g, {fx::random_values(c.g.n, 40 + c.g.n, 0.0)}};
      for (int nperm : {0, 1, 99}) {
        const ref::Global want = ref::global_test(moran, in, nperm, 31 + nperm);
        for (int t : {1, 2, all}) {
          SCOPED_TRACE(::testing::Message() << c.name << (moran ? ", Moran" : ", Geary")
                                            << ", nperm " << nperm << ", threads " << t);
          const GlobalRun got = run_global(moran, in, nperm, 31 + nperm, t);
          EXPECT_TRUE(fx::same_bits(got.observed, want.observed));
          ASSERT_TRUE(fx::same_bits(got.perms, want.perms));
        }
      }
      // Another seed, other permutations; the observed value stays.
      const GlobalRun a = run_global(moran, in, 50, 1, 2), b = run_global(moran, in, 50, 2, 2);
      EXPECT_TRUE(fx::same_bits(a.observed, b.observed));
      EXPECT_FALSE(fx::same_bits(a.perms, b.perms));
    }
}

TEST(GlobalTest, WorkedValuesOnAPath) {
  // 1 - 2 - 3 - 4, symmetric unit weights: z = -1.5, -0.5, 0.5, 1.5, ss = 5, S0 = 6.
  // Moran: cross-products 2 (0.75 - 0.25 + 0.75) = 2.5, I = (4 / 6)(2.5 / 5) = 1/3.
  // Geary: squared differences 2 * 3 = 6, c = (3 / 12)(6 / 5) = 0.3.
  const fx::Graph path =
      fx::graph_from_rows({{{1, 1.0}}, {{0, 1.0}, {2, 1.0}}, {{1, 1.0}, {3, 1.0}}, {{2, 1.0}}});
  const fx::Inputs in{path, {{1, 2, 3, 4}}};
  EXPECT_DOUBLE_EQ(run_global(true, in, 0, 1, 1).observed, 1.0 / 3);
  EXPECT_DOUBLE_EQ(run_global(false, in, 0, 1, 1).observed, 0.3);
  // An excluded observation is neither a value nor a neighbour: 1 - 2 - 3 with 4 dropped.
  fx::Inputs cut = in;
  cut.g.na_flag = {0, 0, 0, 1};
  cut.vars[0][3] = 1e9;  // never read
  // z = -1, 0, 1, ss = 2, S0 = 4, cross-products 0, I = 0; differences 2 * 2, c = (2/8)(4/2).
  EXPECT_DOUBLE_EQ(run_global(true, cut, 0, 1, 1).observed, 0.0);
  EXPECT_DOUBLE_EQ(run_global(false, cut, 0, 1, 1).observed, 0.5);
}

TEST(GlobalTest, PermutationMeansUnderTotalRandomisation) {
  // Under total randomisation E[I] = -1 / (n - 1) and E[c] = 1 on any graph.
  const int n = 30, nperm = 20000;
  const fx::Inputs in{ring(n), {fx::random_values(n, 8, 0.0)}};
  for (bool moran : {true, false}) {
    const GlobalRun r = run_global(moran, in, nperm, 99, 4);
    double sum = 0.0;
    for (double v : r.perms) sum += v;
    EXPECT_NEAR(sum / nperm, moran ? -1.0 / (n - 1) : 1.0, 0.01) << (moran ? "Moran" : "Geary");
  }
  // On the complete graph every permutation gives I = -1 / (n - 1).
  const fx::Inputs full{fx::complete_graph(9), {fx::random_values(9, 3, 0.0)}};
  for (double v : run_global(true, full, 50, 5, 2).perms) EXPECT_NEAR(v, -1.0 / 8, 1e-12);
}

// Global G and the join tables share the permutations of Moran's I: the library against
// the plain reference bit for bit for 1, 2 and all threads, with excluded observations.
TEST(GlobalTest, GAndJoinTablesMatchPlainReference) {
  const int all = omp_get_num_procs();
  const fx::Graph g = fx::random_graph(240, 6);
  const int n = g.n;
  std::vector<double> x = fx::random_values(n, 5, 0.0);
  for (double &v : x) v = v * v;  // non-negative values for G
  const fx::Inputs in{g, {x}};
  std::vector<double> codes(n);
  std::vector<int> icodes(n);
  for (int i = 0; i < n; ++i) {
    icodes[i] = (i * 7 + i / 11) % 3;
    codes[i] = icodes[i];
  }
  const fx::Inputs coded{g, {codes}};
  for (int nperm : {0, 1, 37}) {
    const ref::Global want = ref::global_g(in, nperm, 11);
    std::vector<double> want_tables = ref::join_table(coded, codes, 3);
    for (int p = 0; p < nperm; ++p) {
      const std::vector<double> t = ref::join_table(coded, ref::permuted_values(coded, p, 11), 3);
      want_tables.insert(want_tables.end(), t.begin(), t.end());
    }
    for (int t : {1, 2, all}) {
      SCOPED_TRACE(::testing::Message() << "nperm " << nperm << ", threads " << t);
      double observed = fx::kSentinel;
      std::vector<double> perms(nperm, fx::kSentinel);
      compute_global_g(n, g.row_ptr.data(), g.col_idx.data(), g.weights.data(), x.data(),
                       g.na_flag.data(), nperm, 11, t, &observed, perms.data());
      EXPECT_TRUE(fx::same_bits(observed, want.observed));
      ASSERT_TRUE(fx::same_bits(perms, want.perms));
      std::vector<double> tables(9 * (nperm + 1), fx::kSentinel);
      compute_global_joins(n, g.row_ptr.data(), g.col_idx.data(), g.weights.data(), icodes.data(),
                           3, g.na_flag.data(), nperm, 11, t, tables.data(), tables.data() + 9);
      ASSERT_TRUE(fx::same_bits(tables, want_tables));
    }
  }
}

TEST(GlobalTest, JoinTableOfAPath) {
  // 1 - 2 - 3 - 4 with classes 0 0 1 1: joins 0-0 once, 0-1 once, 1-1 once, each entry
  // counted from both ends.
  const fx::Graph path =
      fx::graph_from_rows({{{1, 1.0}}, {{0, 1.0}, {2, 1.0}}, {{1, 1.0}, {3, 1.0}}, {{2, 1.0}}});
  const int codes[] = {0, 0, 1, 1};
  double table[4];
  compute_global_joins(4, path.row_ptr.data(), path.col_idx.data(), path.weights.data(), codes, 2,
                       path.na_flag.data(), 0, 1, 1, table, nullptr);
  EXPECT_EQ(table[0], 2.0);
  EXPECT_EQ(table[1], 1.0);
  EXPECT_EQ(table[2], 1.0);
  EXPECT_EQ(table[3], 2.0);
}

}  // namespace
