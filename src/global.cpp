// Global Moran's I and Geary's c with a permutation test under total randomisation: the
// usable values are shuffled over the usable observations, the graph stays. Permutation p
// draws from the stream of (seed, p) alone and writes only its own slot, so the values do
// not depend on the thread count or the schedule. No R API inside a parallel region.
#include <omp.h>
#include <stdint.h>

#include "exact_arithmetic.h"
#include "graph.h"
#include "scratch.h"
#include "streams.h"
#include "tarnwick.h"
#include "threads.h"

TARNWICK_EXACT_BEGIN

namespace {

using namespace tarnwick;

enum class global_kind { moran, geary };

// The parts of the statistic that a permutation leaves as they are: the centred values,
// the number of usable observations, the weight total S0 of their valid entries and the
// sum of squares.
struct global_frame {
  int n_valid;
  double S0, ss;
};

// The cross-product (Moran) or the weighted squared differences (Geary) of y over every
// valid entry of every usable normal row: rows ascending, entries in list order.
inline double global_sum(const graph &g, global_kind kind, const double *y) {
  double total = 0.0;
  for (int i = 0; i < g.n; ++i) {
    if (classify_row(g, i) != row_kind::normal) continue;
    const double yi = y[i];
    if (kind == global_kind::moran) {
      double lag = 0.0;
      for_each_valid(g, i, [&](int c, double w) { lag += w * y[c]; });
      total += yi * lag;
    } else {
      double diffs = 0.0;
      for_each_valid(g, i, [&](int c, double w) {
        const double d = yi - y[c];
        diffs += w * (d * d);
      });
      total += diffs;
    }
  }
  return total;
}

// I = (n / S0) * (sum / ss);  c = ((n - 1) / (2 S0)) * (sum / ss).
inline double global_value(global_kind kind, const global_frame &f, double sum) {
  if (kind == global_kind::moran) return ((double)f.n_valid / f.S0) * (sum / f.ss);
  return ((double)(f.n_valid - 1) / (2.0 * f.S0)) * (sum / f.ss);
}

// Permutations handed out at a time, and the work (entries read) a block of permutations
// holds per thread between two checks for a user interrupt.
constexpr int perm_run = 4;
constexpr int64_t block_entries_per_thread = (int64_t)1 << 24;

// Permutations of the usable values v[valid[q]] under total randomisation, for every global
// test (Moran's I, Geary's c, global G, the join tables): permutation p is a full Fisher-Yates
// shuffle of the usable values in ascending order, front to back, from the stream of (seed, p),
// so one seed moves the values the same way for every test. eval(p, y) reads the permuted
// values placed at the observations (excluded ones hold v's entry and are never read) and
// writes only permutation p's outputs; it must not call the R API. per_perm: the work of one.
template <class Eval>
void shuffle_pass(scratch *s, int n, const int *valid, int m, const double *v, int nperm,
                  uint64_t seed, int nthreads, int64_t per_perm, const Eval &eval) {
  if (nperm < 1) return;
  const int64_t runs = ((int64_t)nperm + perm_run - 1) / perm_run;
  const int T = decide_team(nthreads, team_work{(int64_t)nperm * per_perm, runs});
  double *const buffers = scratch_array<double>(s, (int64_t)T * ((int64_t)n + m));
  slot_divisor *const slots = scratch_array<slot_divisor>(s, m);
  for (int t = 0; t < m; ++t) slots[t] = make_slot_divisor((uint64_t)(m - t));
  for (int t = 0; t < T; ++t)
    for (int i = 0; i < n; ++i) buffers[(int64_t)t * ((int64_t)n + m) + i] = v[i];
  int64_t block = block_entries_per_thread * T / per_perm;
  if (block < perm_run) block = perm_run;
  int team = 1;  // written by thread 0 in the region, read after it
  for (int64_t start = 0; start < nperm;) {
    const int64_t end = nperm - start > block ? start + block : (int64_t)nperm;
    const int block_runs = (int)((end - start + perm_run - 1) / perm_run);
#pragma omp parallel num_threads(T)
    {
      if (omp_get_thread_num() == 0) team = omp_get_num_threads();
      double *y = buffers + (int64_t)omp_get_thread_num() * ((int64_t)n + m);
      double *shuffled = y + n;
#pragma omp for schedule(dynamic, 1)
      for (int r = 0; r < block_runs; ++r) {
        const int64_t run_end = start + (int64_t)(r + 1) * perm_run;
        const int p_end = (int)(run_end < end ? run_end : end);
        for (int p = (int)(start + (int64_t)r * perm_run); p < p_end; ++p) {
          uint64_t st[4];
          derive_stream(seed, p, st);
          for (int q = 0; q < m; ++q) shuffled[q] = v[valid[q]];
          for (int t = 0; t + 1 < m; ++t) {
            const int u = t + (int)draw(st, slots[t]);
            const double tmp = shuffled[t];
            shuffled[t] = shuffled[u];
            shuffled[u] = tmp;
          }
          for (int q = 0; q < m; ++q) y[valid[q]] = shuffled[q];
          eval(p, (const double *)y);
        }
      }
    }
    team_ran(team);
    start = end;
    if (start < nperm) check_user_interrupt();
  }
}

void global_test(global_kind kind, int n, const int *row_ptr, const int *col_idx,
                 const double *weights, const double *x, const int *na_flag, int nperm,
                 uint64_t seed, int nthreads, double *observed, double *perm_values) {
  const graph g{n, row_ptr, col_idx, weights, na_flag};
  scratch s{};
  with_scratch(&s, [&] {
    int *const valid = scratch_array<int>(&s, n);
    int m = 0;
    double mean = 0.0;
    for (int i = 0; i < n; ++i)
      if (na_flag[i] == 0) {
        valid[m++] = i;
        mean += x[i];
      }
    mean = mean / m;
    // The centred values; excluded observations hold 0 and are never read.
    double *const z = scratch_array<double>(&s, n);
    global_frame f{m, 0.0, 0.0};
    for (int r = 0; r < m; ++r) {
      const int i = valid[r];
      z[i] = x[i] - mean;
      f.ss += z[i] * z[i];
    }
    int64_t entries = 0;
    for (int i = 0; i < n; ++i)
      if (classify_row(g, i) == row_kind::normal)
        for_each_valid(g, i, [&](int, double w) {
          f.S0 += w;
          ++entries;
        });
    *observed = with_canonical_nan(global_value(kind, f, global_sum(g, kind, z)));
    shuffle_pass(
        &s, n, valid, m, z, nperm, seed, nthreads, entries + m + 1, [&](int p, const double *y) {
          perm_values[p] = with_canonical_nan(global_value(kind, f, global_sum(g, kind, y)));
        });
  });
}

// The usable observations in ascending order; returns their number.
int usable_list(int n, const int *na_flag, int *valid) {
  int m = 0;
  for (int i = 0; i < n; ++i)
    if (na_flag[i] == 0) valid[m++] = i;
  return m;
}

// The valid entries of the usable normal rows, the work of one pass over them.
int64_t valid_entries(const graph &g) {
  int64_t entries = 0;
  for (int i = 0; i < g.n; ++i)
    if (classify_row(g, i) == row_kind::normal)
      for_each_valid(g, i, [&](int, double) { ++entries; });
  return entries;
}

// G = sum_i x_i sum_j w_ij x_j / ((sum x)^2 - sum x^2), over the usable observations.
inline double g_value(const graph &g, const double *y, double denominator) {
  return global_sum(g, global_kind::moran, y) / denominator;
}

// table[a * K + b] += w_ij over every valid entry i -> j with code a at i and b at j, rows
// ascending, entries in list order.
inline void join_table(const graph &g, const double *codes, int K, double *table) {
  for (int k = 0; k < K * K; ++k) table[k] = 0.0;
  for (int i = 0; i < g.n; ++i) {
    if (classify_row(g, i) != row_kind::normal) continue;
    double *const row = table + (int64_t)codes[i] * K;
    for_each_valid(g, i, [&](int c, double w) { row[(int)codes[c]] += w; });
  }
  for (int k = 0; k < K * K; ++k) table[k] = with_canonical_nan(table[k]);
}

}  // namespace

extern "C" {

void compute_global_moran(int n, const int *row_ptr, const int *col_idx, const double *weights,
                          const double *x, const int *na_flag, int nperm, uint64_t seed,
                          int nthreads, double *observed, double *perm_values) {
  global_test(global_kind::moran, n, row_ptr, col_idx, weights, x, na_flag, nperm, seed, nthreads,
              observed, perm_values);
}

void compute_global_geary(int n, const int *row_ptr, const int *col_idx, const double *weights,
                          const double *x, const int *na_flag, int nperm, uint64_t seed,
                          int nthreads, double *observed, double *perm_values) {
  global_test(global_kind::geary, n, row_ptr, col_idx, weights, x, na_flag, nperm, seed, nthreads,
              observed, perm_values);
}

void compute_global_g(int n, const int *row_ptr, const int *col_idx, const double *weights,
                      const double *x, const int *na_flag, int nperm, uint64_t seed, int nthreads,
                      double *observed, double *perm_values) {
  const graph g{n, row_ptr, col_idx, weights, na_flag};
  scratch s{};
  with_scratch(&s, [&] {
    int *const valid = scratch_array<int>(&s, n);
    const int m = usable_list(n, na_flag, valid);
    double sum = 0.0, squares = 0.0;
    for (int q = 0; q < m; ++q) {
      sum += x[valid[q]];
      squares += x[valid[q]] * x[valid[q]];
    }
    const double denominator = sum * sum - squares;
    *observed = with_canonical_nan(g_value(g, x, denominator));
    shuffle_pass(&s, n, valid, m, x, nperm, seed, nthreads, valid_entries(g) + m + 1,
                 [&](int p, const double *y) {
                   perm_values[p] = with_canonical_nan(g_value(g, y, denominator));
                 });
  });
}

void compute_global_joins(int n, const int *row_ptr, const int *col_idx, const double *weights,
                          const int *codes, int K, const int *na_flag, int nperm, uint64_t seed,
                          int nthreads, double *observed, double *perm_tables) {
  const graph g{n, row_ptr, col_idx, weights, na_flag};
  scratch s{};
  with_scratch(&s, [&] {
    int *const valid = scratch_array<int>(&s, n);
    const int m = usable_list(n, na_flag, valid);
    // The codes as the values to shuffle; excluded observations hold 0 and are never read.
    double *const v = scratch_array<double>(&s, n);
    for (int q = 0; q < m; ++q) v[valid[q]] = (double)codes[valid[q]];
    join_table(g, v, K, observed);
    const int64_t KK = (int64_t)K * K;
    shuffle_pass(&s, n, valid, m, v, nperm, seed, nthreads, valid_entries(g) + m + KK,
                 [&](int p, const double *y) { join_table(g, y, K, perm_tables + p * KK); });
  });
}

}  // extern "C"

TARNWICK_EXACT_END
