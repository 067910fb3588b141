// The one thread decision of the library (the request, the clamp, a forked child, what can
// be started, the work), the work model it reads, the report of the team that ran, and the
// check that a call's permutation workspaces fit. Called on the calling thread only, never
// inside a parallel region; it never calls the R API (warnings wait for the R boundary).
// What it asks the system is system_limits.h's; what one thread allocates, its caller's.
#ifndef TARNWICK_THREADS_H
#define TARNWICK_THREADS_H

#include <stddef.h>
#include <stdint.h>

namespace tarnwick {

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

// The work of an inference pass of nperm permutations over `count` positions (position q
// is observation q, or obs[q] when obs is not null), cut into runs of run_length positions:
// nperm slots per neighbour entry of each usable row, and a little per row. row_ptr and
// na_flag are the whole graph's.
team_work inference_work(const int *row_ptr, const int *na_flag, int nperm, const int *obs,
                         int count);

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

// What one thread of an inference pass allocates, for a graph of n observations, n_valid
// usable ones, whose longest usable row has row_len entries (thread_bytes() of pools.h).
typedef uint64_t (*thread_bytes_fn)(int n, int n_valid, int64_t row_len, int nperm);

// Compares the permutation workspaces of an inference pass (for the request `requested`)
// with memory_room() of system_limits.h: stops with an R error naming 'nsim' and 'threads'
// when one thread's bytes exceed it, and otherwise caps the teams of the current call at the
// number of threads whose workspaces fit beside the call's results. row_ptr holds n + 1
// offsets, na_flag n flags.
void check_workspace(int n, const int *row_ptr, const int *na_flag, int nperm, int requested,
                     thread_bytes_fn bytes_per_thread);

// The same check for a global test of nperm permutations over n observations (na_flag n
// flags): the permuted values and one thread's buffers must fit memory_room(), or the call
// stops, before anything is allocated, with the message of check_workspace().
void check_global_workspace(int n, const int *na_flag, int nperm);

}  // namespace tarnwick

#endif  // TARNWICK_THREADS_H
