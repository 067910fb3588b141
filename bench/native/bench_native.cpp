// Native benchmark of the inference passes and of the bare draw loop they are measured
// against. One configuration per process, so that the peak resident size (VmHWM) belongs
// to that configuration alone:
//
//   bench_native STAT N NPERM THREADS REPS [SEED]
//   bench_native --header
//
// STAT is one of bimoran, geary, mgeary1, mgeary2, mgeary5, g, gstar (the library's
// inference passes) or floor_mod, floor_gm (the bare loop: per-observation stream, k draws
// per permutation with the rejection rule, partial Fisher-Yates swap on a pool of n - 1
// candidates, gather and multiply-add; floor_mod reduces with a 64-bit modulo as rng_int
// does, floor_gm with the precomputed per-slot reciprocal the engine uses; floor_gm_huge is
// floor_gm with the pools and the values on transparent huge pages).
// The graph is a queen-contiguity grid of nr x nc = N cells with binary weights.
// Prints one CSV line (the header with --header).
#define CSTACK_DEFNS 1
#include <Rembedded.h>
#include <Rinterface.h>
#include <omp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "streams.h"
#include "tarnwick.h"

namespace {

struct grid {
  int n, nr, nc;
  std::vector<int> row_ptr, col_idx;
  std::vector<double> weights;
};

// Rows as close to square as an exact factorisation of n allows.
void grid_shape(int n, int *nr, int *nc) {
  int r = 1;
  for (int d = 1; (int64_t)d * d <= n; ++d)
    if (n % d == 0) r = d;
  *nr = r;
  *nc = n / r;
}

grid queen_grid(int n) {
  grid g;
  g.n = n;
  grid_shape(n, &g.nr, &g.nc);
  g.row_ptr.assign((size_t)n + 1, 0);
  g.col_idx.reserve((size_t)n * 8);
  for (int r = 0; r < g.nr; ++r)
    for (int c = 0; c < g.nc; ++c) {
      for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc) {
          if (dr == 0 && dc == 0) continue;
          const int rr = r + dr, cc = c + dc;
          if (rr < 0 || rr >= g.nr || cc < 0 || cc >= g.nc) continue;
          g.col_idx.push_back(rr * g.nc + cc);
        }
      g.row_ptr[(size_t)r * g.nc + c + 1] = (int)g.col_idx.size();
    }
  g.weights.assign(g.col_idx.size(), 1.0);
  return g;
}

// Fixed pseudo-random values in [-1, 1), independent of the library's streams.
std::vector<double> values(int n, uint64_t salt) {
  std::vector<double> v((size_t)n);
  uint64_t z = 0x5EEDULL ^ (salt * 0x9E3779B97F4A7C15ULL);
  for (int i = 0; i < n; ++i)
    v[i] = (double)(tarnwick::splitmix64_step(&z) >> 11) * 0x1.0p-52 - 1.0;
  return v;
}

long vm_hwm_kb() {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "VmHWM:", 6) == 0) {
      kb = strtol(line + 6, nullptr, 10);
      break;
    }
  fclose(f);
  return kb;
}

// rng_int exactly: threshold and remainder by 64-bit division on every call.
inline int draw_mod(uint64_t *s, int k) {
  const uint64_t bound = (uint64_t)k;
  const uint64_t threshold = (0 - bound) % bound;
  uint64_t r;
  do {
    r = tarnwick::xoshiro_step(s);
  } while (r < threshold);
  return (int)(r % bound);
}

// Permutations of one observation: k draws, swaps, then the gather; raw pointers only, so
// that nothing the compiler must reload sits between the draws.
template <bool GM>
double floor_obs(uint64_t *st, const tarnwick::slot_divisor *slots, int m, int *pool,
                 const double *x, const double *w, int k, int nperm, double *vals) {
  double sum = 0.0;
  for (int p = 0; p < nperm; ++p) {
    for (int t = 0; t < k; ++t) {
      const int j = t + (GM ? (int)tarnwick::draw(st, slots[t]) : draw_mod(st, m - t));
      const int a = pool[t];
      pool[t] = pool[j];
      pool[j] = a;
    }
    double acc = 0.0;
    for (int t = 0; t < k; ++t) acc += x[pool[t]] * w[t];
    vals[p] = acc;
    sum += acc;
  }
  return sum;
}

// The bare loop. Each thread owns a pool of n - 1 candidates that is shuffled in place and
// never refilled or undone, a weight buffer and nperm slots for the permuted values; each
// observation writes the sum of its permuted values so that nothing can be optimised away.
// Memory for the bare loop: with huge set, 2 MiB-aligned and advised for transparent huge
// pages (this system enables them only on request), to show what TLB misses cost.
void *floor_alloc(size_t bytes, bool huge) {
  if (!huge) return malloc(bytes ? bytes : 1);
  const size_t align = (size_t)2 << 20;
  const size_t size = (bytes + align - 1) / align * align;
  void *p = aligned_alloc(align, size ? size : align);
  if (p) madvise(p, size ? size : align, MADV_HUGEPAGE);
  return p;
}

template <bool GM>
void floor_pass(const grid &g, const double *x_in, int nperm, uint64_t seed, int nthreads,
                double *out, bool huge) {
  const int n = g.n, m = n - 1;
  int max_k = 0;
  for (int i = 0; i < n; ++i) max_k = std::max(max_k, g.row_ptr[i + 1] - g.row_ptr[i]);
  std::vector<tarnwick::slot_divisor> slots((size_t)max_k);
  for (int t = 0; t < max_k; ++t) slots[t] = tarnwick::make_slot_divisor((uint64_t)(m - t));
  const int *rp = g.row_ptr.data(), *ci = g.col_idx.data();
  const double *wt = g.weights.data();
  double *x_copy = nullptr;
  if (huge) {
    x_copy = (double *)floor_alloc(sizeof(double) * (size_t)n, true);
    memcpy(x_copy, x_in, sizeof(double) * (size_t)n);
  }
  const double *x = huge ? x_copy : x_in;
  const tarnwick::slot_divisor *slots_p = slots.data();
#pragma omp parallel num_threads(nthreads)
  {
    int *pool = (int *)floor_alloc(sizeof(int) * (size_t)(m > 0 ? m : 1), huge);
    double *w = (double *)malloc(sizeof(double) * (size_t)(max_k > 0 ? max_k : 1));
    double *vals = (double *)malloc(sizeof(double) * (size_t)(nperm > 0 ? nperm : 1));
    for (int q = 0; q < m; ++q) pool[q] = q;
#pragma omp for schedule(dynamic, 8)
    for (int i = 0; i < n; ++i) {
      int k = 0;
      for (int j = rp[i]; j < rp[i + 1]; ++j)
        if (ci[j] != i) w[k++] = wt[j];
      uint64_t st[4];
      tarnwick::derive_stream(seed, i, st);
      const double sum = floor_obs<GM>(st, slots_p, m, pool, x, w, k, nperm, vals);
      out[i] = sum + (nperm > 0 ? vals[nperm - 1] * 0.0 : 0.0);
    }
    free(pool);
    free(w);
    free(vals);
  }
  free(x_copy);
}

// Busy CPU seconds of the whole machine so far (all processes), from /proc/stat.
double machine_busy_s() {
  FILE *f = fopen("/proc/stat", "r");
  if (!f) return 0.0;
  unsigned long long v[8] = {0};
  const int got = fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                         &v[3], &v[4], &v[5], &v[6], &v[7]);
  fclose(f);
  if (got < 8) return 0.0;
  const double hz = (double)sysconf(_SC_CLK_TCK);
  return (double)(v[0] + v[1] + v[2] + v[5] + v[6] + v[7]) / hz;  // all but idle and iowait
}

double own_cpu_s() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + 1e-6 * (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

void start_r() {
  if (!getenv("R_HOME")) setenv("R_HOME", R_HOME_DIR_FALLBACK, 1);
  const char *argv[] = {"bench_native", "--vanilla", "--silent", "--no-echo"};
  Rf_initEmbeddedR(4, (char **)argv);
  R_CStackLimit = (uintptr_t)-1;  // worker threads have stacks of their own
}

const char *header =
    "kind,stat,nvar,n,nr,nc,entries,mean_k,n_processed,nperm,threads,reps,median_s,min_s,"
    "ns_per_draw,ns_per_draw_var,hwm_base_kb,hwm_data_kb,hwm_peak_kb,ws_theory_bytes,"
    "checksum,other_busy_cores";

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "--header") == 0) {
    puts(header);
    return 0;
  }
  if (argc < 6) {
    fprintf(stderr, "usage: %s STAT N NPERM THREADS REPS [SEED] | --header\n", argv[0]);
    return 2;
  }
  const std::string stat = argv[1];
  const int n = atoi(argv[2]), nperm = atoi(argv[3]), threads = atoi(argv[4]);
  const int reps = atoi(argv[5]);
  const uint64_t seed = argc > 6 ? strtoull(argv[6], nullptr, 10) : 123456789ULL;
  int nvar = 1;
  if (stat.rfind("mgeary", 0) == 0) nvar = atoi(stat.c_str() + 6);
  const bool is_floor = stat.rfind("floor", 0) == 0;
  const char *known[] = {"bimoran", "geary", "mgeary1", "mgeary2", "mgeary5",
                         "g",       "gstar", "floor_mod", "floor_gm", "floor_gm_huge"};
  if (std::find_if(std::begin(known), std::end(known),
                   [&](const char *s) { return stat == s; }) == std::end(known) ||
      n < 2 || nperm < 0 || threads < 1 || reps < 1) {
    fprintf(stderr, "bad arguments\n");
    return 2;
  }

  start_r();
  const long hwm_base = vm_hwm_kb();

  const grid g = queen_grid(n);
  const int entries = (int)g.col_idx.size();
  const double mean_k = (double)entries / n;  // no self entries, no exclusions
  std::vector<std::vector<double>> cols;
  for (int v = 0; v < std::max(nvar, 2); ++v) cols.push_back(values(n, (uint64_t)v + 1));
  std::vector<const double *> col_ptrs;
  for (int v = 0; v < nvar; ++v) col_ptrs.push_back(cols[v].data());
  const double *x = cols[0].data(), *y = cols[1].data();
  std::vector<int> na((size_t)n, 0), cluster((size_t)n, 0);
  std::vector<double> stat_val((size_t)n), lag((size_t)n), p((size_t)n), mean((size_t)n),
      var((size_t)n), skew((size_t)n), kurt((size_t)n);
  const int *rp = g.row_ptr.data(), *ci = g.col_idx.data();
  const double *w = g.weights.data();
  const int *nf = na.data();

  // Observed pass once (its values are the inference pass's input), on all requested threads.
  if (stat == "bimoran")
    compute_bimoran(n, rp, ci, w, x, y, nf, stat_val.data(), lag.data(), cluster.data(),
                    threads);
  else if (stat == "geary")
    compute_localgeary(n, rp, ci, w, x, nf, stat_val.data(), cluster.data(), threads);
  else if (nvar > 1 || stat == "mgeary1")
    compute_localmultigeary(n, nvar, rp, ci, w, col_ptrs.data(), nf, stat_val.data(),
                            cluster.data(), threads);
  else if (stat == "g")
    compute_localg(n, rp, ci, w, x, nf, stat_val.data(), cluster.data(), threads);
  else if (stat == "gstar")
    compute_localgstar(n, rp, ci, w, x, nf, stat_val.data(), cluster.data(), threads);
  // Touch every output page so that the data phase's peak includes them.
  std::fill(p.begin(), p.end(), 0.0);
  std::fill(mean.begin(), mean.end(), 0.0);
  std::fill(var.begin(), var.end(), 0.0);
  std::fill(skew.begin(), skew.end(), 0.0);
  std::fill(kurt.begin(), kurt.end(), 0.0);
  const long hwm_data = vm_hwm_kb();

  std::vector<double> times;
  const double busy0 = machine_busy_s(), own0 = own_cpu_s(), wall0 = omp_get_wtime();
  for (int r = 0; r < reps; ++r) {
    const double t0 = omp_get_wtime();
    if (stat == "bimoran")
      compute_bimoran_pvalues(n, rp, ci, w, x, y, nf, stat_val.data(), nperm, seed, threads,
                              0, p.data(), mean.data(), var.data(), skew.data(), kurt.data());
    else if (stat == "geary")
      compute_localgeary_pvalues(n, rp, ci, w, x, nf, stat_val.data(), nperm, seed, threads, 0,
                                 p.data(), mean.data(), var.data(), cluster.data(),
                                 skew.data(), kurt.data());
    else if (stat.rfind("mgeary", 0) == 0)
      compute_localmultigeary_pvalues(n, nvar, rp, ci, w, col_ptrs.data(), nf,
                                      stat_val.data(), nperm, seed, threads, 0, p.data(),
                                      mean.data(), var.data(), cluster.data(), skew.data(),
                                      kurt.data());
    else if (stat == "g")
      compute_localg_pvalues(n, rp, ci, w, x, nf, stat_val.data(), nperm, seed, threads, 0,
                             p.data(), mean.data(), var.data(), skew.data(), kurt.data());
    else if (stat == "gstar")
      compute_localgstar_pvalues(n, rp, ci, w, x, nf, stat_val.data(), nperm, seed, threads,
                                 0, p.data(), mean.data(), var.data(), skew.data(),
                                 kurt.data());
    else if (stat == "floor_mod")
      floor_pass<false>(g, x, nperm, seed, threads, p.data(), false);
    else
      floor_pass<true>(g, x, nperm, seed, threads, p.data(), stat == "floor_gm_huge");
    times.push_back(omp_get_wtime() - t0);
  }
  const long hwm_peak = vm_hwm_kb();
  // Cores kept busy by other processes while this configuration ran (a noise gauge).
  const double wall = omp_get_wtime() - wall0;
  const double other = wall > 0 ? ((machine_busy_s() - busy0) - (own_cpu_s() - own0)) / wall : 0.0;

  // The engine's checksum (sum of p-values and means) is the same for every thread count;
  // the bare loop's is not, since its pools are never refilled.
  double checksum = 0.0;
  int processed = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] == p[i]) ++processed;
    checksum += (p[i] == p[i] ? p[i] : 0.0) + (is_floor ? 0.0 : mean[i] == mean[i] ? mean[i] : 0.0);
  }
  const double med = median(times);
  const double draws = (double)processed * nperm * mean_k;
  const double ns = draws > 0 ? med / draws * 1e9 : 0.0;
  // Per-thread workspace of the engine plus the shared list of usable observations.
  const int64_t ws = (int64_t)threads * (12 * (int64_t)n + 8 * (int64_t)nperm) + 4 * (int64_t)n;
  printf("%s,%s,%d,%d,%d,%d,%d,%.4f,%d,%d,%d,%d,%.6f,%.6f,%.4f,%.4f,%ld,%ld,%ld,%lld,%.10g,%.2f\n",
         is_floor ? "floor" : "engine", stat.c_str(), nvar, n, g.nr, g.nc, entries, mean_k,
         processed, nperm, threads, reps, med, *std::min_element(times.begin(), times.end()),
         ns, ns / nvar, hwm_base, hwm_data, hwm_peak, (long long)ws, checksum, other > 0 ? other : 0.0);
  fflush(stdout);
  _exit(0);  // skip R's shutdown; nothing to save
}
