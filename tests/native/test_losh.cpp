// LOSH: the residuals and the statistic against the plain reference bit for bit (every row
// shape, several exponents, both p-value rules, every kernel, 1, 2 and 4 threads, several
// block sizes),
// the subset entry points and their counts, the values and codes of a worked graph, and
// the permutation mean that holding the residuals fixed gives in closed form.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "lanes.h"
#include "reference.h"

namespace {

using fx::Stat;

using fx::ScopedEnv;

// The kernels by the TARNWICK_LANES value that selects them, and the lanes a vector kernel
// needs from the processor (0: none).
struct Kernel {
  const char *knob;
  int vector_lanes;
};
const Kernel kKernels[] = {{"8", 8}, {"4", 4}, {"1", 0}, {"pipelined", 0}, {"plain", 0}};

// Values on a random graph with every kind of row, and the exponent column.
fx::Inputs raw_inputs(int n, uint64_t seed, double a, double p_special = 0.0) {
  fx::GraphOptions opt;  // excluded, self, empty, reversed, full rows; odd weights
  fx::Inputs in{fx::random_graph(n, seed, opt), {}};
  in.vars.push_back(fx::random_values(n, seed + 1, p_special));
  in.vars.push_back(std::vector<double>(n, a));
  return in;
}

// The library's residuals of raw inputs, with `nthreads` threads: {e, has}.
std::vector<std::vector<double>> library_residuals(const fx::Inputs &raw, int nthreads) {
  const int n = raw.g.n;
  std::vector<double> e(n, fx::kSentinel), has(n, fx::kSentinel);
  compute_losh_residuals(n, raw.g.row_ptr.data(), raw.g.col_idx.data(), raw.g.weights.data(),
                         raw.vars[0].data(), raw.vars[1].data(), raw.g.na_flag.data(), e.data(),
                         has.data(), nthreads);
  return {e, has};
}

// What the statistic reads: the graph and the residuals of the raw inputs.
fx::Inputs losh_inputs(int n, uint64_t seed, double a, double p_special = 0.0) {
  const fx::Inputs raw = raw_inputs(n, seed, a, p_special);
  return {raw.g, ref::losh_residuals(raw)};
}

TEST(Losh, ResidualsMatchPlainReferenceForAnyThreadCount) {
  for (int n : {1, 7, 60, 400})
    for (double a : {2.0, 1.0, 0.5, 3.0})
      for (double p_special : {0.0, 0.05}) {
        const fx::Inputs raw = raw_inputs(n, 300 + n, a, p_special);
        const auto want = ref::losh_residuals(raw);
        for (int t : {1, 2, 4}) {
          SCOPED_TRACE(::testing::Message() << "n " << n << ", a " << a << ", specials "
                                            << p_special << ", " << t << " threads");
          const auto got = library_residuals(raw, t);
          EXPECT_TRUE(fx::same_bits(got[0], want[0]));
          EXPECT_TRUE(fx::same_bits(got[1], want[1]));
        }
      }
}

TEST(Losh, MatchesPlainReferenceOnEveryKernelAndThreadCount) {
  for (int n : {1, 7, 60, 400})
    for (double a : {2.0, 1.0, 0.5}) {
      const fx::Inputs in = losh_inputs(n, 500 + n, a);
      for (int nperm : {0, 1, 9, 199})
        for (int mid_p : {0, 1}) {
          const uint64_t seed = 91 + nperm + n;
          const fx::Results want = ref::run(Stat::losh, in, nperm, seed, mid_p);
          for (const Kernel &k : kKernels) {
            if (k.vector_lanes && !tarnwick::processor_has_lanes(k.vector_lanes)) continue;
            ScopedEnv lanes("TARNWICK_LANES", k.knob);
            for (int t : {1, 2, 4}) {
              SCOPED_TRACE(::testing::Message()
                           << "n " << n << ", a " << a << ", nperm " << nperm << ", mid_p " << mid_p
                           << ", kernel " << k.knob << ", threads " << t);
              ASSERT_TRUE(
                  fx::same_results(fx::run_stat(Stat::losh, in, nperm, seed, t, mid_p), want));
            }
          }
        }
    }
}

// Blocks that end inside a group of lanes, teams not capped by the work, and values with
// NaN, infinities and zeros among them (which make every residual's mean NaN).
TEST(Losh, BlocksTeamsAndSpecialValuesChangeNothing) {
  for (double p_special : {0.0, 0.05}) {
    const fx::Inputs in = losh_inputs(230, 41, 2.0, p_special);
    const fx::Results want = ref::run(Stat::losh, in, 29, 808, 1);
    ScopedEnv by_work("TARNWICK_TEAM_BY_WORK", "0");
    for (const Kernel &k : kKernels) {
      if (k.vector_lanes && !tarnwick::processor_has_lanes(k.vector_lanes)) continue;
      ScopedEnv lanes("TARNWICK_LANES", k.knob);
      for (const char *block : {(const char *)nullptr, "1", "3", "17"})
        for (int threads : {1, 3, 4}) {
          SCOPED_TRACE(::testing::Message()
                       << "specials " << p_special << ", kernel " << k.knob << ", blocks of "
                       << (block ? block : "default") << ", " << threads << " threads");
          ScopedEnv b("TARNWICK_BLOCK_OBSERVATIONS", block);
          EXPECT_TRUE(fx::same_results(fx::run_stat(Stat::losh, in, 29, 808, threads, 1), want));
        }
    }
  }
}

TEST(Losh, SubsetsGiveTheReferenceRowsAndItsCounts) {
  const int n = 300;
  const fx::Inputs in = losh_inputs(n, 77, 2.0);
  const int nperm = 49;
  int carried = 0;  // the chunks compared with the whole graph
  for (int mid_p : {0, 1}) {
    const fx::Results full = ref::run(Stat::losh, in, nperm, 5 + mid_p, mid_p);
    fx::TestRng rng(9);
    std::vector<std::vector<int>> lists(4);
    for (int i = 0; i < n; ++i) {
      lists[0].push_back(i);
      if (rng.chance(0.2)) lists[1].push_back(i);
      if (i >= 100 && i < 131) lists[2].push_back(i);
    }
    lists[3] = {n - 1};
    for (const auto &obs : lists) {
      fx::Results scratch_r = full;
      ref::TailCounts counts;
      ref::inference_subset_counts(Stat::losh, in, scratch_r, nperm, 5 + mid_p, mid_p, obs, counts);
      for (int threads : {1, 4}) {
        SCOPED_TRACE(::testing::Message() << "m " << obs.size() << ", threads " << threads);
        const fx::SubsetRun run =
            fx::run_subset(Stat::losh, in, obs, nperm, 5 + mid_p, threads, mid_p);
        const int m = (int)obs.size();
        for (int q = 0; q < m; ++q) {
          const int i = obs[q];
          ASSERT_EQ(memcmp(&run.r.value[q], &full.value[i], sizeof(double)), 0) << i;
          ASSERT_EQ(memcmp(&run.r.p_val[q], &full.p_val[i], sizeof(double)), 0) << i;
          ASSERT_EQ(memcmp(&run.r.mean[q], &full.mean[i], sizeof(double)), 0) << i;
          ASSERT_EQ(memcmp(&run.r.var[q], &full.var[i], sizeof(double)), 0) << i;
          ASSERT_EQ(memcmp(&run.r.kurt[q], &full.kurt[i], sizeof(double)), 0) << i;
          ASSERT_EQ(run.r.cluster[q], full.cluster[i]) << i;
          ASSERT_EQ(run.below[q], counts.below[i]) << i;
          ASSERT_EQ(run.tied[q], counts.tied[i]) << i;
          ASSERT_EQ(run.above[q], counts.above[i]) << i;
        }
        // A chunk as a future carries it: the rows of its observations only (the others
        // empty) and the residuals of the whole graph give the same bits.
        fx::Graph part = in.g;
        std::vector<int> listed(n, 0);
        for (int i : obs) listed[i] = 1;
        part.row_ptr.assign(n + 1, 0);
        part.col_idx.clear();
        part.weights.clear();
        bool any_reversed = false;
        for (int i = 0; i < n; ++i) {
          const int s0 = in.g.row_ptr[i], s1 = in.g.row_ptr[i + 1];
          any_reversed = any_reversed || (listed[i] && s0 > s1);
          if (listed[i])
            for (int j = s0; j < s1; ++j) {
              part.col_idx.push_back(in.g.col_idx[j]);
              part.weights.push_back(in.g.weights[j]);
            }
          part.row_ptr[i + 1] = (int)part.col_idx.size();
        }
        if (any_reversed) continue;  // a reversed row cannot be carried as a slice
        const fx::Inputs chunk{part, in.vars};
        const fx::SubsetRun alone =
            fx::run_subset(Stat::losh, chunk, obs, nperm, 5 + mid_p, 2, mid_p);
        const fx::SubsetRun whole = fx::run_subset(Stat::losh, in, obs, nperm, 5 + mid_p, 2, mid_p);
        EXPECT_TRUE(fx::same_results(alone.r, whole.r)) << "chunk of " << obs.size();
        ++carried;
      }
    }
  }
  EXPECT_GE(carried, 4);
}

// A path 0 - 1 - 2 - 3 with unit weights (3 also lists the excluded 4), an island 5 and an
// observation 6 whose one neighbour is the island: x = 0, 2, 4, 10, -, 1, 3. The residuals
// are 4, 0, 4, 36 and (3 - 1)^2 = 4 at 6; none at 4 (excluded) and 5 (no neighbour); their
// mean 48 / 5. H_1 = (4 + 4) / (ebar 2) and so on; 6's only neighbour has no residual.
TEST(Losh, WorkedGraphValuesAndCodes) {
  const fx::Graph g = fx::graph_from_rows({{{1, 1.0}},
                                           {{0, 1.0}, {2, 1.0}},
                                           {{1, 1.0}, {3, 1.0}},
                                           {{2, 1.0}, {4, 1.0}},
                                           {{3, 1.0}},
                                           {},
                                           {{5, 1.0}}},
                                          {0, 0, 0, 0, 1, 0, 0});
  const std::vector<double> x = {0, 2, 4, 10, 0, 1, 3};
  const double ebar = 48.0 / 5;
  const std::vector<double> value = {
      0.0 / (ebar * 1), 8.0 / (ebar * 2), 36.0 / (ebar * 2), 4.0 / (ebar * 1), 0, 0, 0};
  const std::vector<int> code = {1, 1, 1, 1, 3, 4, 4};
  const fx::Inputs raw{g, {x, std::vector<double>(7, 2.0)}};
  const fx::Inputs in{g, library_residuals(raw, 2)};
  EXPECT_TRUE(fx::same_bits(in.vars[0], {4, 0, 4, 36, 0, 0, 4}));
  EXPECT_TRUE(fx::same_bits(in.vars[1], {1, 1, 1, 1, 0, 0, 1}));
  const fx::Run run = fx::run_keeping_codes(Stat::losh, in);
  EXPECT_TRUE(fx::same_bits(run.r.value, value));
  EXPECT_TRUE(fx::same_ints(run.provisional, code));
  EXPECT_TRUE(fx::same_ints(run.r.cluster, code)) << "the inference pass leaves the codes";
  for (int i : {4, 5, 6}) EXPECT_TRUE(fx::inference_skipped(run.r, i)) << i;
  for (int i : {0, 1, 2, 3}) EXPECT_FALSE(std::isnan(run.r.p_val[i])) << i;

  // The exponent 1: |d|, so the residuals are 2, 0, 2, 6 and 2, their mean 12 / 5.
  const fx::Inputs in1{g, library_residuals({g, {x, std::vector<double>(7, 1.0)}}, 1)};
  const fx::Run run1 = fx::run_keeping_codes(Stat::losh, in1);
  EXPECT_EQ(run1.r.value[2], 6.0 / ((12.0 / 5) * 2));

  // A constant variable: every residual 0, so no statistic anywhere.
  const fx::Inputs flat{
      g, library_residuals({g, {std::vector<double>(7, 3.0), std::vector<double>(7, 2.0)}}, 1)};
  const fx::Run run0 = fx::run_keeping_codes(Stat::losh, flat);
  EXPECT_TRUE(fx::same_ints(run0.r.cluster, {2, 2, 2, 2, 3, 4, 4}));
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(fx::inference_skipped(run0.r, i)) << i;
}

// With the residuals held fixed, observation i's k draws are distinct residuals of the
// other observations, so the mean of its permuted H is (sum e - e_i) / ((N - 1) ebar) for
// N residuals, whatever its weights. Were x permuted and the residuals recomputed, this
// would not hold.
TEST(Losh, PermutationMeanOfFixedResiduals) {
  const int n = 40;
  std::vector<std::vector<fx::Entry>> rows(n);
  for (int i = 0; i < n; ++i) {
    rows[i].push_back({(i + 1) % n, 1.0 + (i % 3)});
    rows[i].push_back({(i + n - 1) % n, 0.5});
  }
  fx::TestRng rng(3);
  std::vector<double> x(n);
  for (double &v : x) v = rng.unit() * 10;
  const fx::Graph g = fx::graph_from_rows(rows);
  const fx::Inputs in{g, library_residuals({g, {x, std::vector<double>(n, 2.0)}}, 1)};
  const int nperm = 40000;
  const fx::Results r = fx::run_stat(Stat::losh, in, nperm, 11, 4, 0);
  // The residuals as the reference computes them, in the library's order.
  std::vector<double> e(n);
  double S = 0.0;
  for (int i = 0; i < n; ++i) {
    const double xbar =
        (x[(i + 1) % n] * (1.0 + (i % 3)) + x[(i + n - 1) % n] * 0.5) / (1.0 + (i % 3) + 0.5);
    e[i] = (x[i] - xbar) * (x[i] - xbar);
    S += e[i];
  }
  const double ebar = S / n;
  for (int i = 0; i < n; ++i) {
    const double expected = (S - e[i]) / ((n - 1) * ebar);
    // The standard error of the mean is below 0.01 here (the variance of a draw is < 4).
    EXPECT_NEAR(r.mean[i], expected, 0.03) << i;
  }
}

}  // namespace
