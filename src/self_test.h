// The load-time self-test of exact arithmetic and the build fingerprint (self_test.cpp).
#ifndef TARNWICK_SELF_TEST_H
#define TARNWICK_SELF_TEST_H

#include <stdint.h>

namespace tarnwick {

// The hash of the self-test's output bits, computed once per process on one thread.
uint64_t self_test_hash();

// The hash of the build: the self-test's bits, those of every other routine on the same
// problem and the hash of the sources the library was built from.
uint64_t build_hash();

// Whether the self-test computed the bits of an exact build.
bool build_is_exact();

// The package version this library was built as ("unknown" outside a package build).
const char *build_version();

}  // namespace tarnwick

#endif  // TARNWICK_SELF_TEST_H
