// Local join count for binary data: at an observation whose focal indicator x_i is 1, the
// weighted count of neighbours whose indicator z_j is 1 (z = x univariate; z another
// variable bivariate; x = z the product of several variables for co-location), and its
// inference, which asks whether the count is large. No R API inside a parallel region.
#include "codes.h"
#include "engine.h"
#include "exact_arithmetic.h"

TARNWICK_EXACT_BEGIN

namespace {

using namespace tarnwick;

// An observation with x_i != 1 is not tested. The permuted value is the weighted sum of
// z over the drawn observations, in slot order, as the observed count sums its entries.
struct localjc_stat : no_extra_skips {
  const double *x, *z;
  struct obs_t {};
  bool skip_early(int i) const { return !(x[i] == 1); }
  obs_t prepare(int, int, double) const { return {}; }
  // One column: the weighted sum of z over the drawn observations, which is the value.
  gathered_columns columns() const { return {&z, 1, 1}; }
  double finish(const obs_t &, lane_sums S) const { return S[0]; }
  double p_value(int, const obs_t &, const tail_counts &c, double, double, int nperm,
                 int mid_p) const {
    return pvalue_upper_tail(c, nperm, mid_p);
  }
};

}  // namespace

extern "C" {

void compute_localjc(int n, const int *row_ptr, const int *col_idx, const double *weights,
                     const double *x, const double *z, const int *na_flag, double *jc, int *cluster,
                     int nthreads) {
  compute_localjc_obs(n, row_ptr, col_idx, weights, x, z, na_flag, n, nullptr, jc, cluster,
                      nthreads);
}

void compute_localjc_obs(int n, const int *row_ptr, const int *col_idx, const double *weights,
                         const double *x, const double *z, const int *na_flag, int m,
                         const int *obs, double *jc, int *cluster, int nthreads) {
  const graph g{n, row_ptr, col_idx, weights, na_flag};
  observed_pass_at(m, obs, nthreads, [&](int q, int i) {
    const row_kind kind = classify_row(g, i);
    jc[q] = 0.0;
    if (kind == row_kind::excluded) {
      cluster[q] = jc_code::missing;
      return;
    }
    if (kind != row_kind::normal) {
      cluster[q] = jc_code::no_neighbours;
      return;
    }
    int k = 0;
    double L = 0.0;
    for_each_valid(g, i, [&](int c, double w) {
      ++k;
      L += z[c] * w;
    });
    if (k == 0) {
      cluster[q] = jc_code::no_neighbours;
      return;
    }
    if (!(x[i] == 1)) {
      cluster[q] = jc_code::not_tested;
      return;
    }
    jc[q] = with_canonical_nan(L);
    cluster[q] = jc_code::join_cluster;
  });
}

void compute_localjc_pvalues(int n, const int *row_ptr, const int *col_idx, const double *weights,
                             const double *x, const double *z, const int *na_flag, const double *jc,
                             int nperm, uint64_t seed, int nthreads, int mid_p, double *p_val,
                             double *mean, double *var, double *skew, double *kurt) {
  compute_localjc_pvalues_obs(n, row_ptr, col_idx, weights, x, z, na_flag, n, nullptr, jc, nperm,
                              seed, nthreads, mid_p, p_val, mean, var, skew, kurt, nullptr, nullptr,
                              nullptr);
}

void compute_localjc_pvalues_obs(int n, const int *row_ptr, const int *col_idx,
                                 const double *weights, const double *x, const double *z,
                                 const int *na_flag, int m, const int *obs, const double *jc,
                                 int nperm, uint64_t seed, int nthreads, int mid_p, double *p_val,
                                 double *mean, double *var, double *skew, double *kurt,
                                 int *n_below, int *n_tied, int *n_above) {
  if (m == 0) return;
  const graph g{n, row_ptr, col_idx, weights, na_flag};
  localjc_stat stat;
  stat.x = x;
  stat.z = z;
  scratch s{};
  run_inference(&s, [&] {
    return permutation_pass(g, {jc, nperm, seed, nthreads, mid_p, obs, m},
                            {p_val, mean, var, skew, kurt, n_below, n_tied, n_above}, stat, &s);
  });
}

}  // extern "C"

TARNWICK_EXACT_END
