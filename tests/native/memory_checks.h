// Checks of the memory a pass takes: the heap in use, a workspace allocation made to fail,
// the heap after a normal exit, an address-space limit that makes R's allocator fail, and
// inputs large enough (and mapped outside the heap) for a lost scratch array to show.
#ifndef TARNWICK_TEST_MEMORY_CHECKS_H
#define TARNWICK_TEST_MEMORY_CHECKS_H

#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "fixtures.h"
#include "malloc_probe.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define MEM_HAVE_VALGRIND_H 1
#endif

namespace mem {

// Bytes the C allocator holds for this process's main arena and its mapped chunks.
inline size_t heap_in_use() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Runs the inference pass of `stat` with workspace allocations first_failure ..
// first_failure + failures - 1 (counted from 1 over the threads' attempts) made to fail;
// expects the R error, no output written, one attempt per thread, and every workspace and
// every scratch array released.
inline void expect_clean_alloc_failure(fx::Stat stat, const fx::Inputs &in, int nperm, int nthreads,
                                       int first_failure, int failures) {
  fx::Results r(in.g.n);
  fx::run_observed(stat, in, r, nthreads);
  const fx::Results before = r;
  const size_t workspace = 12 * (size_t)in.g.n + 8 * (size_t)nperm;
  const size_t held = heap_in_use();
  probe::arm(workspace, first_failure, failures);
  const fx::RError e =
      fx::catch_r_error([&] { fx::run_inference(stat, in, r, nperm, 5, nthreads, 0); });
  probe::disarm();
  const size_t after = heap_in_use();
  EXPECT_TRUE(e.raised);
  EXPECT_EQ(e.message, "Memory allocation failed in OpenMP parallel region.");
  EXPECT_EQ(probe::matched(), nthreads) << "one workspace attempt per thread";
  EXPECT_EQ(probe::live(), 0) << "the workspaces that were allocated are released";
  EXPECT_TRUE(fx::same_results(r, before)) << "no output written";
  // The scratch arrays of the calling thread (8 bytes per observation and column at the
  // least) are back; R's own bookkeeping of the caught error stays far below that.
  EXPECT_LT(after, held + (size_t)in.g.n) << "held " << held << ", after " << after;
}

// Both passes leave the heap as they found it: every scratch array of the calling thread
// is released on the normal exit as well.
inline void expect_heap_unchanged(fx::Stat stat, const fx::Inputs &in) {
  fx::run_keeping_codes(stat, in);  // the first call may set up the thread pool
  const size_t held = heap_in_use();
  { fx::run_keeping_codes(stat, in); }
  const size_t after = heap_in_use();
  EXPECT_LT(after, held + (size_t)in.g.n) << "held " << held << ", after " << after;
}

// Whether an address-space limit makes large allocations fail with a null result here:
// not under memcheck or AddressSanitizer, whose allocators end the process instead.
inline bool address_space_limit_usable() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
#if MEM_HAVE_VALGRIND_H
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
// has work to do but the scratch arrays (the index list alone takes 4 bytes per
// observation) are large enough that a leaked one shows in the heap.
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

}  // namespace mem

#endif  // TARNWICK_TEST_MEMORY_CHECKS_H
