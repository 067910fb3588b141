// The system probes that the thread decision reads: how many threads can be started now,
// the memory a call may still take, the calling thread's stack, and whether this process
// was forked from one with threads. Calling thread only, never inside a parallel region;
// no OpenMP and no R API here.
#ifndef TARNWICK_SYSTEM_LIMITS_H
#define TARNWICK_SYSTEM_LIMITS_H

namespace tarnwick {

// Starts up to `count` plain threads with the OpenMP runtime's worker stack size at once,
// keeps as many of them as leave the room the runtime needs beside them, and joins them
// all. Returns how many were kept, or -1 when not even that room is left without them.
int start_threads(int count);

// Maps the stack the rest of a routine call needs, before anything else takes the room:
// under an address-space limit the calling thread's stack grows only while there is room.
void reserve_stack();

// The memory a call may still take: the least of the free address space under RLIMIT_AS,
// the cgroup's limit less its current use, MemAvailable and the physical memory (0 where
// none is known). `what` receives the name of the smallest.
double memory_room(const char **what);

// Marks a process that R forked and that loads the library for the first time as forked
// from one with threads (whatever its ancestors hold now: their state at the fork cannot be
// known), and registers the fork handlers (a child forked after the library loaded). Once
// per load.
void register_fork_handlers();

// Every team of more than one thread reports itself here: a child forked after it is
// forked from a process with threads.
void note_threads_ran();

// True in a process forked from one that had threads: every team is 1.
bool forked_from_threaded();

}  // namespace tarnwick

#endif  // TARNWICK_SYSTEM_LIMITS_H
