// The p-value rules, named by their formulas, and the moments of an observation's reference
// distribution: pure functions of the permuted values and the observed value.
#ifndef TARNWICK_TAIL_RULES_H
#define TARNWICK_TAIL_RULES_H

#include <math.h>

#include "exact_arithmetic.h"

TARNWICK_EXACT_BEGIN

namespace tarnwick {

// Counts of the permuted values against the observed value o (ordered comparisons).
struct tail_counts {
  int ge;  // v >= o
  int eq;  // v == o
  int lt;  // v < o
};

// Smaller-tail rule (min(A, B) + 1) / (N + 1) with A = #(v >= o), B = N - A; or the mid-p
// rule over the mid-rank I = B + (T + 2) / 2, truncated.
inline double pvalue_smaller_tail(const tail_counts &c, int nperm, int mid_p) {
  const double N = nperm;
  const int A = c.ge, B = nperm - c.ge;
  if (!mid_p) return (double)((A < B ? A : B) + 1) / (N + 1);
  const int I = (int)(B + (c.eq + 2) * 0.5);
  return fmin(I / (N + 1), (N + 2 - I) / (N + 1));
}

// Upper-tail rule (A + 1) / (N + 1) with A = #(v >= o); or the upper mid-p tail
// (N + 2 - I) / (N + 1) over the same mid-rank I as the smaller-tail rule.
inline double pvalue_upper_tail(const tail_counts &c, int nperm, int mid_p) {
  const double N = nperm;
  if (!mid_p) return (double)(c.ge + 1) / (N + 1);
  const int I = (int)((nperm - c.ge) + (c.eq + 2) * 0.5);
  return (N + 2 - I) / (N + 1);
}

struct side_of_mean_p {
  double p;
  bool lower;  // observed <= mean
};

// Side-of-mean rule: the tail is the side of the permutation mean the observed value lies
// on, (count in that tail, ties included, + 1) / (N + 1); or the mid-p rule over
// G = #(v < o) + (T + 2) / 2, truncated.
inline side_of_mean_p pvalue_side_of_mean(const tail_counts &c, double observed, double mean,
                                          int nperm, int mid_p) {
  const double N = nperm;
  side_of_mean_p g;
  g.lower = observed <= mean;
  const int count = g.lower ? c.lt + c.eq : nperm - (c.lt + c.eq);
  if (!mid_p) {
    g.p = (count + 1) / (N + 1);
  } else {
    const int G = (int)((c.eq + 2) * 0.5 + c.lt);
    g.p = fmin(G / (N + 1), (N + 2 - G) / (N + 1));
  }
  return g;
}

// The bias factors of the sample skewness and excess kurtosis for nperm values, f^(3/2)
// and f^2 with f = (N - 1) / N: the same for every observation of a pass.
struct moment_factors {
  double f3, f4;
};

inline moment_factors make_moment_factors(int nperm) {
  const double f = (double)(nperm - 1) / (double)nperm;
  return {sqrt(f) * f, f * f};
}

// What one observation's permutations yield: the tail counts and the moments.
struct permutation_summary {
  tail_counts counts;
  double mean, var, skew, kurt;
};

// The summary of vals[0 .. nperm) against the observed value o, where sum is the sum of
// the values in index order from 0.0. Deviations from the mean, their powers summed in
// index order; skewness m3 / m2^(3/2) and kurtosis m4 / m2^2 - 3, each times its factor.
// Without permutations the mean is NaN and the variance -0.0.
inline permutation_summary summarise_permutations(const double *vals, int nperm, double sum,
                                                  double o, const moment_factors &f) {
  const double N = nperm;
  permutation_summary r;
  r.counts = tail_counts{0, 0, 0};
  r.mean = sum / N;
  r.skew = r.kurt = 0.0;
  if (nperm == 0) {
    r.var = 0.0 / (nperm - 1);  // -0.0
    return r;
  }
  double S2 = 0.0, S3 = 0.0, S4 = 0.0;
  int same = 0;
  const double first = vals[0];
  for (int p = 0; p < nperm; ++p) {
    const double v = vals[p];
    const double d = v - r.mean;
    S2 += d * d;
    S3 += (d * d) * d;
    S4 += d * ((d * d) * d);
    r.counts.ge += v >= o;
    r.counts.eq += v == o;
    r.counts.lt += v < o;
    same += v == first;
  }
  r.var = S2 / (nperm - 1);
  const double m2 = S2 / N;
  if (m2 > 0) {
    r.skew = ((S3 / N) / (sqrt(m2) * m2)) * f.f3;
    r.kurt = ((S4 / N) / (m2 * m2)) * f.f4 - 3;
  }
  // A constant reference distribution has no spread, whatever the rounding of its mean
  // makes of the deviations.
  if (nperm >= 2 && same == nperm) r.var = r.skew = r.kurt = 0.0;
  return r;
}

}  // namespace tarnwick

TARNWICK_EXACT_END

#endif  // TARNWICK_TAIL_RULES_H
