// Bivariate local Moran's observed pass and the observed-pass frame: row shapes, excluded
// observations and neighbours, repeated neighbours, undivided weight totals, signed zeros
// and NaN, and more threads than observations.
#include <gtest/gtest.h>
#include <omp.h>
#include <stdint.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "codes.h"
#include "fixtures.h"
#include "graph.h"
#include "tarnwick.h"

namespace {

using fx::Entry;
using fx::Stat;

using fx::kInf;
using fx::kNaN;
const double kExpectNaN = kNaN;  // in the table: the output must be a NaN

// One observation (number 0) under test, with its row and the x, y and flags of all.
struct Case {
  const char *name;
  std::vector<Entry> row;  // row of observation 0; the others have empty rows
  std::vector<double> x, y;
  std::vector<int> na;
  double lag, stat;  // expected sp_lag and bimoran, bit for bit (NaN: any NaN)
  int code;
};

const Case kCases[] = {
    {"documented example: lag 2, statistic 3",
     {{1, 1.0}, {2, 1.0}},
     {1.5, 0, 0},
     {0, 1, 3},
     {},
     2.0,
     3.0,
     1},
    {"weights cancelling: lag -3, undivided",
     {{1, 1.0}, {2, -1.0}},
     {2, 0, 0},
     {0, 2, 5},
     {},
     -3.0,
     -6.0,
     4},
    {"negative total: not divided",
     {{1, -1.0}, {2, -2.0}},
     {-1, 0, 0},
     {0, 1, 1},
     {},
     -3.0,
     3.0,
     2},
    {"NaN weight total: not divided",
     {{1, kNaN}, {2, 1.0}},
     {1, 0, 0},
     {0, 1, 1},
     {},
     kExpectNaN,
     kExpectNaN,
     0},
    {"high-low", {{1, 2.0}}, {3, 0}, {0, -0.5}, {}, -0.5, -1.5, 4},
    {"low-high", {{1, 2.0}}, {-3, 0}, {0, 0.5}, {}, 0.5, -1.5, 3},
    {"low-low", {{1, 2.0}}, {-3, 0}, {0, -0.5}, {}, -0.5, 1.5, 2},
    {"x zero: code 0 whatever the lag", {{1, 1.0}}, {0, 0}, {0, 4}, {}, 4.0, 0.0, 0},
    {"negative zero x", {{1, 1.0}}, {-0.0, 0}, {0, 4}, {}, 4.0, -0.0, 0},
    {"lag exactly 0: code 0", {{1, 1.0}, {2, 1.0}}, {5, 0, 0}, {0, 1, -1}, {}, 0.0, 0.0, 0},
    {"x NaN", {{1, 1.0}}, {kNaN, 0}, {0, 4}, {}, 4.0, kExpectNaN, 0},
    {"NaN among neighbour values",
     {{1, 1.0}, {2, 1.0}},
     {1, 0, 0},
     {0, kNaN, 2},
     {},
     kExpectNaN,
     kExpectNaN,
     0},
    {"excluded neighbour: neither value nor weight",
     {{1, 5.0}, {2, 1.0}},
     {1, 0, 0},
     {0, kNaN, 3},
     {0, 1, 0},
     3.0,
     3.0,
     1},
    {"self entry skipped", {{0, 7.0}, {1, 1.0}}, {2, 0}, {100, 3}, {}, 3.0, 6.0, 1},
    {"neighbour listed twice counts twice",
     {{1, 1.0}, {2, 1.0}, {1, 1.0}},
     {1, 0, 0},
     {0, 4, 1},
     {},
     3.0,
     3.0,
     1},
    {"only self entries: lag 0, code 0, not 6", {{0, 1.0}, {0, 2.0}}, {2}, {9}, {}, 0.0, 0.0, 0},
    {"only excluded neighbours, negative x: -0.0",
     {{1, 1.0}},
     {-2, 0},
     {0, 5},
     {0, 1},
     0.0,
     -0.0,
     0},
    {"no valid neighbour, infinite x: NaN",
     {{1, 1.0}},
     {kInf, 0},
     {0, 5},
     {0, 1},
     0.0,
     kExpectNaN,
     0},
    {"no valid neighbour, NaN x: NaN", {{0, 1.0}}, {kNaN}, {1}, {}, 0.0, kExpectNaN, 0},
    {"empty row", {}, {-2, 0}, {0, 5}, {}, 0.0, 0.0, 6},
    {"excluded observation", {{1, 1.0}}, {-2, 0}, {0, 5}, {1, 0}, 0.0, 0.0, 5},
    {"infinite neighbour value", {{1, 1.0}, {2, 1.0}}, {1, 0, 0}, {0, kInf, 1}, {}, kInf, kInf, 1},
};

bool matches(double got, double want) {
  return std::isnan(want) ? std::isnan(got) : fx::same_bits(got, want);
}

TEST(BimoranObserved, TableOfRows) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const int n = (int)c.x.size();
    std::vector<std::vector<Entry>> rows(n);
    rows[0] = c.row;
    fx::Inputs in{fx::graph_from_rows(rows, c.na), {c.x, c.y}};
    fx::Results r(n);
    fx::run_observed(Stat::bimoran, in, r, 2);
    EXPECT_TRUE(matches(r.sp_lag[0], c.lag)) << r.sp_lag[0] << " vs " << c.lag;
    EXPECT_TRUE(matches(r.value[0], c.stat)) << r.value[0] << " vs " << c.stat;
    EXPECT_EQ(r.cluster[0], c.code);
  }
}

TEST(BimoranObserved, ReversedRow) {
  // Row 1 ends before it starts: sp_lag 0, bimoran x * 0.0 (so -0.0, NaN), code 0.
  struct Rev {
    double x, stat;
  } cases[] = {{3.0, 0.0}, {-3.0, -0.0}, {kInf, kExpectNaN}, {kNaN, kExpectNaN}};
  for (const Rev &c : cases) {
    SCOPED_TRACE(c.x);
    fx::Graph g;
    g.n = 3;
    g.row_ptr = {0, 2, 1, 2};  // row 0: entries 0-1; row 1: 2 > 1; row 2: entry 1
    g.col_idx = {2, 1};
    g.weights = {1.0, 1.0};
    g.na_flag = {0, 0, 0};
    fx::Inputs in{g, {{1, c.x, 1}, {1, 2, 3}}};
    fx::Results r(3);
    fx::run_observed(Stat::bimoran, in, r, 3);
    EXPECT_TRUE(fx::is_pos_zero(r.sp_lag[1]));
    EXPECT_TRUE(matches(r.value[1], c.stat)) << r.value[1];
    EXPECT_EQ(r.cluster[1], tarnwick::moran_code::not_significant);
    EXPECT_EQ(r.sp_lag[0], 2.5);  // the neighbouring rows are read as usual
    EXPECT_EQ(r.sp_lag[2], 2.0);
  }
}

TEST(BimoranObserved, ExcludedObservationsRowIsNeverRead) {
  // Observation 1 is excluded; its row points far outside the arrays, which a read of it
  // would follow. It gets 0, 0 and code 5; observation 0's row holds 1 and 2.
  fx::Graph g;
  g.n = 3;
  g.row_ptr = {0, 2, 3, 3};
  g.col_idx = {1, 2, 1 << 29};
  g.weights = {1.0, 1.0, 1.0};
  g.na_flag = {0, 1, 0};
  fx::Inputs in{g, {{2, 2, 2}, {0, 8, 6}}};
  fx::Results r(3);
  fx::run_observed(Stat::bimoran, in, r, 2);
  EXPECT_TRUE(fx::is_pos_zero(r.value[1]));
  EXPECT_TRUE(fx::is_pos_zero(r.sp_lag[1]));
  EXPECT_EQ(r.cluster[1], tarnwick::moran_code::missing);
  EXPECT_EQ(r.sp_lag[0], 6.0);
  EXPECT_EQ(r.cluster[2], tarnwick::moran_code::no_neighbours);
}

TEST(BimoranObserved, EveryOutputWrittenOnEveryPath) {
  // A random graph with every row shape: no sentinel survives the observed pass.
  fx::Inputs in{fx::random_graph(200, 5), {fx::random_values(200, 6), fx::random_values(200, 7)}};
  for (int t : {1, 4}) {
    fx::Results r(200);
    fx::run_observed(Stat::bimoran, in, r, t);
    for (int i = 0; i < 200; ++i) {
      ASSERT_FALSE(fx::same_bits(r.value[i], fx::kSentinel)) << i;
      ASSERT_FALSE(fx::same_bits(r.sp_lag[i], fx::kSentinel)) << i;
      ASSERT_NE(r.cluster[i], fx::kSentinelCode) << i;
      // The inference pass writes no value, lag or code.
      ASSERT_TRUE(fx::same_bits(r.p_val[i], fx::kSentinel)) << i;
    }
  }
}

TEST(BimoranFrame, MoreThreadsThanObservations) {
  // Threads beyond n get empty blocks; every observation is still written once and right.
  std::vector<std::vector<Entry>> rows = {{{1, 1.0}, {2, 3.0}}, {{0, 2.0}}, {{1, 1.0}}};
  fx::Inputs in{fx::graph_from_rows(rows), {{1, -2, 3}, {4, 5, -6}}};
  fx::Results one(3), many(3);
  fx::run_observed(Stat::bimoran, in, one, 1);
  fx::run_observed(Stat::bimoran, in, many, 16);
  EXPECT_TRUE(fx::same_results(one, many));
  EXPECT_EQ(many.sp_lag[0], (5.0 * 1 + -6.0 * 3) / 4);
  EXPECT_EQ(many.sp_lag[1], 4.0);
  EXPECT_EQ(many.sp_lag[2], 5.0);
  EXPECT_EQ(many.cluster,
            (std::vector<int>{tarnwick::moran_code::high_low, tarnwick::moran_code::low_high,
                              tarnwick::moran_code::high_high}));
  fx::run_inference(Stat::bimoran, in, one, 99, 9, 1, 0);
  fx::run_inference(Stat::bimoran, in, many, 99, 9, 16, 0);
  EXPECT_TRUE(fx::same_results(one, many));
}

TEST(ObservedFrame, StaticBlocksInAscendingOrder) {
  // Thread t of T gets q + 1 observations from t * (q + 1) when t < r, else q from
  // t * q + r (q = n / T, r = n % T): for n = 10, T = 4 the blocks 0-2, 3-5, 6-7, 8-9.
  struct Case {
    int n, nthreads;
  } cases[] = {{10, 4}, {3, 16}, {0, 4}, {17, 5}, {1, 1}, {64, 8}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "n " << c.n << ", " << c.nthreads << " threads");
    std::vector<int> visits(c.n, 0);
    std::vector<std::vector<int>> seen(c.nthreads);
    int granted = 0;
    tarnwick::observed_pass(c.n, c.nthreads, [&](int i) {
      const int t = omp_get_thread_num();
      seen[t].push_back(i);
#pragma omp atomic
      ++visits[i];
    });
#pragma omp parallel num_threads(c.nthreads)
#pragma omp single
    granted = omp_get_num_threads();
    ASSERT_EQ(granted, c.nthreads) << "the runtime granted fewer threads";
    const int T = granted, q = c.n / T, r = c.n % T;
    for (int t = 0; t < T; ++t) {
      const int start = t < r ? t * (q + 1) : t * q + r, count = t < r ? q + 1 : q;
      std::vector<int> block;
      for (int i = start; i < start + count; ++i) block.push_back(i);
      EXPECT_EQ(seen[t], block) << "thread " << t;
    }
    for (int i = 0; i < c.n; ++i) EXPECT_EQ(visits[i], 1) << i;
  }
  std::vector<int> owner10(10);
  tarnwick::observed_pass(10, 4, [&](int i) { owner10[i] = omp_get_thread_num(); });
  EXPECT_EQ(owner10, (std::vector<int>{0, 0, 0, 1, 1, 1, 2, 2, 3, 3}));
}

}  // namespace
