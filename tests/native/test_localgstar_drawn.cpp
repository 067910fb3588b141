// Local G* with the own value drawn: the library against the plain reference bit for bit
// for every kernel, thread count, block size and subset of observations (large graphs
// included, where the pool is an overlay or the pipelined array); the permutation moments
// against the Getis-Ord moments by full enumeration; the analytical z of G and G* against
// those moments, for any thread count and subset.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "lanes.h"
#include "reference.h"

namespace {

using fx::Stat;
constexpr Stat kDrawn = Stat::localgstar_drawn;

// Random values (p_special: NaN, infinities, signed zeros and 1.0 among them, which make
// every value NaN once one enters the sum S); with `tied`, small integers, so that
// permuted values tie the observed one.
fx::Inputs inputs_on(fx::Graph g, uint64_t seed, double p_special = 0.0, bool tied = false) {
  fx::Inputs in{std::move(g), {}};
  in.vars.push_back(fx::random_values(in.g.n, seed, p_special));
  if (tied) {
    fx::TestRng rng(seed);
    for (double &v : in.vars[0]) v = 1.0 + rng.below(4);
  }
  return in;
}

// Kernel widths the processor runs, as TARNWICK_LANES values.
std::vector<const char *> kernel_knobs() {
  std::vector<const char *> knobs{"1", "plain"};
  if (tarnwick::processor_has_lanes(4)) knobs.push_back("4");
  if (tarnwick::processor_has_lanes(8)) knobs.push_back("8");
  return knobs;
}

TEST(LocalGStarDrawn, MatchesTheReferenceForEveryKernelThreadCountAndBlock) {
  fx::GraphOptions wide;
  wide.max_degree = 12;
  wide.p_full = 0.04;
  struct Case {
    const char *name;
    fx::Inputs in;
    int nperm;
  };
  std::vector<Case> cases;
  cases.push_back({"random rows, default mix", inputs_on(fx::random_graph(97, 8), 14), 37});
  cases.push_back(
      {"degrees 0 to 12, full rows", inputs_on(fx::random_graph(150, 7, wide), 13), 23});
  cases.push_back({"ties among the values", inputs_on(fx::random_graph(120, 5), 3, 0.0, true), 41});
  cases.push_back(
      {"a NaN or an infinity among the values", inputs_on(fx::random_graph(50, 6), 2, 0.3), 7});
  cases.push_back({"one permutation", inputs_on(fx::random_graph(60, 4), 9), 1});
  cases.push_back({"no permutations", inputs_on(fx::random_graph(40, 10), 18), 0});
  // Two usable observations and one neighbour each: both slots drawn from both.
  cases.push_back(
      {"every candidate drawn",
       {fx::graph_from_rows({{{1, 0.5}}, {{0, 2.0}}, {{0, 1.0}}}, {0, 0, 1}), {{3.0, -1.0, 7.0}}},
       9});
  for (const Case &c : cases)
    for (int mid_p : {0, 1}) {
      const fx::Results want = ref::run(kDrawn, c.in, c.nperm, 2027, mid_p);
      for (const char *knob : kernel_knobs()) {
        fx::ScopedEnv l("TARNWICK_LANES", knob);
        for (const char *block : {(const char *)nullptr, "1", "3", "13"}) {
          fx::ScopedEnv b("TARNWICK_BLOCK_OBSERVATIONS", block);
          for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", lanes " << knob << ", blocks "
                                              << (block ? block : "by work") << ", " << threads
                                              << " threads, mid_p " << mid_p);
            EXPECT_TRUE(
                fx::same_results(fx::run_stat(kDrawn, c.in, c.nperm, 2027, threads, mid_p), want));
          }
        }
      }
    }
}

TEST(LocalGStarDrawn, SubsetsGiveTheReferenceRowsAndCounts) {
  const int n = 300;
  const fx::Inputs in = inputs_on(fx::random_graph(n, 21), 22, 0.0, true);
  const int nperm = 49;
  const fx::Results full = ref::run(kDrawn, in, nperm, 5, 1);
  fx::TestRng rng(6);
  std::vector<std::vector<int>> lists(4);
  for (int i = 0; i < n; ++i) {
    lists[0].push_back(i);
    if (rng.chance(0.2)) lists[1].push_back(i);
    if (i % 7 == 3) lists[2].push_back(i);
  }
  lists[3] = {n - 1};
  for (const auto &obs : lists) {
    fx::Results scratch_r = full;
    ref::TailCounts counts;
    ref::inference_subset_counts(kDrawn, in, scratch_r, nperm, 5, 1, obs, counts);
    for (const char *knob : kernel_knobs()) {
      fx::ScopedEnv l("TARNWICK_LANES", knob);
      for (int threads : {1, 4}) {
        SCOPED_TRACE(::testing::Message() << obs.size() << " observations, lanes " << knob << ", "
                                          << threads << " threads");
        const fx::SubsetRun run = fx::run_subset(kDrawn, in, obs, nperm, 5, threads, 1);
        for (size_t q = 0; q < obs.size(); ++q) {
          const int i = obs[q];
          ASSERT_TRUE(fx::same_bits(run.r.value[q], full.value[i]));
          ASSERT_TRUE(fx::same_bits(run.r.p_val[q], full.p_val[i]));
          ASSERT_TRUE(fx::same_bits(run.r.mean[q], full.mean[i]));
          ASSERT_TRUE(fx::same_bits(run.r.var[q], full.var[i]));
          ASSERT_TRUE(fx::same_bits(run.r.skew[q], full.skew[i]));
          ASSERT_TRUE(fx::same_bits(run.r.kurt[q], full.kurt[i]));
          ASSERT_EQ(run.r.cluster[q], full.cluster[i]);
          ASSERT_EQ(run.below[q], counts.below[i]);
          ASSERT_EQ(run.tied[q], counts.tied[i]);
          ASSERT_EQ(run.above[q], counts.above[i]);
        }
      }
    }
  }
}

// A ring of n observations, each with its two neighbours on each side, some excluded.
fx::Graph ring(int n, bool exclusions) {
  std::vector<std::vector<fx::Entry>> rows(n);
  for (int i = 0; i < n; ++i)
    for (int d : {-2, -1, 1, 2}) rows[i].push_back({(i + d + n) % n, 1.0 + ((i + d + n) % 3)});
  std::vector<int> na(n, 0);
  if (exclusions)
    for (int i = 0; i < n; i += 97) na[i] = 1;
  return fx::graph_from_rows(rows, na);
}

// Past the caches the one-lane kernel runs pipelined on the array pool (2^15 and more
// usable observations) or on an overlay of the pool (past 2^17): sampled observations
// against the reference.
TEST(LocalGStarDrawn, LargeGraphsMatchTheReferenceAtSampledObservations) {
  for (int n : {(1 << 15) + 501, (1 << 17) + 4099})
    for (bool exclusions : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "n " << n << ", exclusions " << exclusions);
      const fx::Inputs in = inputs_on(ring(n, exclusions), 31, 0.0);
      const int nperm = 29;
      std::vector<int> sample;
      for (int i = 1; i < n; i += n / 23) sample.push_back(i);
      sample.push_back(n - 1);
      fx::Results want(n);
      ref::observed(kDrawn, in, want);
      ref::inference_subset(kDrawn, in, want, nperm, 8, 1, sample);
      for (int threads : {1, 4}) {
        const fx::Results got = fx::run_stat(kDrawn, in, nperm, 8, threads, 1);
        for (int i : sample) {
          ASSERT_TRUE(fx::same_bits(got.p_val[i], want.p_val[i])) << "observation " << i;
          ASSERT_TRUE(fx::same_bits(got.mean[i], want.mean[i])) << "observation " << i;
          ASSERT_TRUE(fx::same_bits(got.var[i], want.var[i])) << "observation " << i;
        }
      }
    }
}

// Getis-Ord moments of G*_i = sum_j a_j x_j / sum_j x_j under random labelling of the n
// usable values, a_j the slot weights (own included) over k + 1.
struct Moments2 {
  double mean, var;
};
Moments2 getis_ord_moments(const std::vector<double> &a, const std::vector<double> &x) {
  const double n = (double)x.size();
  double W = 0, S1 = 0, S = 0, C2 = 0;
  for (double v : a) W += v, S1 += v * v;
  for (double v : x) S += v;
  const double mean = S / n;
  for (double v : x) C2 += (v - mean) * (v - mean);
  return {W / n, (n * S1 - W * W) / (n - 1) * (C2 / n) / (S * S)};
}

// Every ordered draw of k + 1 distinct observations out of n (the permutations' support,
// each equally likely) for observation 0 of a small graph: the exact mean and variance of
// the permuted values equal the Getis-Ord moments; the library's mean and variance over
// many draws are close to them; its analytical z is (G* - mean) / sd.
TEST(LocalGStarDrawn, EnumeratedMomentsAreTheGetisOrdMoments) {
  const std::vector<double> x = {3.5, 1.0, 4.25, 0.5, 2.0, 6.0, 1.5};
  const int n = (int)x.size();
  // Observation 0: neighbours 2, 4 and 5 with unequal weights; the others a ring.
  std::vector<std::vector<fx::Entry>> rows(n);
  rows[0] = {{2, 0.5}, {4, 2.0}, {5, 1.25}};
  for (int i = 1; i < n; ++i) rows[i] = {{(i + 1) % n, 1.0}, {(i + n - 1) % n, 1.0}};
  const fx::Inputs in{fx::graph_from_rows(rows), {x}};
  const int k = 3;
  const double W = 0.5 + 2.0 + 1.25, S = 18.75;
  std::vector<double> slot_w = {1.0, (0.5 / W) * k, (2.0 / W) * k, (1.25 / W) * k};
  std::vector<double> a;
  for (double w : slot_w) a.push_back(w / (k + 1));
  const Moments2 go = getis_ord_moments(a, x);

  double sum = 0, sum2 = 0, count = 0;
  for (int p0 = 0; p0 < n; ++p0)
    for (int p1 = 0; p1 < n; ++p1)
      for (int p2 = 0; p2 < n; ++p2)
        for (int p3 = 0; p3 < n; ++p3) {
          if (p0 == p1 || p0 == p2 || p0 == p3 || p1 == p2 || p1 == p3 || p2 == p3) continue;
          const double v =
              (x[p0] * slot_w[0] + x[p1] * slot_w[1] + x[p2] * slot_w[2] + x[p3] * slot_w[3]) /
              (k + 1) / S;
          sum += v, sum2 += v * v, count += 1;
        }
  ASSERT_EQ(count, 7.0 * 6 * 5 * 4);
  const double mean = sum / count, var = sum2 / count - mean * mean;
  EXPECT_NEAR(mean, go.mean, 1e-15);
  EXPECT_NEAR(var, go.var, 1e-14 * go.var + 1e-18);

  const int nperm = 200000;
  const fx::Results r = fx::run_stat(kDrawn, in, nperm, 99, 2, 1);
  const double se = sqrt(go.var / nperm);
  EXPECT_NEAR(r.mean[0], go.mean, 5 * se);
  EXPECT_NEAR(r.var[0], go.var, 0.02 * go.var);

  // The analytical z of G* is the observed value's distance from these moments.
  std::vector<double> z(n);
  compute_localg_z_obs(n, in.g.row_ptr.data(), in.g.col_idx.data(), in.g.weights.data(), x.data(),
                       in.g.na_flag.data(), 1, n, nullptr, z.data(), nullptr, 0, 1);
  EXPECT_NEAR(z[0], (r.value[0] - go.mean) / sqrt(go.var), 1e-12);
}

// The analytical z: G's over the other values' moments, G*'s over all; skipped rows NaN;
// the same bits for any thread count and for a subset.
TEST(LocalGZ, MomentsThreadCountsAndSubsets) {
  const int n = 400;
  fx::GraphOptions opt;
  opt.p_self = 0.0;
  opt.p_negative_weight = 0.0;
  opt.p_zero_weight = 0.0;
  const fx::Inputs in = inputs_on(fx::random_graph(n, 41, opt), 42, 0.0);
  const fx::Graph &g = in.g;
  const std::vector<double> &x = in.vars[0];
  const std::vector<int> valid = ref::valid_list(g.na_flag);
  for (int star : {0, 1}) {
    std::vector<double> z1(n), z8(n);
    compute_localg_z_obs(n, g.row_ptr.data(), g.col_idx.data(), g.weights.data(), x.data(),
                         g.na_flag.data(), star, n, nullptr, z1.data(), nullptr, 0, 1);
    compute_localg_z_obs(n, g.row_ptr.data(), g.col_idx.data(), g.weights.data(), x.data(),
                         g.na_flag.data(), star, n, nullptr, z8.data(), nullptr, 0, 8);
    EXPECT_TRUE(fx::same_bits(z1, z8));
    std::vector<int> obs;
    for (int i = 3; i < n; i += 5) obs.push_back(i);
    std::vector<double> zs(obs.size());
    compute_localg_z_obs(n, g.row_ptr.data(), g.col_idx.data(), g.weights.data(), x.data(),
                         g.na_flag.data(), star, (int)obs.size(), obs.data(), zs.data(), nullptr, 0,
                         3);
    for (size_t q = 0; q < obs.size(); ++q) ASSERT_TRUE(fx::same_bits(zs[q], z1[obs[q]]));
    // The normal p-values of the three alternatives: the tails add up to 1, the two-sided
    // value is twice the smaller, NaN without a z; the z itself does not change.
    std::vector<std::vector<double>> p(3, std::vector<double>(n));
    for (int alt = 0; alt < 3; ++alt) {
      std::vector<double> z(n);
      compute_localg_z_obs(n, g.row_ptr.data(), g.col_idx.data(), g.weights.data(), x.data(),
                           g.na_flag.data(), star, n, nullptr, z.data(), p[alt].data(), alt, 2);
      EXPECT_TRUE(fx::same_bits(z, z1));
    }
    for (int i = 0; i < n; ++i) {
      if (std::isnan(z1[i])) {
        EXPECT_TRUE(std::isnan(p[0][i]) && std::isnan(p[1][i]) && std::isnan(p[2][i]));
        continue;
      }
      EXPECT_NEAR(p[1][i] + p[2][i], 1.0, 1e-15);
      EXPECT_NEAR(p[0][i], 2 * std::min(p[1][i], p[2][i]), 1e-15);
      EXPECT_EQ(p[1][i]<0.5, z1[i]> 0) << i;
    }
    int tested = 0;
    for (int i = 0; i < n; ++i) {
      // The plain moments of sum_j a_j x_j over the usable values (G: the others only).
      std::vector<double> a, pool;
      double L = 0, k = 0, W = 0;
      const bool normal = g.na_flag[i] == 0 && g.row_ptr[i] < g.row_ptr[i + 1];
      if (normal)
        for (int e = g.row_ptr[i]; e < g.row_ptr[i + 1]; ++e) {
          const int c = g.col_idx[e];
          if (c == i || g.na_flag[c]) continue;
          k += 1, W += g.weights[e];
        }
      if (!normal || k == 0) {
        EXPECT_TRUE(std::isnan(z1[i])) << i;
        continue;
      }
      if (star) a.push_back(1.0), L += x[i];
      for (int e = g.row_ptr[i]; e < g.row_ptr[i + 1]; ++e) {
        const int c = g.col_idx[e];
        if (c == i || g.na_flag[c]) continue;
        const double w = star ? g.weights[e] / W * k : g.weights[e];
        a.push_back(w), L += w * x[c];
      }
      for (int j : valid)
        if (star || j != i) pool.push_back(x[j]);
      const double m = (double)pool.size();
      double Wa = 0, S1 = 0, mean = 0, C2 = 0;
      for (double v : a) Wa += v, S1 += v * v;
      for (double v : pool) mean += v / m;
      for (double v : pool) C2 += (v - mean) * (v - mean);
      const double var = (m * S1 - Wa * Wa) / (m - 1) * (C2 / m);
      EXPECT_NEAR(z1[i], (L - Wa * mean) / sqrt(var), 1e-10) << "star " << star << ", " << i;
      ++tested;
    }
    EXPECT_GT(tested, n / 2);
  }
}

}  // namespace
