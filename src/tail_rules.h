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

// The summaries of G observations at once: r[g] from vals[g][0 .. nperm) against the
// observed value o[g], where sum[g] is the sum of those values in index order from 0.0.
// Deviations from the mean, their powers summed in index order; skewness m3 / m2^(3/2) and
// kurtosis m4 / m2^2 - 3, each times its factor. Without permutations the mean is NaN and
// the variance -0.0. The G observations' sums are independent chains swept together (one
// observation's chains are bound by the latency of an addition); each is exactly the sum
// of its observation alone.
template <int G>
inline void summarise_group(const double *const *vals, int nperm, const double *sum,
                            const double *o, const moment_factors &f, permutation_summary *r) {
  const double N = nperm;
  double mean[G], first[G], S2[G], S3[G], S4[G];
  int ge[G], eq[G], lt[G], same[G];
  for (int g = 0; g < G; ++g) {
    r[g].mean = mean[g] = sum[g] / N;
    r[g].skew = r[g].kurt = 0.0;
    r[g].counts = tail_counts{0, 0, 0};
    S2[g] = S3[g] = S4[g] = 0.0;
    ge[g] = eq[g] = lt[g] = same[g] = 0;
    first[g] = nperm > 0 ? vals[g][0] : 0.0;
  }
  if (nperm == 0) {
    for (int g = 0; g < G; ++g) r[g].var = 0.0 / (nperm - 1);  // -0.0
    return;
  }
  for (int p = 0; p < nperm; ++p) {
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      const double v = vals[g][p];
      const double d = v - mean[g];
      S2[g] += d * d;
      S3[g] += (d * d) * d;
      S4[g] += d * ((d * d) * d);
      ge[g] += v >= o[g];
      eq[g] += v == o[g];
      lt[g] += v < o[g];
      same[g] += v == first[g];
    }
  }
  for (int g = 0; g < G; ++g) {
    r[g].counts = tail_counts{ge[g], eq[g], lt[g]};
    r[g].var = S2[g] / (nperm - 1);
    const double m2 = S2[g] / N;
    if (m2 > 0) {
      r[g].skew = ((S3[g] / N) / (sqrt(m2) * m2)) * f.f3;
      r[g].kurt = ((S4[g] / N) / (m2 * m2)) * f.f4 - 3;
    }
    // A constant reference distribution has no spread, whatever the rounding of its mean
    // makes of the deviations.
    if (nperm >= 2 && same[g] == nperm) r[g].var = r[g].skew = r[g].kurt = 0.0;
  }
}

// The summary of one observation: vals[0 .. nperm) against o, sum their sum in index order.
inline permutation_summary summarise_permutations(const double *vals, int nperm, double sum,
                                                  double o, const moment_factors &f) {
  permutation_summary r;
  summarise_group<1>(&vals, nperm, &sum, &o, f, &r);
  return r;
}

// The summaries of `count` observations, two at a time.
inline void summarise_lanes(const double *const *vals, int count, int nperm, const double *sum,
                            const double *o, const moment_factors &f, permutation_summary *r) {
  int g = 0;
  for (; g + 2 <= count; g += 2) summarise_group<2>(vals + g, nperm, sum + g, o + g, f, r + g);
  if (g < count) summarise_group<1>(vals + g, nperm, sum + g, o + g, f, r + g);
}

}  // namespace tarnwick

TARNWICK_EXACT_END

#endif  // TARNWICK_TAIL_RULES_H
