// The inference pass in blocks of observations: the bits do not depend on the block size,
// and a user interrupt between two blocks ends the call with every scratch array and
// every workspace released, the next call unaffected.
#include <Rinternals.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fixtures.h"

// R's flag of a pending user interrupt, as its signal handler sets it.
extern "C" int R_interrupts_pending;

namespace {

using fx::Stat;

// Fixes the block size (observations) while in scope; 0 restores the default blocking.
class BlockSize {
 public:
  explicit BlockSize(int k) {
    if (k > 0)
      setenv("TARNWICK_BLOCK_OBSERVATIONS", std::to_string(k).c_str(), 1);
    else
      unsetenv("TARNWICK_BLOCK_OBSERVATIONS");
  }
  ~BlockSize() { unsetenv("TARNWICK_BLOCK_OBSERVATIONS"); }
};

size_t heap_in_use() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

fx::Inputs mixed_inputs(int n, uint64_t seed) {
  fx::Inputs in{fx::random_graph(n, seed), {}};
  for (int v = 0; v < 3; ++v) in.vars.push_back(fx::random_values(n, seed + 10 + v));
  return in;
}

TEST(Blocks, SameBitsForEveryBlockSizeAndThreadCount) {
  // Excluded observations, empty, reversed and full rows, self entries, NaN and infinite
  // values: every kind of row falls on block boundaries somewhere among these sizes.
  const fx::Inputs mixed = mixed_inputs(300, 41);
  for (Stat stat : fx::kAllStats) {
    const fx::Inputs in = fx::read_by(stat, mixed);
    for (int mid_p : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << fx::stat_name(stat) << ", mid_p " << mid_p);
      fx::Results want;
      {
        BlockSize unset(0);
        want = fx::run_stat(stat, in, 37, 2026, 1, mid_p);
      }
      for (int block : {1, 2, 7, 8, 9, 64, 299, 300, 5000}) {
        for (int threads : {1, 3, 8}) {
          SCOPED_TRACE(::testing::Message()
                       << "blocks of " << block << ", " << threads << " threads");
          BlockSize size(block);
          EXPECT_TRUE(fx::same_results(want, fx::run_stat(stat, in, 37, 2026, threads, mid_p)));
        }
      }
    }
  }
}

// The inference pass under R_ToplevelExec, which returns FALSE when the pass was left by
// a jump (here: the interrupt).
struct inference_call {
  Stat stat;
  const fx::Inputs *in;
  fx::Results *r;
  int nperm, nthreads;
  static void run(void *data) {
    auto *c = static_cast<inference_call *>(data);
    fx::run_inference(c->stat, *c->in, *c->r, c->nperm, 77, c->nthreads, 0);
  }
};

TEST(Blocks, InterruptBetweenBlocksReleasesEverything) {
  // Large enough that a leaked index list (4 bytes per observation) or workspace (12) shows.
  const int n = 150000;
  std::vector<std::vector<fx::Entry>> rows(n);
  for (int i = 0; i < 200; ++i) rows[i] = {{i + 1, 1.0}, {i + 3, 0.5}, {i + 7, 2.0}};
  fx::Inputs values;
  values.g = fx::graph_from_rows(rows);
  for (int v = 0; v < 2; ++v) values.vars.push_back(fx::random_values(n, 5 + v, 0.0));
  for (Stat stat : fx::kAllStats) {
    const fx::Inputs in = fx::read_by(stat, values);
    for (int threads : {1, 4}) {
      SCOPED_TRACE(::testing::Message() << fx::stat_name(stat) << ", " << threads << " threads");
      fx::Results want = fx::run_stat(stat, in, 19, 77, threads, 0);
      fx::Results r(n);
      fx::run_observed(stat, in, r, threads);
      BlockSize size(16);
      const size_t held = heap_in_use();
      R_interrupts_pending = 1;
      inference_call call{stat, &in, &r, 19, threads};
      const Rboolean finished = R_ToplevelExec(&inference_call::run, &call);
      const size_t after = heap_in_use();
      EXPECT_FALSE(finished) << "the pending interrupt ends the pass";
      EXPECT_EQ(R_interrupts_pending, 0) << "the interrupt was taken";
      EXPECT_LT(after, held + (size_t)n) << "held " << held << ", after " << after;
      // Only the first block was written before the check.
      EXPECT_EQ(r.p_val[0], want.p_val[0]);
      EXPECT_EQ(r.p_val[16], fx::kSentinel);
      // The next call runs to the end and gives the uninterrupted result.
      fx::run_inference(stat, in, r, 19, 77, threads, 0);
      EXPECT_TRUE(fx::same_results(want, r));
    }
  }
}

}  // namespace
