// The one thread decision: a team no larger than the request, the runtime's limit, the work
// and what the system lets the process start, and 1 after a fork from a threaded process;
// the report of the team that ran; the workspace check. Runs on the calling thread only;
// the state it keeps is process-wide by nature (the runtime's pool, the system's limits)
// and is written outside parallel regions only.
#include "threads.h"

// The OpenMP header before R's, whose short names (match, ...) would rewrite it: kept
// first, out of the sorting of includes.
// clang-format off
#include <omp.h>
// clang-format on
#include <R.h>
#include <Rinternals.h>
#include <dlfcn.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "exact_arithmetic.h"
#include "knobs.h"
#include "scratch.h"
#include "system_limits.h"

namespace {

using tarnwick::team_work;

// At least this much work per thread (units of a few nanoseconds) and one piece each: a
// team larger than the work costs more in starting threads and touching their workspaces
// than it saves.
constexpr int64_t min_work_per_thread = (int64_t)1 << 20;

constexpr int max_team = 1024;

// The memory the R layer needs per observation beside a call's workspaces: the routine's
// result vectors and the result frame built from them after the call (measured at 270 to
// 410 bytes per observation over the user functions at 10^6 observations; with margin).
// Under an address-space limit the arenas that the team's threads mapped stay mapped
// while the frame is built, so a team that leaves less than this fails in R afterwards.
constexpr double frame_bytes_per_observation = 640.0;

// Process-wide facts, written on the calling thread outside regions: plain variables.
int start_limit = INT_MAX;         // the first probe that fell short: no more threads, ever
bool start_warning_given = false;  // the warning of that probe is given once per process
char start_warning[256];
bool start_warning_pending = false;
// The runtime's pooled threads as the last team this library set up left them: their
// thread ids, so that threads another library's smaller team ended are not counted, and
// the process they were counted in (a forked child has none of them).
pid_t pool_tids[max_team];
int pool_count = 0;
pid_t pool_pid = 0;
// The current routine call.
int largest_team = 1;
int memory_cap = INT_MAX;  // the most threads whose workspaces fit the room, in this call

// Whether the OpenMP runtime keeps the threads a smaller team leaves idle: LLVM's (libomp,
// or Intel's libiomp5) does; gcc's ends them, and so is any runtime not known to keep them
// taken to (a thread not counted is only probed again).
bool runtime_keeps_pool() {
  static int keeps = -1;
  if (keeps < 0) {
    Dl_info info;
    const bool found = dladdr(reinterpret_cast<void *>(&omp_get_num_threads), &info) != 0 &&
                       info.dli_fname != nullptr;
    keeps = found && (strstr(info.dli_fname, "libomp") != nullptr ||
                      strstr(info.dli_fname, "libiomp") != nullptr)
                ? 1
                : 0;
  }
  return keeps == 1;
}

// Threads of the runtime's pool that this library set up and that still exist.
int pooled_threads() {
  const pid_t self = getpid();
  if (pool_pid != self) return 0;
  int alive = 0;
  for (int k = 0; k < pool_count; ++k)
    if (syscall(SYS_tgkill, self, pool_tids[k], 0) == 0) ++alive;
  return alive;
}

// Lets the runtime create the threads of a team of `team` now, right after the probe, and
// records the thread ids of its pool. Returns the team the runtime gave.
int set_up_pool(int team) {
  pid_t tids[max_team];
  int got = 1;
#pragma omp parallel num_threads(team)
  {
    const int t = omp_get_thread_num();
    if (t == 0) got = omp_get_num_threads();
    if (t < max_team) tids[t] = (pid_t)syscall(SYS_gettid);
  }
  pool_count = 0;
  for (int t = 1; t < got && t < max_team; ++t) pool_tids[pool_count++] = tids[t];
  pool_pid = getpid();
  if (got > 1) tarnwick::note_threads_ran();
  return got;
}

// Memory sizes for messages, in binary units.
void format_bytes(double bytes, char *out, size_t size) {
  const char *units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  int u = 0;
  while (bytes >= 1024 && u < 6) {
    bytes /= 1024;
    ++u;
  }
  snprintf(out, size, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
}

// Stops the call: one thread's workspace (`one` bytes) is more than the `room` of `what`.
void refuse_workspace(int nperm, double one, double room, const char *what) {
  char need_text[32], have_text[32];
  format_bytes(one, need_text, sizeof need_text);
  format_bytes(room, have_text, sizeof have_text);
  tarnwick::raise_native_error(
      "workspace", 0,
      "%d permutations on %d threads need %s of permutation workspace, more "
      "than the %s of %s",
      nperm, 1, need_text, have_text, what);
}

}  // namespace

namespace tarnwick {

void begin_call() {
  reserve_stack();
  open_call_knobs();
  largest_team = 1;
  memory_cap = INT_MAX;
}

int call_team() {
  close_call_knobs();
  memory_cap = INT_MAX;
  return largest_team;
}

const char *take_team_warning() {
  if (!start_warning_pending) return nullptr;
  start_warning_pending = false;
  return start_warning;
}

void team_ran(int team) {
  if (team > largest_team) largest_team = team;
  if (team > 1) {
    note_threads_ran();
    // A smaller team lets gcc's runtime end the pool's threads beyond it (they may not
    // have exited yet: they are no longer counted). LLVM's keeps them in its pool, where
    // the next larger team takes them again: they stay counted, as long as they exist
    // (pooled_threads() counts those that do).
    if (team - 1 < pool_count && !runtime_keeps_pool()) pool_count = team - 1;
  }
}

team_work inference_work(const int *row_ptr, const int *na_flag, int nperm, const int *obs,
                         int count) {
  int64_t units = 0;
  for (int q = 0; q < count; ++q) {
    const int i = obs ? obs[q] : q;
    const int64_t len = (int64_t)row_ptr[i + 1] - row_ptr[i];
    if (na_flag[i] == 0 && len > 0) units += (int64_t)nperm * len + 64;
  }
  return team_work{units, ((int64_t)count + run_length - 1) / run_length};
}

int planned_team(int requested, team_work work) {
  if (requested < 1) return 1;  // R's NA is INT_MIN
  int team = requested;
  int limit = omp_get_thread_limit();
  const int procs = omp_get_num_procs();
  const int machine_cap = procs > 16 ? 4 * procs : 64;
  if (limit > machine_cap) limit = machine_cap;
  if (team > limit) team = limit;
  if (forked_from_threaded()) return 1;
  if (call_knobs().team_by_work) {
    int64_t cap = work.units / min_work_per_thread;
    if (cap > work.pieces) cap = work.pieces;
    if (cap < 1) cap = 1;
    if (team > cap) team = (int)cap;
  }
  return team;
}

int decide_team(int requested, team_work work) {
  const int want = planned_team(requested, work);
  if (want <= 1) return 1;
  int team = want < start_limit ? want : start_limit;
  if (team > memory_cap) team = memory_cap;
  if (team <= 1) return 1;
  const int pooled = pooled_threads();
  if (team - 1 > pooled) {
    // A runtime that cannot start a thread ends the process, so the threads it must
    // create are tried first, and it creates them right after, before anything else can
    // take the room they had.
    const int started = start_threads(team - 1 - pooled);
    const int usable = started < 0 ? 1 : pooled + started + 1;
    if (usable < team) {
      if (start_limit == INT_MAX) start_limit = usable;
      if (!start_warning_given) {
        snprintf(start_warning, sizeof start_warning,
                 "only %d of the %d threads asked for by 'threads' (nthreads) could be "
                 "started; running on %d from now on (the results are the same for any "
                 "number of threads)",
                 usable, want, usable);
        start_warning_given = start_warning_pending = true;
      }
      team = usable;
    }
    if (team > 1) team = set_up_pool(team);
  }
  return team;
}

void check_workspace(int n, const int *row_ptr, const int *na_flag, int nperm, int requested,
                     thread_bytes_fn bytes_per_thread) {
  if (nperm < 0 || !call_knobs().workspace_check) return;
  const int nthreads = planned_team(requested, inference_work(row_ptr, na_flag, nperm, nullptr, n));
  const char *what = nullptr;
  const double room = memory_room(&what);
  if (room <= 0) return;
  int n_valid = 0;
  int64_t row_len = 0;
  for (int i = 0; i < n; ++i) {
    if (na_flag[i] != 0) continue;
    ++n_valid;
    const int64_t len = (int64_t)row_ptr[i + 1] - row_ptr[i];
    if (len > row_len) row_len = len;
  }
  // The first thread's workspace must fit; fewer threads, with a warning, where not all of
  // them fit beside the call's result vectors and the R layer's frame
  // (frame_bytes_per_observation): the results are the same. Under an address-space limit each
  // further thread also maps an arena of the C allocator (64 MB) when it first allocates. (The
  // threads' stacks are the thread-start check's.)
  const double one = (double)bytes_per_thread(n, n_valid, row_len, nperm);
  if (one <= room) {
    const double beside = frame_bytes_per_observation * (n > 0 ? n : 0);
    const bool address_space = strstr(what, "ulimit -v") != nullptr;
    const double extra = one + (address_space ? (double)((size_t)64 << 20) : 0.0);
    const double fit = room - beside > one ? 1 + floor((room - beside - one) / extra) : 1;
    if (fit < nthreads) {
      memory_cap = (int)fit;
      if (!start_warning_given) {
        snprintf(start_warning, sizeof start_warning,
                 "only %d of the %d threads asked for by 'threads' (nthreads) fit the %s; "
                 "running on %d (the results are the same for any number of threads)",
                 memory_cap, nthreads, what, memory_cap);
        start_warning_given = start_warning_pending = true;
      }
    }
    return;
  }
  refuse_workspace(nperm, one, room, what);
}

void check_global_workspace(int n, const int *na_flag, int nperm) {
  if (nperm < 1 || !call_knobs().workspace_check) return;
  const char *what = nullptr;
  const double room = memory_room(&what);
  if (room <= 0) return;
  int n_valid = 0;
  for (int i = 0; i < n; ++i) n_valid += na_flag[i] == 0;
  // The permuted values R holds, and one thread's buffers: the values at the observations,
  // the shuffled usable ones, their positions, the centred values and the slot divisors.
  const double one = 8.0 * nperm + 8.0 * ((double)n + n_valid) + 4.0 * n + 8.0 * n + 16.0 * n_valid;
  if (one <= room) return;
  refuse_workspace(nperm, one, room, what);
}

}  // namespace tarnwick
