// The library's observed and inference passes of every statistic of src/statistics.def
// against the plain reference, bit for bit, on random graphs (excluded observations, self
// entries, empty, reversed and full rows, zero and negative weights, NaN and infinite values)
// for several permutation counts, both p-value rules and thread counts from 1 to 16.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "reference.h"

namespace {

using fx::Stat;

struct GraphCase {
  const char *name;
  int n;
  uint64_t seed;
  fx::GraphOptions opt;
  double p_special;  // share of NaN, infinite, zero and repeated values
};

fx::GraphOptions options(double excluded, double full, int max_degree) {
  fx::GraphOptions o;
  o.p_excluded = excluded;
  o.p_full = full;
  o.max_degree = max_degree;
  return o;
}

fx::GraphOptions clean_options() {
  fx::GraphOptions o;
  o.p_excluded = 0, o.p_self = 0, o.p_empty = 0, o.p_reversed = 0, o.p_full = 0;
  o.p_zero_weight = 0, o.p_negative_weight = 0;
  return o;
}

const GraphCase kGraphs[] = {
    {"empty graph", 0, 1, fx::GraphOptions(), 0.05},
    {"one observation", 1, 2, fx::GraphOptions(), 0.0},
    {"two, every candidate drawn", 2, 3, options(0.0, 1.0, 6), 0.0},
    {"three, every candidate drawn", 3, 4, options(0.0, 1.0, 6), 0.0},
    {"five, mostly full rows", 5, 5, options(0.2, 0.7, 4), 0.1},
    {"twelve, dense", 12, 6, options(0.15, 0.3, 11), 0.1},
    {"forty, all shapes", 40, 7, fx::GraphOptions(), 0.08},
    {"sixty, many excluded", 60, 8, options(0.6, 0.05, 8), 0.05},
    {"clean 120", 120, 9, clean_options(), 0.0},
    {"three hundred, all shapes", 300, 10, fx::GraphOptions(), 0.03},
};

const int kNperms[] = {0, 1, 2, 9, 99};
const int kThreads[] = {1, 2, 3, 8, 16};

// nvar: the columns of a statistic of several variables (data_kind::x_list).
fx::Inputs make_inputs(const GraphCase &c, Stat stat, int nvar) {
  fx::Inputs in;
  in.g = fx::random_graph(c.n, c.seed, c.opt);
  const bool list = tarnwick::row_of(stat).data == tarnwick::data_kind::x_list;
  const int columns = list ? nvar : fx::natural_nvar(stat);
  for (int v = 0; v < columns; ++v)
    in.vars.push_back(fx::random_values(c.n, c.seed * 31 + v, c.p_special));
  return fx::read_by(stat, std::move(in));
}

// Runs reference and library for every case of the table and compares all outputs.
void agree_on_every_case(Stat stat, int nvar = 1) {
  for (const GraphCase &c : kGraphs) {
    const fx::Inputs in = make_inputs(c, stat, nvar);
    for (int nperm : kNperms)
      for (int mid_p : {0, 1}) {
        const uint64_t seed = 1000 + c.seed * 7 + nperm;
        const fx::Results want = ref::run(stat, in, nperm, seed, mid_p);
        for (int nthreads : kThreads) {
          SCOPED_TRACE(std::string(c.name) + ", nperm " + std::to_string(nperm) + ", mid_p " +
                       std::to_string(mid_p) + ", threads " + std::to_string(nthreads));
          const fx::Results got = fx::run_stat(stat, in, nperm, seed, nthreads, mid_p);
          ASSERT_TRUE(fx::same_results(got, want));
        }
      }
  }
}

// One test per row of src/statistics.def; a statistic of several variables with 0, 1 and 3.
class EveryRow : public ::testing::TestWithParam<Stat> {};

TEST_P(EveryRow, AgreesWithTheReference) {
  const Stat stat = GetParam();
  if (tarnwick::row_of(stat).data != tarnwick::data_kind::x_list) return agree_on_every_case(stat);
  for (int nvar : {0, 1, 3}) {
    SCOPED_TRACE("nvar " + std::to_string(nvar));
    agree_on_every_case(stat, nvar);
  }
}

INSTANTIATE_TEST_SUITE_P(ReferenceAgreement, EveryRow,
                         ::testing::ValuesIn(fx::kAllStats.begin(), fx::kAllStats.end()),
                         [](const ::testing::TestParamInfo<Stat> &p) {
                           return std::string(fx::stat_name(p.param));
                         });

// The table's graphs exercise what they claim: every row shape, excluded observations,
// self entries and rows that draw every candidate (k = m) occur somewhere.
TEST(ReferenceAgreement, GraphsCoverTheRowShapes) {
  int excluded = 0, empty = 0, reversed = 0, self = 0, full = 0, no_valid = 0;
  for (const GraphCase &c : kGraphs) {
    const fx::Graph g = fx::random_graph(c.n, c.seed, c.opt);
    const int n_valid = (int)ref::valid_list(g.na_flag).size();
    for (int i = 0; i < g.n; ++i) {
      if (g.na_flag[i]) {
        ++excluded;
        continue;
      }
      const int s = g.row_ptr[i], e = g.row_ptr[i + 1];
      empty += s == e;
      reversed += s > e;
      int k = 0;
      for (int j = s; j < e; ++j) {
        self += g.col_idx[j] == i;
        k += g.col_idx[j] != i && g.na_flag[g.col_idx[j]] == 0;
      }
      full += k > 0 && k == n_valid - 1;
      no_valid += s < e && k == 0;
    }
  }
  EXPECT_GT(excluded, 10);
  EXPECT_GT(empty, 5);
  EXPECT_GT(reversed, 5);
  EXPECT_GT(self, 10);
  EXPECT_GT(full, 3);
  EXPECT_GT(no_valid, 0);
}

// Special inputs the random table reaches rarely or never.
TEST(ReferenceAgreement, SpecialInputs) {
  struct Case {
    const char *name;
    fx::Inputs in;
  };
  std::vector<Case> cases;
  {  // all values zero: local G* takes its whole-call path, local G gets D_i = 0 throughout
    fx::Inputs in;
    in.g = fx::random_graph(30, 21, fx::GraphOptions());
    in.vars = {std::vector<double>(30, 0.0), std::vector<double>(30, -0.0)};
    cases.push_back({"all zero", in});
  }
  {  // one usable nonzero value: its D_i is 0 in local G
    fx::Inputs in;
    in.g = fx::complete_graph(6, {0, 1, 0, 0, 1, 0});
    in.vars = {{0, 9, 4, 0, 7, 0}, {1, 2, 3, 4, 5, 6}};
    cases.push_back({"single nonzero", in});
  }
  {  // weights cancelling to a total of exactly 0 in every row
    std::vector<std::vector<fx::Entry>> rows(8);
    for (int i = 0; i < 8; ++i) rows[i] = {{(i + 1) % 8, 1.5}, {(i + 3) % 8, -1.5}};
    fx::Inputs in;
    in.g = fx::graph_from_rows(rows);
    in.vars = {{1, -2, 3, 0.5, -1, 2, 4, -3}, {2, 2, -1, 0, 3, 1, -2, 5}};
    cases.push_back({"zero weight totals", in});
  }
  {  // every observation excluded
    fx::Inputs in;
    in.g = fx::complete_graph(5, {1, 1, 1, 1, 1});
    in.vars = {{1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}};
    cases.push_back({"all excluded", in});
  }
  for (Case &c : cases)
    for (Stat stat : fx::kAllStats) {
      const fx::Inputs in = fx::read_by(stat, c.in);
      for (int nperm : {0, 1, 9})
        for (int mid_p : {0, 1}) {
          SCOPED_TRACE(std::string(c.name) + ", " + fx::stat_name(stat) + ", nperm " +
                       std::to_string(nperm) + ", mid_p " + std::to_string(mid_p));
          const fx::Results want = ref::run(stat, in, nperm, 77, mid_p);
          for (int nthreads : {1, 4})
            EXPECT_TRUE(fx::same_results(fx::run_stat(stat, in, nperm, 77, nthreads, mid_p), want));
        }
    }
}

}  // namespace
