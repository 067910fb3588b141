// The R boundary: the only file that sees SEXP. Decodes and checks the arguments, calls a
// statistic's two passes, runs the post-passes and builds the named result list.
// Never calls the R API from a worker thread; holds no C++ object with a destructor.
#include <limits.h>
#include <math.h>
#include <omp.h>

#include <R_ext/Rdynload.h>

#include "codes.h"
#include "scratch.h"
#include "tarnwick.h"

namespace {

using tarnwick::scratch;

// ---------------------------------------------------------------------------------------
// Argument checks: every vector is read only within its length.

void check_type(SEXP v, SEXPTYPE type, const char *name) {
  if (TYPEOF(v) != type)
    Rf_error("'%s' must be %s vector", name, type == INTSXP ? "an integer" : "a double");
}

void check_scalar(SEXP v, const char *name) {
  if (Rf_xlength(v) < 1) Rf_error("'%s' must have at least one element", name);
}

int observation_count(SEXP v, const char *name) {
  const R_xlen_t len = Rf_xlength(v);
  if (len > INT_MAX - 1) Rf_error("'%s' has more observations than this library supports", name);
  return (int)len;
}

void check_length(SEXP v, R_xlen_t need, const char *name) {
  if (Rf_xlength(v) < need)
    Rf_error("'%s' must have at least %.0f values, not %.0f", name, (double)need,
             (double)Rf_xlength(v));
}

// The graph is checked where a pass reads it: the normal rows of usable observations.
void check_graph(SEXP row_ptr, SEXP col_idx, SEXP weights, SEXP na_flag, int n) {
  check_type(row_ptr, INTSXP, "row_ptr");
  check_type(col_idx, INTSXP, "col_idx");
  check_type(weights, REALSXP, "weights");
  check_type(na_flag, INTSXP, "na_flag");
  check_length(row_ptr, (R_xlen_t)n + 1, "row_ptr");
  check_length(na_flag, n, "na_flag");
  const int *rp = INTEGER(row_ptr), *ci = INTEGER(col_idx), *na = INTEGER(na_flag);
  const R_xlen_t n_col = Rf_xlength(col_idx), n_wt = Rf_xlength(weights);
  int n_valid = 0;
  for (int i = 0; i < n; ++i) n_valid += na[i] == 0;
  for (int i = 0; i < n; ++i) {
    if (na[i] != 0) continue;
    const int s = rp[i], e = rp[i + 1];
    if (s >= e) continue;
    if (s < 0) Rf_error("'row_ptr': the row of observation %d starts at offset %d", i + 1, s);
    if (e > n_col)
      Rf_error("'row_ptr': the row of observation %d ends at offset %d, beyond the %.0f "
               "values of 'col_idx'", i + 1, e, (double)n_col);
    if (e > n_wt)
      Rf_error("'row_ptr': the row of observation %d ends at offset %d, beyond the %.0f "
               "values of 'weights'", i + 1, e, (double)n_wt);
    int k = 0;
    for (int j = s; j < e; ++j) {
      const int c = ci[j];
      if (c < 0 || c >= n)
        Rf_error("'col_idx': entry %d (row of observation %d) is %s, outside [0, %d)", j + 1,
                 i + 1, c == NA_INTEGER ? "NA" : "out of range", n);
      k += c != i && na[c] == 0;
    }
    if (k > n_valid - 1)
      Rf_error("'col_idx': observation %d has %d valid neighbour entries but only %d other "
               "usable observations (a neighbour is listed more than once)", i + 1, k,
               n_valid - 1);
  }
}

void check_values(SEXP x, int n, const char *name) {
  check_type(x, REALSXP, name);
  check_length(x, n, name);
}

// ---------------------------------------------------------------------------------------
// Settings

struct settings {
  int nperm;
  uint64_t seed;
  int nthreads;
  double alpha;
  int mid_p;
};

// Truncation toward zero, negative values modulo 2^64, the out-of-range and NaN values
// pinned; 0 becomes 123456789.
uint64_t convert_seed(double d) {
  const double two63 = 9223372036854775808.0, two64 = 18446744073709551616.0;
  uint64_t seed;
  if (isnan(d) || d <= -two63)
    seed = (uint64_t)1 << 63;
  else if (d >= two64)
    seed = 0;
  else if (d >= 1)
    seed = (uint64_t)d;
  else if (d > -1)
    seed = 0;
  else
    seed = 0 - (uint64_t)(-d);
  return seed == 0 ? 123456789u : seed;
}

// At least 1; at most what the OpenMP runtime may start. Results do not depend on it.
int clamp_threads(int requested) {
  if (requested < 1) return 1;  // R's NA is INT_MIN
  int limit = omp_get_thread_limit();
  const int procs = omp_get_num_procs();
  const int machine_cap = procs > 16 ? 4 * procs : 64;
  if (limit > machine_cap) limit = machine_cap;
  return requested < limit ? requested : limit;
}

settings read_settings(SEXP nperm, SEXP seed, SEXP nthreads, SEXP alpha, SEXP mid_p) {
  check_type(nperm, INTSXP, "nperm");
  check_type(seed, REALSXP, "seed");
  check_type(nthreads, INTSXP, "nthreads");
  check_type(alpha, REALSXP, "alpha");
  check_scalar(nperm, "nperm");
  check_scalar(seed, "seed");
  check_scalar(nthreads, "nthreads");
  check_scalar(alpha, "alpha");
  check_scalar(mid_p, "mid_p");
  settings s;
  s.nperm = INTEGER(nperm)[0];
  if (s.nperm == NA_INTEGER) Rf_error("'nperm' must not be NA");
  if (s.nperm < 0) Rf_error("'nperm' must not be negative");
  s.seed = convert_seed(REAL(seed)[0]);
  s.nthreads = clamp_threads(INTEGER(nthreads)[0]);
  s.alpha = REAL(alpha)[0];
  s.mid_p = Rf_asLogical(mid_p) == 1;
  return s;
}

// ---------------------------------------------------------------------------------------
// Result lists

struct result_field {
  const char *name;
  SEXPTYPE type;
};

struct result {
  SEXP list, names;
  SEXP vec[8];
  int count;
  double *real(int k) const { return REAL(vec[k]); }
  int *integer(int k) const { return INTEGER(vec[k]); }
};

// Allocates and protects the list, the names and one vector of length n per field, in
// order: 2 + count protections, released by finish().
result allocate_result(const result_field *fields, int count, int n) {
  result r;
  r.count = count;
  r.list = Rf_protect(Rf_allocVector(VECSXP, count));
  r.names = Rf_protect(Rf_allocVector(STRSXP, count));
  for (int k = 0; k < count; ++k) r.vec[k] = Rf_protect(Rf_allocVector(fields[k].type, n));
  return r;
}

SEXP finish(const result &r, const result_field *fields) {
  for (int k = 0; k < r.count; ++k) SET_VECTOR_ELT(r.list, k, r.vec[k]);
  for (int k = 0; k < r.count; ++k) SET_STRING_ELT(r.names, k, Rf_mkChar(fields[k].name));
  Rf_setAttrib(r.list, R_NamesSymbol, r.names);
  Rf_unprotect(2 + r.count);
  return r.list;
}

// Codes in [1, last_code] become 0 where the p-value is NaN or above alpha.
void blank_insignificant(int n, int *cluster, const double *p_val, double alpha,
                         int last_code) {
  for (int i = 0; i < n; ++i) {
    const int c = cluster[i];
    if (c >= 1 && c <= last_code && (isnan(p_val[i]) || p_val[i] > alpha)) cluster[i] = 0;
  }
}

void nan_to_na(int n, double *v) {
  for (int i = 0; i < n; ++i)
    if (isnan(v[i])) v[i] = NA_REAL;
}

// Runs a routine body so that its scratch record is released on every way out.
template <class Body>
SEXP run_routine(Body &&body) {
  scratch s{};
  SEXP out = R_NilValue;
  tarnwick::with_scratch(&s, [&] { out = body(&s); });
  return out;
}

// The shared tail of the four one-variable routines with a seven-element list.
const result_field geary_fields[] = {{"geary", REALSXP}, {"p_val", REALSXP},
                                     {"mean", REALSXP},  {"var", REALSXP},
                                     {"skew", REALSXP},  {"kurt", REALSXP},
                                     {"cluster", INTSXP}};
const result_field g_fields[] = {{"g_val", REALSXP}, {"p_val", REALSXP}, {"mean", REALSXP},
                                 {"var", REALSXP},   {"skew", REALSXP},  {"kurt", REALSXP},
                                 {"cluster", INTSXP}};
const result_field gstar_fields[] = {{"gstar_val", REALSXP}, {"p_val", REALSXP},
                                     {"mean", REALSXP},      {"var", REALSXP},
                                     {"skew", REALSXP},      {"kurt", REALSXP},
                                     {"cluster", INTSXP}};
const result_field bimoran_fields[] = {{"bimoran", REALSXP}, {"sp_lag", REALSXP},
                                       {"p_val", REALSXP},   {"cluster", INTSXP},
                                       {"mean", REALSXP},    {"var", REALSXP},
                                       {"skew", REALSXP},    {"kurt", REALSXP}};

// Seven-element lists: statistic, p_val, mean, var, skew, kurt, cluster.
enum { S_STAT, S_P, S_MEAN, S_VAR, S_SKEW, S_KURT, S_CLUSTER };

// Observed and inference call of a seven-element statistic, given the result vectors.
using seven_calls = void (*)(void *ctx, int n, const settings &, const result &);

// The two post-passes, only when n >= 1: significance over codes 1 .. last_code, then NaN
// to NA in the p-values and the four moments (never in the statistic or the lag).
void post_passes(const result &r, int n, double alpha, int last_code, int cluster_k,
                 const int (&p_and_moments)[5]) {
  if (n < 1) return;
  blank_insignificant(n, r.integer(cluster_k), r.real(p_and_moments[0]), alpha, last_code);
  for (int k : p_and_moments) nan_to_na(n, r.real(k));
}

SEXP seven_element_routine(const result_field *fields, int n, const settings &set,
                           int last_code, void *ctx, seven_calls calls) {
  result r = allocate_result(fields, 7, n);
  calls(ctx, n, set, r);
  post_passes(r, n, set.alpha, last_code, S_CLUSTER, {S_P, S_MEAN, S_VAR, S_SKEW, S_KURT});
  return finish(r, fields);
}

struct univariate_args {
  const int *row_ptr, *col_idx, *na_flag;
  const double *weights, *x;
};

univariate_args decode_univariate(SEXP row_ptr, SEXP col_idx, SEXP weights, SEXP x,
                                  SEXP na_flag, int n) {
  check_values(x, n, "x");
  check_graph(row_ptr, col_idx, weights, na_flag, n);
  return {INTEGER(row_ptr), INTEGER(col_idx), INTEGER(na_flag), REAL(weights), REAL(x)};
}

// The one-variable routines with a seven-element list: n from x, settings, checks, calls.
SEXP univariate_routine(SEXP row_ptr, SEXP col_idx, SEXP weights, SEXP x, SEXP na_flag,
                        SEXP nperm, SEXP seed, SEXP nthreads, SEXP alpha, SEXP mid_p,
                        const result_field *fields, int last_code, seven_calls calls) {
  check_type(x, REALSXP, "x");
  const int n = observation_count(x, "x");
  const settings set = read_settings(nperm, seed, nthreads, alpha, mid_p);
  univariate_args a = decode_univariate(row_ptr, col_idx, weights, x, na_flag, n);
  return seven_element_routine(fields, n, set, last_code, &a, calls);
}

// Local G and G* share their signatures: one pair of calls serves both.
template <decltype(&compute_localg) Observed, decltype(&compute_localg_pvalues) Inference>
void g_family_calls(void *ctx, int n, const settings &set, const result &r) {
  const univariate_args &a = *static_cast<univariate_args *>(ctx);
  Observed(n, a.row_ptr, a.col_idx, a.weights, a.x, a.na_flag, r.real(S_STAT),
           r.integer(S_CLUSTER), set.nthreads);
  Inference(n, a.row_ptr, a.col_idx, a.weights, a.x, a.na_flag, r.real(S_STAT), set.nperm,
            set.seed, set.nthreads, set.mid_p, r.real(S_P), r.real(S_MEAN), r.real(S_VAR),
            r.real(S_SKEW), r.real(S_KURT));
}

void geary_calls(void *ctx, int n, const settings &set, const result &r) {
  const univariate_args &a = *static_cast<univariate_args *>(ctx);
  compute_localgeary(n, a.row_ptr, a.col_idx, a.weights, a.x, a.na_flag, r.real(S_STAT),
                     r.integer(S_CLUSTER), set.nthreads);
  compute_localgeary_pvalues(n, a.row_ptr, a.col_idx, a.weights, a.x, a.na_flag,
                             r.real(S_STAT), set.nperm, set.seed, set.nthreads, set.mid_p,
                             r.real(S_P), r.real(S_MEAN), r.real(S_VAR), r.integer(S_CLUSTER),
                             r.real(S_SKEW), r.real(S_KURT));
}

}  // namespace

extern "C" {

SEXP r_bi_localmoran(SEXP row_ptr, SEXP col_idx, SEXP weights, SEXP x, SEXP y, SEXP na_flag,
                     SEXP nperm, SEXP seed, SEXP nthreads, SEXP alpha, SEXP mid_p) {
  check_type(x, REALSXP, "x");
  const int n = observation_count(x, "x");
  const settings set = read_settings(nperm, seed, nthreads, alpha, mid_p);
  const univariate_args a = decode_univariate(row_ptr, col_idx, weights, x, na_flag, n);
  check_values(y, n, "y");
  const double *yv = REAL(y);
  result r = allocate_result(bimoran_fields, 8, n);
  enum { STAT, LAG, P, CLUSTER, MEAN, VAR, SKEW, KURT };
  compute_bimoran(n, a.row_ptr, a.col_idx, a.weights, a.x, yv, a.na_flag, r.real(STAT),
                  r.real(LAG), r.integer(CLUSTER), set.nthreads);
  compute_bimoran_pvalues(n, a.row_ptr, a.col_idx, a.weights, a.x, yv, a.na_flag,
                          r.real(STAT), set.nperm, set.seed, set.nthreads, set.mid_p,
                          r.real(P), r.real(MEAN), r.real(VAR), r.real(SKEW), r.real(KURT));
  post_passes(r, n, set.alpha, 4, CLUSTER, {P, MEAN, VAR, SKEW, KURT});
  return finish(r, bimoran_fields);
}

SEXP r_localgeary(SEXP row_ptr, SEXP col_idx, SEXP weights, SEXP x, SEXP na_flag, SEXP nperm,
                  SEXP seed, SEXP nthreads, SEXP alpha, SEXP mid_p) {
  return univariate_routine(row_ptr, col_idx, weights, x, na_flag, nperm, seed, nthreads, alpha,
                            mid_p, geary_fields, 4, geary_calls);
}

SEXP r_localg(SEXP row_ptr, SEXP col_idx, SEXP weights, SEXP x, SEXP na_flag, SEXP nperm,
              SEXP seed, SEXP nthreads, SEXP alpha, SEXP mid_p) {
  return univariate_routine(row_ptr, col_idx, weights, x, na_flag, nperm, seed, nthreads, alpha,
                            mid_p, g_fields, 2,
                            g_family_calls<compute_localg, compute_localg_pvalues>);
}

SEXP r_localgstar(SEXP row_ptr, SEXP col_idx, SEXP weights, SEXP x, SEXP na_flag, SEXP nperm,
                  SEXP seed, SEXP nthreads, SEXP alpha, SEXP mid_p) {
  return univariate_routine(row_ptr, col_idx, weights, x, na_flag, nperm, seed, nthreads, alpha,
                            mid_p, gstar_fields, 2,
                            g_family_calls<compute_localgstar, compute_localgstar_pvalues>);
}

SEXP r_localmultigeary(SEXP row_ptr, SEXP col_idx, SEXP weights, SEXP x_list, SEXP na_flag,
                       SEXP nperm, SEXP seed, SEXP nthreads, SEXP alpha, SEXP mid_p) {
  check_type(na_flag, INTSXP, "na_flag");
  const int n = observation_count(na_flag, "na_flag");
  if (TYPEOF(x_list) != VECSXP) Rf_error("'x_list' must be a list of double vectors");
  const R_xlen_t len = Rf_xlength(x_list);
  if (len > INT_MAX) Rf_error("'x_list' has too many variables");
  const int nvar = (int)len;
  for (int v = 0; v < nvar; ++v) {
    SEXP col = VECTOR_ELT(x_list, v);
    if (TYPEOF(col) != REALSXP || Rf_xlength(col) < n)
      Rf_error("'x_list': element %d must be a double vector of at least %d values", v + 1,
               n);
  }
  const settings set = read_settings(nperm, seed, nthreads, alpha, mid_p);
  check_graph(row_ptr, col_idx, weights, na_flag, n);
  struct multi_args {
    const int *row_ptr, *col_idx, *na_flag;
    const double *weights;
    SEXP x_list;
    int nvar;
    scratch *s;
  } a{INTEGER(row_ptr), INTEGER(col_idx), INTEGER(na_flag), REAL(weights), x_list, nvar,
      nullptr};
  // The column table points into the list's vectors; it is released on every way out.
  return run_routine([&](scratch *s) {
    a.s = s;
    s->col_table = (const double **)R_chk_calloc((size_t)(nvar > 0 ? nvar : 1),
                                                 sizeof(double *));
    for (int v = 0; v < nvar; ++v) s->col_table[v] = REAL(VECTOR_ELT(x_list, v));
    return seven_element_routine(
        geary_fields, n, set, 2, &a, [](void *ctx, int n, const settings &set, const result &r) {
          multi_args &a = *static_cast<multi_args *>(ctx);
          const double *const *cols = a.s->col_table;
          compute_localmultigeary(n, a.nvar, a.row_ptr, a.col_idx, a.weights, cols, a.na_flag,
                                  r.real(S_STAT), r.integer(S_CLUSTER), set.nthreads);
          compute_localmultigeary_pvalues(
              n, a.nvar, a.row_ptr, a.col_idx, a.weights, cols, a.na_flag, r.real(S_STAT),
              set.nperm, set.seed, set.nthreads, set.mid_p, r.real(S_P), r.real(S_MEAN),
              r.real(S_VAR), r.integer(S_CLUSTER), r.real(S_SKEW), r.real(S_KURT));
          R_chk_free(a.s->col_table);
          a.s->col_table = nullptr;
        });
  });
}

static const R_CallMethodDef call_methods[] = {
    {"r_bi_localmoran", (DL_FUNC)&r_bi_localmoran, 11},
    {"r_localgeary", (DL_FUNC)&r_localgeary, 10},
    {"r_localmultigeary", (DL_FUNC)&r_localmultigeary, 10},
    {"r_localg", (DL_FUNC)&r_localg, 10},
    {"r_localgstar", (DL_FUNC)&r_localgstar, 10},
    {NULL, NULL, 0}};

void R_init_tarnwick(DllInfo *info) {
  R_registerRoutines(info, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(info, FALSE);
}

}  // extern "C"
