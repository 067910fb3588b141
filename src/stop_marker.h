// A call spread over other processes can be abandoned by its caller: the caller removes the
// call's marker file, or is killed, and a worker's pass stops at its next block boundary. Calling
// thread only; nothing here may run inside a parallel region.
#ifndef TARNWICK_STOP_MARKER_H
#define TARNWICK_STOP_MARKER_H

namespace tarnwick {

// Watch the file at path (null or "" to stop watching, and to forget the caller): from now
// on, a pass finding it gone between two blocks stops with an R error. The one path is
// process-wide: a worker process runs one chunk at a time.
void watch_stop_marker(const char *path);

// While a marker is watched, a pass also stops when the process `pid` of this host (the
// caller; 0 for none) has gone.
void watch_caller(int pid);

// Whether the process `pid` of this host exists (as another user's, too).
bool process_alive(int pid);

// Raises the R error when a watched marker is gone; returns otherwise.
void check_stop_marker();

}  // namespace tarnwick

#endif  // TARNWICK_STOP_MARKER_H
