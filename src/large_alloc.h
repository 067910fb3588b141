// Large blocks on transparent huge pages where the system offers them on request: the
// random reads and writes of the permutations then miss the TLB far less often. Results do
// not depend on it; without the system call the blocks are plain.
#ifndef TARNWICK_LARGE_ALLOC_H
#define TARNWICK_LARGE_ALLOC_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "exact_arithmetic.h"

TARNWICK_EXACT_BEGIN

namespace tarnwick {

constexpr size_t huge_page_bytes = (size_t)2 << 20;
// Blocks from this size on are advised: below, a huge page would be mostly empty.
constexpr size_t huge_block_min_bytes = (size_t)4 << 20;

// Asks for huge pages on the whole huge pages inside [p, p + bytes). Worth it only before
// the memory is first touched (the system then maps huge pages as it faults the range in).
inline void advise_huge_pages(void *p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (p == nullptr || bytes < huge_block_min_bytes) return;
  const uintptr_t start = ((uintptr_t)p + huge_page_bytes - 1) & ~(uintptr_t)(huge_page_bytes - 1);
  const uintptr_t end = ((uintptr_t)p + bytes) & ~(uintptr_t)(huge_page_bytes - 1);
  if (end > start) madvise((void *)start, end - start, MADV_HUGEPAGE);  // advice only
#else
  (void)p;
  (void)bytes;
#endif
}

// What to ask malloc for, for `bytes` that are to start on a huge page: room to align them.
inline size_t large_request_bytes(size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= huge_block_min_bytes) return bytes + huge_page_bytes;
#endif
  return bytes > 0 ? bytes : 1;
}

// The start of `bytes` inside a malloc block of large_request_bytes(bytes) at raw (which is
// what free() releases): the first huge page boundary, advised; raw itself for a small one.
inline void *large_start(void *raw, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (raw != nullptr && bytes >= huge_block_min_bytes) {
    void *start =
        (void *)(((uintptr_t)raw + huge_page_bytes - 1) & ~(uintptr_t)(huge_page_bytes - 1));
    advise_huge_pages(start, bytes);
    return start;
  }
#endif
  return raw;
}

// A block from the C allocator, released with free(); null when the memory is short. A large
// block starts on a huge page and is advised before it is touched.
inline void *large_alloc(size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= huge_block_min_bytes) {
    const size_t rounded = (bytes + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    void *p = aligned_alloc(huge_page_bytes, rounded);
    advise_huge_pages(p, rounded);
    return p;
  }
#endif
  return malloc(bytes > 0 ? bytes : 1);
}

}  // namespace tarnwick

TARNWICK_EXACT_END

#endif  // TARNWICK_LARGE_ALLOC_H
