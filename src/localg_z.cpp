// The analytical z of local G and G* (Getis and Ord 1995): the statistic's distance from
// its mean under random labelling, in units of its standard deviation, from the moments of
// the usable values. Linear: two serial sums over the values, then one pass over the rows
// (each observation's sums in row order). No R API inside a region.
#include <Rmath.h>
#include <math.h>

#include "exact_arithmetic.h"
#include "graph.h"
#include "tarnwick.h"

TARNWICK_EXACT_BEGIN

namespace {

using namespace tarnwick;

struct value_moments {
  int n;        // usable observations
  double mean;  // their mean
  double C2;    // sum of squared deviations from it
};

value_moments usable_moments(const graph &g, const double *x) {
  value_moments v{0, 0.0, 0.0};
  double S = 0.0;
  for (int i = 0; i < g.n; ++i)
    if (g.na_flag[i] == 0) {
      S += x[i];
      ++v.n;
    }
  if (v.n == 0) return v;
  v.mean = S / v.n;
  for (int i = 0; i < g.n; ++i)
    if (g.na_flag[i] == 0) {
      const double d = x[i] - v.mean;
      v.C2 += d * d;
    }
  return v;
}

// z of observation i, NaN where it has no test (excluded, no usable neighbour, weights
// totalling 0, too few usable values, no spread). G* weighs the own slot 1 and a
// neighbour (w / W) * k, as its observed value does; G weighs the neighbours as given.
double getis_ord_z(const graph &g, const double *x, const value_moments &v, bool star, int i) {
  const double nan = R_NaN;
  if (classify_row(g, i) != row_kind::normal) return nan;
  int k = 0;
  double W = 0.0;
  for_each_valid(g, i, [&](int, double w) {
    ++k;
    W += w;
  });
  if (k == 0 || W == 0) return nan;
  const double n = v.n;
  double num = 0.0, Wsum = 0.0, S1 = 0.0, var = 0.0;
  if (star) {
    if (v.n < 2) return nan;
    num += 1.0 * (x[i] - v.mean);
    Wsum += 1.0;
    S1 += 1.0 * 1.0;
    for_each_valid(g, i, [&](int c, double w) {
      const double u = (w / W) * (double)k;
      num += u * (x[c] - v.mean);
      Wsum += u;
      S1 += u * u;
    });
    var = (v.C2 / n) * ((n * S1 - Wsum * Wsum) / (n - 1));
  } else {
    if (v.n < 3) return nan;
    // The mean and the spread of the other usable values, from the global ones.
    const double d = x[i] - v.mean;
    const double shift = -d / (n - 1);  // their mean minus the global mean
    const double si2 = (v.C2 - d * d * (n / (n - 1))) / (n - 1);
    for_each_valid(g, i, [&](int c, double w) {
      num += w * (x[c] - v.mean);
      Wsum += w;
      S1 += w * w;
    });
    num -= Wsum * shift;
    var = si2 * (((n - 1) * S1 - Wsum * Wsum) / (n - 2));
  }
  if (!(var > 0)) return nan;
  return with_canonical_nan(num / sqrt(var));
}

}  // namespace

extern "C" {

void compute_localg_z_obs(int n, const int *row_ptr, const int *col_idx, const double *weights,
                          const double *x, const int *na_flag, int star, int m, const int *obs,
                          double *z, double *p, int alternative, int nthreads) {
  if (n < 1 || m == 0) return;
  const graph g{n, row_ptr, col_idx, weights, na_flag};
  const value_moments v = usable_moments(g, x);
  observed_pass_at(m, obs, nthreads,
                   [&](int q, int i) { z[q] = getis_ord_z(g, x, v, star != 0, i); });
  if (p == nullptr) return;
  // R's normal distribution function, on the calling thread after the region.
  for (int q = 0; q < m; ++q) {
    const double zq = z[q];
    if (zq != zq) {
      p[q] = R_NaN;
    } else if (alternative == 1) {
      p[q] = pnorm(zq, 0.0, 1.0, 0, 0);
    } else if (alternative == 2) {
      p[q] = pnorm(zq, 0.0, 1.0, 1, 0);
    } else {
      p[q] = 2 * pnorm(fabs(zq), 0.0, 1.0, 0, 0);
    }
  }
}

}  // extern "C"

TARNWICK_EXACT_END
