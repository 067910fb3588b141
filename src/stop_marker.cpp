// The stop marker of an abandoned call (see stop_marker.h).
#include "stop_marker.h"

#include <R.h>
#include <Rinternals.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

namespace {

// Set and read on R's main thread only.
char marker[4096];
int caller_pid = 0;

}  // namespace

namespace tarnwick {

bool process_alive(int pid) {
  if (pid <= 0) return false;
  return kill((pid_t)pid, 0) == 0 || errno == EPERM;
}

void watch_caller(int pid) { caller_pid = pid > 0 ? pid : 0; }

void watch_stop_marker(const char *path) {
  if (path == nullptr || path[0] == '\0') {
    marker[0] = '\0';
    caller_pid = 0;
    return;
  }
  if (strlen(path) >= sizeof marker) Rf_error("'marker': the path is too long");
  strcpy(marker, path);
}

void check_stop_marker() {
  if (marker[0] == '\0') return;
  if (access(marker, F_OK) != 0)
    Rf_error("the call was abandoned by its caller (its marker %s is gone)", marker);
  if (caller_pid > 0 && !process_alive(caller_pid))
    Rf_error("the call was abandoned: its caller (pid %d) has gone", caller_pid);
}

}  // namespace tarnwick
