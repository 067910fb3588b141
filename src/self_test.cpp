// The load-time self-test of exact arithmetic and the build fingerprint: the five
// statistics and a few primitives over a fixed hostile problem, hashed bit for bit and
// compared with the bits every exact build computes. A build whose flags change results
// (reciprocals, reassociation, NaNs assumed away) computes other bits and is refused.
// The fingerprint hashes more: those bits, every other routine of the library on the same
// problem (the local join count, which co-location runs too, and the global tests) and
// the sources the library was built from, so two builds that compute anything differently
// have different fingerprints. Runs on the calling thread with one thread; never inside a
// parallel region.
#include "self_test.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "dispatch.h"
#include "exact_arithmetic.h"
#include "tarnwick.h"

#ifndef TARNWICK_VERSION
#define TARNWICK_VERSION "unknown"
#endif
// A hash of the package's sources (R code, C++ sources, build flags), written by configure.
#ifndef TARNWICK_SOURCES
#define TARNWICK_SOURCES "unknown"
#endif

TARNWICK_EXACT_BEGIN

namespace {

// The hash of the outputs of an exact build. A change of any output bit of the library
// changes it, and must not happen.
constexpr uint64_t expected_hash = 0x4eed4d3a273e80b6ULL;

constexpr int side = 7, n = side * side, nperm = 99;

struct fnv {
  uint64_t h = 0xcbf29ce484222325ULL;
  void word(uint64_t w) {
    for (int b = 0; b < 8; ++b) {
      h ^= (w >> (8 * b)) & 0xff;
      h *= 0x100000001b3ULL;
    }
  }
  void real(double v) {
    uint64_t w;
    memcpy(&w, &v, sizeof w);
    word(w);
  }
};

uint64_t mix(uint64_t *s) {
  uint64_t z = (*s += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Primitives whose results the forbidden flags change: a loop-invariant divisor (made a
// reciprocal), a sum of mixed magnitudes (reassociated, vectorised), NaN and signed-zero
// tests (folded away). The operands come through volatile reads, so nothing is folded at
// compile time.
void primitives(fnv &f) {
  volatile double seed_values[8] = {3.0, 1e308, 1.0, -1e-300, 7.0, 1e16, -1e16, 0.1};
  double v[8];
  for (int k = 0; k < 8; ++k) v[k] = seed_values[k];
  volatile double divisor_v = 3.0, zero_v = 0.0, inf_v = INFINITY;
  const double divisor = divisor_v;
  for (int k = 0; k < 8; ++k) f.real(v[k] / divisor);
  double sum = 0.0;
  for (int k = 0; k < 8; ++k) sum += v[k];
  f.real(sum);
  const double nan = inf_v - inf_v;
  f.word(nan != nan);
  f.word(isnan(nan) ? 1 : 0);
  f.word(isinf(inf_v) ? 1 : 0);
  f.real(-zero_v);
  f.real(zero_v * -1.0);
  f.real((v[0] + v[5]) - v[5]);
  f.real(v[4] * v[7] * divisor);
}

// A rook grid of side x side with hostile values and weights: mixed magnitudes, a
// negative zero, negative weights, a row whose weights total 0, an excluded observation
// and an isolated one.
struct problem {
  int row_ptr[n + 1];
  int col_idx[4 * n];
  double weights[4 * n];
  double x[n], y[n];
  int na_flag[n];
};

void build(problem &p) {
  uint64_t s = 20261218;
  static const double scale[] = {1.0, 1e-3, 1e3, 0.5, 1e-300, 1e300, 2.0, 1e8};
  int e = 0;
  for (int i = 0; i < n; ++i) {
    p.row_ptr[i] = e;
    const int r = i / side, c = i % side;
    if (i == n - 1) continue;  // isolated
    const int nb[4][2] = {{r - 1, c}, {r + 1, c}, {r, c - 1}, {r, c + 1}};
    for (const auto &q : nb) {
      if (q[0] < 0 || q[0] >= side || q[1] < 0 || q[1] >= side) continue;
      p.col_idx[e] = q[0] * side + q[1];
      p.weights[e] = (double)(1 + mix(&s) % 4) * (i % 11 == 5 ? -0.25 : 1.0);
      ++e;
    }
    if (i == 8) {  // weights that total 0
      p.weights[p.row_ptr[i]] = 1.0;
      p.weights[p.row_ptr[i] + 1] = -1.0;
      for (int j = p.row_ptr[i] + 2; j < e; ++j) p.weights[j] = 0.0;
    }
  }
  p.row_ptr[n] = e;
  for (int i = 0; i < n; ++i) {
    const double u = (double)(mix(&s) >> 11) * 0x1.0p-53 - 0.3;
    p.x[i] = u * scale[i % 8];
    p.y[i] = ((double)(mix(&s) >> 11) * 0x1.0p-53) * scale[(i + 3) % 8];
    p.na_flag[i] = i == 17;
  }
  p.x[3] = -0.0;
  p.y[11] = 0.0;
}

bool computed = false;
uint64_t computed_hash = 0, computed_build_hash = 0;

// The routines beside the five, on the problem of the self-test: the local join count of
// indicators made from x and y (its univariate, bivariate and co-location forms differ only
// in the columns), and both global tests with their permutations.
uint64_t run_other_routines(const problem &p, uint64_t first) {
  fnv f;
  f.word(first);
  static double ind_x[n], ind_z[n], out[7][n], perms[nperm];
  static int cluster[n];
  for (int i = 0; i < n; ++i) {
    ind_x[i] = p.x[i] > 0 ? 1.0 : 0.0;
    ind_z[i] = p.y[i] > 0.5 * (i % 3) ? 1.0 : 0.0;
  }
  const double *cols[1] = {ind_x};
  const double *counted[] = {ind_x, ind_z};
  for (int form = 0; form < 2; ++form) {
    tarnwick::compute_inputs in{n,     p.row_ptr,     p.col_idx, p.weights, p.na_flag,
                                ind_x, counted[form], cols,      1};
    tarnwick::compute_outputs o{out[0], out[1], out[2], out[3], out[4], out[5], out[6], cluster};
    for (auto &row : out)
      for (double &v : row) v = 0.0;
    tarnwick::compute_observed(tarnwick::statistic::localjc, in, o, 1);
    tarnwick::compute_inference(tarnwick::statistic::localjc, in, o, nperm, 77, 1, form);
    for (const auto &row : out)
      for (double v : row) f.real(v);
    for (int c : cluster) f.word((uint64_t)(uint32_t)c);
  }
  for (int moran = 0; moran < 2; ++moran) {
    double observed = 0.0;
    (moran ? compute_global_moran : compute_global_geary)(
        n, p.row_ptr, p.col_idx, p.weights, p.x, p.na_flag, nperm, 31, 1, &observed, perms);
    f.real(observed);
    for (double v : perms) f.real(v);
  }
  for (const char *c = TARNWICK_SOURCES; *c != '\0'; ++c) f.word((uint64_t)(unsigned char)*c);
  return f.h;
}

uint64_t run_self_test() {
  static problem p;
  build(p);
  fnv f;
  primitives(f);
  static double out[7][n];
  static int cluster[n];
  const double *cols[2] = {p.x, p.y};
  int mid_p = 0;
  // The five statistics of the first routines (mark::original), whatever is added beside them.
  for (tarnwick::statistic s : tarnwick::all_statistics) {
    tarnwick::compute_inputs in{n, p.row_ptr, p.col_idx, p.weights, p.na_flag, p.x, p.y, cols, 2};
    tarnwick::compute_outputs o{out[0], out[1], out[2], out[3], out[4], out[5], out[6], cluster};
    for (auto &row : out)
      for (double &v : row) v = 0.0;
    tarnwick::compute_observed(s, in, o, 1);
    tarnwick::compute_inference(s, in, o, nperm, 4242, 1, mid_p);
    mid_p = !mid_p;
    for (const auto &row : out)
      for (double v : row) f.real(v);
    for (int c : cluster) f.word((uint64_t)(uint32_t)c);
  }
  computed_build_hash = run_other_routines(p, f.h);
  return f.h;
}

}  // namespace

namespace tarnwick {

uint64_t self_test_hash() {
  if (!computed) {
    computed_hash = run_self_test();
    computed = true;
  }
  return computed_hash;
}

uint64_t build_hash() {
  self_test_hash();
  return computed_build_hash;
}

bool build_is_exact() { return self_test_hash() == expected_hash; }

const char *build_version() { return TARNWICK_VERSION; }

}  // namespace tarnwick

TARNWICK_EXACT_END
