// The statistics by name and the one dispatcher of their compute functions: one set of input
// and output arrays for all of them, every fact of a statistic read from its row in
// src/statistics.def. Plain C++ over the public C API, for the R routines, the native tests,
// the exactness driver and the native benchmark.
#ifndef TARNWICK_DISPATCH_H
#define TARNWICK_DISPATCH_H

#include <stdint.h>

#include "codes.h"
#include "tarnwick.h"

namespace tarnwick {

// What a statistic reads besides the graph: x, x and y, or a list of columns.
enum class data_kind { x, x_and_y, x_list };

// What sets a statistic apart from the others, in its row.
namespace mark {
enum : unsigned {
  none = 0,
  original = 1u << 0,     // one of the five statistics of the first routines
  spatial_lag = 1u << 1,  // writes sp_lag; its result lists the lag after the statistic
  binary = 1u << 2,       // reads 0/1 indicators and tests only the observations whose x is 1
  own_drawn = 1u << 3,    // its permutations draw the observation's own value too: the
                          // inference computes the observed values itself (ignores out.stat)
  residuals = 1u << 4,    // reads the residuals of x and their flags (x and y), which a first
                          // step makes from the values on the whole graph (LOSH)
};
}  // namespace mark

enum class statistic {
#define TARNWICK_STATISTIC(id, ...) id,
#include "statistics.def"
#undef TARNWICK_STATISTIC
};

// One row of src/statistics.def.
struct statistic_row {
  statistic id;
  const char *name;
  data_kind data;
  const char *field;  // the statistic's element of the result list
  const named_code *codes;
  int code_count;
  int last_clearable;  // a p-value above alpha clears the codes 1 .. last_clearable
  unsigned marks;
  constexpr bool has(unsigned m) const { return (marks & m) == m; }
};

template <int N>
constexpr statistic_row make_row(statistic id, const char *name, data_kind data, const char *field,
                                 const named_code (&codes)[N], int last_clearable, unsigned marks) {
  return {id, name, data, field, codes, N, last_clearable, marks};
}

// In the enum's order.
constexpr statistic_row statistic_rows[] = {
#define TARNWICK_STATISTIC(id, routine, data, field, codes, clearable, observed, marks) \
  make_row(statistic::id, #id, data_kind::data, field, codes, clearable, marks),
#include "statistics.def"
#undef TARNWICK_STATISTIC
};

constexpr const statistic_row &row_of(statistic s) { return statistic_rows[(int)s]; }

inline const char *statistic_name(statistic s) { return row_of(s).name; }

// How many rows carry every mark of `marks` (all of them for mark::none).
constexpr int count_marked(unsigned marks) {
  int c = 0;
  for (const statistic_row &r : statistic_rows) c += r.has(marks);
  return c;
}

// The statistics whose rows carry every mark of `Marks`, in row order.
template <unsigned Marks>
struct statistics_marked {
  statistic at[count_marked(Marks)];
  constexpr statistics_marked() : at() {
    int c = 0;
    for (const statistic_row &r : statistic_rows)
      if (r.has(Marks)) at[c++] = r.id;
  }
  constexpr const statistic *begin() const { return at; }
  constexpr const statistic *end() const { return at + count_marked(Marks); }
};

// The five statistics of the original routines; the others come after them.
constexpr statistics_marked<mark::original> all_statistics{};

// y is read by the bivariate Moran (and the join count, as its counted indicator z; LOSH, as
// the flags of the observations that have a residual) only, cols[0 .. nvar) by the multivariate
// Geary only, x by the others.
struct compute_inputs {
  int n;
  const int *row_ptr;
  const int *col_idx;
  const double *weights;
  const int *na_flag;
  const double *x;
  const double *y;
  const double *const *cols;
  int nvar;
};

// sp_lag is written by the bivariate Moran only; the inference passes of both Geary
// statistics rewrite cluster. The counts are written by the subset inference only, where
// not null.
struct compute_outputs {
  double *stat;
  double *sp_lag;
  double *p_val;
  double *mean;
  double *var;
  double *skew;
  double *kurt;
  int *cluster;
  int *n_below;
  int *n_tied;
  int *n_above;
};

// The observations of a subset call: m of them, 0-based and strictly increasing.
struct observation_list {
  int m;
  const int *obs;
};

// How the dispatcher calls a statistic's subset functions, by their signature in
// src/tarnwick.h: one form per shape of the arguments, whichever statistic has it.
namespace call_form {

using observed_x = void (*)(int, const int *, const int *, const double *, const double *,
                            const int *, int, const int *, double *, int *, int);
inline void run_observed(observed_x f, const compute_inputs &in, const observation_list &o,
                         const compute_outputs &out, int nthreads) {
  f(in.n, in.row_ptr, in.col_idx, in.weights, in.x, in.na_flag, o.m, o.obs, out.stat, out.cluster,
    nthreads);
}

using observed_x_y = void (*)(int, const int *, const int *, const double *, const double *,
                              const double *, const int *, int, const int *, double *, int *, int);
inline void run_observed(observed_x_y f, const compute_inputs &in, const observation_list &o,
                         const compute_outputs &out, int nthreads) {
  f(in.n, in.row_ptr, in.col_idx, in.weights, in.x, in.y, in.na_flag, o.m, o.obs, out.stat,
    out.cluster, nthreads);
}

// With the spatial lag.
using observed_x_y_lag = void (*)(int, const int *, const int *, const double *, const double *,
                                  const double *, const int *, int, const int *, double *, double *,
                                  int *, int);
inline void run_observed(observed_x_y_lag f, const compute_inputs &in, const observation_list &o,
                         const compute_outputs &out, int nthreads) {
  f(in.n, in.row_ptr, in.col_idx, in.weights, in.x, in.y, in.na_flag, o.m, o.obs, out.stat,
    out.sp_lag, out.cluster, nthreads);
}

using observed_x_list = void (*)(int, int, const int *, const int *, const double *,
                                 const double *const *, const int *, int, const int *, double *,
                                 int *, int);
inline void run_observed(observed_x_list f, const compute_inputs &in, const observation_list &o,
                         const compute_outputs &out, int nthreads) {
  f(in.n, in.nvar, in.row_ptr, in.col_idx, in.weights, in.cols, in.na_flag, o.m, o.obs, out.stat,
    out.cluster, nthreads);
}

// The settings of an inference pass.
struct permutations {
  int nperm;
  uint64_t seed;
  int nthreads;
  int mid_p;
};

using inference_x = void (*)(int, const int *, const int *, const double *, const double *,
                             const int *, int, const int *, const double *, int, uint64_t, int, int,
                             double *, double *, double *, double *, double *, int *, int *, int *);
inline void run_inference(inference_x f, const compute_inputs &in, const observation_list &o,
                          const compute_outputs &out, const permutations &p) {
  f(in.n, in.row_ptr, in.col_idx, in.weights, in.x, in.na_flag, o.m, o.obs, out.stat, p.nperm,
    p.seed, p.nthreads, p.mid_p, out.p_val, out.mean, out.var, out.skew, out.kurt, out.n_below,
    out.n_tied, out.n_above);
}

// Rewriting the codes (the Geary statistics).
using inference_x_codes = void (*)(int, const int *, const int *, const double *, const double *,
                                   const int *, int, const int *, const double *, int, uint64_t,
                                   int, int, double *, double *, double *, int *, double *,
                                   double *, int *, int *, int *);
inline void run_inference(inference_x_codes f, const compute_inputs &in, const observation_list &o,
                          const compute_outputs &out, const permutations &p) {
  f(in.n, in.row_ptr, in.col_idx, in.weights, in.x, in.na_flag, o.m, o.obs, out.stat, p.nperm,
    p.seed, p.nthreads, p.mid_p, out.p_val, out.mean, out.var, out.cluster, out.skew, out.kurt,
    out.n_below, out.n_tied, out.n_above);
}

using inference_x_y = void (*)(int, const int *, const int *, const double *, const double *,
                               const double *, const int *, int, const int *, const double *, int,
                               uint64_t, int, int, double *, double *, double *, double *, double *,
                               int *, int *, int *);
inline void run_inference(inference_x_y f, const compute_inputs &in, const observation_list &o,
                          const compute_outputs &out, const permutations &p) {
  f(in.n, in.row_ptr, in.col_idx, in.weights, in.x, in.y, in.na_flag, o.m, o.obs, out.stat, p.nperm,
    p.seed, p.nthreads, p.mid_p, out.p_val, out.mean, out.var, out.skew, out.kurt, out.n_below,
    out.n_tied, out.n_above);
}

using inference_x_list_codes = void (*)(int, int, const int *, const int *, const double *,
                                        const double *const *, const int *, int, const int *,
                                        const double *, int, uint64_t, int, int, double *, double *,
                                        double *, int *, double *, double *, int *, int *, int *);
inline void run_inference(inference_x_list_codes f, const compute_inputs &in,
                          const observation_list &o, const compute_outputs &out,
                          const permutations &p) {
  f(in.n, in.nvar, in.row_ptr, in.col_idx, in.weights, in.cols, in.na_flag, o.m, o.obs, out.stat,
    p.nperm, p.seed, p.nthreads, p.mid_p, out.p_val, out.mean, out.var, out.cluster, out.skew,
    out.kurt, out.n_below, out.n_tied, out.n_above);
}

// Without the observed values (mark::own_drawn).
using inference_x_own = void (*)(int, const int *, const int *, const double *, const double *,
                                 const int *, int, const int *, int, uint64_t, int, int, double *,
                                 double *, double *, double *, double *, int *, int *, int *);
inline void run_inference(inference_x_own f, const compute_inputs &in, const observation_list &o,
                          const compute_outputs &out, const permutations &p) {
  f(in.n, in.row_ptr, in.col_idx, in.weights, in.x, in.na_flag, o.m, o.obs, p.nperm, p.seed,
    p.nthreads, p.mid_p, out.p_val, out.mean, out.var, out.skew, out.kurt, out.n_below, out.n_tied,
    out.n_above);
}

}  // namespace call_form

// The observed pass of a subset: every output of m values.
inline void compute_observed_obs(statistic s, const compute_inputs &in, const observation_list &o,
                                 const compute_outputs &out, int nthreads) {
  switch (s) {
#define TARNWICK_STATISTIC(id, routine, data, field, codes, clearable, observed, marks) \
  case statistic::id:                                                                   \
    return call_form::run_observed(compute_##observed##_obs, in, o, out, nthreads);
#include "statistics.def"
#undef TARNWICK_STATISTIC
  }
}

// The inference pass of a subset, reading out.stat as the observed values (but for
// mark::own_drawn), with the counts where not null. Raises an R error when a workspace
// cannot be had.
inline void compute_inference_obs(statistic s, const compute_inputs &in, const observation_list &o,
                                  const compute_outputs &out, int nperm, uint64_t seed,
                                  int nthreads, int mid_p) {
  const call_form::permutations p{nperm, seed, nthreads, mid_p};
  switch (s) {
#define TARNWICK_STATISTIC(id, routine, data, field, codes, clearable, observed, marks) \
  case statistic::id:                                                                   \
    return call_form::run_inference(compute_##id##_pvalues_obs, in, o, out, p);
#include "statistics.def"
#undef TARNWICK_STATISTIC
  }
}

// The whole problem: the subset of every observation (obs null), without the counts, as the
// functions without the suffix compute it.
inline compute_outputs without_counts(compute_outputs out) {
  out.n_below = out.n_tied = out.n_above = nullptr;
  return out;
}

// The observed pass: stat, cluster (and sp_lag).
inline void compute_observed(statistic s, const compute_inputs &in, const compute_outputs &out,
                             int nthreads) {
  compute_observed_obs(s, in, {in.n, nullptr}, without_counts(out), nthreads);
}

// The inference pass, reading out.stat as the observed values: p_val and the four moments
// (and cluster for the Geary statistics). Raises an R error when a workspace cannot be had.
inline void compute_inference(statistic s, const compute_inputs &in, const compute_outputs &out,
                              int nperm, uint64_t seed, int nthreads, int mid_p) {
  compute_inference_obs(s, in, {in.n, nullptr}, without_counts(out), nperm, seed, nthreads, mid_p);
}

}  // namespace tarnwick

#endif  // TARNWICK_DISPATCH_H
