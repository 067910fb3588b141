// The load-time self-test of exact arithmetic and the build fingerprint (self_test.cpp).
#ifndef TARNWICK_SELF_TEST_H
#define TARNWICK_SELF_TEST_H

#include <stdint.h>

namespace tarnwick {

// The hash of the self-test's output bits, computed once per process on one thread.
uint64_t self_test_hash();

// Whether the self-test computed the bits of an exact build.
bool build_is_exact();

// The package version this library was built as ("unknown" outside a package build).
const char *build_version();

}  // namespace tarnwick

#endif  // TARNWICK_SELF_TEST_H
