// LOSH, local spatial heteroskedasticity (Ord and Getis 2012): each observation's residual
// e_i = |x_i - xbar_i|^a from the weighted mean of its neighbours, and at each observation
// H_i = sum_j w_ij e_j / (ebar sum_j w_ij), the weighted mean of the neighbours' residuals
// over the mean residual. The residuals come first, from the whole graph; the statistic and
// its inference read them as data (so a chunk needs its own rows only), the inference
// holding them fixed and drawing the neighbours' residuals from the other observations'.
// No R API inside a parallel region.
#include <math.h>

#include "codes.h"
#include "engine.h"
#include "exact_arithmetic.h"

TARNWICK_EXACT_BEGIN

namespace {

using namespace tarnwick;

// |d|^a, with the powers 1 and 2 exact (as R's ^ gives them).
inline double residual_power(double d, double a) {
  if (a == 2) return d * d;
  const double m = fabs(d);
  return a == 1 ? m : pow(m, a);
}

// The residuals as the statistic reads them: e (its value where none is 0), the flags of the
// observations without a residual (excluded, or has[i] != 1), which are the excluded
// observations of the second graph, and the mean of the residuals.
struct residuals {
  const double *e;
  const int *none;
  double mean;
};

// The flags and the mean of the residuals, in ascending order of observation. Allocates
// into *s (call inside with_scratch).
inline residuals read_residuals(scratch *s, int n, const double *e, const double *has,
                                const int *na_flag) {
  int *none = scratch_array<int>(s, n);
  double sum = 0.0;
  int count = 0;
  for (int i = 0; i < n; ++i) {
    none[i] = na_flag[i] != 0 || !(has[i] == 1);
    if (none[i] == 0) {
      sum += e[i];
      ++count;
    }
  }
  return {e, none, count > 0 ? sum / count : 0.0};
}

// The permuted value: the weighted sum of the drawn residuals over (ebar W). Rows whose
// weights total 0 and a mean residual of 0 have no statistic.
struct losh_stat {
  const double *e;
  double ebar;
  struct obs_t {
    double D;
  };
  bool skip_early(int) const { return ebar == 0; }
  bool skip_gathered(double W) const { return W == 0; }
  obs_t prepare(int, int, double W) const { return {ebar * W}; }
  // One column: the weighted sum of the residuals of the drawn observations.
  gathered_columns columns() const { return {&e, 1, 1}; }
  double finish(const obs_t &o, lane_sums S) const { return S[0] / o.D; }
  double p_value(int, const obs_t &, const tail_counts &c, double, double, int nperm,
                 int mid_p) const {
    return pvalue_upper_tail(c, nperm, mid_p);
  }
};

}  // namespace

extern "C" {

void compute_losh_residuals(int n, const int *row_ptr, const int *col_idx, const double *weights,
                            const double *x, const double *power, const int *na_flag, double *e,
                            double *has, int nthreads) {
  if (n < 1) return;
  const graph g{n, row_ptr, col_idx, weights, na_flag};
  observed_pass(n, nthreads, [&](int i) {
    e[i] = 0.0;
    has[i] = 0.0;
    if (classify_row(g, i) != row_kind::normal) return;
    int k = 0;
    double W = 0.0, L = 0.0;
    for_each_valid(g, i, [&](int c, double w) {
      ++k;
      W += w;
      L += w * x[c];
    });
    if (k == 0 || W == 0) return;
    e[i] = with_canonical_nan(residual_power(x[i] - L / W, power[i]));
    has[i] = 1.0;
  });
}

void compute_losh(int n, const int *row_ptr, const int *col_idx, const double *weights,
                  const double *e, const double *has, const int *na_flag, double *h, int *cluster,
                  int nthreads) {
  compute_losh_obs(n, row_ptr, col_idx, weights, e, has, na_flag, n, nullptr, h, cluster, nthreads);
}

void compute_losh_obs(int n, const int *row_ptr, const int *col_idx, const double *weights,
                      const double *e, const double *has, const int *na_flag, int m, const int *obs,
                      double *h, int *cluster, int nthreads) {
  if (m == 0 || n < 1) return;
  scratch s{};
  with_scratch(&s, [&] {
    const residuals r = read_residuals(&s, n, e, has, na_flag);
    const graph g2{n, row_ptr, col_idx, weights, r.none};
    observed_pass_at(m, obs, nthreads, [&](int q, int i) {
      h[q] = 0.0;
      if (na_flag[i] != 0) {
        cluster[q] = losh_code::missing;
        return;
      }
      if (r.none[i] != 0) {  // no valid neighbour, or weights totalling 0
        cluster[q] = losh_code::no_neighbours;
        return;
      }
      int k = 0;
      double W = 0.0, L = 0.0;
      for_each_valid(g2, i, [&](int c, double w) {
        ++k;
        W += w;
        L += w * r.e[c];
      });
      if (k == 0 || W == 0) {  // no neighbour with a residual
        cluster[q] = losh_code::no_neighbours;
        return;
      }
      if (r.mean == 0) {  // every residual 0: no variation to compare with
        cluster[q] = losh_code::undefined;
        return;
      }
      const double D = r.mean * W;
      h[q] = with_canonical_nan(L / D);
      cluster[q] = losh_code::tested;
    });
  });
}

void compute_losh_pvalues(int n, const int *row_ptr, const int *col_idx, const double *weights,
                          const double *e, const double *has, const int *na_flag, const double *h,
                          int nperm, uint64_t seed, int nthreads, int mid_p, double *p_val,
                          double *mean, double *var, double *skew, double *kurt) {
  compute_losh_pvalues_obs(n, row_ptr, col_idx, weights, e, has, na_flag, n, nullptr, h, nperm,
                           seed, nthreads, mid_p, p_val, mean, var, skew, kurt, nullptr, nullptr,
                           nullptr);
}

void compute_losh_pvalues_obs(int n, const int *row_ptr, const int *col_idx, const double *weights,
                              const double *e, const double *has, const int *na_flag, int m,
                              const int *obs, const double *h, int nperm, uint64_t seed,
                              int nthreads, int mid_p, double *p_val, double *mean, double *var,
                              double *skew, double *kurt, int *n_below, int *n_tied, int *n_above) {
  if (m == 0 || n < 1) return;
  scratch s{};
  run_inference(&s, [&] {
    const residuals r = read_residuals(&s, n, e, has, na_flag);
    // The second graph: the observations without a residual are neither tested nor drawn.
    const graph g2{n, row_ptr, col_idx, weights, r.none};
    losh_stat stat;
    stat.e = r.e;
    stat.ebar = r.mean;
    return permutation_pass(g2, {h, nperm, seed, nthreads, mid_p, obs, m},
                            {p_val, mean, var, skew, kurt, n_below, n_tied, n_above}, stat, &s);
  });
}

}  // extern "C"

TARNWICK_EXACT_END
