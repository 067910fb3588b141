// Local Geary: c_i = x_i^2 - 2 x_i lag_i + sqlag_i through precomputed squares, and its
// inference with the Geary tail rule. No R API inside a parallel region.
#include "codes.h"
#include "engine.h"
#include "exact_arithmetic.h"

// Computes the weighted mean squared difference between an observation and its neighbours with a
// provisional code, then ranks that value against permuted ones. The observed pass has to run
// first, because the inference takes its values as input and the tail rule reads its codes before
// rewriting them. Position q stands for observation obs[q], or for q itself when obs is null, and
// results are stored by position.
TARNWICK_EXACT_BEGIN

namespace {

using namespace tarnwick;

// Sums divided by W only when W > 0; the tail rule rewrites the cluster code.
struct geary_stat : no_extra_skips {
  const double *cols[2];  // x and its squares
  int *cluster;
  struct obs_t {
    // xi2 is twice x_i, not its square, which is sq_i: x_i = 3 gives 6 and 9.
    double xi2, sq_i, W;
  };
  obs_t prepare(int i, int, double W) const {
    const double xi = cols[0][i];
    return {xi + xi, cols[1][i], W};
  }
  // Two columns: the weighted sums L of x and Q of the squares.
  gathered_columns columns() const { return {cols, 2, 1}; }
  // With x_i = 3 and drawn values 1 and 2 of weight 1, the sums 3 and 5 become 1.5 and 2.5, so the
  // result is (9 - 1.5 * 6) + 2.5 = 2.5, the mean of the squared differences 4 and 1.
  double finish(const obs_t &o, lane_sums S) const {
    double L = S[0], Q = S[1];
    if (o.W > 0) {
      L = L / o.W;
      Q = Q / o.W;
    }
    return (o.sq_i - L * o.xi2) + Q;
  }
  double p_value(int at, const obs_t &, const tail_counts &c, double observed, double mean,
                 int nperm, int mid_p) const {
    const side_of_mean_p g = pvalue_side_of_mean(c, observed, mean, nperm, mid_p);
    // The high-high and low-low codes survive only on the lower side, where any other code becomes
    // positive_other. The earlier code is lost, so another inference run needs fresh observed
    // codes.
    if (!g.lower)
      cluster[at] = geary_code::negative;
    else if (cluster[at] != geary_code::positive_high_high &&
             cluster[at] != geary_code::positive_low_low)
      cluster[at] = geary_code::positive_other;
    return g.p;
  }
};

}  // namespace

extern "C" {

void compute_localgeary(int n, const int *row_ptr, const int *col_idx, const double *weights,
                        const double *x, const int *na_flag, double *geary, int *cluster,
                        int nthreads) {
  compute_localgeary_obs(n, row_ptr, col_idx, weights, x, na_flag, n, nullptr, geary, cluster,
                         nthreads);
}

void compute_localgeary_obs(int n, const int *row_ptr, const int *col_idx, const double *weights,
                            const double *x, const int *na_flag, int m, const int *obs,
                            double *geary, int *cluster, int nthreads) {
  const graph g{n, row_ptr, col_idx, weights, na_flag};
  scratch s{};
  with_scratch(&s, [&] {
    // Covers all n observations even for a small subset, since a row may point to a neighbour
    // outside obs.
    const double *const sq = build_squares(&s, n, x);
    observed_pass_at(m, obs, nthreads, [&](int q, int i) {
      if (classify_row(g, i) != row_kind::normal) {
        geary[q] = 0.0;
        cluster[q] = na_flag[i] != 0 ? geary_code::missing : geary_code::no_neighbours;
        return;
      }
      double W = 0.0, L = 0.0, Q = 0.0;
      for_each_valid(g, i, [&](int c, double w) {
        W += w;
        L += x[c] * w;
        Q += sq[c] * w;
      });
      // W also stays 0 when no neighbour is valid, so this test covers both that case and weights
      // that cancel, such as 1 and -1, before the divisions below.
      if (W == 0) {
        geary[q] = 0.0;
        cluster[q] = geary_code::no_neighbours;
        return;
      }
      const double xi = x[i];
      const double lag = L / W;
      geary[q] = with_canonical_nan((sq[i] - (xi + xi) * lag) + Q / W);
      using namespace geary_code;
      // High and low are judged by sign: x_i = 2 with lag 0.5 is high-high, and x_i = -2 with lag
      // 0.5 is positive_other. An x_i or lag of 0 or NaN leaves negative.
      int code = negative;
      if (xi > 0) {
        code = lag > 0 ? positive_high_high : negative;
      } else if (xi < 0) {
        code = lag < 0 ? positive_low_low : lag > 0 ? positive_other : negative;
      }
      cluster[q] = code;
    });
  });
}

void compute_localgeary_pvalues(int n, const int *row_ptr, const int *col_idx,
                                const double *weights, const double *x, const int *na_flag,
                                const double *geary, int nperm, uint64_t seed, int nthreads,
                                int mid_p, double *p_val, double *mean, double *var, int *cluster,
                                double *skew, double *kurt) {
  compute_localgeary_pvalues_obs(n, row_ptr, col_idx, weights, x, na_flag, n, nullptr, geary, nperm,
                                 seed, nthreads, mid_p, p_val, mean, var, cluster, skew, kurt,
                                 nullptr, nullptr, nullptr);
}

void compute_localgeary_pvalues_obs(int n, const int *row_ptr, const int *col_idx,
                                    const double *weights, const double *x, const int *na_flag,
                                    int m, const int *obs, const double *geary, int nperm,
                                    uint64_t seed, int nthreads, int mid_p, double *p_val,
                                    double *mean, double *var, int *cluster, double *skew,
                                    double *kurt, int *n_below, int *n_tied, int *n_above) {
  if (m == 0) return;
  const graph g{n, row_ptr, col_idx, weights, na_flag};
  scratch s{};
  run_inference(&s, [&] {
    geary_stat stat;
    stat.cols[0] = x;
    stat.cols[1] = build_squares(&s, n, x);
    stat.cluster = cluster;
    // The squares belong to s, so the pass that reads them has to finish inside this callback.
    return permutation_pass(g, {geary, nperm, seed, nthreads, mid_p, obs, m},
                            {p_val, mean, var, skew, kurt, n_below, n_tied, n_above}, stat, &s);
  });
}

}  // extern "C"

TARNWICK_EXACT_END
