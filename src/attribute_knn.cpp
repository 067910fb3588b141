// The k nearest neighbours of every row of a matrix in Euclidean distance, by a k-d tree:
// exactly the neighbours of the brute-force search over the same distances (the squared
// differences summed over the columns in order), ties to the lower row. No R API; the
// caller owns every block, and nothing here allocates.
#include <math.h>
#include <stdint.h>
#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>

#include "exact_arithmetic.h"
#include "tarnwick.h"
#include "threads.h"

TARNWICK_EXACT_BEGIN

namespace {

// Ranges of at most this many rows are searched row by row.
constexpr int leaf_size = 8;

struct knn_tree {
  int n, d;
  const double *x;  // column-major, n x d
  int *order;       // the rows, arranged as the tree: a node is a range [lo, hi)
  int *split_dim;   // split_dim[mid]: the column a node splits at its middle row
  double at(int row, int col) const { return x[(int64_t)col * n + row]; }
};

// The squared distance of rows a and b, the columns summed in order.
double squared_distance(const knn_tree &t, int a, int b) {
  double s = 0.0;
  for (int c = 0; c < t.d; ++c) {
    const double diff = t.at(a, c) - t.at(b, c);
    s += diff * diff;
  }
  return s;
}

// Arranges order[lo, hi): the middle row holds the median of the column of widest range,
// those before it are at most its value there and those after at least.
void build(knn_tree &t, int lo, int hi) {
  if (hi - lo <= leaf_size) return;
  int best = 0;
  double widest = -1.0;
  for (int c = 0; c < t.d; ++c) {
    double a = t.at(t.order[lo], c), b = a;
    for (int r = lo + 1; r < hi; ++r) {
      const double v = t.at(t.order[r], c);
      a = v < a ? v : a;
      b = v > b ? v : b;
    }
    if (b - a > widest) {
      widest = b - a;
      best = c;
    }
  }
  const int mid = lo + (hi - lo) / 2;
  std::nth_element(t.order + lo, t.order + mid, t.order + hi,
                   [&](int a, int b) { return t.at(a, best) < t.at(b, best); });
  t.split_dim[mid] = best;
  build(t, lo, mid);
  build(t, mid + 1, hi);
}

// The k best candidates of one query, kept sorted by (distance, row).
struct candidates {
  int k, count;
  double *dist;
  int *row;
  double worst() const { return count < k ? INFINITY : dist[k - 1]; }
  void offer(double dd, int r) {
    if (count == k && !(dd < dist[k - 1] || (dd == dist[k - 1] && r < row[k - 1]))) return;
    int pos = count < k ? count++ : k - 1;
    while (pos > 0 && (dd < dist[pos - 1] || (dd == dist[pos - 1] && r < row[pos - 1]))) {
      dist[pos] = dist[pos - 1];
      row[pos] = row[pos - 1];
      --pos;
    }
    dist[pos] = dd;
    row[pos] = r;
  }
};

// Every row of a range on the far side of a split lies at least the gap to the split in
// that column from the query; its squared distance, a sum of non-negative terms rounded
// upwards monotonically, is at least the rounded square of that gap. A range is skipped
// only when that bound exceeds the k-th distance, so rows at the k-th distance (ties) are
// still seen.
void search(const knn_tree &t, int lo, int hi, int query, candidates &best) {
  if (hi - lo <= leaf_size) {
    for (int r = lo; r < hi; ++r) {
      const int row = t.order[r];
      if (row != query) best.offer(squared_distance(t, query, row), row);
    }
    return;
  }
  const int mid = lo + (hi - lo) / 2;
  const int row = t.order[mid];
  const int c = t.split_dim[mid];
  const double gap = t.at(query, c) - t.at(row, c);
  if (row != query) best.offer(squared_distance(t, query, row), row);
  const bool left_first = gap <= 0.0;
  if (left_first)
    search(t, lo, mid, query, best);
  else
    search(t, mid + 1, hi, query, best);
  if (!(gap * gap > best.worst())) {
    if (left_first)
      search(t, mid + 1, hi, query, best);
    else
      search(t, lo, mid, query, best);
  }
}

}  // namespace

extern "C" int compute_attribute_knn(int n, int d, const double *x, int k, int nthreads, int *order,
                                     int *split_dim, double *work_dist, int *work_row,
                                     int *neighbours) {
  knn_tree t{n, d, x, order, split_dim};
  for (int i = 0; i < n; ++i) order[i] = i;
  build(t, 0, n);
  const int team = tarnwick::decide_team(nthreads, tarnwick::team_work{(int64_t)n * 64, n});
#pragma omp parallel for num_threads(team) schedule(static)
  for (int i = 0; i < n; ++i) {
#ifdef _OPENMP
    const int thread = omp_get_thread_num();
#else
    const int thread = 0;
#endif
    candidates best{k, 0, work_dist + (int64_t)thread * k, work_row + (int64_t)thread * k};
    search(t, 0, n, i, best);
    for (int j = 0; j < k; ++j) neighbours[(int64_t)j * n + i] = best.row[j];
  }
  tarnwick::team_ran(team);
  return team;
}

TARNWICK_EXACT_END
