// The k-d tree's nearest rows against the search of all pairs over the same distances:
// continuous, tied and repeated rows, one to four columns, every k up to a few, and the
// same rows for any thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "tarnwick.h"

namespace {

// The k nearest rows of row i by every pair: squared differences summed over the columns
// in order, then the row.
std::vector<int> by_pairs(const std::vector<double> &x, int n, int d, int i, int k) {
  std::vector<double> dist(n);
  for (int j = 0; j < n; ++j) {
    double s = 0.0;
    for (int c = 0; c < d; ++c) {
      const double diff = x[(size_t)c * n + i] - x[(size_t)c * n + j];
      s += diff * diff;
    }
    dist[j] = s;
  }
  std::vector<int> rows;
  for (int j = 0; j < n; ++j)
    if (j != i) rows.push_back(j);
  std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) { return dist[a] < dist[b]; });
  rows.resize(k);
  return rows;
}

std::vector<int> by_tree(const std::vector<double> &x, int n, int d, int k, int threads) {
  std::vector<int> order(n), split(n), rows(threads * k), out((size_t)n * k);
  std::vector<double> dist(threads * k), points((size_t)n * d);
  compute_attribute_knn(n, d, x.data(), k, threads, order.data(), split.data(), points.data(),
                        dist.data(), rows.data(), out.data());
  return out;
}

TEST(AttributeKnn, EqualsTheSearchOfAllPairs) {
  std::mt19937 gen(11);
  std::normal_distribution<double> wide(0, 1);
  std::uniform_int_distribution<int> small(0, 3);
  const int n = 300;
  for (int d = 1; d <= 4; ++d) {
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<double> x((size_t)n * d);
      for (int c = 0; c < d; ++c)
        for (int r = 0; r < n; ++r) {
          // Continuous values, a few integers (ties), or 30 rows repeated ten times.
          const double v = kind == 0 ? wide(gen) : kind == 1 ? small(gen) : 0.0;
          x[(size_t)c * n + r] = kind == 2 && r >= 30 ? x[(size_t)c * n + r % 30] : v;
        }
      if (kind == 2)
        for (int c = 0; c < d; ++c)
          for (int r = 0; r < 30; ++r) x[(size_t)c * n + r] = wide(gen);
      for (int k : {1, 2, 5, 12}) {
        const std::vector<int> one = by_tree(x, n, d, k, 1);
        EXPECT_EQ(one, by_tree(x, n, d, k, 4)) << "d " << d << " kind " << kind << " k " << k;
        for (int i = 0; i < n; ++i) {
          const std::vector<int> ref = by_pairs(x, n, d, i, k);
          for (int j = 0; j < k; ++j)
            ASSERT_EQ(one[(size_t)j * n + i], ref[j])
                << "d " << d << " kind " << kind << " k " << k << " row " << i;
        }
      }
    }
  }
}

}  // namespace
