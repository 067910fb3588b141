// Multivariate local Geary: the local Geary value averaged over nvar variables sharing one
// neighbourhood, one shared draw per permutation for all variables. No R API in a region.
#include "codes.h"
#include "engine.h"
#include "exact_arithmetic.h"

// Averages one Geary term per variable into a single value for an observation, then ranks it
// against permutations that move whole observations. The observed pass walks a row once per
// variable over separate columns, while the inference reads a table holding all variables of an
// observation side by side; both add the terms in variable order and divide by nvar last. The
// observed values must exist before the inference, which takes them as input and replaces the
// codes of the positions it tests. nvar has to be at least 1, since 0 would make the average 0 /
// 0.
TARNWICK_EXACT_BEGIN

namespace {

using namespace tarnwick;

// The table of squared columns, owned by *s; the cleanup frees what exists so far.
const double *const *build_column_squares(scratch *s, int n, int nvar,
                                          const double *const *x_cols) {
  const double **table = scratch_array<const double *>(s, nvar);
  for (int v = 0; v < nvar; ++v) table[v] = build_squares(s, n, x_cols[v]);
  return table;
}

// Values and squares of every variable, interleaved per observation (x_0, x_0^2, x_1, ...),
// so that one drawn observation costs one or two cache lines instead of 2 * nvar.
double *build_interleaved(scratch *s, int n, int nvar, const double *const *x_cols) {
  // The sizes are 64-bit because the element count can pass the range of int: 500000 observations
  // of 2500 variables need 2500000000 doubles.
  const int64_t width = 2 * (int64_t)nvar;
  const int64_t count = (int64_t)n * width;
  double *inter = scratch_array<double>(s, count);
  for (int v = 0; v < nvar; ++v)
    for (int j = 0; j < n; ++j) {
      const double xj = x_cols[v][j];
      // With nvar = 2 a row is 4 wide, so variable 1 of observation 3 has its value at index 14
      // and its square at 15.
      inter[j * width + 2 * v] = xj;
      inter[j * width + 2 * v + 1] = xj * xj;
    }
  return inter;
}

// Columns 2v and 2v + 1 of the sums are variable v's L (of x) and Q (of the squares), each
// over the slots in order: the bits of the variable-by-variable loop.
struct multigeary_stat : no_extra_skips {
  const double *inter;        // n rows of 2 * nvar
  const double *const *cols;  // cols[c] = inter + c
  int nvar;
  int *cluster;
  struct obs_t {
    const double *own;  // the observation's row of inter
    double W;
  };
  // The cast comes before the multiplications so that the row offset is formed in 64 bits. The
  // pointer refers into inter and copies nothing.
  obs_t prepare(int i, int, double W) const { return {inter + (int64_t)i * 2 * nvar, W}; }
  // The last number is the step from one observation to the next within a column. With nvar = 3,
  // column 4 starts at inter + 4 and its entry for observation 5 is inter[5 * 6 + 4], the x of
  // variable 2.
  gathered_columns columns() const { return {cols, 2 * nvar, 2 * (int64_t)nvar}; }
  // For two variables whose terms come to 2.5 and 2 the result is 4.5 / 2 = 2.25. A NaN in one
  // variable's sums therefore makes the whole average NaN.
  double finish(const obs_t &o, lane_sums S) const {
    double acc = 0.0;
    for (int v = 0; v < nvar; ++v) {
      double L = S[2 * v], Q = S[2 * v + 1];
      if (o.W > 0) {
        L = L / o.W;
        Q = Q / o.W;
      }
      const double xi = o.own[2 * v];
      acc += (o.own[2 * v + 1] - L * (xi + xi)) + Q;
    }
    return acc / (double)nvar;
  }
  double p_value(int at, const obs_t &, const tail_counts &c, double observed, double mean,
                 int nperm, int mid_p) const {
    const side_of_mean_p g = pvalue_side_of_mean(c, observed, mean, nperm, mid_p);
    // The side of the mean alone decides, whatever code was there before. The average has no
    // single sign of x to look at, so there is no high-high or low-low split as in the univariate
    // rule.
    cluster[at] = g.lower ? multigeary_code::positive : multigeary_code::negative;
    return g.p;
  }
};

}  // namespace

extern "C" {

void compute_localmultigeary(int n, int nvar, const int *row_ptr, const int *col_idx,
                             const double *weights, const double *const *x_cols, const int *na_flag,
                             double *geary, int *cluster, int nthreads) {
  compute_localmultigeary_obs(n, nvar, row_ptr, col_idx, weights, x_cols, na_flag, n, nullptr,
                              geary, cluster, nthreads);
}

void compute_localmultigeary_obs(int n, int nvar, const int *row_ptr, const int *col_idx,
                                 const double *weights, const double *const *x_cols,
                                 const int *na_flag, int m, const int *obs, double *geary,
                                 int *cluster, int nthreads) {
  const graph g{n, row_ptr, col_idx, weights, na_flag};
  scratch s{};
  with_scratch(&s, [&] {
    const double *const *column_sq = build_column_squares(&s, n, nvar, x_cols);
    observed_pass_at(m, obs, nthreads, [&](int q, int i) {
      // Set first so that a computed value keeps this code until the inference; the early returns
      // below replace it.
      cluster[q] = multigeary_code::not_significant;
      if (classify_row(g, i) != row_kind::normal) {
        geary[q] = 0.0;
        // One flag per observation serves all the variables, and a flagged observation is reported
        // as missing even if its row is empty too.
        cluster[q] = na_flag[i] != 0 ? multigeary_code::missing : multigeary_code::no_neighbours;
        return;
      }
      double W = 0.0;
      // The variables share the row's weights, so W is summed and tested once, ahead of the loop.
      // It is also 0 when the row has no valid neighbour.
      for_each_valid(g, i, [&](int, double w) { W += w; });
      if (W == 0) {
        geary[q] = 0.0;
        cluster[q] = multigeary_code::no_neighbours;
        return;
      }
      double acc = 0.0;
      for (int v = 0; v < nvar; ++v) {
        const double *xv = x_cols[v], *sqv = column_sq[v];
        double L = 0.0, Q = 0.0;
        for_each_valid(g, i, [&](int c, double w) {
          L += xv[c] * w;
          Q += w * sqv[c];
        });
        const double xi = xv[i];
        // Grouped as in the policy's finish, because floating-point sums depend on their order and
        // observed and permuted values are compared with each other.
        acc += (sqv[i] - (xi + xi) * (L / W)) + Q / W;
      }
      geary[q] = with_canonical_nan(acc / (double)nvar);
    });
  });
}

void compute_localmultigeary_pvalues(int n, int nvar, const int *row_ptr, const int *col_idx,
                                     const double *weights, const double *const *x_cols,
                                     const int *na_flag, const double *geary, int nperm,
                                     uint64_t seed, int nthreads, int mid_p, double *p_val,
                                     double *mean, double *var, int *cluster, double *skew,
                                     double *kurt) {
  compute_localmultigeary_pvalues_obs(n, nvar, row_ptr, col_idx, weights, x_cols, na_flag, n,
                                      nullptr, geary, nperm, seed, nthreads, mid_p, p_val, mean,
                                      var, cluster, skew, kurt, nullptr, nullptr, nullptr);
}

void compute_localmultigeary_pvalues_obs(int n, int nvar, const int *row_ptr, const int *col_idx,
                                         const double *weights, const double *const *x_cols,
                                         const int *na_flag, int m, const int *obs,
                                         const double *geary, int nperm, uint64_t seed,
                                         int nthreads, int mid_p, double *p_val, double *mean,
                                         double *var, int *cluster, double *skew, double *kurt,
                                         int *n_below, int *n_tied, int *n_above) {
  if (m == 0) return;
  const graph g{n, row_ptr, col_idx, weights, na_flag};
  scratch s{};
  run_inference(&s, [&] {
    const double *const inter = build_interleaved(&s, n, nvar, x_cols);
    const double **gathered = scratch_array<const double *>(&s, 2 * (int64_t)nvar);
    // Even entries point at a variable's values and odd ones at its squares, the layout finish
    // relies on when it reads S[2 * v] and S[2 * v + 1].
    for (int c = 0; c < 2 * nvar; ++c) gathered[c] = inter + c;
    multigeary_stat stat;
    stat.inter = inter;
    stat.cols = gathered;
    stat.nvar = nvar;
    stat.cluster = cluster;
    // Each drawn observation brings its values of all variables together, so the relation between
    // variables within an observation is kept under permutation. Both tables live in s and must
    // outlast this pass.
    return permutation_pass(g, {geary, nperm, seed, nthreads, mid_p, obs, m},
                            {p_val, mean, var, skew, kurt, n_below, n_tied, n_above}, stat, &s);
  });
}

}  // extern "C"

TARNWICK_EXACT_END
