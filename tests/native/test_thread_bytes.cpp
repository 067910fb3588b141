// The R routines refuse a workspace larger than the machine from tarnwick::thread_bytes():
// its count must be what each worker of an inference pass really allocates. The malloc probe
// sees one buffer block and one workspace of exactly the predicted sizes per thread.
#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "fixtures.h"
#include "malloc_probe.h"
#include "pools.h"
#include "tarnwick.h"

namespace {

using fx::Stat;

struct Shape {
  const char *what;
  int n;
  int rows_with_work;  // the first rows list `degree` neighbours, the others are empty
  int degree;
  int exclude_every;  // every k-th observation excluded (0: none)
  int nperm;
};

fx::Inputs shaped_inputs(const Shape &s) {
  std::vector<std::vector<fx::Entry>> rows(s.n);
  for (int i = 0; i < s.rows_with_work; ++i)
    for (int d = 1; d <= s.degree; ++d) rows[i].push_back({(i + d) % s.n, 1.0});
  std::vector<int> na(s.n, 0);
  if (s.exclude_every > 0)
    for (int i = 0; i < s.n; i += s.exclude_every) na[i] = 1;
  fx::Inputs in;
  in.g = fx::graph_from_rows(rows, na);
  in.vars = {fx::random_values(s.n, 3, 0.0), fx::random_values(s.n, 4, 0.0)};
  return in;
}

// Number of workers' allocations of exactly `bytes` during one inference pass.
int allocations_of(size_t bytes, Stat stat, const fx::Inputs &in, int nperm, int nthreads) {
  fx::Results r(in.g.n);
  fx::run_observed(stat, in, r, nthreads);
  probe::arm(bytes, 0, 0);
  fx::run_inference(stat, in, r, nperm, 11, nthreads, 0);
  probe::disarm();
  EXPECT_EQ(probe::live(), 0);
  return probe::matched();
}

TEST(ThreadBytes, CountsWhatEveryWorkerAllocates) {
  const Shape shapes[] = {
      {"array pool", 600, 600, 3, 0, 19},
      {"array pool, excluded observations", 600, 600, 5, 4, 3},
      {"rows longer than the candidates", 4, 4, 3, 4, 5},
      {"one lane, pool past the caches, few touches", 150000, 150000, 2, 0, 7},
      {"one lane, log capped at a quarter of the pool", 150000, 16, 4, 10, 20000},
  };
  const int nthreads = 3;
  for (const Shape &s : shapes) {
    SCOPED_TRACE(s.what);
    const fx::Inputs in = shaped_inputs(s);
    int n_valid = 0;
    int64_t row_len = 0;
    for (int i = 0; i < s.n; ++i)
      if (in.g.na_flag[i] == 0) {
        ++n_valid;
        const int64_t len = in.g.row_ptr[i + 1] - in.g.row_ptr[i];
        if (len > row_len) row_len = len;
      }
    const uint64_t total = tarnwick::thread_bytes(s.n, n_valid, row_len, s.nperm);
    const uint64_t workspace = 12 * (uint64_t)s.n + 8 * (uint64_t)s.nperm;
    ASSERT_GT(total, workspace);
    const uint64_t buffers = total - workspace;
    ASSERT_NE(buffers, workspace) << "the probe must tell the two blocks apart";
    for (Stat stat : {Stat::bimoran, Stat::localgeary}) {
      SCOPED_TRACE(fx::stat_name(stat));
      EXPECT_EQ(allocations_of(buffers, stat, in, s.nperm, nthreads), nthreads);
      EXPECT_EQ(allocations_of(workspace, stat, in, s.nperm, nthreads), nthreads);
    }
  }
}

}  // namespace
