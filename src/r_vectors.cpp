// Reads the values of R vectors without expanding an ALTREP vector in full: a call that uses
// five values of a compact sequence of 2^31 must not allocate 16 GiB for it.
#include "r_vectors.h"

#include "exact_arithmetic.h"

namespace {

// Copies `count` values into transient storage, which R releases when the .Call returns,
// on an error as well. The region reads may deliver the values in several pieces.
template <class T, R_xlen_t (*GetRegion)(SEXP, R_xlen_t, R_xlen_t, T *)>
const T *region_copy(SEXP v, R_xlen_t count) {
  T *copy = (T *)R_alloc((size_t)(count > 0 ? count : 1), sizeof(T));
  R_xlen_t done = 0;
  while (done < count) {
    const R_xlen_t got = GetRegion(v, done, count - done, copy + done);
    if (got <= 0) Rf_error("could not read the values of an ALTREP vector");
    done += got;
  }
  return copy;
}

}  // namespace

namespace tarnwick {

const int *int_values(SEXP v, R_xlen_t count) {
  const void *data = DATAPTR_OR_NULL(v);
  if (data != nullptr) return static_cast<const int *>(data);
  return region_copy<int, INTEGER_GET_REGION>(v, count);
}

const double *real_values(SEXP v, R_xlen_t count) {
  const void *data = DATAPTR_OR_NULL(v);
  if (data != nullptr) return static_cast<const double *>(data);
  return region_copy<double, REAL_GET_REGION>(v, count);
}

}  // namespace tarnwick
