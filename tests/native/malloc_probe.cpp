// The executable's own malloc and free. Every malloc in the library sources (compiled into
// this executable) and in the shared libraries binds to these. They forward to glibc's
// allocator, or in the AddressSanitizer build (TARNWICK_PROBE_FORWARD_TO_ASAN) to ASan's
// own entry points: memory from ASan's calloc must not reach glibc's free, and
// LeakSanitizer must see every allocation. That build compiles this file uninstrumented,
// since its malloc runs before ASan has mapped its shadow memory.
#include "malloc_probe.h"

#include <stddef.h>

#include <atomic>

#if defined(TARNWICK_PROBE_FORWARD_TO_ASAN)
extern "C" void *__interceptor_malloc(size_t size);
extern "C" void __interceptor_free(void *ptr);
#define FORWARD_MALLOC __interceptor_malloc
#define FORWARD_FREE __interceptor_free
#else
extern "C" void *__libc_malloc(size_t size);
extern "C" void __libc_free(void *ptr);
#define FORWARD_MALLOC __libc_malloc
#define FORWARD_FREE __libc_free
#endif

namespace {

constexpr int kSlots = 512;
std::atomic<bool> armed{false};
std::atomic<size_t> armed_bytes{0};
std::atomic<int> first_fail{0}, fail_count{0}, seen{0}, alive{0};
std::atomic<void *> slots[kSlots];

void track(void *p) {
  for (auto &slot : slots) {
    void *expected = nullptr;
    if (slot.compare_exchange_strong(expected, p)) {
      alive.fetch_add(1);
      return;
    }
  }
}

void untrack(void *p) {
  if (alive.load() == 0) return;
  for (auto &slot : slots) {
    void *expected = p;
    if (slot.compare_exchange_strong(expected, nullptr)) {
      alive.fetch_sub(1);
      return;
    }
  }
}

}  // namespace

extern "C" void *malloc(size_t size) noexcept {
  if (!armed.load(std::memory_order_relaxed) || size != armed_bytes.load()) {
    return FORWARD_MALLOC(size);
  }
  const int number = seen.fetch_add(1) + 1;
  if (number >= first_fail.load() && number < first_fail.load() + fail_count.load()) {
    return nullptr;
  }
  void *p = FORWARD_MALLOC(size);
  if (p != nullptr) track(p);
  return p;
}

extern "C" void free(void *ptr) noexcept {
  if (ptr != nullptr) untrack(ptr);
  FORWARD_FREE(ptr);
}

namespace probe {

void arm(size_t bytes, int first_failure, int failures) {
  for (auto &slot : slots) slot.store(nullptr);
  alive.store(0);
  seen.store(0);
  armed_bytes.store(bytes);
  first_fail.store(first_failure);
  fail_count.store(failures);
  armed.store(true);
}

void disarm() { armed.store(false); }
int matched() { return seen.load(); }
int live() { return alive.load(); }

}  // namespace probe
