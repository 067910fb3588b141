// Bivariate local Moran: x_i times the row-standardised lag of y, its quadrant code, and
// the reference member of the permutation engine. No R API inside a parallel region.
#include "codes.h"
#include "engine.h"
#include "exact_arithmetic.h"

// Multiplies each observation's x by the weighted mean of y over its neighbours, labels the
// quadrant, and supplies the same formula to the permutation engine. The observed pass fills the
// statistic, lag and code; the p-value pass takes that statistic as input, so it must run
// afterwards with the same data and the same observation list. The whole-problem entry points
// forward to the subset ones with m = n and a null list.
TARNWICK_EXACT_BEGIN

namespace {

using namespace tarnwick;

// Lag divided by W only when W > 0; permuted value L * x_i.
struct bimoran_stat : no_extra_skips, smaller_tail_p {
  // Borrowed arrays. columns() hands out the address of the member y, so this object must stay
  // alive while the engine uses those columns.
  const double *x, *y;
  struct obs_t {
    double xi, W;
  };
  obs_t prepare(int i, int, double W) const { return {x[i], W}; }
  // One column: the weighted sum of y over the drawn observations.
  gathered_columns columns() const { return {&y, 1, 1}; }
  // Divides before multiplying, like the observed pass, so a permuted sum equal to the observed
  // one gives the same double and can count as a tie.
  double finish(const obs_t &o, lane_sums S) const {
    double L = S[0];
    if (o.W > 0) L = L / o.W;
    return L * o.xi;
  }
};

}  // namespace

extern "C" {

void compute_bimoran(int n, const int *row_ptr, const int *col_idx, const double *weights,
                     const double *x, const double *y, const int *na_flag, double *bimoran,
                     double *sp_lag, int *cluster, int nthreads) {
  compute_bimoran_obs(n, row_ptr, col_idx, weights, x, y, na_flag, n, nullptr, bimoran, sp_lag,
                      cluster, nthreads);
}

void compute_bimoran_obs(int n, const int *row_ptr, const int *col_idx, const double *weights,
                         const double *x, const double *y, const int *na_flag, int m,
                         const int *obs, double *bimoran, double *sp_lag, int *cluster,
                         int nthreads) {
  const graph g{n, row_ptr, col_idx, weights, na_flag};
  // q is the position in the outputs and i the observation's row in the graph and in x. Each
  // return below ends one observation, not the pass.
  observed_pass_at(m, obs, nthreads, [&](int q, int i) {
    switch (classify_row(g, i)) {
      case row_kind::excluded:
        bimoran[q] = 0.0, sp_lag[q] = 0.0, cluster[q] = moran_code::missing;
        return;
      case row_kind::empty:
        bimoran[q] = 0.0, sp_lag[q] = 0.0, cluster[q] = moran_code::no_neighbours;
        return;
      case row_kind::reversed:
        // Multiplying by the zero lag, rather than storing 0, lets a NaN or infinite x[i] come out
        // as NaN.
        sp_lag[q] = 0.0, bimoran[q] = with_canonical_nan(x[i] * 0.0);
        cluster[q] = moran_code::not_significant;
        return;
      case row_kind::normal:
        break;
    }
    double W = 0.0, S = 0.0;
    for_each_valid(g, i, [&](int c, double w) {
      W += w;
      S += y[c] * w;
    });
    const double lag = W > 0 ? S / W : S;
    const double xi = x[i];
    sp_lag[q] = with_canonical_nan(lag);
    bimoran[q] = with_canonical_nan(xi * lag);
    using namespace moran_code;
    // Example: x_i = 2 and neighbours y = 1 and -4 with weights 1 give W = 2, S = -3, lag = -1.5,
    // statistic -3 and code high_low. A zero or NaN in x_i or the lag fails the comparisons and
    // keeps not_significant.
    int code = not_significant;
    if (xi > 0) {
      code = lag > 0 ? high_high : lag < 0 ? high_low : not_significant;
    } else if (xi < 0) {
      code = lag < 0 ? low_low : lag > 0 ? low_high : not_significant;
    }
    cluster[q] = code;
  });
}

void compute_bimoran_pvalues(int n, const int *row_ptr, const int *col_idx, const double *weights,
                             const double *x, const double *y, const int *na_flag,
                             const double *bimoran, int nperm, uint64_t seed, int nthreads,
                             int mid_p, double *p_val, double *mean, double *var, double *skew,
                             double *kurt) {
  compute_bimoran_pvalues_obs(n, row_ptr, col_idx, weights, x, y, na_flag, n, nullptr, bimoran,
                              nperm, seed, nthreads, mid_p, p_val, mean, var, skew, kurt, nullptr,
                              nullptr, nullptr);
}

void compute_bimoran_pvalues_obs(int n, const int *row_ptr, const int *col_idx,
                                 const double *weights, const double *x, const double *y,
                                 const int *na_flag, int m, const int *obs, const double *bimoran,
                                 int nperm, uint64_t seed, int nthreads, int mid_p, double *p_val,
                                 double *mean, double *var, double *skew, double *kurt,
                                 int *n_below, int *n_tied, int *n_above) {
  // An empty subset leaves the outputs untouched.
  if (m == 0) return;
  const graph g{n, row_ptr, col_idx, weights, na_flag};
  bimoran_stat stat;
  stat.x = x;
  stat.y = y;
  scratch s{};
  run_inference(&s, [&] {
    return permutation_pass(g, {bimoran, nperm, seed, nthreads, mid_p, obs, m},
                            {p_val, mean, var, skew, kurt, n_below, n_tied, n_above}, stat, &s);
  });
}

}  // extern "C"

TARNWICK_EXACT_END
