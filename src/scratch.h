// The scratch memory of one call on the calling thread and R's unwind protection around
// it, and the allocation error: the one header of the library that faces R. Nothing here
// may run inside a parallel region.
#ifndef TARNWICK_SCRATCH_H
#define TARNWICK_SCRATCH_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include <R.h>
#include <Rinternals.h>

#include "exact_arithmetic.h"
#include "streams.h"
#include "tarnwick.h"

TARNWICK_EXACT_BEGIN

namespace tarnwick {

// Zero-filled, so the cleanup frees exactly what was allocated so far, on the normal exit
// and when an R error unwinds.
struct scratch {
  int *valid_idx;
  double *squares;          // x[j]^2 of one variable (local Geary)
  double *interleaved;      // x_0, x_0^2, x_1, x_1^2, ... per observation (multivariate)
  double **column_squares;  // column_count tables of squares (multivariate, observed)
  int column_count;
  slot_divisor *slots;
  const double **col_table;  // pointers into R vectors: only the table itself is ours
  const double **gathered;   // the columns a statistic's permuted value sums over
  double *centred;           // the centred values of a global test
  double *value_buffers;     // per thread: permuted values of a global test
  // The workers of an inference pass, kept from block to block: one workspace and one
  // buffer block per thread from the C allocator, and each worker's pool positions.
  int worker_count;
  perm_ws *workspaces;
  void **buffer_blocks;
  void *worker_states;
};

inline void free_scratch(scratch *s) {
  if (s->valid_idx) R_chk_free(s->valid_idx);
  s->valid_idx = nullptr;
  if (s->squares) R_chk_free(s->squares);
  s->squares = nullptr;
  if (s->interleaved) R_chk_free(s->interleaved);
  s->interleaved = nullptr;
  if (s->column_squares) {
    for (int v = 0; v < s->column_count; ++v) {
      if (s->column_squares[v]) R_chk_free(s->column_squares[v]);
      s->column_squares[v] = nullptr;
    }
    R_chk_free(s->column_squares);
    s->column_squares = nullptr;
  }
  if (s->slots) R_chk_free(s->slots);
  s->slots = nullptr;
  if (s->col_table) R_chk_free(s->col_table);
  s->col_table = nullptr;
  if (s->gathered) R_chk_free(s->gathered);
  s->gathered = nullptr;
  if (s->centred) R_chk_free(s->centred);
  s->centred = nullptr;
  if (s->value_buffers) R_chk_free(s->value_buffers);
  s->value_buffers = nullptr;
  for (int t = 0; t < s->worker_count; ++t) {
    if (s->workspaces) perm_ws_free(&s->workspaces[t]);
    if (s->buffer_blocks) free(s->buffer_blocks[t]);
  }
  if (s->workspaces) R_chk_free(s->workspaces);
  s->workspaces = nullptr;
  if (s->buffer_blocks) R_chk_free(s->buffer_blocks);
  s->buffer_blocks = nullptr;
  if (s->worker_states) R_chk_free(s->worker_states);
  s->worker_states = nullptr;
  s->worker_count = 0;
}

template <class Body>
struct protected_call {
  Body *body;
  scratch *s;
  static SEXP run(void *data) {
    (*static_cast<protected_call *>(data)->body)();
    return R_NilValue;
  }
  static void cleanup(void *data, Rboolean) {
    free_scratch(static_cast<protected_call *>(data)->s);
  }
};

// Runs body (which allocates into *s) so that *s is released on both exits. Returns after
// the release; an R error raised inside continues unwinding after the release. A fresh
// continuation token per call keeps the library stateless.
template <class Body>
inline void with_scratch(scratch *s, Body &&body) {
  SEXP token = Rf_protect(R_MakeUnwindCont());
  protected_call<typename std::remove_reference<Body>::type> pc{&body, s};
  R_UnwindProtect(pc.run, &pc, pc.cleanup, &pc, token);
  Rf_unprotect(1);
}

// A zero-filled block of max(count, 1) elements, released with R_chk_free: from R's checked
// allocator, which raises an R error when it cannot (call only inside with_scratch, storing
// the block in *s).
template <class T>
inline T *scratch_array(int64_t count) {
  const size_t elements = (size_t)(count > 0 ? count : 1);
  return (T *)R_chk_calloc(elements, sizeof(T));
}

// Squares x[j] * x[j] for every j, in index order.
inline double *build_squares(int n, const double *x) {
  double *sq = scratch_array<double>(n);
  for (int j = 0; j < n; ++j) sq[j] = x[j] * x[j];
  return sq;
}

// Between the blocks of a pass, on the calling thread: a pending user interrupt jumps from
// here to R's handler, through with_scratch, whose cleanup releases the whole record
// first. No frame between here and with_scratch may hold an object with a destructor.
inline void check_user_interrupt() { R_CheckUserInterrupt(); }

[[noreturn]] inline void raise_alloc_failure() {
  Rf_error("Memory allocation failed in OpenMP parallel region.");
}

}  // namespace tarnwick

TARNWICK_EXACT_END

#endif  // TARNWICK_SCRATCH_H
