// What local G and G* share and no other statistic uses: the sum of the usable values, the
// per-observation frame of their observed passes and the high/low sweeps of their codes.
#ifndef TARNWICK_LOCALG_FAMILY_H
#define TARNWICK_LOCALG_FAMILY_H

#include "codes.h"
#include "graph.h"
#include "exact_arithmetic.h"

TARNWICK_EXACT_BEGIN

namespace tarnwick {

// Sum of x over the usable observations, ascending, from 0.0.
inline double usable_sum(const graph &g, const double *x) {
  double S = 0.0;
  for (int i = 0; i < g.n; ++i)
    if (g.na_flag[i] == 0) S += x[i];
  return S;
}

// The per-observation part of the observed passes: missing for an excluded observation,
// no neighbours for an empty or reversed row, no valid neighbour or a zero weight total;
// otherwise value(i, k, W, L) with L the weighted sum of the neighbours' x. The code of a
// computed value stays not_significant until the sweeps below.
template <class Value>
inline void g_family_observed(const graph &g, const double *x, double *val, int *cluster,
                              int nthreads, const Value &value) {
  observed_pass(g.n, nthreads, [&](int i) {
    cluster[i] = g_code::not_significant;
    const row_kind kind = classify_row(g, i);
    if (kind != row_kind::normal) {
      val[i] = 0.0;
      cluster[i] = kind == row_kind::excluded ? g_code::missing : g_code::no_neighbours;
      return;
    }
    int k = 0;
    double W = 0.0, L = 0.0;
    for_each_valid(g, i, [&](int c, double w) {
      ++k;
      W += w;
      L += w * x[c];
    });
    if (k == 0 || W == 0) {
      val[i] = 0.0;
      cluster[i] = g_code::no_neighbours;
      return;
    }
    value(i, k, W, L);
  });
}

// High/low sweeps over the observations with a computed value: a hot spot where the mean
// of those values is <= the value, else a cold spot (NaN gives a cold spot).
template <class Computed>
inline void high_low_sweeps(int n, const double *val, int *cluster, Computed computed) {
  double sum = 0.0;
  int count = 0;
  for (int i = 0; i < n; ++i)
    if (computed(i)) {
      sum += val[i];
      ++count;
    }
  if (count == 0) return;
  const double mean = sum / count;
  for (int i = 0; i < n; ++i)
    if (computed(i)) cluster[i] = mean <= val[i] ? g_code::hot_spot : g_code::cold_spot;
}

}  // namespace tarnwick

TARNWICK_EXACT_END

#endif  // TARNWICK_LOCALG_FAMILY_H
