// The test settings: read from the environment, held for the routine call that read them.
// Calling thread only, outside parallel regions: plain variables suffice.
#include "knobs.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace {

bool call_open = false;
tarnwick::test_knobs open_knobs;

// A setting of the environment: a whole number >= 1, or 0.
int whole_setting(const char *name) {
  const char *v = getenv(name);
  if (v == nullptr) return 0;
  char *end = nullptr;
  const long k = strtol(v, &end, 10);
  return end != v && k >= 1 && k <= INT_MAX ? (int)k : 0;
}

// A setting that is on unless it reads "0".
bool unless_zero(const char *name) {
  const char *v = getenv(name);
  return !(v != nullptr && strcmp(v, "0") == 0);
}

}  // namespace

namespace tarnwick {

test_knobs read_test_knobs() {
  test_knobs k;
  k.team_by_work = unless_zero("TARNWICK_TEAM_BY_WORK");
  k.block_observations = whole_setting("TARNWICK_BLOCK_OBSERVATIONS");
  const char *lanes = getenv("TARNWICK_LANES");
  k.lanes = lanes == nullptr                  ? 0
            : strcmp(lanes, "1") == 0         ? 1
            : strcmp(lanes, "plain") == 0     ? 2
            : strcmp(lanes, "pipelined") == 0 ? 3
            : strcmp(lanes, "4") == 0         ? 4
            : strcmp(lanes, "8") == 0         ? 8
                                              : 0;
  k.workspace_check = unless_zero("TARNWICK_WORKSPACE_CHECK");
  return k;
}

void open_call_knobs() {
  open_knobs = read_test_knobs();
  call_open = true;
}

void close_call_knobs() { call_open = false; }

test_knobs call_knobs() { return call_open ? open_knobs : read_test_knobs(); }

}  // namespace tarnwick
