// A malloc interposer for the allocation-failure tests: while armed it makes chosen
// allocations of one exact size fail and tracks the others of that size until they are freed.
#ifndef TARNWICK_TEST_MALLOC_PROBE_H
#define TARNWICK_TEST_MALLOC_PROBE_H

#include <cstddef>

namespace probe {

// Arms the probe for allocations of exactly `bytes` bytes: counting them from 1, numbers
// first_failure .. first_failure + failures - 1 return null; every other one is tracked.
void arm(size_t bytes, int first_failure, int failures);
// Stops failing and tracking; the counters keep their values.
void disarm();
// Allocations of the armed size seen since arm() (failed ones included).
int matched();
// Allocations of the armed size that succeeded and have not been freed.
int live();

}  // namespace probe

#endif
