// Exact IEEE 754 arithmetic for the library: builds whose flags would change results are
// refused, and every product and sum of the library's own code is rounded as written (no
// fused multiply-add, whatever the flags). Every library source includes this header; the
// code that computes wraps itself in TARNWICK_EXACT_BEGIN ... TARNWICK_EXACT_END, so that
// headers included before or after (the C and C++ libraries, R's, a test framework's) keep
// their own settings.
#ifndef TARNWICK_EXACT_ARITHMETIC_H
#define TARNWICK_EXACT_ARITHMETIC_H

// -ffast-math (or -ffinite-math-only, which it implies) lets the compiler assume that no
// value is NaN or infinite: the NaN tests that decide skips, cluster codes and p-values fold
// to constants, and every code silently becomes wrong. gcc defines __FINITE_MATH_ONLY__ as 0
// in ordinary builds, so its value is what counts.
#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error \
    "tarnwick must not be compiled with -ffast-math or -ffinite-math-only: its results depend on exact IEEE 754 arithmetic with NaN and infinities (remove the flag, e.g. from CXX17FLAGS in ~/.R/Makevars or the file named by R_MAKEVARS_USER)"
#endif

#if defined(__clang__)
#define TARNWICK_EXACT_BEGIN _Pragma("float_control(push)") _Pragma("clang fp contract(off)")
#define TARNWICK_EXACT_END _Pragma("float_control(pop)")
#elif defined(__GNUC__)
#define TARNWICK_EXACT_BEGIN \
  _Pragma("GCC push_options") _Pragma("GCC optimize(\"fp-contract=off\")")
#define TARNWICK_EXACT_END _Pragma("GCC pop_options")
#else
#define TARNWICK_EXACT_BEGIN
#define TARNWICK_EXACT_END
#endif

#endif  // TARNWICK_EXACT_ARITHMETIC_H
