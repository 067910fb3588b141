// Read-only views of the values of R vectors that a call uses. An ALTREP vector that has no
// data in memory (a compact sequence, say) is never expanded: only the values used are read.
#ifndef TARNWICK_R_VECTORS_H
#define TARNWICK_R_VECTORS_H

#include <R.h>
#include <Rinternals.h>

namespace tarnwick {

// The first `count` values of v (which has at least that many), valid until the .Call
// returns: v's own data when it is in memory, else a copy in R's transient storage.
const int *int_values(SEXP v, R_xlen_t count);
const double *real_values(SEXP v, R_xlen_t count);

}  // namespace tarnwick

#endif  // TARNWICK_R_VECTORS_H
