// What local G and G* share and no other statistic uses: the sum of the usable values (and
// G*'s test of it), the per-observation frame of their observed passes and the high/low sweeps of
// their codes.
#ifndef TARNWICK_LOCALG_FAMILY_H
#define TARNWICK_LOCALG_FAMILY_H

#include "codes.h"
#include "engine.h"
#include "exact_arithmetic.h"
#include "graph.h"

TARNWICK_EXACT_BEGIN

namespace tarnwick {

// Sum of x over the usable observations, ascending, from 0.0.
inline double usable_sum(const graph &g, const double *x) {
  double S = 0.0;
  for (int i = 0; i < g.n; ++i)
    if (g.na_flag[i] == 0) S += x[i];
  return S;
}

// The G* policies' values and their usable total S, set in stat. Where S is 0, G* is 0 / 0
// at every observation: each of the m positions is written as skipped, and false returned.
template <class Stat>
inline bool gstar_total(const graph &g, const double *x, int m, const inference_out &out,
                        Stat &stat) {
  stat.x = x;
  stat.S = usable_sum(g, x);
  if (stat.S != 0) return true;
  for (int q = 0; q < m; ++q) write_skipped(out, q);
  return false;
}

// The observed value and provisional code of observation i: missing for an excluded
// observation, no neighbours for an empty or reversed row, no valid neighbour or a zero
// weight total; otherwise value(i, k, W, L, val, code) with L the weighted sum of the
// neighbours' x. The code of a computed value stays not_significant until the high/low
// codes below.
template <class Value>
inline void g_family_row(const graph &g, const double *x, int i, const Value &value, double &val,
                         int &code) {
  code = g_code::not_significant;
  const row_kind kind = classify_row(g, i);
  if (kind != row_kind::normal) {
    val = 0.0;
    code = kind == row_kind::excluded ? g_code::missing : g_code::no_neighbours;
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
    val = 0.0;
    code = g_code::no_neighbours;
    return;
  }
  value(i, k, W, L, val, code);
}

// The observed pass at the positions 0 .. m - 1 (observations obs[q], or q when obs is
// null).
template <class Value>
inline void g_family_observed(const graph &g, const double *x, int m, const int *obs, double *val,
                              int *cluster, int nthreads, const Value &value) {
  observed_pass_at(m, obs, nthreads,
                   [&](int q, int i) { g_family_row(g, x, i, value, val[q], cluster[q]); });
}

// High/low codes at the positions: high where the mean of the values of every computed
// observation (computed(i, code)) is <= the value, else low (NaN gives low). The mean sums
// in ascending order of observation; for a subset every observation's value is computed
// once more on this thread, in that order, and none is kept.
template <class Value, class Computed>
inline void g_family_high_low(const graph &g, const double *x, int m, const int *obs,
                              const double *val, int *cluster, const Value &value,
                              const Computed &computed) {
  const bool whole = obs == nullptr && m == g.n;  // the values at hand are every one
  double sum = 0.0;
  int count = 0;
  for (int i = 0; i < g.n; ++i) {
    double v = whole ? val[i] : 0.0;
    int code = whole ? cluster[i] : 0;
    if (!whole) g_family_row(g, x, i, value, v, code);
    if (computed(i, code)) {
      sum += v;
      ++count;
    }
  }
  if (count == 0) return;
  const double mean = sum / count;
  for (int q = 0; q < m; ++q)
    if (computed(obs ? obs[q] : q, cluster[q]))
      cluster[q] = mean <= val[q] ? g_code::high : g_code::low;
}

}  // namespace tarnwick

TARNWICK_EXACT_END

#endif  // TARNWICK_LOCALG_FAMILY_H
