// Every NaN that a pass writes carries R's NaN bit pattern, whatever the sign and payload of
// the NaN that the arithmetic made: outputs must not depend on how a compiler orders operands.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <R.h>
#include <Rinternals.h>
#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

uint64_t bit_pattern(double v) {
  uint64_t b;
  memcpy(&b, &v, sizeof b);
  return b;
}

double negative_nan() {
  const uint64_t b = 0xFFF8000000000001ULL;  // sign set, non-default payload
  double v;
  memcpy(&v, &b, sizeof v);
  return v;
}

TEST(NaNOutputs, EveryNaNIsRsNaN) {
  // A complete graph of 6, observation 2 holding a negative NaN with a payload, 4 holding
  // +Inf: NaN statistics (own value NaN, or NaN neighbours) and NaN moments arise.
  fx::Inputs in;
  in.g = fx::complete_graph(6);
  in.vars = {{1.0, -2.0, negative_nan(), 0.5, INFINITY, 3.0},
             {negative_nan(), 1.0, 2.0, -1.0, 0.25, -INFINITY}};
  const uint64_t r_nan = bit_pattern(R_NaN);
  const fx::Stat stats[] = {fx::Stat::bimoran, fx::Stat::localgeary, fx::Stat::localmultigeary,
                            fx::Stat::localg, fx::Stat::localgstar};
  for (fx::Stat stat : stats) {
    SCOPED_TRACE(fx::stat_name(stat));
    fx::Inputs use = in;
    if (stat != fx::Stat::bimoran && stat != fx::Stat::localmultigeary) use.vars.resize(1);
    const fx::Results r = fx::run_stat(stat, use, 9, 5, 3, 0);
    int nans = 0;
    for (const std::vector<double> *v :
         {&r.value, &r.p_val, &r.mean, &r.var, &r.skew, &r.kurt}) {
      for (double d : *v) {
        if (!isnan(d)) continue;
        ++nans;
        EXPECT_EQ(bit_pattern(d), r_nan);
      }
    }
    if (stat == fx::Stat::bimoran) {
      for (double d : r.sp_lag) {
        if (!isnan(d)) continue;
        ++nans;
        EXPECT_EQ(bit_pattern(d), r_nan);
      }
    }
    EXPECT_GT(nans, 0) << "the inputs must produce NaN outputs";
  }
}

}  // namespace
