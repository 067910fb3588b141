// The neighbour-graph rules every pass reads by, the observed-pass frame and the canonical
// NaN of every floating-point output. Plain C++ over raw arrays: no R objects; the only
// state is the team decision's (threads.h).
#ifndef TARNWICK_GRAPH_H
#define TARNWICK_GRAPH_H

#include <R_ext/Arith.h>
#include <omp.h>

#include "exact_arithmetic.h"
#include "threads.h"

TARNWICK_EXACT_BEGIN

namespace tarnwick {

struct graph {
  int n;
  const int *row_ptr;
  const int *col_idx;
  const double *weights;
  const int *na_flag;
};

enum class row_kind { excluded, empty, reversed, normal };

// Shape of observation i's row; an excluded observation's row is never read.
inline row_kind classify_row(const graph &g, int i) {
  if (g.na_flag[i] != 0) return row_kind::excluded;
  const int s = g.row_ptr[i], e = g.row_ptr[i + 1];
  if (s == e) return row_kind::empty;
  if (s > e) return row_kind::reversed;
  return row_kind::normal;
}

// Visits the valid neighbour entries of a normal row in entry order: visit(c, w). An entry
// is valid when it names another observation that is usable.
template <class Visit>
inline void for_each_valid(const graph &g, int i, Visit &&visit) {
  const int e = g.row_ptr[i + 1];
  for (int j = g.row_ptr[i]; j < e; ++j) {
    const int c = g.col_idx[j];
    if (c != i && g.na_flag[c] == 0) visit(c, g.weights[j]);
  }
}

// The observed pass: one region on the team decided for the request `nthreads` and the
// pass's work, each thread a contiguous block by the static division (q = n / T, the first
// n % T threads one more), observations of a block in ascending order. body(i) must not
// call the R API.
template <class Body>
inline void observed_pass(int n, int nthreads, const Body &body) {
  int team = 1;
#pragma omp parallel num_threads(decide_team(nthreads, observed_work(n)))
  {
    const int T = omp_get_num_threads(), t = omp_get_thread_num();
    if (t == 0) team = T;
    const int q = n / T, r = n % T;
    const int start = t < r ? t * (q + 1) : t * q + r;
    const int count = t < r ? q + 1 : q;
    for (int i = start; i < start + count; ++i) body(i);
  }
  team_ran(team);
}

// The observed pass over positions: body(q, i) for position q and its observation i, which
// is q itself when obs is null and obs[q] otherwise (see inference_setup).
template <class Body>
inline void observed_pass_at(int count, const int *obs, int nthreads, const Body &body) {
  observed_pass(count, nthreads, [&](int q) { body(q, obs ? obs[q] : q); });
}

// v, or R's NaN when v is a NaN: the sign and payload of a NaN made by arithmetic depend on
// the order in which a compiler puts the operands, and outputs must not.
inline double with_canonical_nan(double v) { return v == v ? v : R_NaN; }

}  // namespace tarnwick

TARNWICK_EXACT_END

#endif  // TARNWICK_GRAPH_H
