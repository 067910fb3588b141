// Local G: the weighted sum of the neighbours' values over the sum of all other usable
// values, high/low against the mean of the computed values, and its inference.
// No R API inside a parallel region.
#include "codes.h"
#include "engine.h"
#include "exact_arithmetic.h"
#include "localg_family.h"

// Computes each observation's ratio L / (S - x[i]), then the permutation inference on it. The
// observed step and the permutation pass both take S from usable_sum, so they divide by the same
// denominator. The caller runs the observed step first, because its g_val is an input of the
// p-value step. The entry points without _obs forward with m = n and a null obs.
TARNWICK_EXACT_BEGIN

namespace {

using namespace tarnwick;

// Skips an observation whose denominator S - x_i is exactly 0; weights enter raw.
struct localg_stat : smaller_tail_p {
  // columns() hands out the address of this member, so the object must stay in place while the
  // returned columns are in use.
  const double *x;
  double S;
  struct obs_t {
    double D;
  };
  // Exact comparison, matching the test in compute_localg_obs. With usable values 4, 1 and -1, S
  // is 4 and the first observation is skipped.
  bool skip_early(int i) const { return S - x[i] == 0; }
  bool skip_gathered(double) const { return false; }
  obs_t prepare(int i, int, double) const { return {S - x[i]}; }
  // One column: the weighted sum of x over the drawn observations.
  gathered_columns columns() const { return {&x, 1, 1}; }
  // The parameter S hides the member: S[0] is the weighted sum of the drawn values, while the
  // total enters only through o.D.
  double finish(const obs_t &o, lane_sums S) const { return S[0] / o.D; }
};

}  // namespace

extern "C" {

void compute_localg(int n, const int *row_ptr, const int *col_idx, const double *weights,
                    const double *x, const int *na_flag, double *g_val, int *cluster,
                    int nthreads) {
  compute_localg_obs(n, row_ptr, col_idx, weights, x, na_flag, n, nullptr, g_val, cluster,
                     nthreads);
}

void compute_localg_obs(int n, const int *row_ptr, const int *col_idx, const double *weights,
                        const double *x, const int *na_flag, int m, const int *obs, double *g_val,
                        int *cluster, int nthreads) {
  if (n < 1) return;
  const graph g{n, row_ptr, col_idx, weights, na_flag};
  const double S = usable_sum(g, x);
  // With S = 10, x[i] = 2 and L = 6, D is 8 and the value 0.75. A zero D returns before the
  // division, and code is written only then.
  const auto value = [&](int i, int, double, double L, double &val, int &code) {
    const double D = S - x[i];
    if (D == 0) {
      val = 0.0, code = g_code::undefined;
      return;
    }
    val = with_canonical_nan(L / D);
  };
  g_family_observed(g, x, m, obs, g_val, cluster, nthreads, value);
  // The predicate shuts out the 0.0 placeholders of undefined observations, which are not computed
  // values.
  g_family_high_low(g, x, m, obs, g_val, cluster, value, [&](int i, int code) {
    return na_flag[i] == 0 && code != g_code::undefined && code != g_code::no_neighbours;
  });
}

void compute_localg_pvalues(int n, const int *row_ptr, const int *col_idx, const double *weights,
                            const double *x, const int *na_flag, const double *g_val, int nperm,
                            uint64_t seed, int nthreads, int mid_p, double *p_val, double *mean,
                            double *var, double *skew, double *kurt) {
  compute_localg_pvalues_obs(n, row_ptr, col_idx, weights, x, na_flag, n, nullptr, g_val, nperm,
                             seed, nthreads, mid_p, p_val, mean, var, skew, kurt, nullptr, nullptr,
                             nullptr);
}

void compute_localg_pvalues_obs(int n, const int *row_ptr, const int *col_idx,
                                const double *weights, const double *x, const int *na_flag, int m,
                                const int *obs, const double *g_val, int nperm, uint64_t seed,
                                int nthreads, int mid_p, double *p_val, double *mean, double *var,
                                double *skew, double *kurt, int *n_below, int *n_tied,
                                int *n_above) {
  // Either early return leaves the output arrays untouched.
  if (m == 0) return;
  if (n < 1) return;
  const graph g{n, row_ptr, col_idx, weights, na_flag};
  localg_stat stat;
  stat.x = x;
  stat.S = usable_sum(g, x);
  // Declared outside the lambda, so run_inference and the pass share one scratch.
  scratch s{};
  run_inference(&s, [&] {
    return permutation_pass(g, {g_val, nperm, seed, nthreads, mid_p, obs, m},
                            {p_val, mean, var, skew, kurt, n_below, n_tied, n_above}, stat, &s);
  });
}

}  // extern "C"

TARNWICK_EXACT_END
