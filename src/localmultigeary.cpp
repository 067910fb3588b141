// Multivariate local Geary: the local Geary value averaged over nvar variables sharing one
// neighbourhood, one shared draw per permutation for all variables. No R API in a region.
#include "engine.h"

namespace {

using namespace tarnwick;

// Builds the table of squared columns into *s; the cleanup frees what exists so far.
void build_column_squares(scratch *s, int n, int nvar, const double *const *x_cols) {
  s->cols = (double **)R_chk_calloc((size_t)(nvar > 0 ? nvar : 1), sizeof(double *));
  for (int v = 0; v < nvar; ++v) {
    s->cols[v] = build_squares(n, x_cols[v]);
    s->ncols = v + 1;
  }
}

struct multigeary_stat : no_extra_skips {
  const double *const *x_cols;
  const double *const *x_sq;
  int nvar;
  int *cluster;
  struct obs_t {
    int i;
    double W;
  };
  obs_t prepare(int i, int, double W) const { return {i, W}; }
  void prefetch(int c) const {
    for (int v = 0; v < nvar; ++v) {
      __builtin_prefetch(x_cols[v] + c);
      __builtin_prefetch(x_sq[v] + c);
    }
  }
  double permuted(const obs_t &o, const int *drawn, const double *w, int k) const {
    double acc = 0.0;
    for (int v = 0; v < nvar; ++v) {
      const double *xv = x_cols[v], *sqv = x_sq[v];
      double L = 0.0, Q = 0.0;
      for (int t = 0; t < k; ++t) {
        const int p = drawn[t];
        L += xv[p] * w[t];
        Q += w[t] * sqv[p];
      }
      if (o.W > 0) {
        L = L / o.W;
        Q = Q / o.W;
      }
      const double xi = xv[o.i];
      acc += (sqv[o.i] - L * (xi + xi)) + Q;
    }
    return acc / (double)nvar;
  }
  double finish(int i, const obs_t &, const tail_counts &c, double observed, double mean,
                int nperm, int mid_p) const {
    const geary_tail g = pvalue_geary(c, observed, mean, nperm, mid_p);
    cluster[i] = g.lower ? 1 : 2;
    return g.p;
  }
};

}  // namespace

extern "C" {

void compute_localmultigeary(int n, int nvar, const int *row_ptr, const int *col_idx,
                             const double *weights, const double *const *x_cols,
                             const int *na_flag, double *geary, int *cluster, int nthreads) {
  const graph g{n, row_ptr, col_idx, weights, na_flag};
  scratch s{};
  with_scratch(&s, [&] {
    build_column_squares(&s, n, nvar, x_cols);
    const double *const *x_sq = s.cols;
    observed_pass(n, nthreads, [&](int i) {
      cluster[i] = 0;
      if (classify_row(g, i) != row_kind::normal) {
        geary[i] = 0.0;
        cluster[i] = na_flag[i] != 0 ? 3 : 4;
        return;
      }
      double W = 0.0;
      for_each_valid(g, i, [&](int, double w) { W += w; });
      if (W == 0) {
        geary[i] = 0.0;
        cluster[i] = 4;
        return;
      }
      double acc = 0.0;
      for (int v = 0; v < nvar; ++v) {
        const double *xv = x_cols[v], *sqv = x_sq[v];
        double L = 0.0, Q = 0.0;
        for_each_valid(g, i, [&](int c, double w) {
          L += xv[c] * w;
          Q += w * sqv[c];
        });
        const double xi = xv[i];
        acc += (sqv[i] - (xi + xi) * (L / W)) + Q / W;
      }
      geary[i] = acc / (double)nvar;
    });
  });
}

void compute_localmultigeary_pvalues(int n, int nvar, const int *row_ptr, const int *col_idx,
                                     const double *weights, const double *const *x_cols,
                                     const int *na_flag, const double *geary, int nperm,
                                     uint64_t seed, int nthreads, int mid_p, double *p_val,
                                     double *mean, double *var, int *cluster, double *skew,
                                     double *kurt) {
  const graph g{n, row_ptr, col_idx, weights, na_flag};
  scratch s{};
  run_inference(&s, [&] {
    build_column_squares(&s, n, nvar, x_cols);
    multigeary_stat stat;
    stat.x_cols = x_cols;
    stat.x_sq = s.cols;
    stat.nvar = nvar;
    stat.cluster = cluster;
    return permutation_pass(g, {geary, nperm, seed, nthreads, mid_p},
                            {p_val, mean, var, skew, kurt}, stat, &s);
  });
}

}  // extern "C"
