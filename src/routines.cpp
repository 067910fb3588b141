// The R boundary: the only file that sees SEXP. One table of the routines (each statistic's
// routine and its observation-subset form, from its row in src/statistics.def) drives one
// path: decode and check the arguments, run a statistic's two passes, the post-passes and the
// named result list. Never calls the R API from a worker thread; holds no C++ object with a
// destructor.
#include <R_ext/Rdynload.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <initializer_list>
#include <utility>

#include "chunk_files.h"
#include "codes.h"
#include "dispatch.h"
#include "exact_arithmetic.h"
#include "pools.h"
#include "r_vectors.h"
#include "scratch.h"
#include "self_test.h"
#include "stop_marker.h"
#include "system_limits.h"
#include "tarnwick.h"
#include "threads.h"

extern "C" {
SEXP r_localg_z(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP r_losh_residuals(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP r_stop_marker(SEXP);
SEXP r_watch_caller(SEXP);
SEXP r_ignore_interrupts(SEXP);
SEXP r_hash_bytes(SEXP);
SEXP r_chunk_put(SEXP, SEXP);
SEXP r_chunk_get(SEXP);
SEXP r_process_alive(SEXP);
SEXP r_global_moran(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP r_global_geary(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP r_global_g(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP r_global_joins(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP r_mann_kendall(SEXP);
SEXP r_attribute_knn(SEXP, SEXP, SEXP);
SEXP r_routine_table(void);
SEXP r_build_fingerprint();
void R_init_tarnwick(DllInfo *info);
}

namespace {

using tarnwick::compute_inputs;
using tarnwick::compute_outputs;
using tarnwick::data_kind;
using tarnwick::int_values;
using tarnwick::observation_list;
using tarnwick::real_values;
using tarnwick::scratch;
using tarnwick::statistic;

// ---------------------------------------------------------------------------------------
// Argument checks: every vector is read only within its length. An error names the
// argument by its position (the R layer names it for the user) and has a kind.

using tarnwick::raise_native_error;

// The 1-based positions of a routine's arguments: the graph, its data arguments, then the
// settings (the global tests stop after nthreads).
struct arg_positions {
  int row_ptr = 1, col_idx = 2, weights = 3, x = 4, y = 5;
  int na_flag, nperm, seed, nthreads, alpha, mid_p;
  explicit arg_positions(int data_count)
      : na_flag(4 + data_count),
        nperm(5 + data_count),
        seed(6 + data_count),
        nthreads(7 + data_count),
        alpha(8 + data_count),
        mid_p(9 + data_count) {}
};

void check_type(SEXP v, SEXPTYPE type, int position) {
  if (TYPEOF(v) != (int)type)
    raise_native_error("type", position, "argument %d must be %s vector", position,
                       type == INTSXP ? "an integer" : "a double");
}

// A setting is read from the first element; longer vectors are accepted.
void check_nonempty(SEXP v, int position) {
  if (Rf_xlength(v) < 1)
    raise_native_error("length", position, "argument %d must have at least one element", position);
}

int observation_count(SEXP v, int position) {
  const R_xlen_t len = Rf_xlength(v);
  if (len > INT_MAX - 1)
    raise_native_error("length", position,
                       "argument %d has more observations than this library supports", position);
  return (int)len;
}

void check_length(SEXP v, R_xlen_t need, int position) {
  if (Rf_xlength(v) < need)
    raise_native_error("length", position, "argument %d must have at least %.0f values, not %.0f",
                       position, (double)need, (double)Rf_xlength(v));
}

// The entries of col_idx and weights that a pass may read: up to the furthest end of a
// normal row of a usable observation, within the vectors.
int graph_extent(const int *rp, const int *na, int n, R_xlen_t n_col, R_xlen_t n_wt) {
  R_xlen_t extent = 0;
  for (int i = 0; i < n; ++i)
    if (na[i] == 0 && rp[i] < rp[i + 1] && rp[i + 1] > extent) extent = rp[i + 1];
  if (extent > n_col) extent = n_col;
  if (extent > n_wt) extent = n_wt;
  return (int)extent;
}

// The graph is checked where a pass reads it: the normal rows of usable observations.
// Returns how many entries of col_idx and weights a pass may read.
int check_graph(SEXP row_ptr, SEXP col_idx, SEXP weights, SEXP na_flag, int n,
                const arg_positions &at) {
  check_type(row_ptr, INTSXP, at.row_ptr);
  check_type(col_idx, INTSXP, at.col_idx);
  check_type(weights, REALSXP, at.weights);
  check_type(na_flag, INTSXP, at.na_flag);
  check_length(row_ptr, (R_xlen_t)n + 1, at.row_ptr);
  check_length(na_flag, n, at.na_flag);
  const int *rp = int_values(row_ptr, (R_xlen_t)n + 1), *na = int_values(na_flag, n);
  const R_xlen_t n_col = Rf_xlength(col_idx), n_wt = Rf_xlength(weights);
  const int extent = graph_extent(rp, na, n, n_col, n_wt);
  const int *ci = int_values(col_idx, extent);
  int n_valid = 0;
  for (int i = 0; i < n; ++i) n_valid += na[i] == 0;
  for (int i = 0; i < n; ++i) {
    if (na[i] != 0) continue;
    const int s = rp[i], e = rp[i + 1];
    if (s >= e) continue;
    if (s < 0)
      raise_native_error("graph", at.row_ptr, "the row of observation %d starts at offset %d",
                         i + 1, s);
    if (e > n_col)
      raise_native_error("graph", at.row_ptr,
                         "the row of observation %d ends at offset %d, beyond the %.0f "
                         "neighbour entries",
                         i + 1, e, (double)n_col);
    if (e > n_wt)
      raise_native_error("graph", at.row_ptr,
                         "the row of observation %d ends at offset %d, beyond the %.0f "
                         "weights",
                         i + 1, e, (double)n_wt);
    int k = 0;
    for (int j = s; j < e; ++j) {
      const int c = ci[j];
      if (c < 0 || c >= n)
        raise_native_error("graph", at.col_idx,
                           "entry %d (row of observation %d) is %s, outside [0, %d)", j + 1, i + 1,
                           c == NA_INTEGER ? "NA" : "out of range", n);
      k += c != i && na[c] == 0;
    }
    if (k > n_valid - 1)
      raise_native_error("graph", at.col_idx,
                         "observation %d has %d valid neighbour entries but only %d other "
                         "usable observations (a neighbour is listed more than once)",
                         i + 1, k, n_valid - 1);
  }
  return extent;
}

void check_values(SEXP x, int n, int position) {
  check_type(x, REALSXP, position);
  check_length(x, n, position);
}

// The permutation count: at least 0, not NA.
int read_nperm(SEXP nperm, int position) {
  const int value = INTEGER_ELT(nperm, 0);
  if (value == NA_INTEGER)
    raise_native_error("value", position, "argument %d must not be NA", position);
  if (value < 0)
    raise_native_error("value", position, "argument %d must not be negative", position);
  return value;
}

// 'obs': 1-based observation numbers, strictly increasing, within 1..n.
void check_obs(SEXP obs, int n, int position) {
  check_type(obs, INTSXP, position);
  const R_xlen_t m = Rf_xlength(obs);
  const int *o = int_values(obs, m);
  for (R_xlen_t q = 0; q < m; ++q) {
    if (o[q] == NA_INTEGER || o[q] < 1 || o[q] > n)
      raise_native_error("value", position, "element %.0f of argument %d is %s, outside 1..%d",
                         (double)q + 1, position, o[q] == NA_INTEGER ? "NA" : "out of range", n);
    if (q > 0 && o[q] <= o[q - 1])
      raise_native_error("value", position,
                         "argument %d must be strictly increasing: element %.0f (%d) follows %d",
                         position, (double)q + 1, o[q], o[q - 1]);
  }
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

// The settings of every routine, local or global: the permutation count, the seed and the
// thread request (the library decides the team). Checked here only.
settings read_run_settings(SEXP nperm, SEXP seed, SEXP nthreads, const arg_positions &at) {
  check_type(nperm, INTSXP, at.nperm);
  check_type(seed, REALSXP, at.seed);
  check_type(nthreads, INTSXP, at.nthreads);
  check_nonempty(nperm, at.nperm);
  check_nonempty(seed, at.seed);
  check_nonempty(nthreads, at.nthreads);
  settings s{};
  s.nperm = read_nperm(nperm, at.nperm);
  s.seed = convert_seed(REAL_ELT(seed, 0));
  s.nthreads = INTEGER_ELT(nthreads, 0);
  return s;
}

// A local routine's settings: those of every routine, then alpha and mid_p.
settings read_settings(SEXP nperm, SEXP seed, SEXP nthreads, SEXP alpha, SEXP mid_p,
                       const arg_positions &at) {
  settings s = read_run_settings(nperm, seed, nthreads, at);
  check_type(alpha, REALSXP, at.alpha);
  check_nonempty(alpha, at.alpha);
  check_nonempty(mid_p, at.mid_p);
  s.alpha = REAL_ELT(alpha, 0);
  s.mid_p = Rf_asLogical(mid_p) == 1;
  return s;
}

// ---------------------------------------------------------------------------------------
// The routine table

// The role of a result element; every element is a vector of n values (of length(obs) in
// a subset routine).
enum class role { stat, sp_lag, p_val, mean, var, skew, kurt, cluster, n_below, n_tied, n_above };

// The elements of a result list in order: the bivariate Moran's, with the lag after the
// statistic, and every other routine's.
constexpr role moran_order[] = {role::stat, role::sp_lag, role::p_val, role::cluster,
                                role::mean, role::var,    role::skew,  role::kurt};
constexpr role common_order[] = {role::stat, role::p_val, role::mean,   role::var,
                                 role::skew, role::kurt,  role::cluster};
// A subset routine's list: its full routine's elements, then these.
constexpr role count_order[] = {role::n_below, role::n_tied, role::n_above};
constexpr int count_fields = sizeof count_order / sizeof count_order[0];
constexpr int max_fields = sizeof moran_order / sizeof moran_order[0] + count_fields;

struct routine_spec {
  const char *name;  // the registered .Call name
  DL_FUNC entry;
  int arity;
  statistic stat;
  data_kind data;
  const char *stat_field;  // the name of the statistic's element
  const role *order;       // the elements in list order (the counts excepted)
  int field_count;
  int last_clearable;  // a p-value above alpha clears codes 1 .. last_clearable
  bool subset;         // takes 'obs' last; returns the counts after the elements
};

constexpr int common_count = sizeof common_order / sizeof common_order[0];

constexpr int moran_count = sizeof moran_order / sizeof moran_order[0];

// The .Call routine of statistic S (its subset form when Subset, which takes obs last): the
// arguments of its data kind, forwarded to the one routine path. Defined below.
template <statistic S, bool Subset, class... Args>
SEXP run_statistic(Args... args);

template <size_t>
using sexp_arg = SEXP;

template <statistic S, bool Subset, size_t... I>
DL_FUNC entry_of(std::index_sequence<I...>) {
  return (DL_FUNC)&run_statistic<S, Subset, sexp_arg<I>...>;
}

// A routine of the statistic's row: the graph (3), its data (1 or 2), the settings (6) and
// in a subset form obs.
template <statistic S, bool Subset>
routine_spec routine_row(const char *name) {
  constexpr const tarnwick::statistic_row &r = tarnwick::row_of(S);
  constexpr int arity = 9 + (r.data == data_kind::x_and_y ? 2 : 1) + Subset;
  constexpr bool lag = r.has(tarnwick::mark::spatial_lag);
  return {name,
          entry_of<S, Subset>(std::make_index_sequence<arity>()),
          arity,
          S,
          r.data,
          r.field,
          lag ? moran_order : common_order,
          lag ? moran_count : common_count,
          r.last_clearable,
          Subset};
}

// Each statistic's routine beside its subset form, in the rows' order.
const routine_spec routine_table[] = {
#define TARNWICK_STATISTIC(id, routine, ...)        \
  routine_row<statistic::id, false>("r_" #routine), \
      routine_row<statistic::id, true>("r_" #routine "_obs"),
#include "statistics.def"
#undef TARNWICK_STATISTIC
};

// The global tests, which have no per-observation outputs.
const R_CallMethodDef global_routines[] = {
    {"r_global_moran", (DL_FUNC)&r_global_moran, 8},
    {"r_global_geary", (DL_FUNC)&r_global_geary, 8},
    {"r_global_g", (DL_FUNC)&r_global_g, 8},
    {"r_global_joins", (DL_FUNC)&r_global_joins, 9},
    {"r_localg_z", (DL_FUNC)&r_localg_z, 9},
    {"r_losh_residuals", (DL_FUNC)&r_losh_residuals, 7},
    {"r_mann_kendall", (DL_FUNC)&r_mann_kendall, 1},
    {"r_attribute_knn", (DL_FUNC)&r_attribute_knn, 3},
};
constexpr int global_routine_count = (int)(sizeof global_routines / sizeof global_routines[0]);

// The stop marker of a worker process (src/stop_marker.h) and the files of the checkpoint
// and spill folders (src/chunk_files.h).
const R_CallMethodDef worker_routines[] = {
    {"r_stop_marker", (DL_FUNC)&r_stop_marker, 1},
    {"r_watch_caller", (DL_FUNC)&r_watch_caller, 1},
    {"r_ignore_interrupts", (DL_FUNC)&r_ignore_interrupts, 1},
    {"r_hash_bytes", (DL_FUNC)&r_hash_bytes, 1},
    {"r_chunk_put", (DL_FUNC)&r_chunk_put, 2},
    {"r_chunk_get", (DL_FUNC)&r_chunk_get, 1},
    {"r_process_alive", (DL_FUNC)&r_process_alive, 1},
};
constexpr int worker_routine_count = (int)(sizeof worker_routines / sizeof worker_routines[0]);

// The name of an element in the routine's list.
const char *field_name(const routine_spec &rt, role what) {
  switch (what) {
    case role::stat:
      return rt.stat_field;
    case role::sp_lag:
      return "sp_lag";
    case role::p_val:
      return "p_val";
    case role::mean:
      return "mean";
    case role::var:
      return "var";
    case role::skew:
      return "skew";
    case role::kurt:
      return "kurt";
    case role::cluster:
      return "cluster";
    case role::n_below:
      return "n_below";
    case role::n_tied:
      return "n_tied";
    case role::n_above:
      return "n_above";
  }
  return "";
}

constexpr int routine_count = (int)(sizeof routine_table / sizeof routine_table[0]);

// The names of a routine's arguments, in order.
constexpr const char *graph_args[] = {"row_ptr", "col_idx", "weights"};
constexpr const char *setting_args[] = {"na_flag", "nperm", "seed", "nthreads", "alpha", "mid_p"};

int data_args(data_kind data, const char **out) {
  switch (data) {
    case data_kind::x:
      out[0] = "x";
      return 1;
    case data_kind::x_and_y:
      out[0] = "x";
      out[1] = "y";
      return 2;
    case data_kind::x_list:
      out[0] = "x_list";
      return 1;
  }
  return 0;
}

// The codes a statistic writes, by name.
const tarnwick::named_code *codes_of(statistic s, int *count) {
  *count = tarnwick::row_of(s).code_count;
  return tarnwick::row_of(s).codes;
}

const routine_spec &routine_of(statistic s, bool subset = false) {
  for (const routine_spec &r : routine_table)
    if (r.stat == s && r.subset == subset) return r;
  Rf_error("no routine for statistic %s", tarnwick::statistic_name(s));
}

// The role of element k of the routine's list.
role role_at(const routine_spec &rt, int k) {
  return k < rt.field_count ? rt.order[k] : count_order[k - rt.field_count];
}

int list_length(const routine_spec &rt) { return rt.field_count + (rt.subset ? count_fields : 0); }

// ---------------------------------------------------------------------------------------
// Result lists

struct result {
  SEXP list, names;
  SEXP vec[max_fields];
  int count;
  compute_outputs out;  // the vectors by role; sp_lag null when the list has none
};

// Allocates and protects the list, the names and one vector of length n per field, in
// order: 2 + count protections, released by build_list().
result allocate_result(const routine_spec &rt, int n) {
  result r;
  r.count = list_length(rt);
  r.list = Rf_protect(Rf_allocVector(VECSXP, r.count));
  r.names = Rf_protect(Rf_allocVector(STRSXP, r.count));
  r.out = compute_outputs{};
  for (int k = 0; k < r.count; ++k) {
    const role what = role_at(rt, k);
    const bool integer = what == role::cluster || what == role::n_below || what == role::n_tied ||
                         what == role::n_above;
    r.vec[k] = Rf_protect(Rf_allocVector(integer ? INTSXP : REALSXP, n));
    switch (what) {
      case role::stat:
        r.out.stat = REAL(r.vec[k]);
        break;
      case role::sp_lag:
        r.out.sp_lag = REAL(r.vec[k]);
        break;
      case role::p_val:
        r.out.p_val = REAL(r.vec[k]);
        break;
      case role::mean:
        r.out.mean = REAL(r.vec[k]);
        break;
      case role::var:
        r.out.var = REAL(r.vec[k]);
        break;
      case role::skew:
        r.out.skew = REAL(r.vec[k]);
        break;
      case role::kurt:
        r.out.kurt = REAL(r.vec[k]);
        break;
      case role::cluster:
        r.out.cluster = INTEGER(r.vec[k]);
        break;
      case role::n_below:
        r.out.n_below = INTEGER(r.vec[k]);
        break;
      case role::n_tied:
        r.out.n_tied = INTEGER(r.vec[k]);
        break;
      case role::n_above:
        r.out.n_above = INTEGER(r.vec[k]);
        break;
    }
  }
  return r;
}

SEXP build_list(const result &r, const routine_spec &rt) {
  for (int k = 0; k < r.count; ++k) SET_VECTOR_ELT(r.list, k, r.vec[k]);
  for (int k = 0; k < r.count; ++k)
    SET_STRING_ELT(r.names, k, Rf_mkChar(field_name(rt, role_at(rt, k))));
  Rf_setAttrib(r.list, R_NamesSymbol, r.names);
  Rf_unprotect(2 + r.count);
  return r.list;
}

// Codes in [1, last_code] become 0 where the p-value is NaN or above alpha.
void blank_insignificant(int n, int *cluster, const double *p_val, double alpha, int last_code) {
  for (int i = 0; i < n; ++i) {
    const int c = cluster[i];
    if (c >= 1 && c <= last_code && (isnan(p_val[i]) || p_val[i] > alpha)) cluster[i] = 0;
  }
}

void nan_to_na(int n, double *v) {
  for (int i = 0; i < n; ++i)
    if (isnan(v[i])) v[i] = NA_REAL;
}

// The library marks the counts of a skipped observation -1.
void skipped_to_na(int n, int *v) {
  for (int i = 0; i < n; ++i)
    if (v[i] < 0) v[i] = NA_INTEGER;
}

// ---------------------------------------------------------------------------------------
// The one routine path

// Every column of x_list a double vector of at least n values; returns their number.
int check_x_list(SEXP x_list, int n, int position) {
  if (TYPEOF(x_list) != VECSXP)
    raise_native_error("type", position, "argument %d must be a list of double vectors", position);
  const R_xlen_t len = Rf_xlength(x_list);
  if (len > INT_MAX)
    raise_native_error("length", position, "argument %d has too many variables", position);
  const int nvar = (int)len;
  for (int v = 0; v < nvar; ++v) {
    SEXP col = VECTOR_ELT(x_list, v);
    if (TYPEOF(col) != REALSXP || Rf_xlength(col) < n)
      raise_native_error("type", position,
                         "element %d of argument %d must be a double vector of at least %d "
                         "values",
                         v + 1, position, n);
  }
  return nvar;
}

// A build whose flags change floating-point results computes other bits in the self-test
// at load: it runs nothing.
void refuse_inexact_build() {
  if (!tarnwick::build_is_exact())
    Rf_error(
        "this build of tarnwick gives wrong results: it was compiled with flags that change "
        "floating-point results (such as -ffast-math, -funsafe-math-optimizations, "
        "-freciprocal-math, -fassociative-math, -ffinite-math-only or -fno-honor-nans); "
        "reinstall it without them (see CXX17FLAGS in ~/.R/Makevars or the file named by "
        "R_MAKEVARS_USER); its self-test computed the bits %016llx",
        (unsigned long long)tarnwick::self_test_hash());
}

// The one addition to the elements: attribute "threads", the largest team that ran, and
// the warning of threads that could not be started, owed since the call began.
SEXP with_team(SEXP list) {
  Rf_protect(list);
  Rf_setAttrib(list, Rf_install("threads"), Rf_ScalarInteger(tarnwick::call_team()));
  if (const char *owed = tarnwick::take_team_warning()) Rf_warning("%s", owed);
  Rf_unprotect(1);
  return list;
}

// Checks in a fixed order (the data's type and n, the settings, the data's length, the
// graph, y, obs), then both passes into a fresh list and the two post-passes: significance
// over the clearable codes, then NaN to NA in the p-values and the four moments (never in
// the statistic or the lag), both only when n >= 1. `data` is x or x_list. A subset
// routine's list holds length(obs) values per element, the counts with NA where the
// inference skipped, and the attribute "threads": the threads of its inference pass.
SEXP run_routine(const routine_spec &rt, SEXP row_ptr, SEXP col_idx, SEXP weights, SEXP data,
                 SEXP y, SEXP na_flag, SEXP nperm, SEXP seed, SEXP nthreads, SEXP alpha, SEXP mid_p,
                 SEXP obs = R_NilValue) {
  refuse_inexact_build();
  tarnwick::begin_call();
  const arg_positions at(rt.data == data_kind::x_and_y ? 2 : 1);
  int n, nvar = 0;
  if (rt.data == data_kind::x_list) {
    check_type(na_flag, INTSXP, at.na_flag);
    n = observation_count(na_flag, at.na_flag);
    nvar = check_x_list(data, n, at.x);
  } else {
    check_type(data, REALSXP, at.x);
    n = observation_count(data, at.x);
  }
  const settings set = read_settings(nperm, seed, nthreads, alpha, mid_p, at);
  if (rt.data != data_kind::x_list) check_values(data, n, at.x);
  const int extent = check_graph(row_ptr, col_idx, weights, na_flag, n, at);
  if (rt.data == data_kind::x_and_y) check_values(y, n, at.y);
  if (rt.subset) check_obs(obs, n, at.mid_p + 1);

  // The values a pass reads, without expanding an ALTREP vector beyond them.
  compute_inputs in{n,
                    int_values(row_ptr, (R_xlen_t)n + 1),
                    int_values(col_idx, extent),
                    real_values(weights, extent),
                    int_values(na_flag, n),
                    nullptr,
                    nullptr,
                    nullptr,
                    nvar};
  if (rt.data != data_kind::x_list) in.x = real_values(data, n);
  if (rt.data == data_kind::x_and_y) in.y = real_values(y, n);
  tarnwick::check_workspace(n, in.row_ptr, in.na_flag, set.nperm, set.nthreads,
                            tarnwick::thread_bytes);
  // The subset as 0-based positions, in a vector of R's (released by R on any exit).
  observation_list subset{n, nullptr};
  if (rt.subset) {
    const int m = (int)Rf_xlength(obs);
    SEXP zero_based = Rf_protect(Rf_allocVector(INTSXP, m));
    const int *o = int_values(obs, m);
    int *z = INTEGER(zero_based);
    for (int q = 0; q < m; ++q) z[q] = o[q] - 1;
    subset = observation_list{m, z};
  }
  const int len = subset.m;
  scratch s{};
  SEXP list = R_NilValue;
  tarnwick::with_scratch(&s, [&] {
    if (rt.data == data_kind::x_list) {
      // Pointers into the list's vectors: only the table itself is released.
      const double **col_table = tarnwick::scratch_array<const double *>(&s, nvar);
      for (int v = 0; v < nvar; ++v) col_table[v] = real_values(VECTOR_ELT(data, v), n);
      in.cols = col_table;
    }
    const result r = allocate_result(rt, len);
    if (rt.subset) {
      tarnwick::compute_observed_obs(rt.stat, in, subset, r.out, set.nthreads);
      tarnwick::compute_inference_obs(rt.stat, in, subset, r.out, set.nperm, set.seed, set.nthreads,
                                      set.mid_p);
    } else {
      tarnwick::compute_observed(rt.stat, in, r.out, set.nthreads);
      tarnwick::compute_inference(rt.stat, in, r.out, set.nperm, set.seed, set.nthreads, set.mid_p);
    }
    if (n >= 1) {
      blank_insignificant(len, r.out.cluster, r.out.p_val, set.alpha, rt.last_clearable);
      for (double *v : {r.out.p_val, r.out.mean, r.out.var, r.out.skew, r.out.kurt})
        nan_to_na(len, v);
    }
    if (rt.subset)
      for (int *v : {r.out.n_below, r.out.n_tied, r.out.n_above}) skipped_to_na(len, v);
    list = build_list(r, rt);
  });
  if (rt.subset) Rf_unprotect(1);  // zero_based
  return with_team(list);
}

template <statistic S, bool Subset, class... Args>
SEXP run_statistic(Args... args) {
  // row_ptr, col_idx, weights, the data (x or x_list, then y when it reads x and y), na_flag,
  // nperm, seed, nthreads, alpha, mid_p (, obs)
  constexpr int y = tarnwick::row_of(S).data == data_kind::x_and_y;
  static_assert(sizeof...(Args) == 10 + y + Subset, "the arguments of the statistic's routine");
  const SEXP a[] = {args...};
  return run_routine(routine_of(S, Subset), a[0], a[1], a[2], a[3], y ? a[4] : R_NilValue, a[4 + y],
                     a[5 + y], a[6 + y], a[7 + y], a[8 + y], a[9 + y],
                     Subset ? a[sizeof...(Args) - 1] : R_NilValue);
}

// A global test: the graph and x checked as for the local routines, then the observed
// value and the nperm permuted ones in a list ("statistic", "permutations").
using global_routine = void (*)(int, const int *, const int *, const double *, const double *,
                                const int *, int, uint64_t, int, double *, double *);

SEXP run_global(global_routine compute, SEXP row_ptr, SEXP col_idx, SEXP weights, SEXP x,
                SEXP na_flag, SEXP nperm, SEXP seed, SEXP nthreads) {
  refuse_inexact_build();
  tarnwick::begin_call();
  const arg_positions at(1);
  check_type(x, REALSXP, at.x);
  const int n = observation_count(x, at.x);
  const settings set = read_run_settings(nperm, seed, nthreads, at);
  const int np = set.nperm;
  const uint64_t sd = set.seed;
  const int threads = set.nthreads;
  const int extent = check_graph(row_ptr, col_idx, weights, na_flag, n, at);
  tarnwick::check_global_workspace(n, int_values(na_flag, n), np);
  SEXP list = Rf_protect(Rf_allocVector(VECSXP, 2));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, 2));
  SEXP observed = Rf_protect(Rf_allocVector(REALSXP, 1));
  SEXP perms = Rf_protect(Rf_allocVector(REALSXP, np));
  compute(n, int_values(row_ptr, (R_xlen_t)n + 1), int_values(col_idx, extent),
          real_values(weights, extent), real_values(x, n), int_values(na_flag, n), np, sd, threads,
          REAL(observed), REAL(perms));
  SET_VECTOR_ELT(list, 0, observed);
  SET_VECTOR_ELT(list, 1, perms);
  SET_STRING_ELT(names, 0, Rf_mkChar("statistic"));
  SET_STRING_ELT(names, 1, Rf_mkChar("permutations"));
  Rf_setAttrib(list, R_NamesSymbol, names);
  Rf_unprotect(4);
  return with_team(list);
}

// The join table of K codes: the codes (0 .. K-1 at every usable observation) and K
// checked, then the observed table and the nperm permuted ones in a list ("table",
// "permutations", K * K values per permutation).
SEXP run_global_joins(SEXP row_ptr, SEXP col_idx, SEXP weights, SEXP codes, SEXP levels,
                      SEXP na_flag, SEXP nperm, SEXP seed, SEXP nthreads) {
  refuse_inexact_build();
  tarnwick::begin_call();
  const arg_positions at(2);
  check_type(codes, INTSXP, at.x);
  const int n = observation_count(codes, at.x);
  check_type(levels, INTSXP, at.y);
  check_nonempty(levels, at.y);
  const int K = INTEGER_ELT(levels, 0);
  if (K < 1 || K > 256)
    raise_native_error("value", at.y, "argument %d must be a count of levels in 1..256", at.y);
  const settings set = read_run_settings(nperm, seed, nthreads, at);
  const int np = set.nperm;
  const uint64_t sd = set.seed;
  const int threads = set.nthreads;
  const int extent = check_graph(row_ptr, col_idx, weights, na_flag, n, at);
  const int *code = int_values(codes, n);
  const int *flag = int_values(na_flag, n);
  for (int i = 0; i < n; ++i)
    if (flag[i] == 0 && (code[i] < 0 || code[i] >= K))
      raise_native_error("value", at.x, "element %d of argument %d is outside 0..%d", i + 1, at.x,
                         K - 1);
  const double cells = (double)K * K;
  if (cells * np > (double)R_XLEN_T_MAX)
    raise_native_error("value", at.nperm, "argument %d gives too many tables", at.nperm);
  SEXP list = Rf_protect(Rf_allocVector(VECSXP, 2));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, 2));
  SEXP observed = Rf_protect(Rf_allocVector(REALSXP, (R_xlen_t)K * K));
  SEXP perms = Rf_protect(Rf_allocVector(REALSXP, (R_xlen_t)K * K * np));
  compute_global_joins(n, int_values(row_ptr, (R_xlen_t)n + 1), int_values(col_idx, extent),
                       real_values(weights, extent), code, K, flag, np, sd, threads, REAL(observed),
                       REAL(perms));
  SET_VECTOR_ELT(list, 0, observed);
  SET_VECTOR_ELT(list, 1, perms);
  SET_STRING_ELT(names, 0, Rf_mkChar("table"));
  SET_STRING_ELT(names, 1, Rf_mkChar("permutations"));
  Rf_setAttrib(list, R_NamesSymbol, names);
  Rf_unprotect(4);
  return with_team(list);
}

// The analytical z of G (star FALSE) or G* (TRUE) and its normal p-value under
// alternative (0 two-sided, 1 greater, 2 less): the graph and x checked as for the local
// routines, at the 1-based observations obs (NULL: all); a list (z, p), NaN become NA.
SEXP run_localg_z(SEXP row_ptr, SEXP col_idx, SEXP weights, SEXP x, SEXP na_flag, SEXP star,
                  SEXP nthreads, SEXP obs, SEXP alternative) {
  refuse_inexact_build();
  tarnwick::begin_call();
  const arg_positions at(1);
  check_type(x, REALSXP, at.x);
  const int n = observation_count(x, at.x);
  check_type(nthreads, INTSXP, 7);
  check_nonempty(nthreads, 7);
  check_nonempty(star, 6);
  check_type(alternative, INTSXP, 9);
  check_nonempty(alternative, 9);
  const int alt = INTEGER_ELT(alternative, 0);
  if (alt < 0 || alt > 2)
    raise_native_error("value", 9, "argument 9 must be 0, 1 or 2, not %d", alt);
  const int extent = check_graph(row_ptr, col_idx, weights, na_flag, n, at);
  const bool subset = obs != R_NilValue;
  if (subset) check_obs(obs, n, 8);
  const int m = subset ? (int)Rf_xlength(obs) : n;
  SEXP z = Rf_protect(Rf_allocVector(REALSXP, m));
  SEXP p = Rf_protect(Rf_allocVector(REALSXP, m));
  SEXP zero_based = Rf_protect(Rf_allocVector(INTSXP, subset ? m : 0));
  if (subset)
    for (int q = 0; q < m; ++q) INTEGER(zero_based)[q] = INTEGER(obs)[q] - 1;
  compute_localg_z_obs(n, int_values(row_ptr, (R_xlen_t)n + 1), int_values(col_idx, extent),
                       real_values(weights, extent), real_values(x, n), int_values(na_flag, n),
                       Rf_asLogical(star) == 1, m, subset ? INTEGER(zero_based) : nullptr, REAL(z),
                       REAL(p), alt, INTEGER_ELT(nthreads, 0));
  nan_to_na(m, REAL(z));
  nan_to_na(m, REAL(p));
  SEXP list = Rf_protect(Rf_allocVector(VECSXP, 2));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, 2));
  SET_VECTOR_ELT(list, 0, z);
  SET_VECTOR_ELT(list, 1, p);
  SET_STRING_ELT(names, 0, Rf_mkChar("z"));
  SET_STRING_ELT(names, 1, Rf_mkChar("p"));
  Rf_setAttrib(list, R_NamesSymbol, names);
  Rf_unprotect(5);
  return with_team(list);
}

// A character vector of `count` names; one protection, released by the caller.
SEXP names_vector(const char *const *names, int count) {
  SEXP v = Rf_protect(Rf_allocVector(STRSXP, count));
  for (int k = 0; k < count; ++k) SET_STRING_ELT(v, k, Rf_mkChar(names[k]));
  return v;
}

// The subset form of a routine as R reads it: its name, its arguments (the routine's, then
// obs) and its elements (the routine's, then the counts).
SEXP describe_subset(const routine_spec &rt, const char *const *routine_args, int n_args) {
  const char *args[17];
  for (int k = 0; k < n_args; ++k) args[k] = routine_args[k];
  args[n_args] = "obs";
  const char *fields[max_fields];
  const int n_fields = list_length(rt);
  for (int k = 0; k < n_fields; ++k) fields[k] = field_name(rt, role_at(rt, k));
  static const char *const parts[] = {"routine", "args", "result"};
  SEXP entry = Rf_protect(Rf_allocVector(VECSXP, 3));
  Rf_setAttrib(entry, R_NamesSymbol, names_vector(parts, 3));
  SET_VECTOR_ELT(entry, 0, names_vector(&rt.name, 1));
  SET_VECTOR_ELT(entry, 1, names_vector(args, n_args + 1));
  SET_VECTOR_ELT(entry, 2, names_vector(fields, n_fields));
  Rf_unprotect(5);  // entry, its names, three name vectors
  return entry;
}

// One routine as R reads it: its arguments, its data arguments, the statistic's element,
// the elements in order, the codes by name and the codes a p-value above alpha clears.
SEXP describe_routine(const routine_spec &rt) {
  const char *data[2];
  const int n_data = data_args(rt.data, data);
  const char *args[16];
  int n_args = 0;
  for (const char *a : graph_args) args[n_args++] = a;
  for (int k = 0; k < n_data; ++k) args[n_args++] = data[k];
  for (const char *a : setting_args) args[n_args++] = a;
  const char *fields[max_fields];
  for (int k = 0; k < rt.field_count; ++k) fields[k] = field_name(rt, rt.order[k]);
  int n_codes = 0;
  const tarnwick::named_code *codes = codes_of(rt.stat, &n_codes);
  int n_clearable = 0;
  for (int k = 0; k < n_codes; ++k) n_clearable += codes[k].code <= rt.last_clearable;

  static const char *const parts[] = {"args",  "data",      "stat",  "result",
                                      "codes", "clearable", "subset"};
  const int n_parts = (int)(sizeof parts / sizeof parts[0]);
  SEXP entry = Rf_protect(Rf_allocVector(VECSXP, n_parts));
  Rf_setAttrib(entry, R_NamesSymbol, names_vector(parts, n_parts));
  SET_VECTOR_ELT(entry, 0, names_vector(args, n_args));
  SET_VECTOR_ELT(entry, 1, names_vector(data, n_data));
  SET_VECTOR_ELT(entry, 2, names_vector(&rt.stat_field, 1));
  SET_VECTOR_ELT(entry, 3, names_vector(fields, rt.field_count));
  SEXP code_values = Rf_protect(Rf_allocVector(INTSXP, n_codes));
  SEXP code_names = Rf_protect(Rf_allocVector(STRSXP, n_codes));
  SEXP clearable = Rf_protect(Rf_allocVector(INTSXP, n_clearable));
  for (int k = 0, c = 0; k < n_codes; ++k) {
    INTEGER(code_values)[k] = codes[k].code;
    SET_STRING_ELT(code_names, k, Rf_mkChar(codes[k].name));
    if (codes[k].code <= rt.last_clearable) INTEGER(clearable)[c++] = codes[k].code;
  }
  Rf_setAttrib(code_values, R_NamesSymbol, code_names);
  SET_VECTOR_ELT(entry, 4, code_values);
  SET_VECTOR_ELT(entry, 5, clearable);
  SET_VECTOR_ELT(entry, 6, describe_subset(routine_of(rt.stat, true), args, n_args));
  Rf_unprotect(9);  // entry, its names, four name vectors, the codes, their names, clearable
  return entry;
}

}  // namespace

extern "C" {

// The routine table itself, so that the R layer reads the routines' arguments, elements
// and codes from here instead of keeping a copy: one entry per statistic, its subset form
// in the entry's "subset".
SEXP r_routine_table(void) {
  int count = 0;
  for (const routine_spec &rt : routine_table) count += !rt.subset;
  SEXP table = Rf_protect(Rf_allocVector(VECSXP, count));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, count));
  for (int k = 0, at = 0; k < routine_count; ++k) {
    if (routine_table[k].subset) continue;  // described with its full routine
    SET_VECTOR_ELT(table, at, describe_routine(routine_table[k]));
    SET_STRING_ELT(names, at++, Rf_mkChar(routine_table[k].name));
  }
  Rf_setAttrib(table, R_NamesSymbol, names);
  Rf_unprotect(2);
  return table;
}

// LOSH's residuals and their flags (compute_losh_residuals), the data of r_losh: list(e, has).
SEXP r_losh_residuals(SEXP row_ptr, SEXP col_idx, SEXP weights, SEXP x, SEXP power, SEXP na_flag,
                      SEXP nthreads) {
  refuse_inexact_build();
  tarnwick::begin_call();
  const arg_positions at(2);  // x, power, then na_flag (6) and nthreads (7)
  check_type(x, REALSXP, at.x);
  const int n = observation_count(x, at.x);
  check_values(power, n, at.y);
  check_type(nthreads, INTSXP, 7);
  check_nonempty(nthreads, 7);
  const int extent = check_graph(row_ptr, col_idx, weights, na_flag, n, at);
  SEXP e = Rf_protect(Rf_allocVector(REALSXP, n));
  SEXP has = Rf_protect(Rf_allocVector(REALSXP, n));
  compute_losh_residuals(n, int_values(row_ptr, (R_xlen_t)n + 1), int_values(col_idx, extent),
                         real_values(weights, extent), real_values(x, n), real_values(power, n),
                         int_values(na_flag, n), REAL(e), REAL(has), INTEGER_ELT(nthreads, 0));
  SEXP list = Rf_protect(Rf_allocVector(VECSXP, 2));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, 2));
  SET_VECTOR_ELT(list, 0, e);
  SET_VECTOR_ELT(list, 1, has);
  SET_STRING_ELT(names, 0, Rf_mkChar("e"));
  SET_STRING_ELT(names, 1, Rf_mkChar("has"));
  Rf_setAttrib(list, R_NamesSymbol, names);
  Rf_unprotect(4);
  return with_team(list);
}

SEXP r_localg_z(SEXP row_ptr, SEXP col_idx, SEXP weights, SEXP x, SEXP na_flag, SEXP star,
                SEXP nthreads, SEXP obs, SEXP alternative) {
  return run_localg_z(row_ptr, col_idx, weights, x, na_flag, star, nthreads, obs, alternative);
}

SEXP r_global_moran(SEXP row_ptr, SEXP col_idx, SEXP weights, SEXP x, SEXP na_flag, SEXP nperm,
                    SEXP seed, SEXP nthreads) {
  return run_global(compute_global_moran, row_ptr, col_idx, weights, x, na_flag, nperm, seed,
                    nthreads);
}

SEXP r_global_geary(SEXP row_ptr, SEXP col_idx, SEXP weights, SEXP x, SEXP na_flag, SEXP nperm,
                    SEXP seed, SEXP nthreads) {
  return run_global(compute_global_geary, row_ptr, col_idx, weights, x, na_flag, nperm, seed,
                    nthreads);
}

SEXP r_global_g(SEXP row_ptr, SEXP col_idx, SEXP weights, SEXP x, SEXP na_flag, SEXP nperm,
                SEXP seed, SEXP nthreads) {
  return run_global(compute_global_g, row_ptr, col_idx, weights, x, na_flag, nperm, seed, nthreads);
}

SEXP r_global_joins(SEXP row_ptr, SEXP col_idx, SEXP weights, SEXP codes, SEXP levels, SEXP na_flag,
                    SEXP nperm, SEXP seed, SEXP nthreads) {
  return run_global_joins(row_ptr, col_idx, weights, codes, levels, na_flag, nperm, seed, nthreads);
}

// The library's build fingerprint: "VERSION/HASH", the package version and, in 16 hex
// digits, the hash of the bits every routine computes in the self-test and of the sources
// the library was built from. Stops with an error in a build that is not exact.
SEXP r_build_fingerprint() {
  refuse_inexact_build();
  char text[96];
  snprintf(text, sizeof text, "%s/%016llx", tarnwick::build_version(),
           (unsigned long long)tarnwick::build_hash());
  return Rf_mkString(text);
}

// path: a single string, the marker file to watch, or NULL to stop watching.
SEXP r_stop_marker(SEXP path) {
  if (path == R_NilValue) {
    tarnwick::watch_stop_marker(nullptr);
    return R_NilValue;
  }
  if (TYPEOF(path) != STRSXP || Rf_xlength(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
    Rf_error("'path' must be a single string or NULL");
  tarnwick::watch_stop_marker(Rf_translateCharUTF8(STRING_ELT(path, 0)));
  return R_NilValue;
}

// The Mann-Kendall sums of the rows of a double matrix: a list of "statistic", "tie_var",
// "tie_pairs" and "n". The workspace is R_alloc'd, so an error frees it.
SEXP r_mann_kendall(SEXP x) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(x) != REALSXP || TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2)
    Rf_error("'x' must be a double matrix");
  const int nr = INTEGER_ELT(dim, 0), nc = INTEGER_ELT(dim, 1);
  double *work = (double *)R_alloc((size_t)2 * (nc > 0 ? nc : 1), sizeof(double));
  const char *names[] = {"statistic", "tie_var", "tie_pairs", "n"};
  SEXP list = Rf_protect(Rf_allocVector(VECSXP, 4));
  for (int k = 0; k < 3; ++k) SET_VECTOR_ELT(list, k, Rf_allocVector(REALSXP, nr));
  SET_VECTOR_ELT(list, 3, Rf_allocVector(INTSXP, nr));
  Rf_setAttrib(list, R_NamesSymbol, names_vector(names, 4));
  Rf_unprotect(1);  // names_vector's
  compute_mann_kendall(nr, nc, REAL(x), work, REAL(VECTOR_ELT(list, 0)), REAL(VECTOR_ELT(list, 1)),
                       REAL(VECTOR_ELT(list, 2)), INTEGER(VECTOR_ELT(list, 3)));
  Rf_unprotect(1);
  return list;
}

// The k nearest rows of each row of a finite double matrix (the R layer checks the values
// and k): an n x k integer matrix of 0-based rows, nearest first. The workspace is
// R_alloc'd, so an error frees it.
SEXP r_attribute_knn(SEXP x, SEXP k, SEXP nthreads) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(x) != REALSXP || TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2)
    Rf_error("'x' must be a double matrix");
  const int n = INTEGER_ELT(dim, 0), d = INTEGER_ELT(dim, 1);
  if (TYPEOF(k) != INTSXP || Rf_xlength(k) != 1 || INTEGER_ELT(k, 0) < 1 || INTEGER_ELT(k, 0) >= n)
    Rf_error("'k' must be a single integer from 1 to nrow(x) - 1");
  if (TYPEOF(nthreads) != INTSXP || Rf_xlength(nthreads) != 1 || INTEGER_ELT(nthreads, 0) < 1)
    Rf_error("'nthreads' must be a single positive integer");
  const int kk = INTEGER_ELT(k, 0), team = INTEGER_ELT(nthreads, 0);
  int *order = (int *)R_alloc((size_t)n, sizeof(int));
  int *split_dim = (int *)R_alloc((size_t)n, sizeof(int));
  double *points = (double *)R_alloc((size_t)n * d, sizeof(double));
  double *work_dist = (double *)R_alloc((size_t)team * kk, sizeof(double));
  int *work_row = (int *)R_alloc((size_t)team * kk, sizeof(int));
  SEXP out = Rf_protect(Rf_allocMatrix(INTSXP, n, kk));
  compute_attribute_knn(n, d, REAL(x), kk, team, order, split_dim, points, work_dist, work_row,
                        INTEGER(out));
  Rf_unprotect(1);
  return out;
}

// pid: the calling process of a worker's chunk when it runs on this host (a pass stops
// once it has gone), or 0 to watch none.
SEXP r_watch_caller(SEXP pid) {
  if (TYPEOF(pid) != INTSXP || Rf_xlength(pid) != 1) Rf_error("'pid' must be a single integer");
  const int p = INTEGER_ELT(pid, 0);
  tarnwick::watch_caller(p == NA_INTEGER ? 0 : p);
  return R_NilValue;
}

// ignore: TRUE to ignore SIGINT in this worker process while it computes a chunk, FALSE to
// give it back to R. Returns whether the system did so.
SEXP r_ignore_interrupts(SEXP ignore) {
  if (TYPEOF(ignore) != LGLSXP || Rf_xlength(ignore) != 1 || LOGICAL_ELT(ignore, 0) == NA_LOGICAL)
    Rf_error("'ignore' must be TRUE or FALSE");
  return Rf_ScalarLogical(tarnwick::ignore_interrupts(LOGICAL_ELT(ignore, 0) != 0));
}

// A single string naming a file, as the file system reads it.
const char *file_path(SEXP path) {
  if (TYPEOF(path) != STRSXP || Rf_xlength(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
    Rf_error("'path' must be a single string");
  return R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
}

// The hash of a raw vector as 16 hex digits.
SEXP r_hash_bytes(SEXP bytes) {
  if (TYPEOF(bytes) != RAWSXP) Rf_error("'bytes' must be a raw vector");
  char text[32];
  snprintf(text, sizeof text, "%016llx",
           (unsigned long long)tarnwick::hash_bytes(RAW(bytes), (size_t)Rf_xlength(bytes)));
  return Rf_mkString(text);
}

// Writes the raw vector to the file (see tarnwick::put_file): NULL, or the reason it failed.
SEXP r_chunk_put(SEXP path, SEXP bytes) {
  if (TYPEOF(bytes) != RAWSXP) Rf_error("'bytes' must be a raw vector");
  char err[512];
  if (tarnwick::put_file(file_path(path), RAW(bytes), (size_t)Rf_xlength(bytes), err, sizeof err))
    return R_NilValue;
  return Rf_mkString(err);
}

struct chunk_read {
  int fd;
  size_t size;
  SEXP out;
  bool complete;
};

SEXP read_chunk_body(void *data) {
  chunk_read *r = static_cast<chunk_read *>(data);
  r->out = Rf_allocVector(RAWSXP, (R_xlen_t)r->size);
  r->complete = tarnwick::read_all(r->fd, RAW(r->out), r->size);
  return r->out;
}

void close_chunk(void *data) { close(static_cast<chunk_read *>(data)->fd); }

// The bytes of a chunk file (see tarnwick::open_chunk), or the reason it is not read. The
// descriptor is closed on every exit, an allocation that R refuses included.
SEXP r_chunk_get(SEXP path) {
  char err[512];
  chunk_read r{-1, 0, R_NilValue, false};
  r.fd = tarnwick::open_chunk(file_path(path), &r.size, err, sizeof err);
  if (r.fd < 0) return Rf_mkString(err);
  SEXP out = Rf_protect(R_ExecWithCleanup(read_chunk_body, &r, close_chunk, &r));
  if (!r.complete) {
    Rf_unprotect(1);
    return Rf_mkString("it changed while it was read");
  }
  Rf_unprotect(1);
  return out;
}

// Whether the process `pid` of this host exists (as a process of another user, too).
SEXP r_process_alive(SEXP pid) {
  if (TYPEOF(pid) != INTSXP || Rf_xlength(pid) != 1) Rf_error("'pid' must be a single integer");
  return Rf_ScalarLogical(tarnwick::process_alive(INTEGER_ELT(pid, 0)));
}

void R_init_tarnwick(DllInfo *info) {
  // Built from the routine table, the global tests, the worker routine, the build
  // fingerprint and the routine that returns the table; R copies the entries.
  constexpr int total = routine_count + global_routine_count + worker_routine_count + 2;
  static R_CallMethodDef call_methods[total + 1];
  int at = 0;
  for (int k = 0; k < routine_count; ++k)
    call_methods[at++] = {routine_table[k].name, routine_table[k].entry, routine_table[k].arity};
  for (int k = 0; k < global_routine_count; ++k) call_methods[at++] = global_routines[k];
  for (int k = 0; k < worker_routine_count; ++k) call_methods[at++] = worker_routines[k];
  call_methods[at++] = {"r_build_fingerprint", (DL_FUNC)&r_build_fingerprint, 0};
  call_methods[at++] = {"r_routine_table", (DL_FUNC)&r_routine_table, 0};
  call_methods[total] = {NULL, NULL, 0};
  R_registerRoutines(info, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(info, FALSE);
  tarnwick::register_fork_handlers();
  tarnwick::self_test_hash();
}

}  // extern "C"
