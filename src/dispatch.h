// The statistics by name and the one dispatcher of their compute functions: one
// set of input and output arrays for all of them. Plain C++ over the public C API, for the
// R routines, the native tests, the exactness driver and the native benchmark.
#ifndef TARNWICK_DISPATCH_H
#define TARNWICK_DISPATCH_H

#include <stdint.h>

#include "tarnwick.h"

namespace tarnwick {

enum class statistic {
  bimoran,
  localgeary,
  localmultigeary,
  localg,
  localgstar,
  localjc,
  localgstar_drawn,  // G*'s observed pass; permutations that draw the own value too
  losh               // x the values, y the exponent of the residuals at each observation
};

// The five statistics of the original routines; the local join count (binary data only)
// comes after them.
constexpr statistic all_statistics[] = {statistic::bimoran, statistic::localgeary,
                                        statistic::localmultigeary, statistic::localg,
                                        statistic::localgstar};

inline const char *statistic_name(statistic s) {
  switch (s) {
    case statistic::bimoran:
      return "bimoran";
    case statistic::localgeary:
      return "localgeary";
    case statistic::localmultigeary:
      return "localmultigeary";
    case statistic::localg:
      return "localg";
    case statistic::localgstar:
      return "localgstar";
    case statistic::localjc:
      return "localjc";
    case statistic::localgstar_drawn:
      return "localgstar_drawn";
    case statistic::losh:
      return "losh";
  }
  return "?";
}

// y is read by the bivariate Moran (and the join count, as its counted indicator z; LOSH, as
// the exponent of each observation's residual) only, cols[0 ..
// nvar) by the multivariate Geary only, x by the others.
struct compute_inputs {
  int n;
  const int *row_ptr;
  const int *col_idx;
  const double *weights;
  const int *na_flag;
  const double *x;
  const double *y;
  const double *const *cols;
  int nvar;
};

// sp_lag is written by the bivariate Moran only; the inference passes of both Geary
// statistics rewrite cluster. The counts are written by the subset inference only, where
// not null.
struct compute_outputs {
  double *stat;
  double *sp_lag;
  double *p_val;
  double *mean;
  double *var;
  double *skew;
  double *kurt;
  int *cluster;
  int *n_below;
  int *n_tied;
  int *n_above;
};

// The observations of a subset call: m of them, 0-based and strictly increasing.
struct observation_list {
  int m;
  const int *obs;
};

// The observed pass: stat, cluster (and sp_lag).
inline void compute_observed(statistic s, const compute_inputs &in, const compute_outputs &out,
                             int nthreads) {
  const int n = in.n;
  switch (s) {
    case statistic::bimoran:
      compute_bimoran(n, in.row_ptr, in.col_idx, in.weights, in.x, in.y, in.na_flag, out.stat,
                      out.sp_lag, out.cluster, nthreads);
      return;
    case statistic::localgeary:
      compute_localgeary(n, in.row_ptr, in.col_idx, in.weights, in.x, in.na_flag, out.stat,
                         out.cluster, nthreads);
      return;
    case statistic::localmultigeary:
      compute_localmultigeary(n, in.nvar, in.row_ptr, in.col_idx, in.weights, in.cols, in.na_flag,
                              out.stat, out.cluster, nthreads);
      return;
    case statistic::localg:
      compute_localg(n, in.row_ptr, in.col_idx, in.weights, in.x, in.na_flag, out.stat, out.cluster,
                     nthreads);
      return;
    case statistic::localgstar:
    case statistic::localgstar_drawn:
      compute_localgstar(n, in.row_ptr, in.col_idx, in.weights, in.x, in.na_flag, out.stat,
                         out.cluster, nthreads);
      return;
    case statistic::localjc:
      compute_localjc(n, in.row_ptr, in.col_idx, in.weights, in.x, in.y, in.na_flag, out.stat,
                      out.cluster, nthreads);
      return;
    case statistic::losh:
      compute_losh(n, in.row_ptr, in.col_idx, in.weights, in.x, in.y, in.na_flag, out.stat,
                   out.cluster, nthreads);
      return;
  }
}

// The inference pass, reading out.stat as the observed values: p_val and the four moments
// (and cluster for the Geary statistics). Raises an R error when a workspace cannot be had.
inline void compute_inference(statistic s, const compute_inputs &in, const compute_outputs &out,
                              int nperm, uint64_t seed, int nthreads, int mid_p) {
  const int n = in.n;
  switch (s) {
    case statistic::bimoran:
      compute_bimoran_pvalues(n, in.row_ptr, in.col_idx, in.weights, in.x, in.y, in.na_flag,
                              out.stat, nperm, seed, nthreads, mid_p, out.p_val, out.mean, out.var,
                              out.skew, out.kurt);
      return;
    case statistic::localgeary:
      compute_localgeary_pvalues(n, in.row_ptr, in.col_idx, in.weights, in.x, in.na_flag, out.stat,
                                 nperm, seed, nthreads, mid_p, out.p_val, out.mean, out.var,
                                 out.cluster, out.skew, out.kurt);
      return;
    case statistic::localmultigeary:
      compute_localmultigeary_pvalues(n, in.nvar, in.row_ptr, in.col_idx, in.weights, in.cols,
                                      in.na_flag, out.stat, nperm, seed, nthreads, mid_p, out.p_val,
                                      out.mean, out.var, out.cluster, out.skew, out.kurt);
      return;
    case statistic::localg:
      compute_localg_pvalues(n, in.row_ptr, in.col_idx, in.weights, in.x, in.na_flag, out.stat,
                             nperm, seed, nthreads, mid_p, out.p_val, out.mean, out.var, out.skew,
                             out.kurt);
      return;
    case statistic::localgstar:
      compute_localgstar_pvalues(n, in.row_ptr, in.col_idx, in.weights, in.x, in.na_flag, out.stat,
                                 nperm, seed, nthreads, mid_p, out.p_val, out.mean, out.var,
                                 out.skew, out.kurt);
      return;
    case statistic::localjc:
      compute_localjc_pvalues(n, in.row_ptr, in.col_idx, in.weights, in.x, in.y, in.na_flag,
                              out.stat, nperm, seed, nthreads, mid_p, out.p_val, out.mean, out.var,
                              out.skew, out.kurt);
      return;
    case statistic::localgstar_drawn:  // its observed values in the permutations' arithmetic
      compute_localgstar_drawn_pvalues(n, in.row_ptr, in.col_idx, in.weights, in.x, in.na_flag,
                                       nperm, seed, nthreads, mid_p, out.p_val, out.mean, out.var,
                                       out.skew, out.kurt);
      return;
    case statistic::losh:
      compute_losh_pvalues(n, in.row_ptr, in.col_idx, in.weights, in.x, in.y, in.na_flag, out.stat,
                           nperm, seed, nthreads, mid_p, out.p_val, out.mean, out.var, out.skew,
                           out.kurt);
      return;
  }
}

// The observed pass of a subset: every output of m values.
inline void compute_observed_obs(statistic s, const compute_inputs &in, const observation_list &o,
                                 const compute_outputs &out, int nthreads) {
  const int n = in.n, m = o.m;
  switch (s) {
    case statistic::bimoran:
      compute_bimoran_obs(n, in.row_ptr, in.col_idx, in.weights, in.x, in.y, in.na_flag, m, o.obs,
                          out.stat, out.sp_lag, out.cluster, nthreads);
      return;
    case statistic::localgeary:
      compute_localgeary_obs(n, in.row_ptr, in.col_idx, in.weights, in.x, in.na_flag, m, o.obs,
                             out.stat, out.cluster, nthreads);
      return;
    case statistic::localmultigeary:
      compute_localmultigeary_obs(n, in.nvar, in.row_ptr, in.col_idx, in.weights, in.cols,
                                  in.na_flag, m, o.obs, out.stat, out.cluster, nthreads);
      return;
    case statistic::localg:
      compute_localg_obs(n, in.row_ptr, in.col_idx, in.weights, in.x, in.na_flag, m, o.obs,
                         out.stat, out.cluster, nthreads);
      return;
    case statistic::localgstar:
    case statistic::localgstar_drawn:
      compute_localgstar_obs(n, in.row_ptr, in.col_idx, in.weights, in.x, in.na_flag, m, o.obs,
                             out.stat, out.cluster, nthreads);
      return;
    case statistic::localjc:
      compute_localjc_obs(n, in.row_ptr, in.col_idx, in.weights, in.x, in.y, in.na_flag, m, o.obs,
                          out.stat, out.cluster, nthreads);
      return;
    case statistic::losh:
      compute_losh_obs(n, in.row_ptr, in.col_idx, in.weights, in.x, in.y, in.na_flag, m, o.obs,
                       out.stat, out.cluster, nthreads);
      return;
  }
}

// The inference pass of a subset, with the counts.
inline void compute_inference_obs(statistic s, const compute_inputs &in, const observation_list &o,
                                  const compute_outputs &out, int nperm, uint64_t seed,
                                  int nthreads, int mid_p) {
  const int n = in.n, m = o.m;
  switch (s) {
    case statistic::bimoran:
      return compute_bimoran_pvalues_obs(n, in.row_ptr, in.col_idx, in.weights, in.x, in.y,
                                         in.na_flag, m, o.obs, out.stat, nperm, seed, nthreads,
                                         mid_p, out.p_val, out.mean, out.var, out.skew, out.kurt,
                                         out.n_below, out.n_tied, out.n_above);
    case statistic::localgeary:
      return compute_localgeary_pvalues_obs(n, in.row_ptr, in.col_idx, in.weights, in.x, in.na_flag,
                                            m, o.obs, out.stat, nperm, seed, nthreads, mid_p,
                                            out.p_val, out.mean, out.var, out.cluster, out.skew,
                                            out.kurt, out.n_below, out.n_tied, out.n_above);
    case statistic::localmultigeary:
      return compute_localmultigeary_pvalues_obs(
          n, in.nvar, in.row_ptr, in.col_idx, in.weights, in.cols, in.na_flag, m, o.obs, out.stat,
          nperm, seed, nthreads, mid_p, out.p_val, out.mean, out.var, out.cluster, out.skew,
          out.kurt, out.n_below, out.n_tied, out.n_above);
    case statistic::localg:
      return compute_localg_pvalues_obs(n, in.row_ptr, in.col_idx, in.weights, in.x, in.na_flag, m,
                                        o.obs, out.stat, nperm, seed, nthreads, mid_p, out.p_val,
                                        out.mean, out.var, out.skew, out.kurt, out.n_below,
                                        out.n_tied, out.n_above);
    case statistic::localgstar:
      return compute_localgstar_pvalues_obs(n, in.row_ptr, in.col_idx, in.weights, in.x, in.na_flag,
                                            m, o.obs, out.stat, nperm, seed, nthreads, mid_p,
                                            out.p_val, out.mean, out.var, out.skew, out.kurt,
                                            out.n_below, out.n_tied, out.n_above);
    case statistic::localjc:
      return compute_localjc_pvalues_obs(n, in.row_ptr, in.col_idx, in.weights, in.x, in.y,
                                         in.na_flag, m, o.obs, out.stat, nperm, seed, nthreads,
                                         mid_p, out.p_val, out.mean, out.var, out.skew, out.kurt,
                                         out.n_below, out.n_tied, out.n_above);
    case statistic::localgstar_drawn:
      return compute_localgstar_drawn_pvalues_obs(n, in.row_ptr, in.col_idx, in.weights, in.x,
                                                  in.na_flag, m, o.obs, nperm, seed, nthreads,
                                                  mid_p, out.p_val, out.mean, out.var, out.skew,
                                                  out.kurt, out.n_below, out.n_tied, out.n_above);
    case statistic::losh:
      return compute_losh_pvalues_obs(n, in.row_ptr, in.col_idx, in.weights, in.x, in.y, in.na_flag,
                                      m, o.obs, out.stat, nperm, seed, nthreads, mid_p, out.p_val,
                                      out.mean, out.var, out.skew, out.kurt, out.n_below,
                                      out.n_tied, out.n_above);
  }
}

}  // namespace tarnwick

#endif  // TARNWICK_DISPATCH_H
