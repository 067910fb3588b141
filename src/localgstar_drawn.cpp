// Local G* with the observation's own value drawn: each permutation fills k + 1 slots with
// distinct usable observations, the observation itself among the candidates; the first
// slot carries the own weight, the others the neighbour weights in row order. Its observed
// value in the permutations' own arithmetic, and the policy. No R API inside a region.
#include "codes.h"
#include "engine.h"
#include "exact_arithmetic.h"
#include "localg_family.h"

TARNWICK_EXACT_BEGIN

namespace {

using namespace tarnwick;

// The slot weights of G* on the scale of its observed pass ((L / W) * k + x_i) / (k + 1):
// 1 for the own slot and (w / W) * k for a neighbour. The value is Q / (k + 1) / S with Q
// their weighted sum, from 0.0 in slot order.
inline double neighbour_slot_weight(double w, double W, int k) { return (w / W) * (double)k; }

struct localgstar_drawn_stat : smaller_tail_p, no_extra_skips {
  static constexpr bool own_drawn = true;
  const double *x;
  double S;
  struct obs_t {
    double k1;
  };
  bool skip_gathered(double W) const { return W == 0; }
  obs_t prepare(int, int k, double) const { return {(double)(k + 1)}; }
  void own_slot(double *w, int k, double W) const {
    w[0] = 1.0;
    for (int t = 1; t <= k; ++t) w[t] = neighbour_slot_weight(w[t], W, k);
  }
  gathered_columns columns() const { return {&x, 1, 1}; }
  double finish(const obs_t &o, lane_sums Q) const { return Q[0] / o.k1 / S; }
};

// The observed value of observation i as the permutations compute theirs, with the
// observation in the own slot and its neighbours in row order (0 where it is skipped).
double drawn_observed(const graph &g, const double *x, double S, int i) {
  if (classify_row(g, i) != row_kind::normal) return 0.0;
  int k = 0;
  double W = 0.0;
  for_each_valid(g, i, [&](int, double w) {
    ++k;
    W += w;
  });
  if (k == 0 || W == 0) return 0.0;
  double Q = 0.0;
  Q += x[i] * 1.0;
  for_each_valid(g, i, [&](int c, double w) { Q += x[c] * neighbour_slot_weight(w, W, k); });
  return Q / (double)(k + 1) / S;
}

}  // namespace

extern "C" {

void compute_localgstar_drawn_pvalues(int n, const int *row_ptr, const int *col_idx,
                                      const double *weights, const double *x, const int *na_flag,
                                      int nperm, uint64_t seed, int nthreads, int mid_p,
                                      double *p_val, double *mean, double *var, double *skew,
                                      double *kurt) {
  compute_localgstar_drawn_pvalues_obs(n, row_ptr, col_idx, weights, x, na_flag, n, nullptr, nperm,
                                       seed, nthreads, mid_p, p_val, mean, var, skew, kurt, nullptr,
                                       nullptr, nullptr);
}

void compute_localgstar_drawn_pvalues_obs(int n, const int *row_ptr, const int *col_idx,
                                          const double *weights, const double *x,
                                          const int *na_flag, int m, const int *obs, int nperm,
                                          uint64_t seed, int nthreads, int mid_p, double *p_val,
                                          double *mean, double *var, double *skew, double *kurt,
                                          int *n_below, int *n_tied, int *n_above) {
  if (m == 0) return;
  if (n < 1) return;
  const graph g{n, row_ptr, col_idx, weights, na_flag};
  localgstar_drawn_stat stat;
  const inference_out out{p_val, mean, var, skew, kurt, n_below, n_tied, n_above};
  if (!gstar_total(g, x, m, out, stat)) return;
  scratch s{};
  run_inference(&s, [&] {
    // The observed values at the positions, serially (a pass over the rows' entries).
    double *observed = scratch_array<double>(&s, m);
    for (int q = 0; q < m; ++q) observed[q] = drawn_observed(g, x, stat.S, obs ? obs[q] : q);
    return permutation_pass(g, {observed, nperm, seed, nthreads, mid_p, obs, m}, out, stat, &s);
  });
}

}  // extern "C"

TARNWICK_EXACT_END
