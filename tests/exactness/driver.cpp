// Writes the bits of every output of the compute functions, over a fixed set of
// random graphs with hostile values, as hex lines: two files per thread count.
//
//   exactness_driver OUT_PREFIX T1 [T2 ...]
//       writes OUT_PREFIX.T.raw (every bit) and OUT_PREFIX.T.hex (NaNs as "nan")
//
// The inputs come from integer arithmetic only (a local splitmix64, doubles built by
// ldexp and from a fixed table), so every build of this driver feeds the library the same
// bits; two builds agree exactly when their output files are byte-identical.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#define CSTACK_DEFNS 1
#include <Rembedded.h>
#include <Rinterface.h>
#include <Rinternals.h>

#include "dispatch.h"
#include "tarnwick.h"

namespace {

struct gen {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  int below(int k) { return (int)(next() % (uint64_t)k); }
};

double nasty(gen &g) {
  static const double table[] = {NAN,
                                 -NAN,
                                 INFINITY,
                                 -INFINITY,
                                 0.0,
                                 -0.0,
                                 1e308,
                                 -1e308,
                                 5e-324,
                                 -5e-324,
                                 1e-300,
                                 -1e-300,
                                 1.0,
                                 -1.0,
                                 0.5,
                                 3.0,
                                 1e16,
                                 2.2250738585072014e-308,
                                 1.7976931348623157e308};
  return table[g.below((int)(sizeof table / sizeof table[0]))];
}

// Mostly ordinary values of mixed magnitude, some of them hostile.
double value(gen &g, int hostile_per_100) {
  if (g.below(100) < hostile_per_100) return nasty(g);
  const int mant = g.below(200001) - 100000;
  return ldexp((double)mant, g.below(40) - 30);
}

double weight(gen &g, int kind) {
  switch (kind) {
    case 0:
      return 1.0;
    case 1:
      return ldexp((double)(g.below(1000) + 1), -10);
    case 2: {  // negative and 0; one draw per statement, so every compiler draws alike
      const int mant = g.below(2001) - 1000;
      return ldexp((double)mant, g.below(20) - 10);
    }
    default:
      return g.below(4) == 0 ? nasty(g) : ldexp((double)(g.below(1000) + 1), -10);
  }
}

struct instance {
  int n = 0;
  std::vector<int> row_ptr, col_idx, na_flag;
  std::vector<double> weights, x, y;
  std::vector<std::vector<double>> cols;
  int nperm = 0;
  uint64_t seed = 0;
  int mid_p = 0;
  std::string name;
};

// A graph of n observations: rows of up to max_k entries drawn with repetition avoided,
// a few self entries, empty and reversed rows, and some excluded observations.
instance make_instance(uint64_t id, int n, int max_k, int wkind, int hostile, int nperm, int mid_p,
                       int nvar) {
  gen g{id * 7919 + 17};
  instance in;
  in.n = n;
  in.nperm = nperm;
  in.mid_p = mid_p;
  in.seed = g.next();
  in.name = "case" + std::to_string(id);
  in.na_flag.assign(n, 0);
  for (int i = 0; i < n; ++i)
    if (g.below(100) < 10) in.na_flag[i] = 1;
  std::vector<std::pair<int, int>> rows(n);  // start, end of each row
  for (int i = 0; i < n; ++i) {
    const int start = (int)in.col_idx.size();
    const int k = n > 1 ? g.below((max_k < n - 1 ? max_k : n - 1) + 1) : 0;
    std::vector<char> used(n, 0);
    used[i] = 1;
    for (int t = 0; t < k; ++t) {
      int c = g.below(n);
      if (used[c]) continue;
      used[c] = 1;
      in.col_idx.push_back(c);
      in.weights.push_back(weight(g, wkind));
    }
    if (g.below(20) == 0) {  // a self entry, never a valid neighbour
      in.col_idx.push_back(i);
      in.weights.push_back(1.0);
    }
    rows[i] = {start, (int)in.col_idx.size()};
  }
  in.row_ptr.assign(n + 1, 0);
  for (int i = 0; i < n; ++i) in.row_ptr[i + 1] = rows[i].second;
  // A reversed last row: its start moves past the end of the entries, which also moves
  // the end of the row before it, so that observation is excluded (its row is never read).
  if (n > 2 && g.below(2) == 0) {
    in.row_ptr[n - 1] = in.row_ptr[n] + 1;
    in.na_flag[n - 2] = 1;
  }
  in.x.resize(n);
  in.y.resize(n);
  for (int i = 0; i < n; ++i) in.x[i] = value(g, hostile);
  for (int i = 0; i < n; ++i) in.y[i] = value(g, hostile);
  in.cols.resize(nvar);
  for (int v = 0; v < nvar; ++v) {
    in.cols[v].resize(n);
    for (int i = 0; i < n; ++i) in.cols[v][i] = value(g, hostile);
  }
  return in;
}

// Values that sum to exactly zero over the usable observations (the G* zero-sum path):
// pairs +v, -v in index order, a 0 for an unpaired last one; excluded ones hold NaN.
instance zero_sum_instance(uint64_t id, int n) {
  instance in = make_instance(id, n, 5, 1, 0, 99, 0, 1);
  int usable = 0;
  for (int i = 0; i < n; ++i) {
    if (in.na_flag[i] != 0) {
      in.x[i] = NAN;
      continue;
    }
    in.x[i] = (usable % 2 == 0 ? 1.0 : -1.0) * (double)(usable / 2 + 1);
    ++usable;
  }
  if (usable % 2 == 1)
    for (int i = n - 1; i >= 0; --i)
      if (in.na_flag[i] == 0) {
        in.x[i] = 0.0;
        break;
      }
  return in;
}

std::vector<instance> all_instances() {
  std::vector<instance> v;
  uint64_t id = 1;
  // n, max_k, weight kind, hostile values per 100, nperm, mid_p, nvar
  const int table[][7] = {
      {1, 3, 0, 0, 99, 0, 1},     {2, 3, 0, 0, 99, 1, 2},    {7, 6, 1, 10, 0, 0, 2},
      {7, 6, 1, 10, 1, 1, 2},     {12, 11, 2, 0, 9, 0, 3},   {40, 8, 0, 0, 199, 1, 2},
      {40, 8, 3, 30, 199, 0, 3},  {150, 8, 1, 5, 99, 0, 2},  {150, 8, 2, 20, 99, 1, 3},
      {300, 12, 1, 2, 499, 0, 4}, {300, 6, 3, 50, 99, 1, 1}, {64, 63, 1, 0, 50, 0, 2},
      {500, 10, 2, 5, 199, 1, 2}, {20, 5, 0, 100, 99, 0, 2}, {9, 4, 1, 0, 99, 0, 0}};
  for (const auto &t : table)
    v.push_back(make_instance(id++, t[0], t[1], t[2], t[3], t[4], t[5], t[6]));
  v.push_back(zero_sum_instance(id++, 30));
  v.push_back(zero_sum_instance(id++, 31));
  return v;
}

// With canonical_nan, every NaN is written as "nan": IEEE 754 leaves the sign and payload
// of a NaN result open, and compilers order the operands of + and * differently.
struct hex_out {
  FILE *f;
  bool canonical_nan;
  void doubles(const char *what, const std::vector<double> &a) {
    fprintf(f, "%s", what);
    for (double d : a) {
      uint64_t b;
      memcpy(&b, &d, sizeof b);
      if (canonical_nan && isnan(d))
        fprintf(f, " nan");
      else
        fprintf(f, " %016llx", (unsigned long long)b);
    }
    fputc('\n', f);
  }
  void ints(const char *what, const std::vector<int> &a) {
    fprintf(f, "%s", what);
    for (int c : a) fprintf(f, " %08x", (unsigned)c);
    fputc('\n', f);
  }
};

struct outputs {
  std::vector<double> stat, lag, p, mean, var, skew, kurt;
  std::vector<int> cluster;
  explicit outputs(int n)
      : stat(n, 1.5),
        lag(n, 1.5),
        p(n, 1.5),
        mean(n, 1.5),
        var(n, 1.5),
        skew(n, 1.5),
        kurt(n, 1.5),
        cluster(n, -99) {}
  void write(hex_out &h, const std::string &label, bool with_lag) {
    const std::string l = label + " ";
    h.doubles((l + "stat").c_str(), stat);
    if (with_lag) h.doubles((l + "sp_lag").c_str(), lag);
    h.doubles((l + "p_val").c_str(), p);
    h.doubles((l + "mean").c_str(), mean);
    h.doubles((l + "var").c_str(), var);
    h.doubles((l + "skew").c_str(), skew);
    h.doubles((l + "kurt").c_str(), kurt);
    h.ints((l + "cluster").c_str(), cluster);
  }
};

// The inputs go into the file too, so that a difference in them shows as such.
void write_inputs(hex_out &h, const instance &in) {
  h.ints((in.name + " input row_ptr").c_str(), in.row_ptr);
  h.ints((in.name + " input col_idx").c_str(), in.col_idx);
  h.ints((in.name + " input na_flag").c_str(), in.na_flag);
  h.doubles((in.name + " input weights").c_str(), in.weights);
  h.doubles((in.name + " input x").c_str(), in.x);
  h.doubles((in.name + " input y").c_str(), in.y);
  for (const auto &c : in.cols) h.doubles((in.name + " input column").c_str(), c);
  fprintf(h.f, "%s input settings %d %016llx %d\n", in.name.c_str(), in.nperm,
          (unsigned long long)in.seed, in.mid_p);
}

void run_all(const std::vector<instance> &cases, int threads, hex_out &h) {
  for (const instance &in : cases) {
    write_inputs(h, in);
    const int n = in.n;
    const int *rp = in.row_ptr.data(), *ci = in.col_idx.data(), *na = in.na_flag.data();
    const double *w = in.weights.data(), *x = in.x.data(), *y = in.y.data();
    std::vector<const double *> cols;
    for (const auto &c : in.cols) cols.push_back(c.data());
    const double *const *xc = cols.empty() ? nullptr : cols.data();
    const int nvar = (int)cols.size();
    const tarnwick::compute_inputs args{n, rp, ci, w, na, x, y, xc, nvar};
    // A statistic of 0/1 indicators reads the signs of x and y.
    std::vector<double> x_signs(n), y_signs(n);
    for (int i = 0; i < n; ++i) {
      x_signs[i] = x[i] > 0 ? 1.0 : 0.0;
      y_signs[i] = y[i] > 0 ? 1.0 : 0.0;
    }
    tarnwick::compute_inputs indicators = args;
    indicators.x = x_signs.data();
    indicators.y = y_signs.data();
    // Every statistic of src/statistics.def, in row order.
    for (const tarnwick::statistic_row &row : tarnwick::statistic_rows) {
      outputs o(n);
      const tarnwick::compute_outputs out{o.stat.data(), o.lag.data(),    o.p.data(),
                                          o.mean.data(), o.var.data(),    o.skew.data(),
                                          o.kurt.data(), o.cluster.data()};
      const tarnwick::compute_inputs &a = row.has(tarnwick::mark::binary) ? indicators : args;
      tarnwick::compute_observed(row.id, a, out, threads);
      tarnwick::compute_inference(row.id, a, out, in.nperm, in.seed, threads, in.mid_p);
      o.write(h, in.name + " " + row.name, row.has(tarnwick::mark::spatial_lag));
    }
    // LOSH: the residuals of x (squared, and to the power 0.5), then the statistic on them.
    for (double a : {2.0, 0.5}) {
      std::vector<double> power(n, a), e(n, 1.5), has(n, 1.5);
      compute_losh_residuals(n, rp, ci, w, x, power.data(), na, e.data(), has.data(), threads);
      const std::string l = in.name + (a == 2 ? " losh" : " losh a=0.5");
      h.doubles((l + " residuals").c_str(), e);
      h.doubles((l + " has").c_str(), has);
      const tarnwick::compute_inputs la{n, rp, ci, w, na, e.data(), has.data(), xc, nvar};
      outputs o(n);
      const tarnwick::compute_outputs out{o.stat.data(), o.lag.data(),    o.p.data(),
                                          o.mean.data(), o.var.data(),    o.skew.data(),
                                          o.kurt.data(), o.cluster.data()};
      tarnwick::compute_observed(tarnwick::statistic::losh, la, out, threads);
      tarnwick::compute_inference(tarnwick::statistic::losh, la, out, in.nperm, in.seed, threads,
                                  in.mid_p);
      o.write(h, l, false);
    }
    // The global tests: the observed value and every permuted one (the join table of x's
    // sign as two classes).
    using global_fn = void (*)(int, const int *, const int *, const double *, const double *,
                               const int *, int, uint64_t, int, double *, double *);
    const struct {
      const char *name;
      global_fn fn;
    } globals[] = {{"global_moran", compute_global_moran},
                   {"global_geary", compute_global_geary},
                   {"global_g", compute_global_g}};
    for (const auto &g : globals) {
      std::vector<double> observed(1, 1.5), perms(in.nperm, 1.5);
      g.fn(n, rp, ci, w, x, na, in.nperm, in.seed, threads, observed.data(), perms.data());
      h.doubles((in.name + " " + g.name + " observed").c_str(), observed);
      h.doubles((in.name + " " + g.name + " permutations").c_str(), perms);
    }
    std::vector<int> codes(n);
    for (int i = 0; i < n; ++i) codes[i] = na[i] == 0 && x[i] > 0 ? 1 : 0;
    std::vector<double> tables(4 * ((size_t)in.nperm + 1), 1.5);
    compute_global_joins(n, rp, ci, w, codes.data(), 2, na, in.nperm, in.seed, threads,
                         tables.data(), tables.data() + 4);
    h.doubles((in.name + " global_joins tables").c_str(), tables);
    // The analytical z of G and G*.
    for (int star : {0, 1}) {
      std::vector<double> z(n > 0 ? n : 1), p(n > 0 ? n : 1);
      compute_localg_z_obs(n, rp, ci, w, x, na, star, n, nullptr, z.data(), p.data(), 0, threads);
      z.resize(n);
      p.resize(n);
      h.doubles((in.name + (star ? " localgstar z" : " localg z")).c_str(), z);
      h.doubles((in.name + (star ? " localgstar z p" : " localg z p")).c_str(), p);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s OUT_PREFIX THREADS...\n", argv[0]);
    return 2;
  }
  if (!getenv("R_HOME")) setenv("R_HOME", TARNWICK_R_HOME, 1);
  const char *r_argv[] = {"R", "--vanilla", "--silent", "--no-echo"};
  // A crash must end the process, not wait at R's crash menu.
  R_SignalHandlers = 0;
  Rf_initEmbeddedR(4, (char **)r_argv);
  R_CStackLimit = (uintptr_t)-1;
  const std::vector<instance> cases = all_instances();
  for (int a = 2; a < argc; ++a) {
    const int threads = atoi(argv[a]);
    for (int canonical = 0; canonical < 2; ++canonical) {
      const std::string path = std::string(argv[1]) + "." + argv[a] + (canonical ? ".hex" : ".raw");
      FILE *f = fopen(path.c_str(), "w");
      if (!f) {
        perror(path.c_str());
        return 1;
      }
      hex_out h{f, canonical == 1};
      run_all(cases, threads, h);
      if (fclose(f) != 0) return 1;
    }
  }
  Rf_endEmbeddedR(0);
  return 0;
}
