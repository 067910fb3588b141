// Helpers of the local Geary, multivariate Geary, local G and local G* tests: both passes
// with the observed pass's codes kept, the draw sequence of one observation rebuilt from the
// exported stream primitives (to build neighbourhoods whose permuted values are known),
// per-observation scenario checks, the thread-count check, and heap and allocation-failure
// checks of the scratch memory.
#ifndef TARNWICK_GEARY_G_HELPERS_H
#define TARNWICK_GEARY_G_HELPERS_H

#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "malloc_probe.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define GG_HAVE_VALGRIND_H 1
#endif
#include "tarnwick.h"

namespace gg {

// Makes the last row reversed: its end offset moves one entry back into the rows before
// it (which must hold at least one entry), so the row reads nothing.
inline fx::Graph with_reversed_last_row(fx::Graph g) {
  g.row_ptr[g.n] = g.row_ptr[g.n - 1] - 1;
  return g;
}

struct Settings {
  int nperm = 99;
  uint64_t seed = 42;
  int nthreads = 2;
  int mid_p = 0;
};

// Both passes; `provisional` keeps the codes the observed pass wrote.
struct Run {
  fx::Results r;
  std::vector<int> provisional;
};

inline Run run(fx::Stat stat, const fx::Inputs &in, const Settings &s = Settings()) {
  Run out{fx::Results(in.g.n), {}};
  fx::run_observed(stat, in, out.r, s.nthreads);
  out.provisional = out.r.cluster;
  fx::run_inference(stat, in, out.r, s.nperm, s.seed, s.nthreads, s.mid_p);
  return out;
}

// The observations drawn for observation i in each of nperm permutations, in slot order,
// from the exported primitives: the stream from (seed, i), the pool of usable observations
// without i ascending, a partial Fisher-Yates shuffle of the first k slots per permutation,
// the pool carried over from one permutation to the next.
inline std::vector<std::vector<int>> drawn_observations(uint64_t seed, int i,
                                                        const std::vector<int> &na_flag, int k,
                                                        int nperm) {
  uint64_t z = seed + (uint64_t)i * 0x9E3779B97F4A7C15ULL;
  xoshiro_state st;
  for (int w = 0; w < 4; ++w) st.s[w] = splitmix64(&z);
  if ((st.s[0] | st.s[1] | st.s[2] | st.s[3]) == 0) st.s[0] = 1;
  std::vector<int> pool;
  for (int v = 0; v < (int)na_flag.size(); ++v)
    if (na_flag[v] == 0 && v != i) pool.push_back(v);
  const int m = (int)pool.size();
  std::vector<std::vector<int>> out;
  for (int p = 0; p < nperm; ++p) {
    for (int t = 0; t < k; ++t) std::swap(pool[t], pool[t + rng_int(&st, m - t)]);
    out.emplace_back(pool.begin(), pool.begin() + k);
  }
  return out;
}

// Mean of a permuted-value function over the draws, summed in permutation order.
template <class Value>
double permutation_mean(const std::vector<std::vector<int>> &draws, Value value) {
  double sum = 0.0;
  for (const auto &d : draws) sum += value(d);
  return sum / (double)draws.size();
}

// True when all five inference outputs of observation i are NaN.
inline bool inference_skipped(const fx::Results &r, int i) {
  return std::isnan(r.p_val[i]) && std::isnan(r.mean[i]) && std::isnan(r.var[i]) &&
         std::isnan(r.skew[i]) && std::isnan(r.kurt[i]);
}

// Like fx::same_results, but any NaN matches any NaN: which NaN an operation on two NaN
// operands returns is not fixed by IEEE 754, so two code paths may differ in it.
inline ::testing::AssertionResult same_results_any_nan(const fx::Results &a, const fx::Results &b) {
  auto blur = [](fx::Results r) {
    for (auto *v : {&r.value, &r.sp_lag, &r.p_val, &r.mean, &r.var, &r.skew, &r.kurt})
      for (double &d : *v)
        if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
    return r;
  };
  return fx::same_results(blur(a), blur(b));
}

// A whole small graph of local G or G* with the expected value and code of every
// observation; `processed` lists the observations the inference pass must not skip.
struct Scenario {
  std::string name;
  std::vector<std::vector<fx::Entry>> rows;
  std::vector<int> na;
  std::vector<double> x;
  std::vector<double> value;  // NaN: a NaN value expected
  std::vector<int> code;
  std::vector<int> processed;
  bool reversed_last = false;  // the last row (given empty) becomes reversed
};

inline void check_scenario(fx::Stat stat, const Scenario &c) {
  SCOPED_TRACE(c.name);
  fx::Graph g = fx::graph_from_rows(c.rows, c.na);
  if (c.reversed_last) g = with_reversed_last_row(g);
  const fx::Inputs in{g, {c.x}};
  const Run run = gg::run(stat, in);
  const int n = in.g.n;
  std::vector<char> processed(n, 0);
  for (int i : c.processed) processed[i] = 1;
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(::testing::Message() << "observation " << i);
    if (std::isnan(c.value[i]))
      EXPECT_TRUE(std::isnan(run.r.value[i])) << run.r.value[i];
    else
      EXPECT_TRUE(fx::same_bits(run.r.value[i], c.value[i]))
          << run.r.value[i] << " vs " << c.value[i];
    EXPECT_EQ(run.r.cluster[i], c.code[i]);
    EXPECT_EQ(run.provisional[i], c.code[i]);  // the inference pass leaves codes alone
    if (processed[i]) {
      EXPECT_GT(run.r.p_val[i], 0.0);
      EXPECT_LE(run.r.p_val[i], 1.0);
    } else {
      EXPECT_TRUE(inference_skipped(run.r, i));
    }
  }
}

// Both passes on a random graph (excluded observations, self entries, empty, reversed and
// full rows, zero and negative weights, NaN and infinite values) give the same bits for
// every thread count, under both p-value rules.
inline void expect_thread_independent(fx::Stat stat, int nvar) {
  fx::Inputs in{fx::random_graph(240, 11), {}};
  for (int v = 0; v < nvar; ++v) in.vars.push_back(fx::random_values(240, 100 + v));
  for (int mid_p : {0, 1}) {
    Settings s;
    s.nthreads = 1;
    s.mid_p = mid_p;
    const Run one = run(stat, in, s);
    for (int t : {2, 3, 8, 32}) {
      SCOPED_TRACE(::testing::Message() << "nthreads " << t << ", mid_p " << mid_p);
      s.nthreads = t;
      const Run many = run(stat, in, s);
      EXPECT_TRUE(fx::same_ints(one.provisional, many.provisional));
      EXPECT_TRUE(fx::same_results(one.r, many.r));
    }
  }
}

// Bytes the C allocator holds for this process's main arena and its mapped chunks.
inline size_t heap_in_use() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Runs the inference pass of `stat` with the workspace allocation number `failing` (of
// `nthreads`, counted from 1) made to fail; expects the R error, no output written, every
// workspace and every scratch array released.
inline void expect_clean_alloc_failure(fx::Stat stat, const fx::Inputs &in, int nperm, int nthreads,
                                       int failing) {
  fx::Results r(in.g.n);
  fx::run_observed(stat, in, r, nthreads);
  const fx::Results before = r;
  const size_t workspace = 12 * (size_t)in.g.n + 8 * (size_t)nperm;
  const size_t held = heap_in_use();
  probe::arm(workspace, failing, 1);
  const fx::RError e =
      fx::catch_r_error([&] { fx::run_inference(stat, in, r, nperm, 5, nthreads, 0); });
  probe::disarm();
  const size_t after = heap_in_use();
  EXPECT_TRUE(e.raised);
  EXPECT_EQ(e.message, "Memory allocation failed in OpenMP parallel region.");
  EXPECT_GE(probe::matched(), failing);
  EXPECT_EQ(probe::live(), 0);  // the other threads' workspaces were released
  EXPECT_TRUE(fx::same_results(r, before));
  // The scratch arrays of the calling thread (8 bytes per observation and column at the
  // least) are back; R's own bookkeeping of the caught error stays far below that.
  EXPECT_LT(after, held + (size_t)in.g.n) << "held " << held << ", after " << after;
}

// Both passes leave the heap as they found it: every scratch array of the calling thread
// is released on the normal exit as well.
inline void expect_heap_unchanged(fx::Stat stat, const fx::Inputs &in) {
  run(stat, in);  // the first call may set up the thread pool
  const size_t held = heap_in_use();
  { run(stat, in); }
  const size_t after = heap_in_use();
  EXPECT_LT(after, held + (size_t)in.g.n) << "held " << held << ", after " << after;
}

// Whether an address-space limit makes large allocations fail with a null result here:
// not under memcheck or AddressSanitizer, whose allocators end the process instead.
inline bool address_space_limit_usable() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
#if GG_HAVE_VALGRIND_H
  if (RUNNING_ON_VALGRIND) return false;
#endif
  return true;
#endif
}

// Runs body() with the address space limited to what the process maps now plus
// `headroom` bytes, so that a larger allocation fails; restores the limit afterwards.
template <class F>
void with_address_space_headroom(size_t headroom, F &&body) {
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  long pages = 0;
  FILE *f = fopen("/proc/self/statm", "r");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fscanf(f, "%ld", &pages), 1);
  fclose(f);
  struct rlimit lim = old;
  lim.rlim_cur = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + headroom;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &lim), 0);
  body();
  ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
}

// Inputs and outputs for n observations in one zero-filled anonymous mapping (all rows
// empty, all observations usable, every value 0), outside the C heap and untouched until
// read. n is large enough that a scratch array of 4 bytes per observation fits neither in
// free space the main heap already holds nor in the 64 MiB reservation of a thread arena
// (glibc retries a failed allocation there), so under an address-space limit it must fail.
struct mapped_inputs {
  int n = 0;
  void *block = nullptr;
  size_t bytes = 0;
  int *row_ptr, *na_flag, *cluster;
  double *x, *value, *out;  // out: five arrays of n
  mapped_inputs() {
    malloc_trim(0);
    const size_t arena = mallinfo2().arena;
    n = (int)std::max<size_t>(((size_t)64 << 20) / 4 + 1, arena / 4 + 1);
    bytes = (size_t)n * (3 * sizeof(int) + 7 * sizeof(double)) + sizeof(int);
    block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    char *p = (char *)block;
    x = (double *)p;
    value = x + n;
    out = value + n;
    row_ptr = (int *)(out + 5 * (size_t)n);
    na_flag = row_ptr + n + 1;
    cluster = na_flag + n;
  }
  ~mapped_inputs() {
    if (block != MAP_FAILED) munmap(block, bytes);
  }
  double *out_array(int k) { return out + (size_t)k * n; }
};

// n observations with empty rows except a chain through the first few, so that the pass
// has work to do but the scratch arrays are large.
inline fx::Inputs large_inputs(int n, int nvar) {
  fx::Inputs in;
  in.g.n = n;
  in.g.row_ptr.assign(n + 1, 0);
  in.g.na_flag.assign(n, 0);
  for (int i = 0; i < 8; ++i) {
    in.g.col_idx.push_back(i + 1);
    in.g.weights.push_back(1.0);
    in.g.row_ptr[i + 1] = i + 1;
  }
  for (int i = 9; i <= n; ++i) in.g.row_ptr[i] = 8;
  for (int v = 0; v < nvar; ++v) in.vars.push_back(std::vector<double>(n, 1.0 + v));
  return in;
}

}  // namespace gg

#endif  // TARNWICK_GEARY_G_HELPERS_H
