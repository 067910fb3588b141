// Every product and sum of the library's own code is rounded as written: no fused
// multiply-add, whatever the flags. Each library header and source wraps its code in
// TARNWICK_EXACT_BEGIN ... TARNWICK_EXACT_END, so that headers included before or after
// (the C and C++ libraries, R's, a test framework's) keep their own settings.
#ifndef TARNWICK_EXACT_ARITHMETIC_H
#define TARNWICK_EXACT_ARITHMETIC_H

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
