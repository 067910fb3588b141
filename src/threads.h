// Thread teams of the R routines: the rule for forked processes, the check that a team's
// threads can be started, and the check that a call's permutation workspace fits the machine.
// Called on R's main thread only, before any parallel region of a call.
#ifndef TARNWICK_THREADS_H
#define TARNWICK_THREADS_H

#include <stddef.h>
#include <stdint.h>

namespace tarnwick {

// Registers the fork handlers; called once per load of the library.
void register_fork_handlers();

// The team a call runs on, given the thread count after the caps: 1 in a process forked from
// one that has run a team or had other threads; otherwise at most as many threads as can be
// started (checked the first time a team of that size is asked for, with an R warning when
// it is fewer).
int team_size(int nthreads);

// Bytes that one thread of an inference pass allocates: the workspace (12 n + 8 nperm) and
// the buffers beside it, for a graph of n observations, n_valid usable ones, whose longest
// usable row has row_len entries.
uint64_t thread_bytes(int n, int n_valid, int64_t row_len, int nperm);

// Stops with an R error naming 'nsim' and 'threads' when nthreads times thread_bytes()
// exceeds the machine's physical memory. row_ptr holds n + 1 offsets, na_flag n flags.
void check_workspace(int n, const int *row_ptr, const int *na_flag, int nperm, int nthreads);

}  // namespace tarnwick

#endif  // TARNWICK_THREADS_H
