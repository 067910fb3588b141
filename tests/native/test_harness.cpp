// The test harness itself: the embedded R is running (R_NaN is a NaN, R's allocator works)
// and an R error raised from C++ is caught with its message, leaving R usable.
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.h"

namespace {

TEST(Harness, EmbeddedRIsRunning) {
  EXPECT_TRUE(std::isnan(R_NaN));
  EXPECT_TRUE(ISNA(R_NaReal));
  int *p = (int *)R_chk_calloc(16, sizeof(int));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[15], 0);
  R_chk_free(p);
}

TEST(Harness, CatchesRErrorWithMessage) {
  int reached = 0;
  fx::RError e = fx::catch_r_error([&] {
    reached = 1;
    Rf_error("failure number %d", 7);
    reached = 2;
  });
  EXPECT_TRUE(e.raised);
  EXPECT_EQ(e.message, "failure number 7");
  EXPECT_EQ(reached, 1);

  fx::RError none = fx::catch_r_error([&] { reached = 3; });
  EXPECT_FALSE(none.raised);
  EXPECT_EQ(reached, 3);
  // R is still usable after the caught error.
  SEXP v = Rf_protect(Rf_allocVector(REALSXP, 3));
  EXPECT_EQ(Rf_length(v), 3);
  Rf_unprotect(1);
}

}  // namespace
