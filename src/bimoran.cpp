// Bivariate local Moran: x_i times the row-standardised lag of y, its quadrant code, and
// the reference member of the permutation engine. No R API inside a parallel region.
#include "engine.h"

namespace {

using namespace tarnwick;

// Lag divided by W only when W > 0; permuted value L * x_i.
struct bimoran_stat : no_extra_skips, folded_tail {
  const double *x, *y;
  struct obs_t {
    double xi, W;
  };
  obs_t prepare(int i, int, double W) const { return {x[i], W}; }
  void prefetch(int c) const { __builtin_prefetch(y + c); }
  double permuted(const obs_t &o, const int *drawn, const double *w, int k) const {
    double L = 0.0;
    for (int t = 0; t < k; ++t) L += y[drawn[t]] * w[t];
    if (o.W > 0) L = L / o.W;
    return L * o.xi;
  }
};

}  // namespace

extern "C" {

void compute_bimoran(int n, const int *row_ptr, const int *col_idx, const double *weights,
                     const double *x, const double *y, const int *na_flag, double *bimoran,
                     double *sp_lag, int *cluster, int nthreads) {
  const graph g{n, row_ptr, col_idx, weights, na_flag};
  const double nan = R_NaN;
  observed_pass(n, nthreads, [&](int i) {
    switch (classify_row(g, i)) {
      case row_kind::excluded:
        bimoran[i] = 0.0, sp_lag[i] = 0.0, cluster[i] = 5;
        return;
      case row_kind::empty:
        bimoran[i] = 0.0, sp_lag[i] = 0.0, cluster[i] = 6;
        return;
      case row_kind::reversed:
        sp_lag[i] = 0.0, bimoran[i] = settled(x[i] * 0.0, nan), cluster[i] = 0;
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
    sp_lag[i] = settled(lag, nan);
    bimoran[i] = settled(xi * lag, nan);
    int code = 0;
    if (xi > 0) {
      code = lag > 0 ? 1 : lag < 0 ? 4 : 0;
    } else if (xi < 0) {
      code = lag < 0 ? 2 : lag > 0 ? 3 : 0;
    }
    cluster[i] = code;
  });
}

void compute_bimoran_pvalues(int n, const int *row_ptr, const int *col_idx,
                             const double *weights, const double *x, const double *y,
                             const int *na_flag, const double *bimoran, int nperm,
                             uint64_t seed, int nthreads, int mid_p, double *p_val,
                             double *mean, double *var, double *skew, double *kurt) {
  const graph g{n, row_ptr, col_idx, weights, na_flag};
  bimoran_stat stat;
  stat.x = x;
  stat.y = y;
  scratch s{};
  run_inference(&s, [&] {
    return permutation_pass(g, {bimoran, nperm, seed, nthreads, mid_p},
                            {p_val, mean, var, skew, kurt}, stat, &s);
  });
}

}  // extern "C"
