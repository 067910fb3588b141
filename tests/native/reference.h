// A deliberately plain implementation of the statistics for the tests: serial, one
// step per documented rule, the pool refilled from valid_idx for every observation and every
// draw made with the exported rng_int. The library must agree with it bit for bit.
#ifndef TARNWICK_TEST_REFERENCE_H
#define TARNWICK_TEST_REFERENCE_H

#include <stdint.h>

#include "fixtures.h"

namespace ref {

// The observed pass of `stat`: writes value, cluster (and sp_lag for bimoran) like the
// library's observed pass, leaving the same elements untouched.
void observed(fx::Stat stat, const fx::Inputs &in, fx::Results &r);

// The inference pass of `stat`, reading r.value as the observed values (and r.cluster for
// local Geary). Never fails.
void inference(fx::Stat stat, const fx::Inputs &in, fx::Results &r, int nperm, uint64_t seed,
               int mid_p);

// The inference outputs of the listed observations only (in any order), each exactly as
// inference() writes it: an observation's procedure depends on (seed, i) and its refilled
// pool alone. The other elements are left as they are. Costs O(n) per listed observation.
void inference_subset(fx::Stat stat, const fx::Inputs &in, fx::Results &r, int nperm, uint64_t seed,
                      int mid_p, const std::vector<int> &observations);

// Per observation, how many of its permuted values lie strictly below, equal to and
// strictly above its observed value; -1 in all three where the inference skips it.
struct TailCounts {
  std::vector<int> below, tied, above;
};

// inference_subset() that also counts, from the same draws, into `counts` (n values each,
// the listed observations written).
void inference_subset_counts(fx::Stat stat, const fx::Inputs &in, fx::Results &r, int nperm,
                             uint64_t seed, int mid_p, const std::vector<int> &observations,
                             TailCounts &counts);

// Both passes on fresh sentinel-filled outputs.
fx::Results run(fx::Stat stat, const fx::Inputs &in, int nperm, uint64_t seed, int mid_p);

// LOSH's residuals e and their flags has (1 where an observation has one) from the values
// vars[0] and the exponents vars[1]: e_i = |x_i - xbar_i|^a_i at a usable observation with a
// valid neighbour and a nonzero weight total, xbar_i the weighted mean of the valid
// neighbours' x in entry order; 0 and 0 elsewhere. The statistic reads {e, has}.
std::vector<std::vector<double>> losh_residuals(const fx::Inputs &in);

// The ascending list of usable observations.
std::vector<int> valid_list(const std::vector<int> &na_flag);

// Global Moran's I (moran = true) or Geary's c of vars[0] and nperm values under total
// randomisation: permutation p shuffles the usable values (ascending order, Fisher-Yates
// from the front with rng_int) from the stream of (seed, p).
struct Global {
  double observed;
  std::vector<double> perms;
};
Global global_test(bool moran, const fx::Inputs &in, int nperm, uint64_t seed);

// The values of vars[0] at the observations after permutation p of global_test(): the
// usable values shuffled as there, the excluded entries left as they are.
std::vector<double> permuted_values(const fx::Inputs &in, int p, uint64_t seed);

// Global G of vars[0] (sum_i x_i sum_j w_ij x_j / ((sum x)^2 - sum x^2)) and nperm values
// on the permutations of global_test().
Global global_g(const fx::Inputs &in, int nperm, uint64_t seed);

// The join table of the codes vars[0] (0 .. K-1): cell a * K + b the total weight of the
// valid entries from code a to code b; then the table of each permutation of global_test().
std::vector<double> join_table(const fx::Inputs &in, const std::vector<double> &codes, int K);

// Pseudo p-values of the two families from their counts over nperm permuted values.
double smaller_tail_pvalue(int at_or_above, int ties, int nperm, int mid_p);
double upper_tail_pvalue(int at_or_above, int ties, int nperm, int mid_p);
double side_of_mean_pvalue(int count, int below, int ties, int nperm, int mid_p);

// Moments of the permuted values as the engine writes them, the equal-values mend included.
struct Moments {
  double mean, var, skew, kurt;
};
Moments moments(const std::vector<double> &vals);

}  // namespace ref

#endif  // TARNWICK_TEST_REFERENCE_H
