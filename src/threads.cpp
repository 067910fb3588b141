// Thread teams of the R routines: one thread after a fork from a process that ran a team,
// no more threads than can be started, and no workspace larger than the machine's memory.
// Runs on R's main thread only; the one piece of state it keeps is process-wide by nature.
#include "threads.h"

#include <R.h>
#include <Rinternals.h>
#include <ctype.h>
#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "exact_arithmetic.h"
#include "pools.h"

namespace {

// Process-wide facts, written on R's main thread and by the fork handlers (which run on
// the forking thread, and in the child's only thread), so plain variables suffice.
bool team_started = false;          // a team of more than one thread has run in this process
bool threads_at_fork = false;       // the process had other threads when it last forked
bool forked_from_threaded = false;  // this process was forked from one with either fact
int largest_checked_team = 1;       // every thread of a team this large was started once
bool fork_handlers_registered = false;

// Threads of this process, or 0 where the system does not list them.
int thread_count() {
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  int count = 0;
  while (const dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

// Other threads at the fork may be another library's OpenMP pool: the runtime is shared.
void before_fork() { threads_at_fork = thread_count() > 1; }

// After fork() the OpenMP runtime of the child still counts the parent's pooled threads as
// its own, but they do not exist there: a team of more than one thread waits forever or
// crashes.
void on_fork_child() {
  if (team_started || threads_at_fork) forked_from_threaded = true;
}

// A stack size as the OpenMP runtimes read it: a whole number with an optional unit
// B, K, M or G, kilobytes when none is given. 0 when the value is not of that form.
size_t parse_stack_size(const char *text) {
  while (isspace((unsigned char)*text)) ++text;
  if (!isdigit((unsigned char)*text)) return 0;
  char *end = nullptr;
  const unsigned long long value = strtoull(text, &end, 10);
  while (isspace((unsigned char)*end)) ++end;
  int shift = 10;
  if (*end != '\0') {
    const char *units = "BKMG", *unit = strchr(units, toupper((unsigned char)*end));
    if (unit == nullptr) return 0;
    shift = 10 * (int)(unit - units);
    ++end;
    while (isspace((unsigned char)*end)) ++end;
    if (*end != '\0') return 0;
  }
  if (value > ((unsigned long long)SIZE_MAX >> shift)) return 0;
  return (size_t)(value << shift);
}

// The stack size of the runtime's worker threads: its environment variable when set,
// otherwise the thread library's default (LLVM's runtime takes at least 4 MB).
size_t worker_stack_size() {
#if defined(__clang__)
  const char *names[] = {"OMP_STACKSIZE", "KMP_STACKSIZE"};
#else
  const char *names[] = {"OMP_STACKSIZE", "GOMP_STACKSIZE"};
#endif
  for (const char *name : names) {
    const char *value = getenv(name);
    if (value == nullptr) continue;
    const size_t bytes = parse_stack_size(value);
    if (bytes > 0) return bytes;
  }
  size_t bytes = 0;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &bytes);
    pthread_attr_destroy(&attr);
  }
#if defined(__clang__)
  if (bytes < ((size_t)4 << 20)) bytes = (size_t)4 << 20;
#endif
  return bytes;
}

// The probe threads wait until all of them exist, so that they hold their stacks and their
// process slots at the same time, as the runtime's team will.
struct gate {
  pthread_mutex_t lock;
  pthread_cond_t opened;
  bool open;
};

void *wait_at_gate(void *arg) {
  gate *g = static_cast<gate *>(arg);
  pthread_mutex_lock(&g->lock);
  while (!g->open) pthread_cond_wait(&g->opened, &g->lock);
  pthread_mutex_unlock(&g->lock);
  return nullptr;
}

// Starts up to `count` threads with the runtime's stack size at once, then joins them all.
// Returns how many could be started.
int start_threads(int count) {
  pthread_t *ids = (pthread_t *)malloc(sizeof(pthread_t) * (size_t)count);
  if (ids == nullptr) return 0;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    free(ids);
    return 0;
  }
  const size_t stack = worker_stack_size();
  if (stack > 0) pthread_attr_setstacksize(&attr, stack);
  gate g;
  pthread_mutex_init(&g.lock, nullptr);
  pthread_cond_init(&g.opened, nullptr);
  g.open = false;
  int started = 0;
  while (started < count && pthread_create(&ids[started], &attr, wait_at_gate, &g) == 0) ++started;
  pthread_mutex_lock(&g.lock);
  g.open = true;
  pthread_cond_broadcast(&g.opened);
  pthread_mutex_unlock(&g.lock);
  for (int k = 0; k < started; ++k) pthread_join(ids[k], nullptr);
  pthread_cond_destroy(&g.opened);
  pthread_mutex_destroy(&g.lock);
  pthread_attr_destroy(&attr);
  free(ids);
  return started;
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

}  // namespace

namespace tarnwick {

void register_fork_handlers() {
  if (fork_handlers_registered) return;
  // The handlers belong to this library: glibc drops them when the library is unloaded.
  if (pthread_atfork(before_fork, nullptr, on_fork_child) == 0) fork_handlers_registered = true;
}

int team_size(int nthreads) {
  if (nthreads <= 1) return 1;
  if (forked_from_threaded) return 1;
  if (nthreads > largest_checked_team) {
    // A runtime that cannot start a thread ends the process, so the threads are tried
    // first. The threads of an earlier, smaller team may still be pooled: counting them
    // again only makes the check stricter.
    const int started = start_threads(nthreads - 1);
    if (started < nthreads - 1) {
      const int usable = started + 1;
      Rf_warning(
          "only %d of the %d threads asked for by 'threads' (nthreads) could be "
          "started; running on %d (the results are the same for any number of "
          "threads)",
          usable, nthreads, usable);
      if (usable > 1) team_started = true;
      return usable;
    }
    largest_checked_team = nthreads;
  }
  team_started = true;
  return nthreads;
}

uint64_t thread_bytes(int n, int n_valid, int64_t row_len, int nperm) {
  // The buffers as the permutation pass sizes them: its slot count and its pool plan.
  const int64_t m = (int64_t)n_valid - 1;
  int64_t slot_count = row_len < m ? row_len : m;
  if (slot_count < 0) slot_count = 0;
  // Two columns: the most that the statistics of the five routines but the multivariate
  // one sum over (its wider sums add at most 16 bytes per variable and lane).
  const int lanes = choose_kernel(n_valid, 2).lanes;
  const uint64_t buffers =
      thread_buffers_parts(lanes, n_valid, nperm, (int)slot_count, 2).bytes();
  const uint64_t workspace = 12 * (uint64_t)(n > 0 ? n : 0) + 8 * (uint64_t)nperm;
  return workspace + buffers;
}

void check_workspace(int n, const int *row_ptr, const int *na_flag, int nperm, int nthreads) {
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0 || nperm < 0 || nthreads < 1) return;
  int n_valid = 0;
  int64_t row_len = 0;
  for (int i = 0; i < n; ++i) {
    if (na_flag[i] != 0) continue;
    ++n_valid;
    const int64_t len = (int64_t)row_ptr[i + 1] - row_ptr[i];
    if (len > row_len) row_len = len;
  }
  const double physical = (double)pages * (double)page_size;
  const double needed = (double)nthreads * (double)thread_bytes(n, n_valid, row_len, nperm);
  if (needed <= physical) return;
  char need_text[32], have_text[32];
  format_bytes(needed, need_text, sizeof need_text);
  format_bytes(physical, have_text, sizeof have_text);
  Rf_error(
      "'nsim' (nperm) = %d with 'threads' (nthreads) = %d needs %s of permutation "
      "workspace, more than the %s of physical memory of this machine: use a smaller "
      "'nsim' or fewer 'threads'",
      nperm, nthreads, need_text, have_text);
}

}  // namespace tarnwick
