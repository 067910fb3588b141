// The system probes of the thread decision: a start of plain threads that tells how many the
// runtime could create now, the memory left (cgroup, MemAvailable, RLIMIT_AS, the physical
// memory), the stack sizes, and the fork of a process with threads. Calling thread only (the
// fork handlers run on the forking thread and in the child's only thread): plain variables
// suffice. No OpenMP and no R API: a probe only measures, and the R boundary reports.
#include "system_limits.h"

#include <ctype.h>
#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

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

// Process-wide facts of the fork.
bool team_started = false;     // a team of more than one thread has run in this process
bool threads_at_fork = false;  // the process had other threads when it last forked
bool forked_threaded = false;  // this process was forked from one with either fact
bool fork_handlers_registered = false;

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

}  // namespace

namespace tarnwick {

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
  if (stack < (size_t)PTHREAD_STACK_MIN) stack = (size_t)8 << 20;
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

// A call that first used the room for its allocations and threads could fault on a deeper
// frame.
__attribute__((noinline)) void reserve_stack() {
  const size_t bytes = (size_t)256 << 10;
  volatile char *frame = static_cast<volatile char *>(__builtin_alloca(bytes));
  for (size_t k = 0; k < bytes; k += 4096) frame[k] = 0;
  frame[bytes - 1] = 0;
}

void register_fork_handlers() {
  if (loaded_in_fork()) forked_threaded = true;
  if (fork_handlers_registered) return;
  // The handlers belong to this library: glibc drops them when the library is unloaded.
  if (pthread_atfork(before_fork, nullptr, on_fork_child) == 0) fork_handlers_registered = true;
}

void note_threads_ran() { team_started = true; }

bool forked_from_threaded() { return forked_threaded; }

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

}  // namespace tarnwick
