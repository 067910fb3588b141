// The permutation engine on graphs large enough for its one-lane kernel: the pipelined
// permutations (from 2^15 usable observations) and the pool undone from its log or
// refilled, with nothing excluded or some. Every pool reset must give the draws of the
// plain procedure, so a sample of observations per case is compared bit for bit with the
// reference, which computes only the sampled observations (O(n) each). Each case runs the
// library twice, 4 threads with the smaller-tail rule and 15 with mid-p, and everything that does
// not depend on the rule must agree between the two runs for all observations.
//
// Graphs are queen-contiguity grids, filled row by row (the last row may be short), with
// random weights (a few zero or negative), a few self entries, empty rows, reversed rows,
// rows whose weights total exactly 0, and "hub" rows listing many distinct distant usable
// observations: a hub's k puts nperm * k just inside or just outside the engine's limits
// for the undo log.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "pools.h"
#include "reference.h"

namespace {

using fx::Stat;

struct GridCase {
  const char *name;
  int n;
  int width;
  int n_excluded;  // 0: none
  int nperm;
  std::vector<int> hub_k;  // valid entries of each hub row
  uint64_t seed;
};

struct Special {
  std::vector<int> excluded, self, empty, reversed, zero_total, hubs;
};

bool contains(const std::vector<int> &v, int i) {
  return std::find(v.begin(), v.end(), i) != v.end();
}

// The graph of a grid case, its special rows listed in *sp. Each row's entries follow the
// previous row's, except after a reversed row: its end is one entry before its start, so the
// next row begins with the last entry of the row before the reversed one.
fx::Graph grid_graph(const GridCase &c, Special &sp) {
  fx::TestRng rng(c.seed);
  const int n = c.n, W = c.width;
  fx::Graph g;
  g.n = n;
  g.na_flag.assign(n, 0);
  // The first excluded observation is 0, the second n - 1, the others anywhere.
  while ((int)sp.excluded.size() < c.n_excluded) {
    const int k = (int)sp.excluded.size();
    const int e = k == 0 ? 0 : k == 1 ? n - 1 : 1 + rng.below(n - 2);
    if (g.na_flag[e]) continue;
    g.na_flag[e] = 1;
    sp.excluded.push_back(e);
  }
  // Special rows at random interior places, never two next to each other.
  std::vector<char> taken(n, 0);
  auto pick = [&](std::vector<int> &list, int count) {
    while (count > 0) {
      const int i = 2 + rng.below(n - 4);
      if (taken[i - 1] || taken[i] || taken[i + 1] || g.na_flag[i]) continue;
      taken[i] = 1;
      list.push_back(i);
      --count;
    }
  };
  pick(sp.hubs, (int)c.hub_k.size());
  pick(sp.self, 6);
  pick(sp.empty, 4);
  pick(sp.reversed, 4);
  pick(sp.zero_total, 3);
  // No two special rows are adjacent, so the row before a reversed row is a normal one with
  // entries and the row after it is normal.

  std::vector<int> usable;
  for (int i = 0; i < n; ++i)
    if (!g.na_flag[i]) usable.push_back(i);

  g.row_ptr.assign(n + 1, 0);
  g.col_idx.reserve(10 * (size_t)n);
  g.weights.reserve(10 * (size_t)n);
  std::vector<int> cols;  // one buffer: few allocations, for the sanitized build's sake
  for (int i = 0; i < n; ++i) {
    const int start = g.row_ptr[i];
    if (contains(sp.reversed, i)) {
      g.row_ptr[i + 1] = start - 1;  // the previous row is normal and non-empty
      continue;
    }
    if (contains(sp.empty, i)) {
      g.row_ptr[i + 1] = start;
      continue;
    }
    cols.clear();
    const auto hub = std::find(sp.hubs.begin(), sp.hubs.end(), i);
    if (hub != sp.hubs.end()) {
      const int k = c.hub_k[hub - sp.hubs.begin()];
      std::vector<char> chosen(n, 0);
      while ((int)cols.size() < k) {
        const int u = usable[rng.below((int)usable.size())];
        if (u != i && !chosen[u]) {
          chosen[u] = 1;
          cols.push_back(u);
        }
      }
      // Entries the engine skips, so that the row is longer than its k.
      cols.insert(cols.begin() + rng.below((int)cols.size() + 1), i);
      if (!sp.excluded.empty()) cols.push_back(sp.excluded[rng.below((int)sp.excluded.size())]);
    } else {
      const int r = i / W, q = i % W;
      for (int dr = -1; dr <= 1; ++dr)
        for (int dq = -1; dq <= 1; ++dq) {
          const int rr = r + dr, qq = q + dq;
          const int j = rr * W + qq;
          if ((dr || dq) && rr >= 0 && qq >= 0 && qq < W && j < n) cols.push_back(j);
        }
      for (int t = (int)cols.size() - 1; t > 0; --t) std::swap(cols[t], cols[rng.below(t + 1)]);
      if (contains(sp.self, i)) cols.insert(cols.begin() + rng.below((int)cols.size() + 1), i);
    }
    const bool zero_total = contains(sp.zero_total, i);
    int valid_seen = 0;
    for (int c2 : cols) {
      // Not again what the borrowed prefix (after a reversed row) already lists.
      bool listed = false;
      for (int j = start; j < (int)g.col_idx.size(); ++j) listed = listed || g.col_idx[j] == c2;
      if (listed) continue;
      double w = 0.25 + 2.0 * rng.unit();
      const double kind = rng.unit();
      if (kind < 0.02)
        w = 0.0;
      else if (kind < 0.07)
        w = -w;
      if (zero_total) {  // +0.75, -0.75, ...: the valid weights total exactly 0
        const bool valid = c2 != i && !g.na_flag[c2];
        w = valid ? (valid_seen++ % 2 ? -0.75 : 0.75) : 1.5;
      }
      g.col_idx.push_back(c2);
      g.weights.push_back(w);
    }
    if (zero_total && valid_seen % 2) {  // odd count: the last valid weight becomes 0
      for (int j = (int)g.col_idx.size() - 1; j >= start; --j)
        if (g.col_idx[j] != i && !g.na_flag[g.col_idx[j]]) {
          g.weights[j] = 0.0;
          break;
        }
    }
    g.row_ptr[i + 1] = (int)g.col_idx.size();
  }
  return g;
}

// Values in [-1.5, 2.5) with a few exact ties (0 and 1), never NaN or infinite: one NaN
// would turn every local G and G* value into NaN through the usable sum.
std::vector<double> grid_values(int n, uint64_t seed) {
  fx::TestRng rng(seed);
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i) {
    const double u = rng.unit();
    v[i] = u < 0.02 ? 1.0 : u < 0.04 ? 0.0 : 4.0 * rng.unit() - 1.5;
  }
  return v;
}

int valid_entries(const fx::Graph &g, int i) {
  int k = 0;
  for (int j = g.row_ptr[i]; j < g.row_ptr[i + 1]; ++j)
    k += g.col_idx[j] != i && !g.na_flag[g.col_idx[j]];
  return k;
}

// Which pool representation the engine's limits select for observation i (for the traces
// and to check that each case reaches what it is meant to).
std::string pool_mode(const fx::Graph &g, int n_valid, int nperm, int i) {
  const int k = valid_entries(g, i);
  if (g.na_flag[i] || g.row_ptr[i] >= g.row_ptr[i + 1] || k == 0) return "none";
  int slot_count = 0;
  for (int v = 0; v < g.n; ++v)
    if (!g.na_flag[v]) slot_count = std::max(slot_count, g.row_ptr[v + 1] - g.row_ptr[v]);
  (void)slot_count;
  return (int64_t)nperm * k <= tarnwick::undo_log_cap(n_valid) ? "array log" : "array refill";
}

// The sampled observations: both ends and both ends of the usable ranks, neighbours of the
// excluded observations, every special row and the one after it, a few boundaries of the
// engine's chunks of 8, and random ones up to 48.
std::vector<int> sample_of(const fx::Graph &g, const Special &sp, uint64_t seed) {
  const int n = g.n;
  const std::vector<int> valid = ref::valid_list(g.na_flag);
  std::set<int> s = {0,           1, n - 2, n - 1, valid.front(), valid[1], valid[valid.size() - 2],
                     valid.back()};
  for (int e : sp.excluded) {
    if (e > 0) s.insert(e - 1);
    if (e + 1 < n) s.insert(e + 1);
  }
  for (const auto *list : {&sp.self, &sp.empty, &sp.reversed, &sp.zero_total, &sp.hubs})
    for (int i : *list) {
      s.insert(i);
      s.insert(i + 1);
    }
  for (int b : {8, n / 2 / 8 * 8, n / 8 * 8}) {
    s.insert(b - 1);
    if (b < n) s.insert(b);
  }
  fx::TestRng rng(seed);
  while (s.size() < 48) s.insert(rng.below(n));
  return std::vector<int>(s.begin(), s.end());
}

struct StatCase {
  Stat stat;
  int nvar;
};

// Under AddressSanitizer (the whole suite runs in one instrumented process) the pool paths
// matter, not the statistics: one statistic (the one reading most per drawn observation) and
// fewer permutations (the hubs grow to keep nperm * k at the limits).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

int scaled_nperm(int nperm) { return kSanitized ? nperm / 4 : nperm; }

const std::vector<StatCase> kAllStatCases = {{Stat::bimoran, 2},         {Stat::localgeary, 1},
                                             {Stat::localmultigeary, 1}, {Stat::localmultigeary, 3},
                                             {Stat::localg, 1},          {Stat::localgstar, 1}};

std::vector<StatCase> default_stat_cases() {
  if (kSanitized) return {{Stat::localmultigeary, 3}};
  return kAllStatCases;
}

bool writes_codes(Stat s) { return s == Stat::localgeary || s == Stat::localmultigeary; }

std::string hex_bits(double v) {
  char buf[24];
  snprintf(buf, sizeof buf, "%016llx", (unsigned long long)fx::bits(v));
  return buf;
}

// The library's outputs at the sampled observations against the reference's.
::testing::AssertionResult same_at(const fx::Results &got, const fx::Results &want,
                                   const std::vector<int> &sample, bool codes, const fx::Graph &g,
                                   int n_valid, int nperm) {
  const std::pair<const char *, const std::vector<double> fx::Results::*> arrays[] = {
      {"p_val", &fx::Results::p_val},
      {"mean", &fx::Results::mean},
      {"var", &fx::Results::var},
      {"skew", &fx::Results::skew},
      {"kurt", &fx::Results::kurt}};
  for (int i : sample) {
    for (const auto &[name, member] : arrays)
      if (!fx::same_bits((got.*member)[i], (want.*member)[i]))
        return ::testing::AssertionFailure()
               << name << "[" << i << "] (" << pool_mode(g, n_valid, nperm, i)
               << ", k = " << valid_entries(g, i) << "): " << (got.*member)[i] << " vs "
               << (want.*member)[i] << " (bits " << hex_bits((got.*member)[i]) << " vs "
               << hex_bits((want.*member)[i]) << ")";
    if (codes && got.cluster[i] != want.cluster[i])
      return ::testing::AssertionFailure()
             << "cluster[" << i << "]: " << got.cluster[i] << " vs " << want.cluster[i];
  }
  return ::testing::AssertionSuccess();
}

// Library against reference on the grid case for each statistic of `stats`, with c.nperm
// permutations or else each count of `nperms`; `modes` are the pool representations that
// c.nperm must reach at sampled observations.
void agree_on_grid(const GridCase &c, const std::vector<std::string> &modes,
                   const std::vector<StatCase> &stats = default_stat_cases(),
                   std::vector<int> nperms = {}) {
  if (nperms.empty()) nperms = {c.nperm};
  Special sp;
  fx::Inputs base;
  base.g = grid_graph(c, sp);
  const fx::Graph &g = base.g;
  const int n_valid = (int)ref::valid_list(g.na_flag).size();
  const std::vector<int> sample = sample_of(g, sp, c.seed + 1);

  // The case reaches the representations it is meant to, at sampled observations.
  std::set<std::string> reached;
  for (int i : sample) reached.insert(pool_mode(g, n_valid, c.nperm, i));
  for (const std::string &m : modes) ASSERT_TRUE(reached.count(m)) << c.name << ": no " << m;
  ASSERT_GE(n_valid, tarnwick::pipelined_min_valid) << c.name << ": not pipelined";

  for (const StatCase &sc : stats) {
    SCOPED_TRACE(std::string(c.name) + ", " + fx::stat_name(sc.stat) + " with " +
                 std::to_string(sc.nvar) + " variable(s)");
    fx::Inputs in;
    in.g = g;
    for (int v = 0; v < sc.nvar; ++v) in.vars.push_back(grid_values(c.n, c.seed * 31 + v));
    const uint64_t seed = c.seed * 1000 + (uint64_t)sc.stat * 10 + sc.nvar;

    fx::Results observed(c.n);
    ref::observed(sc.stat, in, observed);
    for (int nperm : nperms) {
      SCOPED_TRACE("nperm " + std::to_string(nperm));
      fx::Results runs[2];
      const int threads[2] = {4, 15};
      for (int mid_p : {0, 1}) {
        fx::Results &got = runs[mid_p];
        got = fx::run_stat(sc.stat, in, nperm, seed, threads[mid_p], mid_p);
        fx::Results want = observed;
        ref::inference_subset(sc.stat, in, want, nperm, seed, mid_p, sample);
        SCOPED_TRACE("mid_p " + std::to_string(mid_p) + ", " + std::to_string(threads[mid_p]) +
                     " threads");
        EXPECT_TRUE(fx::same_bits(got.value, want.value)) << "observed values";
        EXPECT_TRUE(fx::same_bits(got.sp_lag, want.sp_lag)) << "spatial lags";
        if (!writes_codes(sc.stat)) {
          EXPECT_TRUE(fx::same_ints(got.cluster, want.cluster)) << "codes";
        }
        EXPECT_TRUE(same_at(got, want, sample, writes_codes(sc.stat), g, n_valid, nperm));
      }
      // Apart from the p-values, the rule changes nothing: the two runs (4 and 15 threads)
      // agree on every observation.
      fx::Results a = runs[0], b = runs[1];
      a.p_val = b.p_val;
      EXPECT_TRUE(fx::same_results(a, b)) << "4 threads against 15";
    }
  }
}

// The largest graphs of these tests: 2^17 usable observations and one more.
constexpr int array_pool_max_valid = 1 << 17;
using tarnwick::pipelined_min_valid;
using tarnwick::undo_log_cap;

// Smallest pipelined graph (2^15 usable observations), an array pool undone from its log,
// hubs on both sides of the log's limit.
TEST(LargeGraph, PipelinedArrayPoolAtTwoToThe15) {
  const int cap = (int)undo_log_cap(pipelined_min_valid), nperm = scaled_nperm(39);
  agree_on_grid({"2^15 usable, array pool",
                 pipelined_min_valid + 9,
                 181,
                 9,
                 nperm,
                 {cap / nperm, cap / nperm + 1, 3 * cap / nperm},
                 11},
                {"array log", "array refill"});
}

// 2^17 usable (observation 0 excluded) and 2^17 + 1 usable (none excluded) on grids of the
// same shape, with hubs on both sides of the log's limit and of a quarter of the pool.
TEST(LargeGraph, ArrayPoolAtTwoToThe17WithAndWithoutExclusions) {
  const int nperm = scaled_nperm(19);
  const int overlay_cap = (array_pool_max_valid + 1) / 4;  // a quarter of the pool
  const int log_cap = (int)undo_log_cap(array_pool_max_valid);
  const std::vector<int> hubs = {overlay_cap / nperm, overlay_cap / nperm + 1, log_cap / nperm,
                                 log_cap / nperm + 1};
  agree_on_grid({"2^17 usable, array pool", array_pool_max_valid + 1, 362, 1, nperm, hubs, 12},
                {"array log", "array refill"});
  agree_on_grid(
      {"2^17 + 1 usable, none excluded", array_pool_max_valid + 1, 362, 0, nperm, hubs, 12},
      {"array log", "array refill"});
}

// 2^17 + 1 usable, 8 excluded, without hubs: every observation undone from its log.
TEST(LargeGraph, ExcludedObservationsWithoutHubs) {
  agree_on_grid(
      {"2^17 + 1 usable, 8 excluded", array_pool_max_valid + 9, 389, 8, scaled_nperm(19), {}, 13},
      {"array log"});
}

// The pipeline's prologue and epilogue when there are fewer permutations than stages, on
// graphs of 2^15 and 2^17 + 1 usable observations.
TEST(LargeGraph, FewerPermutationsThanPipelineStages) {
  const std::vector<StatCase> stats =
      kSanitized ? default_stat_cases()
                 : std::vector<StatCase>{{Stat::bimoran, 2}, {Stat::localmultigeary, 3}};
  const std::vector<int> nperms =
      kSanitized ? std::vector<int>{1, 2} : std::vector<int>{0, 1, 2, 3};
  agree_on_grid({"2^15 usable, array pool", pipelined_min_valid + 9, 181, 9, 3, {}, 21},
                {"array log"}, stats, nperms);
  agree_on_grid({"2^17 + 1 usable, none excluded", array_pool_max_valid + 1, 362, 0, 3, {}, 22},
                {"array log"}, stats, nperms);
}

}  // namespace
