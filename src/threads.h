// The one thread decision of the library (the request, the clamp, a forked child, what can
// be started, the work), the report of the team that ran, the test settings, and the check
// that a call's permutation workspace fits. Called on the calling thread only, never inside
// a parallel region; it never calls the R API (warnings wait for the R boundary).
#ifndef TARNWICK_THREADS_H
#define TARNWICK_THREADS_H

#include <stddef.h>
#include <stdint.h>

namespace tarnwick {

// Settings for the tests and the benchmark, from the environment. None of them changes a
// result; each only changes how the work is cut, which drawer runs it or which error
// stops a call that cannot be run:
//   TARNWICK_TEAM_BY_WORK=0        the team is not sized down by the work (small tests
//                                  still run on many threads);
//   TARNWICK_BLOCK_OBSERVATIONS=k  inference blocks of k observations (k >= 1);
//   TARNWICK_LANES=8 | 4 | 1 | plain  the permutation kernel of that many lanes (the
//                                  widest the processor has, at most), or the plain
//                                  kernel of 8 lanes;
//   TARNWICK_WORKSPACE_CHECK=0     no up-front workspace check, so that the tests of the
//                                  failure paths reach the allocations that fail (an
//                                  error either way).
struct test_knobs {
  bool team_by_work;       // true unless TARNWICK_TEAM_BY_WORK=0
  int block_observations;  // 0 when unset or not a whole number >= 1
  int lanes;               // 0 unset; 1, 4 or 8 lanes; 2 the plain kernel of 8 lanes
  bool workspace_check;    // true unless TARNWICK_WORKSPACE_CHECK=0
};

// Reads every TARNWICK_* setting; the only place that reads them.
test_knobs read_test_knobs();

// The settings of the current routine call (read once by begin_call()), or, outside a
// routine call (the C API used directly), read afresh.
test_knobs call_knobs();

// The work of one pass: units of a few nanoseconds each (one slot of one permutation, one
// neighbour entry of the observed pass) and the number of pieces it can be cut into.
struct team_work {
  int64_t units;
  int64_t pieces;
};

// THE team of a parallel region: at least 1; at most the request, the runtime's thread
// limit and 64 (4 per core on machines with more than 16 cores); 1 in a process forked from
// one that had threads (or in one R forked that loaded the library first); no more than the work is
// worth (about 10^6 units per thread, one piece each); and no more than can be started now. Threads
// the runtime must create are started as plain threads first and then created by the runtime at
// once, so that nothing allocates between the check and the runtime's own thread starts. Results
// never depend on the team.
int decide_team(int requested, team_work work);

// The team decide_team() would choose before asking what can be started.
int planned_team(int requested, team_work work);

// Observations handed out at a time by the inference pass's schedule.
constexpr int run_length = 8;

// The work of an inference pass of nperm permutations, cut into runs of run_length
// observations: nperm slots per neighbour entry of each usable row, and a little per row.
team_work inference_work(int n, const int *row_ptr, const int *na_flag, int nperm);

// The work of an observed pass over n observations: every observation is a piece.
inline team_work observed_work(int n) { return team_work{(int64_t)n * 32, n}; }

// Every region records the team it got (its thread 0, after the region).
void team_ran(int team);

// The routine boundary: begin_call() starts a call's report and reads its settings;
// call_team() is the largest team that ran since; take_team_warning() gives the warning
// that the call owes the user (at most once per process), or null.
void begin_call();
int call_team();
const char *take_team_warning();

// Marks a process that R forked and that loads the library for the first time as forked
// from one with threads (whatever its ancestors hold now: their state at the fork cannot be
// known), and registers the fork handlers (a child forked after the library loaded). Once
// per load.
void register_fork_handlers();

// True in a process forked from one that had threads: every team is 1.
bool forked_from_threaded();

// Bytes that one thread of an inference pass allocates: the workspace (12 n + 8 nperm) and
// the buffers beside it, for a graph of n observations, n_valid usable ones, whose longest
// usable row has row_len entries.
uint64_t thread_bytes(int n, int n_valid, int64_t row_len, int nperm);

// The memory a call may still take: the least of the free address space under RLIMIT_AS,
// the cgroup's limit less its current use, MemAvailable and the physical memory (0 where
// none is known). `what` receives the name of the smallest.
double memory_room(const char **what);

// Compares the permutation workspace of an inference pass (for the request `requested`)
// with memory_room(): stops with an R error naming 'nsim' and 'threads' when one thread's
// thread_bytes() exceed it, and otherwise caps the teams of the current call at the number
// of threads whose workspaces and stacks fit. row_ptr holds n + 1 offsets, na_flag n flags.
void check_workspace(int n, const int *row_ptr, const int *na_flag, int nperm, int requested);

// The same check for a global test of nperm permutations over n observations (na_flag n
// flags): the permuted values and one thread's buffers must fit memory_room(), or the call
// stops, before anything is allocated, with the message of check_workspace().
void check_global_workspace(int n, const int *na_flag, int nperm);

}  // namespace tarnwick

#endif  // TARNWICK_THREADS_H
