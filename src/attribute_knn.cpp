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
  double *points;   // the rows in tree order, row by row (d values each), once built
  double at(int row, int col) const { return x[(int64_t)col * n + row]; }
  const double *point(int pos) const { return points + (int64_t)pos * d; }
};

// The squared distance of two rows (d values each), the columns summed in order.
double squared_distance(const double *a, const double *b, int d) {
  double s = 0.0;
  for (int c = 0; c < d; ++c) {
    const double diff = a[c] - b[c];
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
// still seen. Positions are in tree order; candidates are ranked by their rows.
void search(const knn_tree &t, int lo, int hi, int query, candidates &best) {
  const double *q = t.point(query);
  if (hi - lo <= leaf_size) {
    for (int r = lo; r < hi; ++r)
      if (r != query) best.offer(squared_distance(q, t.point(r), t.d), t.order[r]);
    return;
  }
  const int mid = lo + (hi - lo) / 2;
  const int c = t.split_dim[mid];
  const double gap = q[c] - t.point(mid)[c];
  if (mid != query) best.offer(squared_distance(q, t.point(mid), t.d), t.order[mid]);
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
                                     int *split_dim, double *points, double *work_dist,
                                     int *work_row, int *neighbours) {
  knn_tree t{n, d, x, order, split_dim, points};
  for (int i = 0; i < n; ++i) order[i] = i;
  build(t, 0, n);
  for (int p = 0; p < n; ++p)
    for (int c = 0; c < d; ++c) points[(int64_t)p * d + c] = t.at(order[p], c);
  const int team = tarnwick::decide_team(nthreads, tarnwick::team_work{(int64_t)n * 64, n});
  // The queries in tree order, so that consecutive ones walk the same part of the tree.
#pragma omp parallel for num_threads(team) schedule(static)
  for (int p = 0; p < n; ++p) {
#ifdef _OPENMP
    const int thread = omp_get_thread_num();
#else
    const int thread = 0;
#endif
    candidates best{k, 0, work_dist + (int64_t)thread * k, work_row + (int64_t)thread * k};
    search(t, 0, n, p, best);
    for (int j = 0; j < k; ++j) neighbours[(int64_t)j * n + order[p]] = best.row[j];
  }
  tarnwick::team_ran(team);
  return team;
}

TARNWICK_EXACT_END
