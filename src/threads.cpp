// The one thread decision: a team no larger than the request, the runtime's limit, the work
// and what the system lets the process start, and 1 after a fork from a threaded process;
// the report of the team that ran; the test settings; the workspace check. Runs on the
// calling thread only; the state it keeps is process-wide by nature (the runtime's pool,
// the fork, the system's limits) and is written outside parallel regions only.
#include "threads.h"

// The OpenMP header before R's, whose short names (match, ...) would rewrite it: kept
// first, out of the sorting of includes.
// clang-format off
#include <omp.h>
// clang-format on
#include <R.h>
#include <Rinternals.h>
#include <ctype.h>
#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <malloc.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "exact_arithmetic.h"
#include "pools.h"
#include "scratch.h"

namespace {

using tarnwick::team_work;
using tarnwick::test_knobs;

// At least this much work per thread (units of a few nanoseconds) and one piece each: a
// team larger than the work costs more in starting threads and touching their workspaces
// than it saves.
constexpr int64_t min_work_per_thread = (int64_t)1 << 20;

// Room that must stay free, beside the stacks, while the probe's threads live: what the
// runtime allocates for its threads and teams, which it cannot do without.
constexpr size_t start_margin_base = (size_t)8 << 20;
#if defined(__clang__)
// LLVM's runtime starts each worker as soon as its stack exists, and the worker's first
// malloc may map an arena of the C allocator (64 MB) before the next stack is mapped: the
// room for an arena per thread must stay free too. (The probe's threads do not allocate:
// arenas are never unmapped, and the probe would keep the room it measures.)
constexpr size_t start_margin_per_thread = (size_t)65 << 20;
#else
constexpr size_t start_margin_per_thread = (size_t)256 << 10;
#endif

constexpr int max_team = 1024;

// The memory the R layer needs per observation beside a call's workspaces: the routine's
// result vectors and the result frame built from them after the call (measured at 270 to
// 410 bytes per observation over the user functions at 10^6 observations; with margin).
// Under an address-space limit the arenas that the team's threads mapped stay mapped
// while the frame is built, so a team that leaves less than this fails in R afterwards.
constexpr double frame_bytes_per_observation = 640.0;

// Process-wide facts. The fork handlers run on the forking thread and in the child's only
// thread; everything else on the calling thread outside regions: plain variables suffice.
bool team_started = false;     // a team of more than one thread has run in this process
bool threads_at_fork = false;  // the process had other threads when it last forked
bool forked_threaded = false;  // this process was forked from one with either fact
bool fork_handlers_registered = false;
int start_limit = INT_MAX;         // the first probe that fell short: no more threads, ever
bool start_warning_given = false;  // the warning of that probe is given once per process
char start_warning[256];
bool start_warning_pending = false;
// The runtime's pooled threads as the last team this library set up left them: their
// thread ids, so that threads another library's smaller team ended are not counted.
pid_t pool_tids[max_team];
int pool_count = 0;
// The current routine call.
bool call_open = false;
test_knobs open_knobs;
int largest_team = 1;
int memory_cap = INT_MAX;  // the most threads whose workspaces and stacks fit the room

// Threads of process `pid` (0: this one), or 0 where the system does not list them.
int thread_count(pid_t pid) {
  char path[64];
  if (pid == 0)
    snprintf(path, sizeof path, "/proc/self/task");
  else
    snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
  DIR *dir = opendir(path);
  if (dir == nullptr) return 0;
  int count = 0;
  while (const dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

// Other threads at the fork may be another library's OpenMP pool: the runtime is shared.
void before_fork() { threads_at_fork = thread_count(0) > 1; }

// After fork() the OpenMP runtime of the child still counts the parent's pooled threads as
// its own, but they do not exist there: a team of more than one thread waits forever or
// crashes.
void on_fork_child() {
  if (team_started || threads_at_fork) forked_threaded = true;
  pool_count = 0;
}

// A child of R's own fork (parallel's mcfork: mclapply, mcparallel, multicore futures)
// that loads the library for the first time has no fork handler behind it, and cannot
// know what the OpenMP runtime it shares held at the fork: an ancestor may have run a team
// and released its pool since, or have gone (an orphan's parent is pid 1). Its runtime may
// still count threads that do not exist here, so it runs on one thread, whatever its
// ancestors hold now.
bool loaded_in_fork() {
  const void *flag = dlsym(RTLD_DEFAULT, "R_isForkedChild");
  return flag != nullptr && *static_cast<const int *>(flag) != 0;
}

// Under an address-space limit the calling thread's stack grows only while there is room:
// a call that first uses the room for its allocations and threads could then fault on a
// deeper frame. The stack the rest of the call needs is mapped before anything else.
__attribute__((noinline)) void reserve_stack() {
  const size_t bytes = (size_t)256 << 10;
  volatile char *frame = static_cast<volatile char *>(__builtin_alloca(bytes));
  for (size_t k = 0; k < bytes; k += 4096) frame[k] = 0;
  frame[bytes - 1] = 0;
}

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
  int alive = 0;
  for (int k = 0; k < pool_count; ++k)
    if (syscall(SYS_tgkill, self, pool_tids[k], 0) == 0) ++alive;
  return alive;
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

// The probe's threads wait until released from the top, so that they hold their stacks and
// their process slots at the same time, as the runtime's team will, and the last ones can
// be let go one by one while the margin does not fit.
struct gate {
  pthread_mutex_t lock;
  pthread_cond_t opened;
  int keep;  // threads with an index below it wait
};

struct gate_seat {
  gate *g;
  int index;
};

void *wait_at_gate(void *arg) {
  const gate_seat *seat = static_cast<const gate_seat *>(arg);
  pthread_mutex_lock(&seat->g->lock);
  while (seat->index < seat->g->keep) pthread_cond_wait(&seat->g->opened, &seat->g->lock);
  pthread_mutex_unlock(&seat->g->lock);
  return nullptr;
}

void set_keep(gate *g, int keep) {
  pthread_mutex_lock(&g->lock);
  g->keep = keep;
  pthread_cond_broadcast(&g->opened);
  pthread_mutex_unlock(&g->lock);
}

// Whether `bytes` more of address space can be had now.
bool room_for(size_t bytes) {
  void *p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, bytes);
  return true;
}

// Starts up to `count` threads with the runtime's stack size at once and keeps as many of
// them as leave the margin free; joins them all. Returns how many were kept.
int start_threads(int count) {
  if (count <= 0) return 0;
  pthread_t *ids = (pthread_t *)malloc(sizeof(pthread_t) * (size_t)count);
  gate_seat *seats = (gate_seat *)malloc(sizeof(gate_seat) * (size_t)count);
  pthread_attr_t attr;
  if (ids == nullptr || seats == nullptr || pthread_attr_init(&attr) != 0) {
    free(ids);
    free(seats);
    return 0;
  }
  // The stacks are the probe's own mappings, unmapped as soon as it ends: the thread
  // library would keep some of its own for reuse, and the runtime's slightly larger stacks
  // could not reuse them.
  size_t stack = worker_stack_size();
  if (stack < PTHREAD_STACK_MIN) stack = (size_t)8 << 20;
  const long page = sysconf(_SC_PAGESIZE);
  stack = (stack + (size_t)page - 1) / (size_t)page * (size_t)page;
  void **stacks = (void **)calloc((size_t)count, sizeof(void *));
  if (stacks == nullptr) {
    pthread_attr_destroy(&attr);
    free(ids);
    free(seats);
    return 0;
  }
  gate g;
  pthread_mutex_init(&g.lock, nullptr);
  pthread_cond_init(&g.opened, nullptr);
  g.keep = INT_MAX;
  int started = 0;
  while (started < count) {
    void *mem = mmap(nullptr, stack, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) break;
    stacks[started] = mem;
    seats[started] = gate_seat{&g, started};
    if (pthread_attr_setstack(&attr, mem, stack) != 0 ||
        pthread_create(&ids[started], &attr, wait_at_gate, &seats[started]) != 0) {
      munmap(mem, stack);
      stacks[started] = nullptr;
      break;
    }
    ++started;
  }
  int kept = started;
  while (kept > 0 && !room_for(start_margin_base + start_margin_per_thread * (size_t)kept)) {
    set_keep(&g, kept - 1);
    pthread_join(ids[kept - 1], nullptr);
    --kept;
  }
  set_keep(&g, 0);
  for (int k = 0; k < kept; ++k) pthread_join(ids[k], nullptr);
  for (int k = 0; k < started; ++k) munmap(stacks[k], stack);
  free(stacks);
  pthread_cond_destroy(&g.opened);
  pthread_mutex_destroy(&g.lock);
  pthread_attr_destroy(&attr);
  free(ids);
  free(seats);
  if (kept == 0 && !room_for(start_margin_base)) return -1;
  return kept;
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
  team_started = team_started || got > 1;
  return got;
}

// The test settings of the environment: a whole number >= 1, or 0.
int whole_setting(const char *name) {
  const char *v = getenv(name);
  if (v == nullptr) return 0;
  char *end = nullptr;
  const long k = strtol(v, &end, 10);
  return end != v && k >= 1 && k <= INT_MAX ? (int)k : 0;
}

// One line of a /proc or cgroup file as a number of bytes (kB where `kb`), or -1.
double read_number(const char *path, const char *key, bool kb) {
  FILE *f = fopen(path, "r");
  if (f == nullptr) return -1;
  char line[512];
  double value = -1;
  const size_t key_len = key ? strlen(key) : 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (key && strncmp(line, key, key_len) != 0) continue;
    const char *p = line + key_len;
    while (*p == ' ' || *p == '\t' || *p == ':') ++p;
    if (!isdigit((unsigned char)*p)) break;
    value = strtod(p, nullptr) * (kb ? 1024.0 : 1.0);
    break;
  }
  fclose(f);
  return value;
}

// The least room, over the cgroup of this process and its ancestors, between a memory
// limit and the current use (cgroup v2 memory.max, or v1 memory.limit_in_bytes); -1 when
// there is no limit.
double cgroup_room() {
  FILE *f = fopen("/proc/self/cgroup", "r");
  if (f == nullptr) return -1;
  char line[1024], v2[1024] = "", v1[1024] = "";
  while (fgets(line, sizeof line, f) != nullptr) {
    line[strcspn(line, "\n")] = '\0';
    if (strncmp(line, "0::", 3) == 0) snprintf(v2, sizeof v2, "%s", line + 3);
    const char *mem = strstr(line, ":memory:");
    if (mem != nullptr) snprintf(v1, sizeof v1, "%s", mem + 8);
  }
  fclose(f);
  double best = -1;
  const struct {
    const char *path, *root, *limit, *usage;
  } kinds[] = {{v2, "/sys/fs/cgroup", "memory.max", "memory.current"},
               {v1, "/sys/fs/cgroup/memory", "memory.limit_in_bytes", "memory.usage_in_bytes"}};
  for (const auto &k : kinds) {
    if (k.path[0] == '\0') continue;
    char dir[1024];
    snprintf(dir, sizeof dir, "%s", strcmp(k.path, "/") == 0 ? "" : k.path);
    for (;;) {
      char limit_path[2200], usage_path[2200];
      snprintf(limit_path, sizeof limit_path, "%s%s/%s", k.root, dir, k.limit);
      snprintf(usage_path, sizeof usage_path, "%s%s/%s", k.root, dir, k.usage);
      const double limit = read_number(limit_path, nullptr, false);
      const double usage = read_number(usage_path, nullptr, false);
      // "max" (v2) reads as no number; v1 writes "no limit" as a number near 2^63.
      if (limit >= 0 && usage >= 0 && limit < 9e18) {
        const double room = limit > usage ? limit - usage : 0;
        if (best < 0 || room < best) best = room;
      }
      if (dir[0] == '\0') break;
      char *slash = strrchr(dir, '/');
      if (slash == nullptr) break;
      *slash = '\0';
    }
  }
  return best;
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

test_knobs read_test_knobs() {
  test_knobs k;
  const char *by_work = getenv("TARNWICK_TEAM_BY_WORK");
  k.team_by_work = !(by_work != nullptr && strcmp(by_work, "0") == 0);
  k.block_observations = whole_setting("TARNWICK_BLOCK_OBSERVATIONS");
  const char *lanes = getenv("TARNWICK_LANES");
  k.lanes = lanes == nullptr              ? 0
            : strcmp(lanes, "1") == 0     ? 1
            : strcmp(lanes, "plain") == 0 ? 2
            : strcmp(lanes, "4") == 0     ? 4
            : strcmp(lanes, "8") == 0     ? 8
                                          : 0;
  const char *check = getenv("TARNWICK_WORKSPACE_CHECK");
  k.workspace_check = !(check != nullptr && strcmp(check, "0") == 0);
  return k;
}

test_knobs call_knobs() { return call_open ? open_knobs : read_test_knobs(); }

void begin_call() {
  reserve_stack();
  open_knobs = read_test_knobs();
  call_open = true;
  largest_team = 1;
  memory_cap = INT_MAX;
}

int call_team() {
  call_open = false;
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
    team_started = true;
    // A smaller team lets gcc's runtime end the pool's threads beyond it (they may not
    // have exited yet: they are no longer counted). LLVM's keeps them in its pool, where
    // the next larger team takes them again: they stay counted, as long as they exist
    // (pooled_threads() counts those that do).
    if (team - 1 < pool_count && !runtime_keeps_pool()) pool_count = team - 1;
  }
}

void register_fork_handlers() {
  if (loaded_in_fork()) forked_threaded = true;
  if (fork_handlers_registered) return;
  // The handlers belong to this library: glibc drops them when the library is unloaded.
  if (pthread_atfork(before_fork, nullptr, on_fork_child) == 0) fork_handlers_registered = true;
}

bool forked_from_threaded() { return forked_threaded; }

team_work inference_work(int n, const int *row_ptr, const int *na_flag, int nperm) {
  int64_t units = 0;
  for (int i = 0; i < n; ++i) {
    const int64_t len = (int64_t)row_ptr[i + 1] - row_ptr[i];
    if (na_flag[i] == 0 && len > 0) units += (int64_t)nperm * len + 64;
  }
  return team_work{units, ((int64_t)n + run_length - 1) / run_length};
}

int planned_team(int requested, team_work work) {
  if (requested < 1) return 1;  // R's NA is INT_MIN
  int team = requested;
  int limit = omp_get_thread_limit();
  const int procs = omp_get_num_procs();
  const int machine_cap = procs > 16 ? 4 * procs : 64;
  if (limit > machine_cap) limit = machine_cap;
  if (team > limit) team = limit;
  if (forked_threaded) return 1;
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
  if (call_open && team > memory_cap) team = memory_cap;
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

uint64_t thread_bytes(int n, int n_valid, int64_t row_len, int nperm) {
  // The buffers as the permutation pass sizes them: its slot count and its pool plan.
  const int64_t m = (int64_t)n_valid - 1;
  int64_t slot_count = row_len < m ? row_len : m;
  if (slot_count < 0) slot_count = 0;
  // Two columns: the most that the statistics of the five routines but the multivariate
  // one sum over (its wider sums add at most 16 bytes per variable and lane).
  const int lanes = choose_kernel(n_valid, 2).lanes;
  const uint64_t buffers = thread_buffers_parts(lanes, n_valid, nperm, (int)slot_count, 2).bytes();
  const uint64_t workspace = 12 * (uint64_t)(n > 0 ? n : 0) + 8 * (uint64_t)nperm;
  return workspace + buffers;
}

double memory_room(const char **what) {
  double room = -1;
  const char *name = "";
  auto consider = [&](double r, const char *label) {
    if (r >= 0 && (room < 0 || r < room)) {
      room = r;
      name = label;
    }
  };
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0)
    consider((double)pages * (double)page_size, "physical memory of this machine");
  consider(read_number("/proc/meminfo", "MemAvailable", true),
           "memory available on this machine (MemAvailable)");
  consider(cgroup_room(), "memory left under the control group's limit (memory.max)");
  struct rlimit as;
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    // The free blocks that the C allocator holds are mapped already and count as used.
    const double used = read_number("/proc/self/status", "VmSize", true);
    const double limit = (double)as.rlim_cur;
    const double held_free = (double)mallinfo2().fordblks;
    if (used >= 0)
      consider((limit > used ? limit - used : 0) + held_free,
               "address space left under the process's limit (ulimit -v)");
  }
  if (what != nullptr) *what = name;
  return room < 0 ? 0 : room;
}

void check_workspace(int n, const int *row_ptr, const int *na_flag, int nperm, int requested) {
  if (nperm < 0 || !call_knobs().workspace_check) return;
  const int nthreads = planned_team(requested, inference_work(n, row_ptr, na_flag, nperm));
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
  const double one = (double)thread_bytes(n, n_valid, row_len, nperm);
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
  char need_text[32], have_text[32];
  format_bytes(one, need_text, sizeof need_text);
  format_bytes(room, have_text, sizeof have_text);
  raise_native_error("workspace", 0,
                     "%d permutations on %d threads need %s of permutation workspace, more "
                     "than the %s of %s",
                     nperm, 1, need_text, have_text, what);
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
  char need_text[32], have_text[32];
  format_bytes(one, need_text, sizeof need_text);
  format_bytes(room, have_text, sizeof have_text);
  raise_native_error("workspace", 0,
                     "%d permutations on %d threads need %s of permutation workspace, more "
                     "than the %s of %s",
                     nperm, 1, need_text, have_text, what);
}

}  // namespace tarnwick
