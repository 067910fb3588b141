// Local G*: the row-standardised lag counted k times plus x_i, averaged over k + 1 terms
// and divided by the sum S of the usable values, and its inference.
// No R API inside a parallel region.
#include "codes.h"
#include "engine.h"
#include "exact_arithmetic.h"
#include "localg_family.h"

TARNWICK_EXACT_BEGIN

namespace {

using namespace tarnwick;

// ((Q / W) * k + x_i) / (k + 1) / S, in this order. An observation with valid neighbours
// whose weights total exactly 0 would divide by zero in every permuted value: it gets NaN
// in all five inference outputs, consistent with its code and value 0.
struct localgstar_stat : smaller_tail_p {
  const double *x;
  double S;
  struct obs_t {
    double xi, W, k, k1;
  };
  bool skip_early(int) const { return false; }
  bool skip_gathered(double W) const { return W == 0; }
  obs_t prepare(int i, int k, double W) const { return {x[i], W, (double)k, (double)(k + 1)}; }
  // One column: the weighted sum Q of x over the drawn observations.
  gathered_columns columns() const { return {&x, 1, 1}; }
  double finish(const obs_t &o, lane_sums Q) const {
    return ((Q[0] / o.W) * o.k + o.xi) / o.k1 / S;
  }
};

}  // namespace

extern "C" {

void compute_localgstar(int n, const int *row_ptr, const int *col_idx, const double *weights,
                        const double *x, const int *na_flag, double *gstar_val, int *cluster,
                        int nthreads) {
  compute_localgstar_obs(n, row_ptr, col_idx, weights, x, na_flag, n, nullptr, gstar_val, cluster,
                         nthreads);
}

void compute_localgstar_obs(int n, const int *row_ptr, const int *col_idx, const double *weights,
                            const double *x, const int *na_flag, int m, const int *obs,
                            double *gstar_val, int *cluster, int nthreads) {
  if (n < 1) return;
  const graph g{n, row_ptr, col_idx, weights, na_flag};
  const double S = usable_sum(g, x);
  if (S == 0) {
    // The whole call has a zero denominator: codes by the row alone, on this thread.
    for (int q = 0; q < m; ++q) {
      const int i = obs ? obs[q] : q;
      gstar_val[q] = 0.0;
      cluster[q] = row_ptr[i] == row_ptr[i + 1] ? g_code::no_neighbours : g_code::undefined;
    }
    return;
  }
  const auto value = [&](int i, int k, double W, double L, double &val, int &) {
    val = with_canonical_nan(((L / W) * (double)k + x[i]) / (double)(k + 1) / S);
  };
  g_family_observed(g, x, m, obs, gstar_val, cluster, nthreads, value);
  g_family_high_low(g, x, m, obs, gstar_val, cluster, value, [&](int i, int code) {
    return na_flag[i] == 0 && code != g_code::no_neighbours;
  });
}

void compute_localgstar_pvalues(int n, const int *row_ptr, const int *col_idx,
                                const double *weights, const double *x, const int *na_flag,
                                const double *gstar_val, int nperm, uint64_t seed, int nthreads,
                                int mid_p, double *p_val, double *mean, double *var, double *skew,
                                double *kurt) {
  compute_localgstar_pvalues_obs(n, row_ptr, col_idx, weights, x, na_flag, n, nullptr, gstar_val,
                                 nperm, seed, nthreads, mid_p, p_val, mean, var, skew, kurt,
                                 nullptr, nullptr, nullptr);
}

void compute_localgstar_pvalues_obs(int n, const int *row_ptr, const int *col_idx,
                                    const double *weights, const double *x, const int *na_flag,
                                    int m, const int *obs, const double *gstar_val, int nperm,
                                    uint64_t seed, int nthreads, int mid_p, double *p_val,
                                    double *mean, double *var, double *skew, double *kurt,
                                    int *n_below, int *n_tied, int *n_above) {
  if (m == 0) return;
  if (n < 1) return;
  const graph g{n, row_ptr, col_idx, weights, na_flag};
  localgstar_stat stat;
  const inference_out out{p_val, mean, var, skew, kurt, n_below, n_tied, n_above};
  if (!gstar_total(g, x, m, out, stat)) return;
  scratch s{};
  run_inference(&s, [&] {
    return permutation_pass(g, {gstar_val, nperm, seed, nthreads, mid_p, obs, m}, out, stat, &s);
  });
}

}  // extern "C"

TARNWICK_EXACT_END
