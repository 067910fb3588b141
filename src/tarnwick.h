/* Public C API of the tarnwick native library: local spatial-association statistics with
 * conditional-permutation inference. Plain types only; includable from C and from C++. */
#ifndef TARNWICK_H
#define TARNWICK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Generator state of xoshiro256++: words 0..3 in order. Never all zero. */
typedef struct xoshiro_state {
  uint64_t s[4];
} xoshiro_state;

/* Per-thread permutation workspace: one malloc'd block of 12 * n + 8 * nperm bytes holding
 * perm_values (byte 0), nbr_weights (byte 8 * nperm) and pool (byte 8 * (nperm + n)). */
typedef struct perm_ws {
  int *pool;
  double *nbr_weights;
  double *perm_values;
  void *block;
} perm_ws;

/* Random streams. */
uint64_t splitmix64(uint64_t *state);
uint64_t xoshiro256plusplus(xoshiro_state *state);
int rng_int(xoshiro_state *state, int k);

/* Workspace: 0 on success, 1 on failure (all members null). */
int perm_ws_alloc(perm_ws *ws, int n, int nperm);
void perm_ws_free(perm_ws *ws);

/* Bivariate local Moran. */
void compute_bimoran(int n, const int *row_ptr, const int *col_idx, const double *weights,
                     const double *x, const double *y, const int *na_flag, double *bimoran,
                     double *sp_lag, int *cluster, int nthreads);
void compute_bimoran_pvalues(int n, const int *row_ptr, const int *col_idx, const double *weights,
                             const double *x, const double *y, const int *na_flag,
                             const double *bimoran, int nperm, uint64_t seed, int nthreads,
                             int mid_p, double *p_val, double *mean, double *var, double *skew,
                             double *kurt);

/* Local Geary. */
void compute_localgeary(int n, const int *row_ptr, const int *col_idx, const double *weights,
                        const double *x, const int *na_flag, double *geary, int *cluster,
                        int nthreads);
void compute_localgeary_pvalues(int n, const int *row_ptr, const int *col_idx,
                                const double *weights, const double *x, const int *na_flag,
                                const double *geary, int nperm, uint64_t seed, int nthreads,
                                int mid_p, double *p_val, double *mean, double *var, int *cluster,
                                double *skew, double *kurt);

/* Multivariate local Geary: x_cols holds nvar pointers to columns of n doubles. */
void compute_localmultigeary(int n, int nvar, const int *row_ptr, const int *col_idx,
                             const double *weights, const double *const *x_cols, const int *na_flag,
                             double *geary, int *cluster, int nthreads);
void compute_localmultigeary_pvalues(int n, int nvar, const int *row_ptr, const int *col_idx,
                                     const double *weights, const double *const *x_cols,
                                     const int *na_flag, const double *geary, int nperm,
                                     uint64_t seed, int nthreads, int mid_p, double *p_val,
                                     double *mean, double *var, int *cluster, double *skew,
                                     double *kurt);

/* Local G. */
void compute_localg(int n, const int *row_ptr, const int *col_idx, const double *weights,
                    const double *x, const int *na_flag, double *g_val, int *cluster, int nthreads);
void compute_localg_pvalues(int n, const int *row_ptr, const int *col_idx, const double *weights,
                            const double *x, const int *na_flag, const double *g_val, int nperm,
                            uint64_t seed, int nthreads, int mid_p, double *p_val, double *mean,
                            double *var, double *skew, double *kurt);

/* Local G*. */
void compute_localgstar(int n, const int *row_ptr, const int *col_idx, const double *weights,
                        const double *x, const int *na_flag, double *gstar_val, int *cluster,
                        int nthreads);
void compute_localgstar_pvalues(int n, const int *row_ptr, const int *col_idx,
                                const double *weights, const double *x, const int *na_flag,
                                const double *gstar_val, int nperm, uint64_t seed, int nthreads,
                                int mid_p, double *p_val, double *mean, double *var, double *skew,
                                double *kurt);

/* Observation subsets. Each *_obs function computes what the function of the same name
 * without the suffix computes, for the m observations obs[0] < obs[1] < ... < obs[m - 1]
 * (0-based, each below n; obs null with m = n: every observation) only: every output
 * array holds m values, element q being bit for bit element obs[q] of the call without
 * the suffix (the same draws). The graph, the
 * values and na_flag stay those of the whole problem, and the inference functions read
 * the m observed values of the observed function. The inference functions also count
 * each observation's nperm permuted values strictly below, equal to and strictly above
 * its observed value into n_below, n_tied and n_above (-1 where the inference skips the
 * observation; all three may be null). The dispatcher (src/dispatch.h) calls these two
 * functions of each statistic of src/statistics.def, the whole problem as the subset of
 * every observation: a new statistic declares its two here. */
void compute_bimoran_obs(int n, const int *row_ptr, const int *col_idx, const double *weights,
                         const double *x, const double *y, const int *na_flag, int m,
                         const int *obs, double *bimoran, double *sp_lag, int *cluster,
                         int nthreads);
void compute_bimoran_pvalues_obs(int n, const int *row_ptr, const int *col_idx,
                                 const double *weights, const double *x, const double *y,
                                 const int *na_flag, int m, const int *obs, const double *bimoran,
                                 int nperm, uint64_t seed, int nthreads, int mid_p, double *p_val,
                                 double *mean, double *var, double *skew, double *kurt,
                                 int *n_below, int *n_tied, int *n_above);

void compute_localgeary_obs(int n, const int *row_ptr, const int *col_idx, const double *weights,
                            const double *x, const int *na_flag, int m, const int *obs,
                            double *geary, int *cluster, int nthreads);
void compute_localgeary_pvalues_obs(int n, const int *row_ptr, const int *col_idx,
                                    const double *weights, const double *x, const int *na_flag,
                                    int m, const int *obs, const double *geary, int nperm,
                                    uint64_t seed, int nthreads, int mid_p, double *p_val,
                                    double *mean, double *var, int *cluster, double *skew,
                                    double *kurt, int *n_below, int *n_tied, int *n_above);

void compute_localmultigeary_obs(int n, int nvar, const int *row_ptr, const int *col_idx,
                                 const double *weights, const double *const *x_cols,
                                 const int *na_flag, int m, const int *obs, double *geary,
                                 int *cluster, int nthreads);
void compute_localmultigeary_pvalues_obs(int n, int nvar, const int *row_ptr, const int *col_idx,
                                         const double *weights, const double *const *x_cols,
                                         const int *na_flag, int m, const int *obs,
                                         const double *geary, int nperm, uint64_t seed,
                                         int nthreads, int mid_p, double *p_val, double *mean,
                                         double *var, int *cluster, double *skew, double *kurt,
                                         int *n_below, int *n_tied, int *n_above);

/* The high/low codes of local G and G* compare with the mean over every observation's
 * value: for a subset, the observed function computes every value once more, serially,
 * keeping none. */
void compute_localg_obs(int n, const int *row_ptr, const int *col_idx, const double *weights,
                        const double *x, const int *na_flag, int m, const int *obs, double *g_val,
                        int *cluster, int nthreads);
void compute_localg_pvalues_obs(int n, const int *row_ptr, const int *col_idx,
                                const double *weights, const double *x, const int *na_flag, int m,
                                const int *obs, const double *g_val, int nperm, uint64_t seed,
                                int nthreads, int mid_p, double *p_val, double *mean, double *var,
                                double *skew, double *kurt, int *n_below, int *n_tied,
                                int *n_above);

void compute_localgstar_obs(int n, const int *row_ptr, const int *col_idx, const double *weights,
                            const double *x, const int *na_flag, int m, const int *obs,
                            double *gstar_val, int *cluster, int nthreads);
void compute_localgstar_pvalues_obs(int n, const int *row_ptr, const int *col_idx,
                                    const double *weights, const double *x, const int *na_flag,
                                    int m, const int *obs, const double *gstar_val, int nperm,
                                    uint64_t seed, int nthreads, int mid_p, double *p_val,
                                    double *mean, double *var, double *skew, double *kurt,
                                    int *n_below, int *n_tied, int *n_above);
/* Local join count: at observations with x[i] == 1, the weighted count of neighbours with
 * z[j] == 1 (x and z hold 0/1; z = x for the univariate count). Codes: 1 tested, 2 not
 * tested (x[i] != 1), 3 missing, 4 no neighbours. The p-value is the upper tail. */
void compute_localjc(int n, const int *row_ptr, const int *col_idx, const double *weights,
                     const double *x, const double *z, const int *na_flag, double *jc, int *cluster,
                     int nthreads);
void compute_localjc_pvalues(int n, const int *row_ptr, const int *col_idx, const double *weights,
                             const double *x, const double *z, const int *na_flag, const double *jc,
                             int nperm, uint64_t seed, int nthreads, int mid_p, double *p_val,
                             double *mean, double *var, double *skew, double *kurt);

/* Global Moran's I and Geary's c of x, centred over the usable observations, on the valid
 * entries of the usable rows: *observed, and in perm_values[0 .. nperm) the statistic with
 * the usable values permuted at random (total randomisation), permutation p drawn from the
 * stream of (seed, p). Raises an R error when scratch memory cannot be had. */
void compute_global_moran(int n, const int *row_ptr, const int *col_idx, const double *weights,
                          const double *x, const int *na_flag, int nperm, uint64_t seed,
                          int nthreads, double *observed, double *perm_values);
void compute_global_geary(int n, const int *row_ptr, const int *col_idx, const double *weights,
                          const double *x, const int *na_flag, int nperm, uint64_t seed,
                          int nthreads, double *observed, double *perm_values);

/* Global G of x (Getis and Ord 1992) over the usable observations, sum_i x_i sum_j w_ij x_j
 * / ((sum x)^2 - sum x^2), with the permutations of compute_global_moran (the same shuffle of
 * the same stream for the same seed). Raises an R error when scratch memory cannot be had. */
void compute_global_g(int n, const int *row_ptr, const int *col_idx, const double *weights,
                      const double *x, const int *na_flag, int nperm, uint64_t seed, int nthreads,
                      double *observed, double *perm_values);

/* The join table of codes[i] in 0 .. K-1 over the usable observations: observed[a * K + b] is
 * the total weight of the valid entries i -> j with code a at i and code b at j; in
 * perm_tables[p * K * K ..] the table with the codes permuted as in compute_global_moran. */
void compute_global_joins(int n, const int *row_ptr, const int *col_idx, const double *weights,
                          const int *codes, int K, const int *na_flag, int nperm, uint64_t seed,
                          int nthreads, double *observed, double *perm_tables);
/* Mann-Kendall of nr series of nc steps (x column-major, nr x nc; NaN dropped), O(nc log nc)
 * each: S, the tie sums sum t(t - 1)(2t + 5) and sum t(t - 1) / 2 over the groups of equal
 * values, and the number of values used. work holds 2 * nc doubles. */
void compute_mann_kendall(int nr, int nc, const double *x, double *work, double *s, double *tie_var,
                          double *tie_pairs, int *n_used);

/* The k nearest rows of each row of x (column-major, n x d, finite), 1 <= k < n, in
 * Euclidean distance (squared differences summed over the columns in order), itself
 * excluded, ties to the lower row: neighbours[j * n + i] is the (j + 1)-th nearest row of
 * row i, 0-based. A k-d tree; the same rows as a search of all pairs. order and split_dim
 * hold n ints each, points n * d doubles, work_dist and work_row nthreads * k each. Returns
 * the team that ran. */
int compute_attribute_knn(int n, int d, const double *x, int k, int nthreads, int *order,
                          int *split_dim, double *points, double *work_dist, int *work_row,
                          int *neighbours);

/* The local join count of a subset, as the observation-subset functions above. */
void compute_localjc_obs(int n, const int *row_ptr, const int *col_idx, const double *weights,
                         const double *x, const double *z, const int *na_flag, int m,
                         const int *obs, double *jc, int *cluster, int nthreads);
void compute_localjc_pvalues_obs(int n, const int *row_ptr, const int *col_idx,
                                 const double *weights, const double *x, const double *z,
                                 const int *na_flag, int m, const int *obs, const double *jc,
                                 int nperm, uint64_t seed, int nthreads, int mid_p, double *p_val,
                                 double *mean, double *var, double *skew, double *kurt,
                                 int *n_below, int *n_tied, int *n_above);

/* Local G* with the observation's own value drawn: for observation i each permutation
 * draws k_i + 1 distinct usable observations (i among them), the first weighted 1 and the
 * others (w / W) * k in row order; the statistic is their weighted sum over (k_i + 1) and
 * the sum of the usable values. The observed value is the same sum with i in the first
 * slot and its neighbours in row order. Islands, excluded observations and weight totals
 * of 0 are skipped (NaN, counts -1). The subset form as the *_obs functions above. */
void compute_localgstar_drawn_pvalues(int n, const int *row_ptr, const int *col_idx,
                                      const double *weights, const double *x, const int *na_flag,
                                      int nperm, uint64_t seed, int nthreads, int mid_p,
                                      double *p_val, double *mean, double *var, double *skew,
                                      double *kurt);
void compute_localgstar_drawn_pvalues_obs(int n, const int *row_ptr, const int *col_idx,
                                          const double *weights, const double *x,
                                          const int *na_flag, int m, const int *obs, int nperm,
                                          uint64_t seed, int nthreads, int mid_p, double *p_val,
                                          double *mean, double *var, double *skew, double *kurt,
                                          int *n_below, int *n_tied, int *n_above);

/* The analytical z of local G (star = 0: neighbours only, moments of the other usable
 * values) or G* (star = 1: the own slot weighted 1 and a neighbour (w / W) * k, moments of
 * all usable values) under random labelling, at the m positions (obs null: all n); NaN
 * where there is no test. When p is not null, its normal p-value: alternative 0
 * two-sided (2 P(Z > |z|)), 1 greater (P(Z > z)), 2 less (P(Z < z)), by R's pnorm on the
 * calling thread. Identical for any nthreads. */
void compute_localg_z_obs(int n, const int *row_ptr, const int *col_idx, const double *weights,
                          const double *x, const int *na_flag, int star, int m, const int *obs,
                          double *z, double *p, int alternative, int nthreads);

/* LOSH (Ord and Getis 2012), in two steps. The residuals: at each usable observation with a
 * valid neighbour and a nonzero weight total, e[i] = |x_i - xbar_i|^power[i] with xbar_i
 * the weighted mean of its valid neighbours' x, and has[i] = 1; elsewhere e[i] = has[i] = 0.
 * Identical for any nthreads. The statistic, from the residuals e and their flags has: at
 * each observation with a residual whose neighbours with a residual have a nonzero weight
 * total W, H_i = (sum_j w_ij e_j) / (ebar W) over those neighbours in row order, ebar the
 * mean residual in ascending order. Codes: 1 tested, 2 undefined (ebar 0), 3 missing, 4 no
 * neighbours (also: no residual, or no neighbour with one). The inference holds the
 * residuals fixed and draws k_i distinct residuals from the other observations that have
 * one; its p-value is the upper tail. The subset forms as the *_obs functions above. */
void compute_losh_residuals(int n, const int *row_ptr, const int *col_idx, const double *weights,
                            const double *x, const double *power, const int *na_flag, double *e,
                            double *has, int nthreads);
void compute_losh(int n, const int *row_ptr, const int *col_idx, const double *weights,
                  const double *e, const double *has, const int *na_flag, double *h, int *cluster,
                  int nthreads);
void compute_losh_pvalues(int n, const int *row_ptr, const int *col_idx, const double *weights,
                          const double *e, const double *has, const int *na_flag, const double *h,
                          int nperm, uint64_t seed, int nthreads, int mid_p, double *p_val,
                          double *mean, double *var, double *skew, double *kurt);
void compute_losh_obs(int n, const int *row_ptr, const int *col_idx, const double *weights,
                      const double *e, const double *has, const int *na_flag, int m, const int *obs,
                      double *h, int *cluster, int nthreads);
void compute_losh_pvalues_obs(int n, const int *row_ptr, const int *col_idx, const double *weights,
                              const double *e, const double *has, const int *na_flag, int m,
                              const int *obs, const double *h, int nperm, uint64_t seed,
                              int nthreads, int mid_p, double *p_val, double *mean, double *var,
                              double *skew, double *kurt, int *n_below, int *n_tied, int *n_above);

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_H */
