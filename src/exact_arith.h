// Refuses builds whose floating-point flags would change results: every library source
// includes this header first. Nothing else belongs here.
#ifndef TARNWICK_EXACT_ARITH_H
#define TARNWICK_EXACT_ARITH_H

// -ffast-math (or -ffinite-math-only, which it implies) lets the compiler assume that no
// value is NaN or infinite: the NaN tests that decide skips, cluster codes and p-values fold
// to constants, and every code silently becomes wrong. gcc defines __FINITE_MATH_ONLY__ as 0
// in ordinary builds, so its value is what counts.
#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error \
    "tarnwick must not be compiled with -ffast-math or -ffinite-math-only: its results depend on exact IEEE 754 arithmetic with NaN and infinities (remove the flag, e.g. from CXX17FLAGS in ~/.R/Makevars or the file named by R_MAKEVARS_USER)"
#endif

#endif  // TARNWICK_EXACT_ARITH_H
