// The malloc probe of the native tests (malloc_probe.h) for the AddressSanitizer build.
// The ordinary probe forwards to glibc's allocator, which mixes badly with ASan's: memory
// from ASan's calloc would reach glibc's free. This one forwards to ASan's own entry
// points, so every allocation of the process stays with ASan and LeakSanitizer sees them.
#include <stddef.h>

#include <atomic>

#include "malloc_probe.h"

extern "C" void *__interceptor_malloc(size_t size);
extern "C" void __interceptor_free(void *ptr);

namespace {

constexpr int kSlots = 512;
std::atomic<bool> armed{false};
std::atomic<size_t> armed_bytes{0};
std::atomic<int> first_fail{0}, fail_count{0}, seen{0}, alive{0};
std::atomic<void *> slots[kSlots];

void remember(void *p) {
  for (auto &slot : slots) {
    void *expected = nullptr;
    if (slot.compare_exchange_strong(expected, p)) {
      alive.fetch_add(1);
      return;
    }
  }
}

void forget(void *p) {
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
  if (!armed.load(std::memory_order_relaxed) || size != armed_bytes.load())
    return __interceptor_malloc(size);
  const int number = seen.fetch_add(1) + 1;
  if (number >= first_fail.load() && number < first_fail.load() + fail_count.load())
    return nullptr;
  void *p = __interceptor_malloc(size);
  if (p != nullptr) remember(p);
  return p;
}

extern "C" void free(void *ptr) noexcept {
  if (ptr != nullptr) forget(ptr);
  __interceptor_free(ptr);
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
