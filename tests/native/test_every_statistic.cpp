// The rules every statistic shares, each one table over every row of src/statistics.def:
// n = 0, R's NaN in every NaN output, the same bits for any thread count, a workspace
// allocation that fails (the R error, no output, everything released, the next call
// unaffected) and the scratch released on a normal exit. CTest runs the AllocFailure tests
// once more under memcheck (valgrind_alloc_failure), which also sees any lost R allocation.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fixtures.h"
#include "memory_checks.h"
#include "reference.h"

namespace {

using fx::Stat;

TEST(EveryStatistic, NoObservationsWriteNothing) {
  // n = 0 with outputs of length 1: the sentinels stay, in both passes of every statistic.
  for (Stat stat : fx::kAllStats) {
    SCOPED_TRACE(fx::stat_name(stat));
    const fx::Inputs in = fx::read_by(stat, {fx::graph_from_rows({}), {{3.0}, {4.0}}});
    for (int t : {1, 8}) {
      fx::Results r(1);
      fx::run_observed(stat, in, r, t);
      fx::run_inference(stat, in, r, 99, 1, t, 0);
      EXPECT_TRUE(fx::same_results(r, fx::Results(1)));
    }
  }
}

// The codes of a statistic's row are the codes it writes: every code of both passes is 0 or
// one of them, an excluded observation gets the row's "missing", a usable one with an empty
// row its "no_neighbours", and a p-value above alpha clears neither of those two.
TEST(EveryStatistic, WritesTheCodesOfItsRow) {
  for (Stat stat : fx::kAllStats) {
    SCOPED_TRACE(fx::stat_name(stat));
    const tarnwick::statistic_row &row = tarnwick::row_of(stat);
    auto code_named = [&](const char *name) {
      for (int k = 0; k < row.code_count; ++k)
        if (strcmp(row.codes[k].name, name) == 0) return row.codes[k].code;
      ADD_FAILURE() << "no code " << name;
      return -1;
    };
    const int missing = code_named("missing"), no_neighbours = code_named("no_neighbours");
    EXPECT_LT(row.last_clearable, missing);
    EXPECT_LT(row.last_clearable, no_neighbours);
    const fx::Inputs in = fx::inputs_for(stat, fx::random_graph(400, 5), 6);
    const fx::Run run = fx::run_keeping_codes(stat, in);
    int excluded = 0, empty = 0;
    for (int i = 0; i < in.g.n; ++i) {
      SCOPED_TRACE(::testing::Message() << "observation " << i);
      for (int code : {run.provisional[i], run.r.cluster[i]}) {
        bool listed = code == 0;
        for (int k = 0; k < row.code_count; ++k) listed = listed || row.codes[k].code == code;
        EXPECT_TRUE(listed) << "code " << code;
      }
      if (in.g.na_flag[i] != 0) {
        ++excluded;
        EXPECT_EQ(run.r.cluster[i], missing);
      } else if (in.g.row_ptr[i] == in.g.row_ptr[i + 1]) {
        ++empty;
        EXPECT_EQ(run.r.cluster[i], no_neighbours);
      }
    }
    EXPECT_GT(excluded, 0);
    EXPECT_GT(empty, 0);
  }
}

TEST(EveryStatistic, EveryNaNIsRsNaN) {
  // A complete graph of 6, observation 2 holding a negative NaN with a payload, 4 holding
  // +Inf: NaN statistics (own value NaN, or NaN neighbours) and NaN moments arise.
  const uint64_t negative_bits = 0xFFF8000000000001ULL;  // sign set, non-default payload
  double negative_nan;
  memcpy(&negative_nan, &negative_bits, sizeof negative_nan);
  const uint64_t r_nan = fx::bits(R_NaN);
  for (Stat stat : fx::kAllStats) {
    SCOPED_TRACE(fx::stat_name(stat));
    const fx::Inputs in = fx::read_by(stat, {fx::complete_graph(6),
                                             {{1.0, -2.0, negative_nan, 0.5, INFINITY, 3.0},
                                              {negative_nan, 1.0, 2.0, -1.0, 0.25, -INFINITY}}});
    const fx::Results r = fx::run_stat(stat, in, 9, 5, 3, 0);
    int nans = 0;
    for (const std::vector<double> *v :
         {&r.value, &r.sp_lag, &r.p_val, &r.mean, &r.var, &r.skew, &r.kurt}) {
      for (double d : *v) {
        if (!isnan(d)) continue;
        ++nans;
        EXPECT_EQ(fx::bits(d), r_nan);
      }
    }
    EXPECT_GT(nans, 0) << "the inputs must produce NaN outputs";
  }
}

// Both passes on random graphs (excluded observations, self entries, empty, reversed and
// full rows, zero and negative weights) give the same bits for every thread count, under
// both p-value rules, with ordinary values and with NaN and infinite ones (which make
// every local G and G* value NaN through the usable sum); another seed gives other
// p-values.
TEST(EveryStatistic, SameBitsForAnyThreadCount) {
  for (Stat stat : fx::kAllStats) {
    for (int n : {240, 1000}) {
      for (double p_special : {0.0, 0.05}) {
        const fx::Inputs in = fx::inputs_for(stat, fx::random_graph(n, 11 + n), 100, p_special);
        for (int mid_p : {0, 1}) {
          SCOPED_TRACE(::testing::Message()
                       << fx::stat_name(stat) << ", n " << n << ", special values " << p_special
                       << ", mid_p " << mid_p);
          fx::Settings s;
          s.nthreads = 1;
          s.mid_p = mid_p;
          const fx::Run one = fx::run_keeping_codes(stat, in, s);
          for (int t : {2, 3, 8, 15, 32}) {
            SCOPED_TRACE(::testing::Message() << "nthreads " << t);
            s.nthreads = t;
            const fx::Run many = fx::run_keeping_codes(stat, in, s);
            EXPECT_TRUE(fx::same_ints(one.provisional, many.provisional));
            EXPECT_TRUE(fx::same_results(one.r, many.r));
          }
          if (p_special == 0.0) {
            s.nthreads = 1;
            s.seed = 987654321;
            EXPECT_FALSE(fx::same_bits(one.r.p_val, fx::run_keeping_codes(stat, in, s).r.p_val))
                << "the draws depend on the seed";
          }
        }
      }
    }
  }
}

TEST(AllocFailure, WritesNothingAndReleasesEverything) {
  struct Case {
    int nthreads, first_failure, failures;
  } cases[] = {{1, 1, 1}, {4, 1, 1}, {4, 4, 1}, {3, 2, 1}, {8, 1, 8}};
  for (Stat stat : fx::kAllStats) {
    const fx::Inputs in = fx::read_by(stat, mem::large_inputs(200000, fx::natural_nvar(stat)));
    for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << fx::stat_name(stat) << ", " << c.nthreads << " threads, allocation "
                   << c.first_failure << " of them fails (" << c.failures << " in all)");
      mem::expect_clean_alloc_failure(stat, in, 7, c.nthreads, c.first_failure, c.failures);
    }
  }
}

TEST(AllocFailure, NextCallIsUnaffected) {
  // Nothing of the failed call survives: the next call gives the reference result.
  const int nperm = 19;
  for (Stat stat : fx::kAllStats) {
    SCOPED_TRACE(fx::stat_name(stat));
    const fx::Inputs in = fx::inputs_for(stat, fx::random_graph(80, 3), 4);
    fx::Results r(80);
    fx::run_observed(stat, in, r, 4);
    probe::arm(12 * 80 + 8 * nperm, 2, 1);
    const fx::RError e = fx::catch_r_error([&] { fx::run_inference(stat, in, r, nperm, 9, 4, 1); });
    probe::disarm();
    ASSERT_TRUE(e.raised);
    fx::run_inference(stat, in, r, nperm, 9, 4, 1);
    EXPECT_TRUE(fx::same_results(r, ref::run(stat, in, nperm, 9, 1)));
  }
}

TEST(EveryStatistic, ScratchReleasedOnNormalExit) {
  for (Stat stat : fx::kAllStats) {
    SCOPED_TRACE(fx::stat_name(stat));
    mem::expect_heap_unchanged(
        stat, fx::read_by(stat, mem::large_inputs(200000, fx::natural_nvar(stat))));
  }
}

}  // namespace
