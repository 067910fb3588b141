// The Mann-Kendall statistic of many series in O(T log T) each: S from the inversions a
// stable merge sort counts, the tie groups from the sorted values. Integer counts only, so
// the results are exact; serial, no allocation (the caller owns the workspace), no R API.
#include <math.h>
#include <stdint.h>

#include "exact_arithmetic.h"
#include "tarnwick.h"

TARNWICK_EXACT_BEGIN

namespace {

// Sorts a[0 .. m) ascending (tmp holds m doubles) and returns the number of pairs i < j
// with a[i] > a[j]; equal values are never counted (the merge takes the left one first).
int64_t sort_counting_inversions(double *a, double *tmp, int m) {
  int64_t inversions = 0;
  for (int width = 1; width < m; width *= 2) {
    for (int lo = 0; lo < m; lo += 2 * width) {
      const int mid = lo + width < m ? lo + width : m;
      const int hi = lo + 2 * width < m ? lo + 2 * width : m;
      int i = lo, j = mid, out = lo;
      while (i < mid && j < hi) {
        if (a[i] <= a[j]) {
          tmp[out++] = a[i++];
        } else {
          inversions += mid - i;
          tmp[out++] = a[j++];
        }
      }
      while (i < mid) tmp[out++] = a[i++];
      while (j < hi) tmp[out++] = a[j++];
      for (int q = lo; q < hi; ++q) a[q] = tmp[q];
    }
  }
  return inversions;
}

}  // namespace

extern "C" void compute_mann_kendall(int nr, int nc, const double *x, double *work, double *s,
                                     double *tie_var, double *tie_pairs, int *n_used) {
  double *values = work;
  double *tmp = work + nc;
  for (int r = 0; r < nr; ++r) {
    int m = 0;
    for (int t = 0; t < nc; ++t) {
      const double v = x[(int64_t)t * nr + r];
      if (!isnan(v)) values[m++] = v;
    }
    const int64_t inversions = sort_counting_inversions(values, tmp, m);
    int64_t var_ties = 0, pair_ties = 0;
    for (int g = 0; g < m;) {
      int e = g + 1;
      while (e < m && values[e] == values[g]) ++e;
      const int64_t size = e - g;
      var_ties += size * (size - 1) * (2 * size + 5);
      pair_ties += size * (size - 1) / 2;
      g = e;
    }
    const int64_t pairs = (int64_t)m * (m - 1) / 2;
    // Pairs in time order rise or fall unless tied: S = rising - falling.
    s[r] = (double)(pairs - pair_ties - 2 * inversions);
    tie_var[r] = (double)var_ties;
    tie_pairs[r] = (double)pair_ties;
    n_used[r] = m;
  }
}

TARNWICK_EXACT_END
