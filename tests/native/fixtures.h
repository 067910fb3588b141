// Shared fixtures of the native tests: neighbour graphs (hand-written and random, with
// excluded observations, self entries, empty and reversed rows), bit-exact comparisons, the
// statistics of src/statistics.def run through the library's C API on the data each reads,
// the draws of one observation rebuilt from the exported stream primitives, the library's
// test settings set for one scope, and catching R errors raised in C++.
#ifndef TARNWICK_TEST_FIXTURES_H
#define TARNWICK_TEST_FIXTURES_H

#include <R.h>
#include <Rinternals.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "dispatch.h"
#include "tarnwick.h"

namespace fx {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------------------
// Graphs

struct Graph {
  int n = 0;
  std::vector<int> row_ptr{0};
  std::vector<int> col_idx;
  std::vector<double> weights;
  std::vector<int> na_flag;
};

struct Entry {
  int col;
  double weight;
};

// A graph from explicit rows, laid out one after the other (normal or empty rows only).
inline Graph graph_from_rows(const std::vector<std::vector<Entry>> &rows,
                             std::vector<int> na_flag = {}) {
  Graph g;
  g.n = (int)rows.size();
  for (const auto &row : rows) {
    for (const Entry &e : row) {
      g.col_idx.push_back(e.col);
      g.weights.push_back(e.weight);
    }
    g.row_ptr.push_back((int)g.col_idx.size());
  }
  g.na_flag = na_flag.empty() ? std::vector<int>(g.n, 0) : std::move(na_flag);
  return g;
}

// Every observation the neighbour of every other one, weight 1, no self entries.
inline Graph complete_graph(int n, std::vector<int> na_flag = {}) {
  std::vector<std::vector<Entry>> rows(n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (j != i) rows[i].push_back({j, 1.0});
  return graph_from_rows(rows, std::move(na_flag));
}

// Deterministic test randomness (SplitMix64), independent of the library and of the
// standard library's distributions.
struct TestRng {
  uint64_t s;
  explicit TestRng(uint64_t seed) : s(seed) {}
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double unit() { return (double)(next() >> 11) * 0x1.0p-53; }  // [0, 1)
  int below(int k) { return (int)(next() % (uint64_t)k); }      // [0, k), slight bias ok
  bool chance(double p) { return unit() < p; }
};

struct GraphOptions {
  double p_excluded = 0.15;  // observation's na_flag set
  double p_self = 0.2;       // a normal row also lists its own observation
  double p_empty = 0.08;
  double p_reversed = 0.08;  // row_ptr[i] > row_ptr[i+1]
  double p_full = 0.05;      // the row lists every other observation
  int max_degree = 6;
  double p_zero_weight = 0.05;
  double p_negative_weight = 0.1;
};

// A random graph whose rows never list a neighbour twice, so every usable row has at most
// n_valid - 1 valid entries. Rows share one entry array: a reversed row moves the next
// row's start back into the previous normal row, so the next row begins with a suffix of
// that row's (distinct) entries and appends neighbours not in it.
inline Graph random_graph(int n, uint64_t seed, const GraphOptions &opt = GraphOptions()) {
  TestRng rng(seed);
  Graph g;
  g.n = n;
  g.na_flag.assign(n, 0);
  for (int i = 0; i < n; ++i) g.na_flag[i] = rng.chance(opt.p_excluded) ? 1 : 0;
  g.row_ptr.assign(n + 1, 0);
  int last_normal_start = 0;
  for (int i = 0; i < n; ++i) {
    const int s = g.row_ptr[i];
    const int cur = (int)g.col_idx.size();
    const double shape = rng.unit();
    if (shape < opt.p_reversed && s > last_normal_start) {
      g.row_ptr[i + 1] = last_normal_start + rng.below(s - last_normal_start);
      continue;
    }
    if (shape < opt.p_reversed + opt.p_empty) {
      g.row_ptr[i + 1] = s;
      continue;
    }
    std::vector<char> listed(n, 0);
    for (int j = s; j < cur; ++j) listed[g.col_idx[j]] = 1;
    std::vector<int> fresh;
    for (int c = 0; c < n; ++c)
      if (!listed[c] && c != i) fresh.push_back(c);
    for (int t = (int)fresh.size() - 1; t > 0; --t) std::swap(fresh[t], fresh[rng.below(t + 1)]);
    int take = rng.chance(opt.p_full) ? (int)fresh.size()
                                      : std::min((int)fresh.size(), rng.below(opt.max_degree + 1));
    fresh.resize(take);
    if (!listed[i] && rng.chance(opt.p_self))
      fresh.insert(fresh.begin() + rng.below((int)fresh.size() + 1), i);
    if (fresh.empty() && cur == s) {
      g.row_ptr[i + 1] = s;  // nothing to list: an empty row after all
      continue;
    }
    for (int c : fresh) {
      g.col_idx.push_back(c);
      double w = 0.25 + 2.0 * rng.unit();
      const double kind = rng.unit();
      if (kind < opt.p_zero_weight)
        w = rng.chance(0.5) ? 0.0 : -0.0;
      else if (kind < opt.p_zero_weight + opt.p_negative_weight)
        w = -w;
      g.weights.push_back(w);
    }
    g.row_ptr[i + 1] = (int)g.col_idx.size();
    last_normal_start = s;
  }
  return g;
}

// Random values, with probability p_special one of NaN, +-Inf, +-0.0 or a repeated 1.0.
inline std::vector<double> random_values(int n, uint64_t seed, double p_special = 0.05) {
  TestRng rng(seed);
  std::vector<double> v(n);
  const double special[] = {std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            0.0,
                            -0.0,
                            1.0};
  for (int i = 0; i < n; ++i)
    v[i] = rng.chance(p_special) ? special[rng.below(6)] : 4.0 * rng.unit() - 1.5;
  return v;
}

// ---------------------------------------------------------------------------------------
// Bit-exact comparison: doubles by their bit patterns, so 0.0 != -0.0 and every last bit
// counts. NaNs match each other whatever their sign and payload: C fixes neither (the
// compiler may swap the operands of a sum of two NaNs, and inf - inf gives the default NaN).

inline uint64_t bits(double v) {
  uint64_t b;
  memcpy(&b, &v, sizeof b);
  return b;
}

inline bool same_bits(double a, double b) {
  return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b));
}

inline ::testing::AssertionResult same_bits(const std::vector<double> &a,
                                            const std::vector<double> &b) {
  if (a.size() != b.size())
    return ::testing::AssertionFailure() << "lengths " << a.size() << " and " << b.size();
  for (size_t i = 0; i < a.size(); ++i)
    if (!same_bits(a[i], b[i]))
      return ::testing::AssertionFailure()
             << "first difference at [" << i << "]: " << ::testing::PrintToString(a[i]) << " vs "
             << ::testing::PrintToString(b[i]) << " (bits " << std::hex << bits(a[i]) << " vs "
             << bits(b[i]) << ")";
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult same_ints(const std::vector<int> &a, const std::vector<int> &b) {
  if (a.size() != b.size())
    return ::testing::AssertionFailure() << "lengths " << a.size() << " and " << b.size();
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i])
      return ::testing::AssertionFailure()
             << "first difference at [" << i << "]: " << a[i] << " vs " << b[i];
  return ::testing::AssertionSuccess();
}

// Fill values for outputs, to see which elements a pass wrote.
constexpr double kSentinel = -777.25;
constexpr int kSentinelCode = -77;

inline bool is_neg_zero(double v) { return v == 0.0 && std::signbit(v); }
inline bool is_pos_zero(double v) { return v == 0.0 && !std::signbit(v); }

// ---------------------------------------------------------------------------------------
// The statistics through the library's C API.

using Stat = tarnwick::statistic;
namespace mark = tarnwick::mark;
inline const char *stat_name(Stat s) { return tarnwick::statistic_name(s); }

// Every statistic of src/statistics.def, in row order: the tables of the shared tests run
// over all of them, each statistic on the data it reads (read_by). A shared test that cannot
// hold for a kind of statistic skips the rows of its mark (tarnwick::row_of(stat).has(...)).
inline constexpr tarnwick::statistics_marked<mark::none> kAllStats{};

// How many variables a statistic reads: x and y, every column (three here), or x.
inline int natural_nvar(Stat s) {
  switch (tarnwick::row_of(s).data) {
    case tarnwick::data_kind::x_and_y:
      return 2;
    case tarnwick::data_kind::x_list:
      return 3;
    case tarnwick::data_kind::x:
      return 1;
  }
  return 1;
}

// Variables: a statistic of x and y (bimoran, the join count) reads vars[0] as x and vars[1]
// as y; the multivariate Geary reads every column; the others read vars[0].
struct Inputs {
  Graph g;
  std::vector<std::vector<double>> vars;
};

// The inputs as `stat` reads them: the variables it reads, each value of a statistic of
// indicators (mark::binary) made 1 where it is above 0.5 and 0 elsewhere (NaN kept), so that
// the same random values give every statistic something to test.
inline Inputs read_by(Stat stat, Inputs in) {
  if (tarnwick::row_of(stat).data != tarnwick::data_kind::x_list)
    in.vars.resize(std::min(in.vars.size(), (size_t)natural_nvar(stat)));
  if (tarnwick::row_of(stat).has(mark::binary))
    for (auto &v : in.vars)
      for (double &d : v)
        if (!std::isnan(d)) d = d > 0.5 ? 1.0 : 0.0;
  if (tarnwick::row_of(stat).has(mark::residuals)) {
    // The squared residuals of the first variable and their flags, by the library's first
    // step (held against the plain reference in test_losh.cpp).
    const int n = in.g.n;
    std::vector<double> power(n, 2.0), e(n, 0.0), has(n, 0.0);
    compute_losh_residuals(n, in.g.row_ptr.data(), in.g.col_idx.data(), in.g.weights.data(),
                           in.vars[0].data(), power.data(), in.g.na_flag.data(), e.data(),
                           has.data(), 1);
    in.vars = {e, has};
  }
  return in;
}

// A graph with natural_nvar(stat) random variables (random_values) as `stat` reads them.
inline Inputs inputs_for(Stat stat, Graph g, uint64_t seed, double p_special = 0.05) {
  Inputs in{std::move(g), {}};
  for (int v = 0; v < natural_nvar(stat); ++v)
    in.vars.push_back(random_values(in.g.n, seed + v, p_special));
  return read_by(stat, std::move(in));
}

// Per-observation outputs, every array filled with the sentinels before a pass.
// sp_lag is written by bimoran only.
struct Results {
  std::vector<double> value, sp_lag, p_val, mean, var, skew, kurt;
  std::vector<int> cluster;
  explicit Results(int n = 0)
      : value(n, kSentinel),
        sp_lag(n, kSentinel),
        p_val(n, kSentinel),
        mean(n, kSentinel),
        var(n, kSentinel),
        skew(n, kSentinel),
        kurt(n, kSentinel),
        cluster(n, kSentinelCode) {}
};

// Compares every output array bit for bit; names the first array that differs.
inline ::testing::AssertionResult same_results(const Results &a, const Results &b) {
  const std::pair<const char *, const std::vector<double> Results::*> arrays[] = {
      {"value", &Results::value}, {"sp_lag", &Results::sp_lag}, {"p_val", &Results::p_val},
      {"mean", &Results::mean},   {"var", &Results::var},       {"skew", &Results::skew},
      {"kurt", &Results::kurt}};
  for (const auto &[name, member] : arrays) {
    auto r = same_bits(a.*member, b.*member);
    if (!r) return ::testing::AssertionFailure() << name << ": " << r.message();
  }
  auto r = same_ints(a.cluster, b.cluster);
  if (!r) return ::testing::AssertionFailure() << "cluster: " << r.message();
  return ::testing::AssertionSuccess();
}

// The dispatcher's view of the inputs. The column table is static, so that the longjmp
// of an R error inside a pass leaks nothing.
inline tarnwick::compute_inputs compute_inputs_of(const Inputs &in) {
  static thread_local std::vector<const double *> cols;
  cols.clear();
  for (const auto &v : in.vars) cols.push_back(v.data());
  const Graph &g = in.g;
  return {g.n,
          g.row_ptr.data(),
          g.col_idx.data(),
          g.weights.data(),
          g.na_flag.data(),
          cols.empty() ? nullptr : cols[0],
          cols.size() > 1 ? cols[1] : nullptr,
          cols.empty() ? nullptr : cols.data(),
          (int)cols.size()};
}

inline tarnwick::compute_outputs compute_outputs_of(Results &r) {
  return {r.value.data(), r.sp_lag.data(), r.p_val.data(), r.mean.data(),
          r.var.data(),   r.skew.data(),   r.kurt.data(),  r.cluster.data()};
}

// The observed pass of `stat` with `nthreads` threads, writing value, cluster (and sp_lag).
inline void run_observed(Stat stat, const Inputs &in, Results &r, int nthreads) {
  tarnwick::compute_observed(stat, compute_inputs_of(in), compute_outputs_of(r), nthreads);
}

// The inference pass of `stat`, reading r.value as the observed values. Raises an R error
// (a longjmp) only when a workspace cannot be allocated.
inline void run_inference(Stat stat, const Inputs &in, Results &r, int nperm, uint64_t seed,
                          int nthreads, int mid_p) {
  tarnwick::compute_inference(stat, compute_inputs_of(in), compute_outputs_of(r), nperm, seed,
                              nthreads, mid_p);
}

// Both passes in order, with `nthreads` threads, on fresh sentinel-filled outputs.
inline Results run_stat(Stat stat, const Inputs &in, int nperm, uint64_t seed, int nthreads,
                        int mid_p) {
  Results r(in.g.n);
  run_observed(stat, in, r, nthreads);
  run_inference(stat, in, r, nperm, seed, nthreads, mid_p);
  return r;
}

// The two passes of `stat` for the listed observations (0-based, ascending) through the
// subset entry points: outputs of length(obs) and the tail counts.
struct SubsetRun {
  Results r;
  std::vector<int> below, tied, above;
};

inline SubsetRun run_subset(Stat stat, const Inputs &in, const std::vector<int> &obs, int nperm,
                            uint64_t seed, int nthreads, int mid_p) {
  const int m = (int)obs.size();
  SubsetRun run{Results(m), std::vector<int>(m, kSentinelCode), std::vector<int>(m, kSentinelCode),
                std::vector<int>(m, kSentinelCode)};
  tarnwick::compute_outputs out = compute_outputs_of(run.r);
  out.n_below = run.below.data();
  out.n_tied = run.tied.data();
  out.n_above = run.above.data();
  const tarnwick::observation_list list{m, obs.data()};
  const tarnwick::compute_inputs ci = compute_inputs_of(in);
  tarnwick::compute_observed_obs(stat, ci, list, out, nthreads);
  tarnwick::compute_inference_obs(stat, ci, list, out, nperm, seed, nthreads, mid_p);
  return run;
}

struct Settings {
  int nperm = 99;
  uint64_t seed = 42;
  int nthreads = 2;
  int mid_p = 0;
};

// Both passes; `provisional` keeps the codes the observed pass wrote.
struct Run {
  Results r;
  std::vector<int> provisional;
};

inline Run run_keeping_codes(Stat stat, const Inputs &in, const Settings &s = Settings()) {
  Run out{Results(in.g.n), {}};
  run_observed(stat, in, out.r, s.nthreads);
  out.provisional = out.r.cluster;
  run_inference(stat, in, out.r, s.nperm, s.seed, s.nthreads, s.mid_p);
  return out;
}

// True when all five inference outputs of observation i are NaN.
inline bool inference_skipped(const Results &r, int i) {
  return std::isnan(r.p_val[i]) && std::isnan(r.mean[i]) && std::isnan(r.var[i]) &&
         std::isnan(r.skew[i]) && std::isnan(r.kurt[i]);
}

// Observation i skipped by the inference pass: value +0.0, the observed pass's code kept,
// all five inference outputs NaN.
inline void expect_skipped_with_code(const Run &run, int i, int code) {
  EXPECT_TRUE(is_pos_zero(run.r.value[i])) << run.r.value[i];
  EXPECT_EQ(run.provisional[i], code);
  EXPECT_EQ(run.r.cluster[i], code);
  EXPECT_TRUE(inference_skipped(run.r, i));
}

// Makes the last row reversed: its end offset moves one entry back into the rows before
// it (which must hold at least one entry), so the row reads nothing.
inline Graph with_reversed_last_row(Graph g) {
  g.row_ptr[g.n] = g.row_ptr[g.n - 1] - 1;
  return g;
}

// ---------------------------------------------------------------------------------------
// Draws rebuilt from the exported primitives

// The generator state of observation i as documented: four splitmix64 outputs from
// seed + i * golden gamma, never all zero.
inline xoshiro_state observation_stream(uint64_t seed, int i) {
  uint64_t z = seed + (uint64_t)i * 0x9E3779B97F4A7C15ULL;
  xoshiro_state st;
  for (auto &w : st.s) w = splitmix64(&z);
  if ((st.s[0] | st.s[1] | st.s[2] | st.s[3]) == 0) st.s[0] = 1;
  return st;
}

// The observations drawn for observation i in each of nperm permutations, in slot order:
// the pool of usable observations without i ascending, a partial Fisher-Yates shuffle of
// the first k slots per permutation, the pool carried over from one permutation to the
// next.
inline std::vector<std::vector<int>> drawn_observations(uint64_t seed, int i,
                                                        const std::vector<int> &na_flag, int k,
                                                        int nperm) {
  xoshiro_state st = observation_stream(seed, i);
  std::vector<int> pool;
  for (int v = 0; v < (int)na_flag.size(); ++v)
    if (na_flag[v] == 0 && v != i) pool.push_back(v);
  const int m = (int)pool.size();
  std::vector<std::vector<int>> out;
  for (int p = 0; p < nperm; ++p) {
    for (int t = 0; t < k; ++t) std::swap(pool[t], pool[t + rng_int(&st, m - t)]);
    out.emplace_back(pool.begin(), pool.begin() + k);
  }
  return out;
}

// Mean of a permuted-value function over the draws, summed in permutation order.
template <class Value>
double permutation_mean(const std::vector<std::vector<int>> &draws, Value value) {
  double sum = 0.0;
  for (const auto &d : draws) sum += value(d);
  return sum / (double)draws.size();
}

// ---------------------------------------------------------------------------------------
// Whole small graphs with the expected value and code of every observation

// `processed` lists the observations the inference pass must not skip.
struct Scenario {
  std::string name;
  std::vector<std::vector<Entry>> rows;
  std::vector<int> na;
  std::vector<double> x;
  std::vector<double> value;  // NaN: a NaN value expected
  std::vector<int> code;
  std::vector<int> processed;
  bool reversed_last = false;  // the last row (given empty) becomes reversed
};

// For a statistic whose inference pass leaves the codes alone (local G and G*).
inline void check_scenario(Stat stat, const Scenario &c) {
  SCOPED_TRACE(c.name);
  Graph g = graph_from_rows(c.rows, c.na);
  if (c.reversed_last) g = with_reversed_last_row(g);
  const Inputs in{g, {c.x}};
  const Run run = run_keeping_codes(stat, in);
  const int n = in.g.n;
  std::vector<char> processed(n, 0);
  for (int i : c.processed) processed[i] = 1;
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(::testing::Message() << "observation " << i);
    if (std::isnan(c.value[i]))
      EXPECT_TRUE(std::isnan(run.r.value[i])) << run.r.value[i];
    else
      EXPECT_TRUE(same_bits(run.r.value[i], c.value[i])) << run.r.value[i] << " vs " << c.value[i];
    EXPECT_EQ(run.r.cluster[i], c.code[i]);
    EXPECT_EQ(run.provisional[i], c.code[i]);  // the inference pass leaves codes alone
    if (processed[i]) {
      EXPECT_GT(run.r.p_val[i], 0.0);
      EXPECT_LE(run.r.p_val[i], 1.0);
    } else {
      EXPECT_TRUE(inference_skipped(run.r, i));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Test settings of the library read from the environment

// Sets an environment variable for one scope (null: unset), restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char *name_;
  bool had_ = false;
  std::string old_;
};

// ---------------------------------------------------------------------------------------
// R errors raised in C++ code

struct RError {
  bool raised = false;
  std::string message;
};

namespace detail {

template <class F>
SEXP call_body(void *data) {
  (*static_cast<F *>(data))();
  return R_NilValue;
}

inline SEXP keep_message(SEXP cond, void *data) {
  auto *out = static_cast<RError *>(data);
  out->raised = true;
  SEXP call = Rf_protect(Rf_lang2(Rf_install("conditionMessage"), cond));
  SEXP msg = Rf_protect(Rf_eval(call, R_BaseEnv));
  out->message = Rf_translateCharUTF8(STRING_ELT(msg, 0));
  Rf_unprotect(2);
  return R_NilValue;
}

}  // namespace detail

// Runs body() under R's error handling and reports whether it raised an R error, and
// which message. Rf_error longjmps out of body: it must own no object with a destructor
// (allocate the arrays it uses outside and capture them by reference).
template <class F>
RError catch_r_error(F &&body) {
  using Body = std::remove_reference_t<F>;
  RError out;
  R_tryCatchError(&detail::call_body<Body>, const_cast<void *>(static_cast<const void *>(&body)),
                  &detail::keep_message, &out);
  return out;
}

}  // namespace fx

#endif  // TARNWICK_TEST_FIXTURES_H
