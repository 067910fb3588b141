// The Mann-Kendall sums against the pairs counted one by one: series with many ties, NaN
// dropped, the shortest series, and many series of one matrix read column-major.
#include <gtest/gtest.h>
#include <math.h>

#include <random>
#include <vector>

#include "tarnwick.h"

namespace {

// All three sums are whole numbers held in doubles, far below 2^53 for these series, so the tests
// can compare them with exact equality.
struct Sums {
  double s, tie_var, tie_pairs;
  int n;
};

// S over every pair i < j, and the tie sums over the groups of equal values.
Sums by_pairs(const std::vector<double> &series) {
  std::vector<double> v;
  for (double x : series)
    if (!isnan(x)) v.push_back(x);
  Sums out{0, 0, 0, (int)v.size()};
  // Subtracting the two comparisons gives 1 for a rise, -1 for a fall and 0 for a tie.
  for (size_t i = 0; i < v.size(); ++i)
    for (size_t j = i + 1; j < v.size(); ++j) out.s += (v[j] > v[i]) - (v[j] < v[i]);
  std::vector<bool> seen(v.size(), false);
  for (size_t i = 0; i < v.size(); ++i) {
    if (seen[i]) continue;
    double t = 0;
    for (size_t j = i; j < v.size(); ++j)
      if (v[j] == v[i]) {
        // Marks the whole group, so later members are skipped and each group is summed once.
        seen[j] = true;
        ++t;
      }
    // A group of 3 adds 3 * 2 * 11 = 66 here and 3 pairs below; a value without ties has t = 1 and
    // adds 0 to both.
    out.tie_var += t * (t - 1) * (2 * t + 5);
    out.tie_pairs += t * (t - 1) / 2;
  }
  return out;
}

TEST(MannKendall, EqualsThePairsCountedOneByOne) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> small(0, 5);
  std::normal_distribution<double> wide(0, 1);
  const int nr = 40, nc = 57;
  std::vector<double> x((size_t)nr * nc);
  for (int t = 0; t < nc; ++t)
    for (int r = 0; r < nr; ++r) {
      // Odd rows draw 57 values from only six integers, so ties are certain.
      double v = r % 2 ? (double)small(gen) : wide(gen);
      // Drops t = 3, 10, ..., 52, leaving 49 of 57 values.
      if (r % 5 == 0 && t % 7 == 3) v = NAN;
      if (r == 3) v = 1.0;           // all tied
      if (r == 4 && t > 0) v = NAN;  // one value
      // Consecutive values of one series lie nr elements apart.
      x[(size_t)t * nr + r] = v;
    }
  std::vector<double> work(2 * nc), s(nr), tie_var(nr), tie_pairs(nr);
  std::vector<int> used(nr);
  compute_mann_kendall(nr, nc, x.data(), work.data(), s.data(), tie_var.data(), tie_pairs.data(),
                       used.data());
  for (int r = 0; r < nr; ++r) {
    std::vector<double> series(nc);
    for (int t = 0; t < nc; ++t) series[t] = x[(size_t)t * nr + r];
    const Sums want = by_pairs(series);
    EXPECT_EQ(s[r], want.s) << "series " << r;
    EXPECT_EQ(tie_var[r], want.tie_var) << "series " << r;
    EXPECT_EQ(tie_pairs[r], want.tie_pairs) << "series " << r;
    EXPECT_EQ(used[r], want.n) << "series " << r;
  }
  // Rows 3 and 4 are also checked against constants, independently of by_pairs.
  EXPECT_EQ(s[3], 0);
  EXPECT_EQ(used[4], 1);
}

TEST(MannKendall, MonotoneSeriesHaveAllPairsOneWay) {
  const int nc = 1000;
  std::vector<double> up(nc), down(nc), work(2 * nc);
  for (int t = 0; t < nc; ++t) {
    up[t] = t;
    down[t] = -t;
  }
  double s, tv, tp;
  int used;
  compute_mann_kendall(1, nc, up.data(), work.data(), &s, &tv, &tp, &used);
  // All 1000 * 999 / 2 = 499500 pairs rise.
  EXPECT_EQ(s, nc * (nc - 1.0) / 2);
  compute_mann_kendall(1, nc, down.data(), work.data(), &s, &tv, &tp, &used);
  EXPECT_EQ(s, -nc * (nc - 1.0) / 2);
  EXPECT_EQ(tv, 0);
}

}  // namespace
