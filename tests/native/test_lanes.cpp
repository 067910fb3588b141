// The permutation kernel with L observations in flight: every kernel (8 lanes in AVX-512,
// 4 in AVX2, the fused and the pipelined one-lane loops, the plain one of 1, 4 and 8
// lanes) against one lane at a time made of draw() and plain swaps, the choice of the
// processor's kernel, and the engine with every kernel against the plain reference, bit for
// bit, on graphs whose observations in flight differ in k, sit between skipped rows, share
// neighbours or draw every candidate, with blocks that cut groups of lanes, large graphs,
// and 1, 3 and 8 threads. The kernel of a width the processor lacks is skipped, and says so.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.h"
#include "lanes.h"
#include "pools.h"
#include "reference.h"
#include "streams.h"

namespace {

using fx::Stat;
using tarnwick::lane_job;
using tarnwick::lane_kernel;
using tarnwick::slot_divisor;

// The kernels under test, by the TARNWICK_LANES value that selects them in the engine.
struct KernelMode {
  const char *knob;
  int lanes;
  bool vector;  // needs the processor's instruction set
  const char *name;
};
void PrintTo(const KernelMode &m, std::ostream *os) { *os << "TARNWICK_LANES=" << m.knob; }

const KernelMode kModes[] = {{"8", 8, true, "vector8"},
                             {"4", 4, true, "vector4"},
                             {"1", 1, false, "fused1"},
                             {"pipelined", 1, false, "pipelined1"},
                             {"plain", 8, false, "plain8"}};

// The kernel the engine runs for the mode; `pipelined` asks the plain kernel of 8 lanes for
// its pipelined form (the other modes have one form each).
lane_kernel kernel_of(const KernelMode &mode, bool pipelined = false) {
  if (strcmp(mode.knob, "plain") == 0) return tarnwick::plain_kernel(mode.lanes, pipelined);
  lane_kernel k{};
  fx::ScopedEnv l("TARNWICK_LANES", mode.knob);
  EXPECT_TRUE(tarnwick::lanes_from_knob(&k));
  return k;
}

class KernelModes : public ::testing::TestWithParam<KernelMode> {
 protected:
  void SetUp() override {
    const KernelMode &m = GetParam();
    if (m.vector && !tarnwick::processor_has_lanes(m.lanes))
      GTEST_SKIP() << "this processor has no vector kernel of " << m.lanes
                   << " lanes (AVX-512 F/VL/DQ for 8, AVX2 for 4)";
  }
};

std::string mode_name(const ::testing::TestParamInfo<KernelMode> &info) { return info.param.name; }

// One lane of a job done the plain way: the observation's pool (m slots), stream, k and
// weights, each permutation's k draws by draw(), swaps and column sums in slot order.
struct OneLane {
  std::vector<int> pool;
  uint64_t st[4];
  int k;
  std::vector<double> w;
};

struct KernelCase {
  const char *name;
  int m;               // slot t divides by m - t
  std::vector<int> k;  // per lane (cycled over the lanes)
  uint64_t threshold;  // 0: the divisor's own
  int columns;
  int64_t stride;
  int perms;
};

// Runs the kernel over `perms` permutations in runs of 1, 2 and 5 (a run continues the
// streams and pools where the last one left them) and compares pools, streams, sums and the
// log with one lane at a time.
void check_kernel(const lane_kernel &kern, const KernelCase &c) {
  const int L = kern.lanes;
  std::vector<int> k(8, 0);
  int kmax = 0;
  for (int g = 0; g < L; ++g) kmax = std::max(kmax, k[g] = c.k[g % c.k.size()]);
  std::vector<slot_divisor> slots;
  for (int t = 0; t < kmax; ++t) {
    slot_divisor sd = tarnwick::make_slot_divisor((uint64_t)(c.m - t));
    if (c.threshold) sd.threshold = c.threshold;
    slots.push_back(sd);
  }
  // Values: column c of observation j at data[j * stride + c], distinct per column.
  const int pool_range = std::min(c.m, 4000);
  std::vector<double> data((size_t)(pool_range + 1) * c.stride + c.columns);
  fx::TestRng rng(77 + c.m);
  for (double &v : data) v = rng.unit() * 8 - 4;
  std::vector<const double *> col;
  for (int cc = 0; cc < c.columns; ++cc) col.push_back(data.data() + cc);

  std::vector<OneLane> one(L);
  std::vector<int> pool((size_t)c.m * L);
  std::vector<uint64_t> streams(4 * L);
  std::vector<double> w((size_t)std::max(kmax, 1) * L, 0.0);
  for (int g = 0; g < L; ++g) {
    OneLane &o = one[g];
    o.k = k[g];
    o.pool.resize(c.m);
    // A pool that is not the identity: observation indices below pool_range, per lane.
    for (int q = 0; q < c.m; ++q) o.pool[q] = (q * 7 + g * 3) % pool_range;
    for (int q = 0; q < c.m; ++q) pool[(size_t)q * L + g] = o.pool[q];
    tarnwick::derive_stream(42, 1000 + 7 * g, o.st);
    for (int wd = 0; wd < 4; ++wd) streams[wd * L + g] = o.st[wd];
    for (int t = 0; t < o.k; ++t) {
      o.w.push_back(t % 3 == 2 ? -0.5 * t : 0.25 + t);
      w[(size_t)t * L + g] = o.w[t];
    }
  }
  std::vector<int> drawn(5 * (size_t)std::max(kmax, 1) * L);
  std::vector<int> log((size_t)c.perms * std::max(kmax, 1) * L, -1);
  std::vector<double> sums((size_t)c.perms * c.columns * L, -7.0);
  lane_job job{L,        c.m,       pool.data(), streams.data(), slots.data(), k.data(), kmax,
               w.data(), c.columns, col.data(),  c.stride,       drawn.data(), nullptr,  nullptr};
  const int runs[] = {1, 2, 5};
  int done = 0;
  for (int r = 0; done < c.perms; ++r) {
    const int count = std::min(runs[r % 3], c.perms - done);
    job.log = log.data() + (size_t)done * kmax * L;
    job.sums = sums.data() + (size_t)done * c.columns * L;
    kern.run(job, count);
    done += count;
  }
  ASSERT_EQ(done, c.perms);
  for (int p = 0; p < c.perms; ++p)
    for (int g = 0; g < L; ++g) {
      OneLane &o = one[g];
      std::vector<double> S(c.columns, 0.0);
      for (int t = 0; t < kmax; ++t) {
        const int slot = log[((size_t)p * kmax + t) * L + g];
        if (t >= o.k) {
          ASSERT_EQ(slot, t) << "lane " << g << " has no slot " << t;
          continue;
        }
        const int j = t + (int)tarnwick::draw(o.st, slots[t]);
        ASSERT_EQ(slot, j) << "permutation " << p << ", lane " << g << ", slot " << t;
        std::swap(o.pool[t], o.pool[j]);
        for (int cc = 0; cc < c.columns; ++cc) S[cc] += col[cc][o.pool[t] * c.stride] * o.w[t];
      }
      for (int cc = 0; cc < c.columns; ++cc)
        ASSERT_TRUE(fx::same_bits(sums[((size_t)p * c.columns + cc) * L + g], S[cc]))
            << "permutation " << p << ", lane " << g << ", column " << cc;
    }
  for (int g = 0; g < L; ++g) {
    for (int q = 0; q < c.m; ++q)
      ASSERT_EQ(pool[(size_t)q * L + g], one[g].pool[q]) << "lane " << g << ", slot " << q;
    for (int wd = 0; wd < 4; ++wd) EXPECT_EQ(streams[wd * L + g], one[g].st[wd]) << "lane " << g;
  }
}

const KernelCase kKernelCases[] = {
    {"equal k", 9999, {8}, 0, 1, 1, 23},
    {"different k, absent lanes", 1000, {3, 0, 8, 1, 0, 5, 2, 7}, 0, 2, 1, 17},
    {"small divisors, k = m", 8, {8, 5, 7, 2}, 0, 1, 1, 31},
    {"divisors past 2^20", (1 << 20) + 12345, {6, 6, 2, 6}, 0, 1, 1, 9},
    {"half of all outputs rejected", 77777, {5, 8, 1, 8}, (uint64_t)1 << 63, 1, 1, 13},
    {"most outputs rejected", 12, {4, 4, 4, 3}, ~(uint64_t)0 - ((uint64_t)1 << 61), 2, 1, 11},
    {"ten interleaved columns", 500, {4, 6, 1, 3, 8, 2, 0, 5}, 0, 10, 10, 7},
    {"every lane absent", 50, {0}, 0, 1, 1, 3},
};

TEST_P(KernelModes, EachLaneIsItsOwnPlainLoop) {
  for (bool pipelined : {false, true}) {
    if (pipelined && strcmp(GetParam().knob, "plain") != 0) continue;
    const lane_kernel kern = kernel_of(GetParam(), pipelined);
    ASSERT_EQ(kern.lanes, GetParam().lanes);
    for (const KernelCase &c : kKernelCases) {
      SCOPED_TRACE(std::string(kern.name) + (pipelined ? " pipelined, " : ", ") + c.name);
      check_kernel(kern, c);
    }
  }
}

// The plain kernels of 1 and 4 lanes, which no setting selects, are the definition too.
TEST(PlainKernels, EachLaneIsItsOwnPlainLoop) {
  for (int L : {1, 4})
    for (bool pipelined : {false, true}) {
      const lane_kernel kern = tarnwick::plain_kernel(L, pipelined);
      ASSERT_EQ(kern.lanes, L);
      for (const KernelCase &c : kKernelCases) {
        SCOPED_TRACE(std::string(kern.name) + (pipelined ? " pipelined, " : ", ") + c.name);
        check_kernel(kern, c);
      }
    }
}

// The processor's kernel is one it has, chosen by the calibration's least time per draw
// among the kernels it has (each timed; the absent ones not), and the same on every ask.
// One lane is the fused loop below 2^15 usable observations and pipelined from there on,
// whatever kernel the setting or the calibration gave.
TEST(KernelChoice, TheFastestKernelTheProcessorHasByCalibration) {
  fx::ScopedEnv l("TARNWICK_LANES", nullptr);
  const lane_kernel k = tarnwick::processor_kernel();
  ASSERT_NE(k.run, nullptr);
  EXPECT_TRUE(tarnwick::processor_has_lanes(k.lanes)) << k.name;
  double ns[3];
  tarnwick::processor_kernel_timings(ns);
  const int width[3] = {8, 4, 1};
  int fastest = -1;
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(width[c]);
    if (!tarnwick::processor_has_lanes(width[c])) {
      EXPECT_EQ(ns[c], 0.0);
      continue;
    }
    const bool alone =
        width[c] == 1 && !tarnwick::processor_has_lanes(4) && !tarnwick::processor_has_lanes(8);
    if (alone) continue;  // nothing to choose between: no calibration
    EXPECT_GT(ns[c], 0.0);
    if (fastest < 0 || ns[c] < ns[fastest]) fastest = c;
  }
  if (fastest >= 0) EXPECT_EQ(k.lanes, width[fastest]);
  if (k.lanes == 1) EXPECT_EQ(k.loop, tarnwick::lane_loop::fused);
  const lane_kernel again = tarnwick::processor_kernel();
  EXPECT_EQ(again.run, k.run);
  EXPECT_STREQ(again.name, k.name);
  for (const char *knob : {"1", "pipelined"}) {
    fx::ScopedEnv one("TARNWICK_LANES", knob);
    EXPECT_EQ(tarnwick::choose_kernel(1000, 1).loop,
              strcmp(knob, "1") == 0 ? tarnwick::lane_loop::fused : tarnwick::lane_loop::pipelined)
        << knob;
    EXPECT_EQ(tarnwick::choose_kernel(1 << 16, 1).loop, tarnwick::lane_loop::pipelined) << knob;
  }
  EXPECT_EQ(tarnwick::choose_kernel(1 << 16, 1).loop, tarnwick::lane_loop::pipelined);
}

// Eight rows (one run of the schedule) made so that the observations in flight together
// have different k, are separated by skipped rows and draw from overlapping neighbourhoods:
// rows 0, 2, 5 and 6 share neighbours 8 and 9, row 1 is excluded, 3 empty, 4 reversed, 7
// lists every other observation (k = m, every candidate drawn). Then random rows.
fx::Graph lanes_graph(int n, uint64_t seed) {
  fx::TestRng rng(seed);
  fx::Graph g;
  g.n = n;
  g.na_flag.assign(n, 0);
  g.na_flag[1] = 1;
  g.na_flag[n - 3] = 1;
  auto add = [&](int c, double w) {
    g.col_idx.push_back(c);
    g.weights.push_back(w);
  };
  g.row_ptr.assign(n + 1, 0);
  for (int i = 0; i < n; ++i) {
    const int s = (int)g.col_idx.size();
    switch (i) {
      case 0:
        add(8, 1.0);
        break;
      case 1:
        add(9, 1.0);
        break;  // excluded: never read
      case 2:
        for (int c : {8, 9, 10, 11, 12}) add(c, 0.5 + c);
        break;
      case 3:
        break;  // empty
      case 5:
        add(9, -1.0), add(8, 2.0), add(13, 0.0);
        break;
      case 6:
        add(6, 1.0), add(9, 1.5), add(1, 3.0), add(8, 0.25);
        break;  // self, excluded
      case 7:
        for (int c = 0; c < n; ++c)
          if (c != 7) add(c, 1.0 + (c % 3));
        break;
      default:
        for (int d = 1 + rng.below(9); d > 0; --d) {
          const int c = rng.below(n);
          bool listed = c == i;
          for (int j = s; j < (int)g.col_idx.size(); ++j) listed = listed || g.col_idx[j] == c;
          if (!listed) add(c, 0.25 + 2.0 * rng.unit());
        }
    }
    g.row_ptr[i + 1] = (int)g.col_idx.size();
    if (i == 4) g.row_ptr[i + 1] = g.row_ptr[i] - 2;  // reversed: ends before it starts
  }
  return g;
}

fx::Inputs inputs_on(fx::Graph g, uint64_t seed) {
  fx::Inputs in;
  const int n = g.n;
  in.g = std::move(g);
  for (int v = 0; v < 3; ++v) in.vars.push_back(fx::random_values(n, seed + v, 0.02));
  return in;
}

// Queen contiguity on a grid `width` cells wide, filled row by row; weights 1 to 3.
fx::Graph queen_grid(int n, int width) {
  fx::Graph g;
  g.n = n;
  g.na_flag.assign(n, 0);
  g.row_ptr.assign(n + 1, 0);
  for (int i = 0; i < n; ++i) {
    const int r = i / width, c = i % width;
    for (int dr = -1; dr <= 1; ++dr)
      for (int dc = -1; dc <= 1; ++dc) {
        const int j = (r + dr) * width + (c + dc);
        if ((dr || dc) && c + dc >= 0 && c + dc < width && j >= 0 && j < n) {
          g.col_idx.push_back(j);
          g.weights.push_back(1.0 + (j % 3));
        }
      }
    g.row_ptr[i + 1] = (int)g.col_idx.size();
  }
  return g;
}

TEST_P(KernelModes, EngineMatchesTheReferenceBitForBit) {
  struct GraphCase {
    const char *name;
    fx::Inputs in;
    int nperm;
  };
  fx::GraphOptions wide;
  wide.max_degree = 12;
  wide.p_full = 0.03;
  std::vector<GraphCase> graphs;
  graphs.push_back({"hand-made run of eight, n = 40", inputs_on(lanes_graph(40, 5), 11), 37});
  graphs.push_back({"hand-made run of eight, n = 203", inputs_on(lanes_graph(203, 6), 12), 99});
  graphs.push_back(
      {"random rows, degrees 0 to 12", inputs_on(fx::random_graph(150, 7, wide), 13), 23});
  graphs.push_back({"random rows, default mix", inputs_on(fx::random_graph(97, 8), 14), 1});
  graphs.push_back({"pools undone from the log, n = 600", inputs_on(lanes_graph(600, 9), 17), 3});
  graphs.push_back({"no permutations", inputs_on(lanes_graph(40, 10), 18), 0});
  fx::ScopedEnv l("TARNWICK_LANES", GetParam().knob);
  for (const GraphCase &gc : graphs)
    for (Stat stat : fx::kAllStats) {
      const fx::Inputs in = fx::read_by(stat, gc.in);
      const fx::Results expected = ref::run(stat, in, gc.nperm, 2024, 1);
      for (const char *by_work : {"0", "1"})
        for (int threads : {1, 3, 8}) {
          SCOPED_TRACE(::testing::Message()
                       << gc.name << ", " << fx::stat_name(stat) << ", team by work " << by_work
                       << ", " << threads << " threads");
          fx::ScopedEnv t("TARNWICK_TEAM_BY_WORK", by_work);
          EXPECT_TRUE(
              fx::same_results(fx::run_stat(stat, in, gc.nperm, 2024, threads, 1), expected));
        }
    }
}

// A pass whose blocks end inside a run of eight and inside a group of lanes.
TEST_P(KernelModes, BlocksThatCutGroupsChangeNothing) {
  const fx::Inputs in = inputs_on(lanes_graph(61, 9), 15);
  fx::ScopedEnv l("TARNWICK_LANES", GetParam().knob);
  for (Stat stat : {Stat::bimoran, Stat::localgeary, Stat::localmultigeary}) {
    const fx::Results expected = ref::run(stat, in, 17, 77, 0);
    for (const char *block : {"1", "3", "5", "13"}) {
      SCOPED_TRACE(::testing::Message() << fx::stat_name(stat) << ", blocks of " << block);
      fx::ScopedEnv b("TARNWICK_BLOCK_OBSERVATIONS", block);
      EXPECT_TRUE(fx::same_results(fx::run_stat(stat, in, 17, 77, 4, 0), expected));
    }
  }
}

// A join count tests only its ones, so a worker's group of lanes fills across the runs of
// the schedule it takes and what is left runs at the block's end: with a third of the
// observations tested, on every kernel, thread count and block size (blocks that end
// inside a group included), the results are the reference's.
TEST_P(KernelModes, GroupsThatSpanRunsChangeNothing) {
  fx::GraphOptions opt;
  fx::Graph g = fx::random_graph(230, 41, opt);
  fx::TestRng rng(43);
  std::vector<double> x(g.n), z(g.n);
  for (int i = 0; i < g.n; ++i) x[i] = rng.chance(0.33) ? 1.0 : 0.0;
  for (int i = 0; i < g.n; ++i) z[i] = rng.chance(0.5) ? 1.0 : 0.0;
  const fx::Inputs in{g, {x, z}};
  const fx::Results expected = ref::run(Stat::localjc, in, 29, 808, 0);
  fx::ScopedEnv l("TARNWICK_LANES", GetParam().knob);
  fx::ScopedEnv by_work("TARNWICK_TEAM_BY_WORK", "0");
  for (const char *block : {(const char *)nullptr, "3", "17", "50"})
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(::testing::Message()
                   << "blocks of " << (block ? block : "default") << ", " << threads << " threads");
      fx::ScopedEnv b("TARNWICK_BLOCK_OBSERVATIONS", block);
      EXPECT_TRUE(fx::same_results(fx::run_stat(Stat::localjc, in, 29, 808, threads, 0), expected));
    }
}

// Past the caches (here 2^17 + 4099 observations, nothing or some excluded) the engine
// runs one lane, pipelined; every kernel forced onto such a graph gives its results, which
// the large-graph tests hold against the reference.
TEST_P(KernelModes, LargeGraphsGiveTheOneLaneResults) {
  const int n = (1 << 17) + 4099;
  for (bool excluded : {false, true}) {
    fx::Graph g = queen_grid(n, 300);
    if (excluded)
      for (int i = 5; i < n; i += 1009) g.na_flag[i] = 1;
    const fx::Inputs in = inputs_on(std::move(g), 16);
    for (Stat stat : {Stat::bimoran, Stat::localmultigeary}) {
      SCOPED_TRACE(::testing::Message()
                   << fx::stat_name(stat) << (excluded ? ", some excluded" : ""));
      fx::Results one_lane(0);
      {
        fx::ScopedEnv l("TARNWICK_LANES", nullptr);
        one_lane = fx::run_stat(stat, in, 9, 5, 4, 0);
      }
      fx::ScopedEnv l("TARNWICK_LANES", GetParam().knob);
      EXPECT_TRUE(fx::same_results(fx::run_stat(stat, in, 9, 5, 3, 0), one_lane));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lanes, KernelModes, ::testing::ValuesIn(kModes), mode_name);

}  // namespace
