// The observation-subset entry points: for any list of observations, outputs of that
// length equal bit for bit to those rows of the plain reference's full call, and tail
// counts equal to the counts over the reference's own permuted values. One table over
// the five statistics, graphs with every awkward kind of row, and several lists.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "fixtures.h"
#include "reference.h"

namespace {

using fx::Stat;

// The rows `obs` of a full result.
fx::Results pick(const fx::Results &full, const std::vector<int> &obs) {
  fx::Results r(0);
  for (int i : obs) {
    r.value.push_back(full.value[i]);
    r.sp_lag.push_back(full.sp_lag[i]);
    r.p_val.push_back(full.p_val[i]);
    r.mean.push_back(full.mean[i]);
    r.var.push_back(full.var[i]);
    r.skew.push_back(full.skew[i]);
    r.kurt.push_back(full.kurt[i]);
    r.cluster.push_back(full.cluster[i]);
  }
  return r;
}

std::vector<int> pick(const std::vector<int> &v, const std::vector<int> &obs) {
  std::vector<int> out;
  for (int i : obs) out.push_back(v[i]);
  return out;
}

// Lists of observations of a graph of n: all, none, the first, the last, every seventh,
// a random fifth, and a run in the middle.
std::vector<std::vector<int>> lists_for(int n, uint64_t seed) {
  std::vector<std::vector<int>> lists(7);
  fx::TestRng rng(seed);
  for (int i = 0; i < n; ++i) {
    lists[0].push_back(i);
    if (i % 7 == 3) lists[4].push_back(i);
    if (rng.chance(0.2)) lists[5].push_back(i);
    if (i >= n / 3 && i < n / 3 + 25) lists[6].push_back(i);
  }
  lists[2] = {0};
  lists[3] = {n - 1};
  return lists;
}

TEST(Subsets, SameBitsAsTheReferenceRowsAndItsCounts) {
  // Random graphs (excluded observations, self entries, empty, reversed and full rows,
  // zero and negative weights) with integer-like repeated values among ordinary ones, so
  // that ties occur; both p-value rules; one and several threads.
  for (Stat stat : fx::kAllStats) {
    for (int n : {60, 400}) {
      for (double p_special : {0.0, 0.1}) {
        SCOPED_TRACE(::testing::Message()
                     << fx::stat_name(stat) << " n=" << n << " p_special=" << p_special);
        const fx::Inputs in = fx::inputs_for(stat, fx::random_graph(n, 11 + n), 5 + n, p_special);
        for (int mid_p : {0, 1}) {
          const int nperm = 49;
          const uint64_t seed = 1234 + mid_p;
          const fx::Results full = ref::run(stat, in, nperm, seed, mid_p);
          for (const std::vector<int> &obs : lists_for(n, 3 + n)) {
            // The reference's counts from its own draws for these observations.
            fx::Results scratch_r = full;
            ref::TailCounts counts;
            ref::inference_subset_counts(stat, in, scratch_r, nperm, seed, mid_p, obs, counts);
            for (int threads : {1, 4}) {
              SCOPED_TRACE(::testing::Message()
                           << "m=" << obs.size() << " threads=" << threads << " mid_p=" << mid_p);
              const fx::SubsetRun run = fx::run_subset(stat, in, obs, nperm, seed, threads, mid_p);
              fx::Results want = pick(full, obs);
              if (stat != Stat::bimoran) want.sp_lag = run.r.sp_lag;  // written by Moran only
              EXPECT_TRUE(fx::same_results(run.r, want));
              EXPECT_TRUE(fx::same_ints(run.below, pick(counts.below, obs)));
              EXPECT_TRUE(fx::same_ints(run.tied, pick(counts.tied, obs)));
              EXPECT_TRUE(fx::same_ints(run.above, pick(counts.above, obs)));
            }
          }
        }
      }
    }
  }
}

TEST(Subsets, CountsAddUpAndSkipsAreMarked) {
  // Where the inference runs, the three counts add up to nperm; where it skips (all five
  // outputs NaN), all three are -1. Both kinds occur in the graph.
  for (Stat stat : fx::kAllStats) {
    SCOPED_TRACE(fx::stat_name(stat));
    const fx::Inputs in = fx::inputs_for(stat, fx::random_graph(300, 77), 8, 0.0);
    const std::vector<int> all = lists_for(300, 1)[0];
    for (int nperm : {0, 1, 99}) {
      const fx::SubsetRun run = fx::run_subset(stat, in, all, nperm, 9, 2, 0);
      int ran = 0, skipped = 0;
      for (size_t q = 0; q < all.size(); ++q) {
        if (fx::inference_skipped(run.r, (int)q)) {
          ++skipped;
          EXPECT_EQ(run.below[q], -1);
          EXPECT_EQ(run.tied[q], -1);
          EXPECT_EQ(run.above[q], -1);
        } else {
          ++ran;
          EXPECT_EQ(run.below[q] + run.tied[q] + run.above[q], nperm);
          EXPECT_GE(run.below[q], 0);
          EXPECT_GE(run.tied[q], 0);
          EXPECT_GE(run.above[q], 0);
        }
      }
      EXPECT_GT(ran, 0);
      EXPECT_GT(skipped, 0);
    }
  }
}

TEST(Subsets, LocalGStarWithZeroTotalSkipsEveryListedObservation) {
  // Values summing to exactly 0: G* has no denominator anywhere, as in the full call.
  fx::Inputs in{fx::complete_graph(6), {{1.0, -1.0, 2.0, -2.0, 0.5, -0.5}}};
  const std::vector<int> obs = {1, 4};
  const fx::SubsetRun run = fx::run_subset(Stat::localgstar, in, obs, 19, 3, 2, 0);
  const fx::Results full = ref::run(Stat::localgstar, in, 19, 3, 0);
  fx::Results want = pick(full, obs);
  want.sp_lag = run.r.sp_lag;
  EXPECT_TRUE(fx::same_results(run.r, want));
  for (size_t q = 0; q < obs.size(); ++q) EXPECT_EQ(run.below[q], -1);
}

}  // namespace
