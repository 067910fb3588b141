// The stop marker of an abandoned call (see stop_marker.h).
#include "stop_marker.h"

#include <R.h>
#include <Rinternals.h>
#include <string.h>
#include <unistd.h>

namespace {

// Set and read on R's main thread only.
char marker[4096];

}  // namespace

namespace tarnwick {

void watch_stop_marker(const char *path) {
  if (path == nullptr || path[0] == '\0') {
    marker[0] = '\0';
    return;
  }
  if (strlen(path) >= sizeof marker) Rf_error("'marker': the path is too long");
  strcpy(marker, path);
}

void check_stop_marker() {
  if (marker[0] != '\0' && access(marker, F_OK) != 0)
    Rf_error("the call was abandoned by its caller (its marker %s is gone)", marker);
}

}  // namespace tarnwick
