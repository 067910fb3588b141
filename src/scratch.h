// The scratch memory of one call on the calling thread and R's unwind protection around
// it, and the allocation error: the one header of the library that faces R. Nothing here
// may run inside a parallel region.
#ifndef TARNWICK_SCRATCH_H
#define TARNWICK_SCRATCH_H

#include <R.h>
#include <Rinternals.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "exact_arithmetic.h"
#include "streams.h"
#include "tarnwick.h"

TARNWICK_EXACT_BEGIN

namespace tarnwick {

// The blocks one call owns, whoever allocated them: a list of R-heap blocks (released with
// R_chk_free) and a list of C-heap blocks (the workers' own, from malloc, released with
// free). Zero-filled, so the cleanup frees exactly what was allocated so far, on the normal
// exit and when an R error unwinds. Callers keep their own pointers into the blocks.
struct scratch {
  void **r_blocks;
  int r_count, r_capacity;
  void **c_blocks;  // slots reserved on the calling thread, each filled by one worker
  int c_count;
};

inline void free_scratch(scratch *s) {
  for (int k = 0; k < s->c_count; ++k) free(s->c_blocks[k]);
  s->c_count = 0;
  s->c_blocks = nullptr;  // the slot list is itself an R-heap block, freed below
  for (int k = 0; k < s->r_count; ++k) R_chk_free(s->r_blocks[k]);
  if (s->r_blocks) R_chk_free(s->r_blocks);
  s->r_blocks = nullptr;
  s->r_count = s->r_capacity = 0;
}

// Records an R-heap block in *s. The list grows first, so that a failure to grow it (an R
// error) leaves nothing unrecorded.
inline void reserve_r_block(scratch *s) {
  if (s->r_count < s->r_capacity) return;
  const int grown = s->r_capacity > 0 ? 2 * s->r_capacity : 16;
  s->r_blocks = (void **)R_chk_realloc(s->r_blocks, (size_t)grown * sizeof(void *));
  s->r_capacity = grown;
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

// A zero-filled block of max(count, 1) elements owned by *s: from R's checked allocator,
// which raises an R error when it cannot (call only inside with_scratch).
template <class T>
inline T *scratch_array(scratch *s, int64_t count) {
  reserve_r_block(s);
  const size_t elements = (size_t)(count > 0 ? count : 1);
  void *p = R_chk_calloc(elements, sizeof(T));
  s->r_blocks[s->r_count++] = p;
  return (T *)p;
}

// `count` zeroed slots of the C-heap list, for blocks that workers malloc inside a region:
// each slot written by one thread only, all of them freed by the cleanup.
inline void **reserve_c_blocks(scratch *s, int count) {
  void **slots = scratch_array<void *>(s, count);
  // One list per record: a pass reserves its workers' slots once.
  s->c_blocks = slots;
  s->c_count = count;
  return slots;
}

// Squares x[j] * x[j] for every j, in index order, owned by *s.
inline double *build_squares(scratch *s, int n, const double *x) {
  double *sq = scratch_array<double>(s, n);
  for (int j = 0; j < n; ++j) sq[j] = x[j] * x[j];
  return sq;
}

// Between the blocks of a pass, on the calling thread: a pending user interrupt jumps from
// here to R's handler, through with_scratch, whose cleanup releases the whole record
// first. No frame between here and with_scratch may hold an object with a destructor.
inline void check_user_interrupt() { R_CheckUserInterrupt(); }

// Raises an R error condition of class "tarnwick_native_error" with the error's `kind`
// ("type", "length", "value", "graph", "memory", "workspace") and `argument`, the
// 1-based position of the .Call argument at fault (0: none). The message never names an
// R argument: the R layer names it from the position. Like Rf_error a longjmp; the text
// is formatted into a stack buffer, so nothing with a destructor is left behind.
[[noreturn]] inline void raise_native_error(const char *kind, int position, const char *format,
                                            ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const char *fields[] = {"message", "call", "kind", "argument", ""};
  SEXP cond = Rf_protect(Rf_mkNamed(VECSXP, fields));
  SET_VECTOR_ELT(cond, 0, Rf_mkString(text));
  SET_VECTOR_ELT(cond, 1, R_NilValue);
  SET_VECTOR_ELT(cond, 2, Rf_mkString(kind));
  SET_VECTOR_ELT(cond, 3, Rf_ScalarInteger(position));
  SEXP classes = Rf_protect(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(classes, 0, Rf_mkChar("tarnwick_native_error"));
  SET_STRING_ELT(classes, 1, Rf_mkChar("error"));
  SET_STRING_ELT(classes, 2, Rf_mkChar("condition"));
  Rf_classgets(cond, classes);
  SEXP call = Rf_protect(Rf_lang2(Rf_install("stop"), cond));
  Rf_eval(call, R_BaseEnv);
  Rf_unprotect(3);  // not reached: stop() does not return
  Rf_error("%s", text);
}

[[noreturn]] inline void raise_alloc_failure() {
  raise_native_error("memory", 0, "Memory allocation failed in OpenMP parallel region.");
}

}  // namespace tarnwick

TARNWICK_EXACT_END

#endif  // TARNWICK_SCRATCH_H
