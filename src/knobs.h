// The test settings of the library, read from the environment once per routine call: how
// the work is cut, which kernel runs it, which check stops a call. None of them changes a
// result. Plain C++ on the calling thread; nothing here includes any other library header.
#ifndef TARNWICK_KNOBS_H
#define TARNWICK_KNOBS_H

namespace tarnwick {

// Settings for the tests and the benchmark, from the environment. None of them changes a
// result; each only changes how the work is cut, which drawer runs it or which error
// stops a call that cannot be run:
//   TARNWICK_TEAM_BY_WORK=0        the team is not sized down by the work (small tests
//                                  still run on many threads);
//   TARNWICK_BLOCK_OBSERVATIONS=k  inference blocks of k observations (k >= 1);
//   TARNWICK_LANES=8 | 4 | 1 | pipelined | plain  the permutation kernel of that many
//                                  lanes (the widest the processor has, at most; 1 the
//                                  fused one-lane loop), the pipelined one-lane loop at
//                                  any size, or the plain kernel of 8 lanes;
//   TARNWICK_WORKSPACE_CHECK=0     no up-front workspace check, so that the tests of the
//                                  failure paths reach the allocations that fail (an
//                                  error either way).
struct test_knobs {
  bool team_by_work;       // true unless TARNWICK_TEAM_BY_WORK=0
  int block_observations;  // 0 when unset or not a whole number >= 1
  int lanes;               // 0 unset; 1, 4 or 8 lanes; 2 the plain kernel of 8 lanes;
                           // 3 the pipelined one-lane loop
  bool workspace_check;    // true unless TARNWICK_WORKSPACE_CHECK=0
};

// Reads every TARNWICK_* setting; the only place that reads them.
test_knobs read_test_knobs();

// The routine boundary (begin_call() and call_team() of threads.h): the settings of the
// call are read once as it opens and held until it closes.
void open_call_knobs();
void close_call_knobs();

// The settings of the current routine call, or, outside a routine call (the C API used
// directly), read afresh.
test_knobs call_knobs();

}  // namespace tarnwick

#endif  // TARNWICK_KNOBS_H
