// Several observations in flight on one thread: the lockstep draws of four streams against
// one stream at a time, and the engine with lanes (vector draws, plain lockstep draws, or
// none) against the plain reference, bit for bit, on graphs whose observations in flight
// differ in k, sit between skipped rows and share neighbours, for several thread counts,
// with the team capped by the work and not.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "lanes.h"
#include "reference.h"
#include "streams.h"

namespace {

using fx::Stat;
using tarnwick::lane_count;
using tarnwick::lane_draw_fn;
using tarnwick::lane_streams;
using tarnwick::slot_divisor;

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

// The drawers to compare with one stream at a time: the processor's (if it has one) and the
// plain lockstep loop.
std::vector<std::pair<std::string, lane_draw_fn>> drawers() {
  std::vector<std::pair<std::string, lane_draw_fn>> d{{"plain", tarnwick::draw_lanes_plain}};
  if (lane_draw_fn f = tarnwick::lane_drawer()) d.push_back({"processor's", f});
  return d;
}

TEST(LaneDraws, EachLaneMakesTheDrawsOfItsOwnStream) {
  // Lanes with different k (an absent lane, a single slot, ...), divisors from 1 to near
  // 2^31, and a threshold raised to half the outputs so that lanes reject on their own.
  struct Case {
    const char *name;
    int m;                 // slot t divides by m - t
    std::vector<int> k;    // per lane
    uint64_t threshold;    // 0: the divisor's own
  } cases[] = {
      {"equal k", 9999, {8, 8, 8, 8}, 0},
      {"different k, one absent", 1000, {3, 0, 8, 1}, 0},
      {"small divisors", 8, {8, 5, 7, 2}, 0},
      {"divisors near 2^31", 2147483000, {6, 6, 2, 6}, 0},
      {"half of all outputs rejected", 77777, {5, 8, 1, 8}, (uint64_t)1 << 63},
      {"most outputs rejected", 12, {4, 4, 4, 3}, ~(uint64_t)0 - ((uint64_t)1 << 61)},
  };
  for (const auto &[dname, drawer] : drawers())
    for (const Case &c : cases) {
      SCOPED_TRACE(dname + std::string(" drawer, ") + c.name);
      int kmax = 0;
      for (int g = 0; g < lane_count; ++g) kmax = std::max(kmax, c.k[g]);
      std::vector<slot_divisor> slots;
      for (int t = 0; t < kmax; ++t) {
        slot_divisor sd = tarnwick::make_slot_divisor((uint64_t)(c.m - t));
        if (c.threshold) sd.threshold = c.threshold;
        slots.push_back(sd);
      }
      lane_streams ls;
      uint64_t single[lane_count][4];
      for (int g = 0; g < lane_count; ++g) {
        tarnwick::derive_stream(42, 1000 + 7 * g, single[g]);
        tarnwick::lane_stream_set(&ls, g, single[g]);
      }
      std::vector<int> J(lane_count * kmax);
      for (int perm = 0; perm < 50; ++perm) {
        drawer(&ls, slots.data(), c.k.data(), kmax, J.data());
        for (int g = 0; g < lane_count; ++g)
          for (int t = 0; t < c.k[g]; ++t) {
            const int expected = t + (int)tarnwick::draw(single[g], slots[t]);
            ASSERT_EQ(J[t * lane_count + g], expected) << "permutation " << perm << ", lane " << g
                                                       << ", slot " << t;
          }
      }
      // The states went exactly as far as the single streams: nothing drawn for absent slots.
      for (int g = 0; g < lane_count; ++g) {
        uint64_t st[4];
        tarnwick::lane_stream_get(&ls, g, st);
        for (int w = 0; w < 4; ++w) EXPECT_EQ(st[w], single[g][w]) << "lane " << g;
      }
    }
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
      case 0: add(8, 1.0); break;
      case 1: add(9, 1.0); break;  // excluded: never read
      case 2: for (int c : {8, 9, 10, 11, 12}) add(c, 0.5 + c); break;
      case 3: break;  // empty
      case 5: add(9, -1.0), add(8, 2.0), add(13, 0.0); break;
      case 6: add(6, 1.0), add(9, 1.5), add(1, 3.0), add(8, 0.25); break;  // self, excluded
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

const Stat kAllStats[] = {Stat::bimoran, Stat::localgeary, Stat::localmultigeary, Stat::localg,
                          Stat::localgstar};

TEST(Lanes, EngineMatchesTheReferenceBitForBit) {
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
  graphs.push_back({"random rows, degrees 0 to 12", inputs_on(fx::random_graph(150, 7, wide), 13), 23});
  graphs.push_back({"random rows, default mix", inputs_on(fx::random_graph(97, 8), 14), 1});
  const char *lane_modes[] = {nullptr, "plain", "1"};  // processor's lanes, plain, one lane
  for (const GraphCase &gc : graphs)
    for (Stat stat : kAllStats) {
      const fx::Results expected = ref::run(stat, gc.in, gc.nperm, 2024, 1);
      for (const char *lanes : lane_modes)
        for (const char *by_work : {"0", "1"})
          for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(::testing::Message()
                         << gc.name << ", " << fx::stat_name(stat) << ", lanes "
                         << (lanes ? lanes : "default") << ", team by work " << by_work << ", "
                         << threads << " threads");
            ScopedEnv l("TARNWICK_LANES", lanes), t("TARNWICK_TEAM_BY_WORK", by_work);
            EXPECT_TRUE(fx::same_results(fx::run_stat(stat, gc.in, gc.nperm, 2024, threads, 1),
                                         expected));
          }
    }
}

// A pass whose blocks end inside a run of eight and inside a group of lanes.
TEST(Lanes, BlocksThatCutGroupsChangeNothing) {
  const fx::Inputs in = inputs_on(lanes_graph(61, 9), 15);
  for (Stat stat : {Stat::bimoran, Stat::localgeary}) {
    const fx::Results expected = ref::run(stat, in, 17, 77, 0);
    for (const char *block : {"1", "3", "13"}) {
      SCOPED_TRACE(::testing::Message() << fx::stat_name(stat) << ", blocks of " << block);
      ScopedEnv b("TARNWICK_BLOCK_OBSERVATIONS", block);
      EXPECT_TRUE(fx::same_results(fx::run_stat(stat, in, 17, 77, 4, 0), expected));
    }
  }
}

// Above 2^17 usable observations the lanes run on overlays (dense with nothing excluded,
// sparse otherwise): every output equal to the one-lane engine's, which the large-graph
// tests hold against the reference.
TEST(Lanes, OverlaysGiveTheOneLaneResults) {
  const int n = (1 << 17) + 4099;
  for (bool excluded : {false, true}) {
    fx::Graph g = queen_grid(n, 300);
    if (excluded)
      for (int i = 5; i < n; i += 1009) g.na_flag[i] = 1;
    const fx::Inputs in = inputs_on(std::move(g), 16);
    for (Stat stat : {Stat::bimoran, Stat::localmultigeary}) {
      SCOPED_TRACE(::testing::Message() << fx::stat_name(stat) << (excluded ? ", sparse" : ", dense"));
      fx::Results one_lane(0);
      {
        ScopedEnv l("TARNWICK_LANES", "1");
        one_lane = fx::run_stat(stat, in, 9, 5, 4, 0);
      }
      EXPECT_TRUE(fx::same_results(fx::run_stat(stat, in, 9, 5, 4, 0), one_lane));
      ScopedEnv l("TARNWICK_LANES", "plain");
      EXPECT_TRUE(fx::same_results(fx::run_stat(stat, in, 9, 5, 3, 0), one_lane));
    }
  }
}

}  // namespace
