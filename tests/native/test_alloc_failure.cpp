// The engine's one failure path on its reference member: a worker's workspace allocation
// fails (made to by the malloc probe). The call must end with the R error, write no output,
// and release every other workspace and the calling thread's scratch. CTest runs these once
// more under memcheck (valgrind_alloc_failure), which also sees any lost R allocation.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "malloc_probe.h"
#include "reference.h"
#include "tarnwick.h"

namespace {

using fx::Stat;

size_t heap_in_use() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// A large graph (its index list alone takes 4 bytes per observation) with a short chain
// of rows that have work, so that a leaked scratch array shows in the heap.
fx::Inputs large_inputs(int n) {
  std::vector<std::vector<fx::Entry>> rows(n);
  for (int i = 0; i < 16; ++i) rows[i] = {{i + 1, 1.0}, {i + 2, 0.5}};
  fx::Inputs in;
  in.g = fx::graph_from_rows(rows);
  in.vars = {fx::random_values(n, 1, 0.0), fx::random_values(n, 2, 0.0)};
  return in;
}

TEST(AllocFailure, BimoranWritesNothingAndReleasesEverything) {
  struct Case {
    int nthreads, first_failure, failures;
  } cases[] = {{1, 1, 1}, {4, 1, 1}, {4, 4, 1}, {3, 2, 1}, {8, 1, 8}};
  const fx::Inputs in = large_inputs(150000);
  const int nperm = 7;
  const size_t workspace = 12 * (size_t)in.g.n + 8 * (size_t)nperm;
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.nthreads << " threads, allocation " << c.first_failure
                                      << " of them fails (" << c.failures << " in all)");
    fx::Results r(in.g.n);
    fx::run_observed(Stat::bimoran, in, r, c.nthreads);
    const fx::Results before = r;
    const size_t held = heap_in_use();
    probe::arm(workspace, c.first_failure, c.failures);
    const fx::RError e = fx::catch_r_error(
        [&] { fx::run_inference(Stat::bimoran, in, r, nperm, 1, c.nthreads, 0); });
    probe::disarm();
    const size_t after = heap_in_use();
    EXPECT_TRUE(e.raised);
    EXPECT_EQ(e.message, "Memory allocation failed in OpenMP parallel region.");
    EXPECT_EQ(probe::matched(), c.nthreads) << "one workspace attempt per thread";
    EXPECT_EQ(probe::live(), 0) << "workspaces that were allocated are released";
    EXPECT_TRUE(fx::same_results(r, before)) << "no output written";
    EXPECT_LT(after, held + (size_t)in.g.n) << "held " << held << ", after " << after;
  }
}

TEST(AllocFailure, NextCallIsUnaffected) {
  // Nothing of the failed call survives: the next call gives the reference result.
  fx::Inputs in{fx::random_graph(80, 3), {fx::random_values(80, 4), fx::random_values(80, 5)}};
  const int nperm = 19;
  fx::Results r(80);
  fx::run_observed(Stat::bimoran, in, r, 4);
  probe::arm(12 * 80 + 8 * nperm, 2, 1);
  const fx::RError e =
      fx::catch_r_error([&] { fx::run_inference(Stat::bimoran, in, r, nperm, 9, 4, 1); });
  probe::disarm();
  ASSERT_TRUE(e.raised);
  fx::run_inference(Stat::bimoran, in, r, nperm, 9, 4, 1);
  EXPECT_TRUE(fx::same_results(r, ref::run(Stat::bimoran, in, nperm, 9, 1)));
}

}  // namespace
