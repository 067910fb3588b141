// The plain reference of the five statistics (see reference.h). Serial and slow on purpose:
// nothing here is shared with the library except the exported splitmix64 and rng_int.
#include "reference.h"

#include <math.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace ref {

using fx::Inputs;
using fx::Results;
using fx::Stat;

namespace {

// At most one of the three flags is set, since an excluded row returns before its bounds are read.
// None being set does not mean there are neighbours: a row whose entries are self links or
// excluded observations has nbr empty and W 0, so callers test nbr or W separately.
struct Row {
  bool excluded = false, empty = false, reversed = false;
  std::vector<int> nbr;   // valid neighbours in entry order
  std::vector<double> w;  // their weights
  double W = 0.0;         // their total, in entry order
};

// Gathers row i of the sparse graph for the observed and permuted passes alike. A repeated
// neighbour stays in as separate entries, each with its own weight. A reversed row yields no
// neighbours because the loop body does not run.
Row scan(const fx::Graph &g, int i) {
  Row row;
  if (g.na_flag[i] != 0) {
    row.excluded = true;
    return row;
  }
  const int s = g.row_ptr[i], e = g.row_ptr[i + 1];
  row.empty = s == e;
  row.reversed = s > e;
  if (s < e) {  // one allocation each: large graphs scan many rows
    row.nbr.reserve(e - s);
    row.w.reserve(e - s);
  }
  for (int j = s; j < e; ++j) {
    const int c = g.col_idx[j];
    // Self links and excluded neighbours drop out together with their weights, so W covers just
    // the kept entries. The column index is 0-based and is used to read na_flag unchecked, so it
    // must lie in 0 .. n-1.
    if (c == i || g.na_flag[c] != 0) continue;
    row.nbr.push_back(c);
    row.w.push_back(g.weights[j]);
    row.W = row.W + g.weights[j];
  }
  return row;
}

// Sums the first column over usable observations in ascending order. Observations without
// neighbours count too, so the total does not depend on the rows of the graph.
double usable_sum(const Inputs &in) {
  double S = 0.0;
  for (int i = 0; i < in.g.n; ++i)
    if (in.g.na_flag[i] == 0) S = S + in.vars[0][i];
  return S;
}

std::vector<std::vector<double>> squares(const Inputs &in) {
  std::vector<std::vector<double>> sq;
  for (const auto &col : in.vars) {
    std::vector<double> s(col.size());
    for (size_t j = 0; j < col.size(); ++j) s[j] = col[j] * col[j];
    sq.push_back(s);
  }
  return sq;
}

// High/low sweeps of local G and G* over the observations `counted` selects.
void high_low(const Inputs &in, Results &r, const std::function<bool(int)> &counted) {
  // The threshold is the mean over the selected observations, and a value equal to it counts as
  // high: 1, 2 and 3 have mean 2 and get codes 2, 1 and 1. One NaN among the values makes the mean
  // NaN, the comparison false and each selected code 2.
  double sum = 0.0;
  int count = 0;
  for (int i = 0; i < in.g.n; ++i)
    if (counted(i)) {
      sum = sum + r.value[i];
      ++count;
    }
  // With nothing selected the mean would be 0/0; the codes written by the caller stay as they are.
  if (count == 0) return;
  const double mean = sum / count;
  for (int i = 0; i < in.g.n; ++i)
    if (counted(i)) r.cluster[i] = mean <= r.value[i] ? 1 : 2;
}

// The value is x_i times the spatial lag of the second column. The code gives the quadrant of x_i
// and the lag: 1 both positive, 2 both negative, 3 negative x_i with positive lag, 4 positive x_i
// with negative lag.
void observed_bimoran(const Inputs &in, Results &r) {
  const auto &x = in.vars[0], &y = in.vars[1];
  for (int i = 0; i < in.g.n; ++i) {
    const Row row = scan(in.g, i);
    if (row.excluded) {
      r.value[i] = 0.0, r.sp_lag[i] = 0.0, r.cluster[i] = 5;
    } else if (row.empty) {
      r.value[i] = 0.0, r.sp_lag[i] = 0.0, r.cluster[i] = 6;
    } else if (row.reversed) {
      // The product is written out instead of a plain 0 because x_i * 0.0 is NaN for a NaN or
      // infinite x_i and a negative zero for a negative one.
      r.sp_lag[i] = 0.0, r.value[i] = x[i] * 0.0, r.cluster[i] = 0;
    } else {
      double W = 0.0, S = 0.0;
      for (size_t t = 0; t < row.nbr.size(); ++t) {
        W = W + row.w[t];
        S = S + y[row.nbr[t]] * row.w[t];
      }
      // A weight total that is zero or negative leaves the lag as the raw sum. A row left without
      // neighbours by scan also comes through here: its lag is 0 and its code 0, not the 6 of an
      // empty row.
      const double lag = W > 0 ? S / W : S;
      r.sp_lag[i] = lag;
      r.value[i] = x[i] * lag;
      int code = 0;
      if (x[i] > 0) {
        if (lag > 0)
          code = 1;
        else if (lag < 0)
          code = 4;
      } else if (x[i] < 0) {
        if (lag < 0)
          code = 2;
        else if (lag > 0)
          code = 3;
      }
      r.cluster[i] = code;
    }
  }
}

// The value is the weighted mean of (x_i - x_j)^2 in expanded form, x_i^2 - 2 x_i lag + Q / W.
// With x_i = 3 and neighbours 1 and 5 of weight 1, the lag is 3 and Q / W is 13, giving 9 - 18 +
// 13 = 4, the mean of 4 and 4.
void observed_geary(const Inputs &in, Results &r) {
  const auto &x = in.vars[0];
  const auto sq = squares(in)[0];
  for (int i = 0; i < in.g.n; ++i) {
    const Row row = scan(in.g, i);
    if (row.excluded) {
      r.value[i] = 0, r.cluster[i] = 5;
      continue;
    }
    if (row.empty || row.reversed) {
      r.value[i] = 0, r.cluster[i] = 6;
      continue;
    }
    double W = 0.0, L = 0.0, Q = 0.0;
    for (size_t t = 0; t < row.nbr.size(); ++t) {
      W = W + row.w[t];
      L = L + x[row.nbr[t]] * row.w[t];
      Q = Q + sq[row.nbr[t]] * row.w[t];
    }
    // Catches rows whose entries were all dropped as well as weights that cancel out; either would
    // divide by zero below.
    if (W == 0) {
      r.value[i] = 0, r.cluster[i] = 6;
      continue;
    }
    const double lag = L / W;
    r.value[i] = (sq[i] - (x[i] + x[i]) * lag) + Q / W;
    // Code 4 is the default for what the tests below leave over: x_i or the lag equal to zero,
    // NaN, or a positive x_i with a negative lag. The inference pass later rewrites these codes by
    // side of the mean, keeping 1 and 2 on the lower side.
    int code = 4;
    if (x[i] > 0) {
      if (lag > 0) code = 1;
    } else if (x[i] < 0) {
      if (lag < 0)
        code = 2;
      else if (lag > 0)
        code = 3;
    }
    r.cluster[i] = code;
  }
}

// Averages the single-variable Geary value over the columns, with one weight total shared by all
// of them. A computed observation keeps code 0 here; 1 or 2 is written by the permutation pass.
void observed_multigeary(const Inputs &in, Results &r) {
  const int nvar = (int)in.vars.size();
  const auto sq = squares(in);
  for (int i = 0; i < in.g.n; ++i) {
    r.cluster[i] = 0;
    const Row row = scan(in.g, i);
    if (row.excluded) {
      r.value[i] = 0, r.cluster[i] = 3;
      continue;
    }
    if (row.empty || row.reversed) {
      r.value[i] = 0, r.cluster[i] = 4;
      continue;
    }
    if (row.W == 0) {
      r.value[i] = 0, r.cluster[i] = 4;
      continue;
    }
    double acc = 0.0;
    for (int v = 0; v < nvar; ++v) {
      const auto &xv = in.vars[v];
      double L = 0.0, Q = 0.0;
      for (size_t t = 0; t < row.nbr.size(); ++t) {
        L = L + xv[row.nbr[t]] * row.w[t];
        Q = Q + row.w[t] * sq[v][row.nbr[t]];
      }
      // Keep the grouping: floating-point addition is not associative, so another order of these
      // terms can change the last bits of the value.
      acc = acc + ((sq[v][i] - (xv[i] + xv[i]) * (L / row.W)) + Q / row.W);
    }
    r.value[i] = acc / (double)nvar;
  }
}

// Each value is the weighted sum over the neighbours divided by the sum of all other usable
// values. The numerator is not divided by W. For x = 1, 2, 3, observation 0 with observation 1 as
// its one neighbour of weight 1 gets 2 / (6 - 1) = 0.4.
void observed_localg(const Inputs &in, Results &r) {
  const int n = in.g.n;
  if (n < 1) return;
  const auto &x = in.vars[0];
  const double S = usable_sum(in);
  for (int i = 0; i < n; ++i) {
    r.cluster[i] = 0;
    const Row row = scan(in.g, i);
    if (row.excluded) {
      r.value[i] = 0, r.cluster[i] = 3;
      continue;
    }
    if (row.empty || row.reversed || row.nbr.empty() || row.W == 0) {
      r.value[i] = 0, r.cluster[i] = 4;
      continue;
    }
    double L = 0.0;
    for (size_t t = 0; t < row.nbr.size(); ++t) L = L + row.w[t] * x[row.nbr[t]];
    const double D = S - x[i];
    // The other usable values sum to zero, so the ratio is undefined. The code is the same 3 as
    // for an excluded observation, and the sweep at the end leaves both out of its mean.
    if (D == 0) {
      r.value[i] = 0, r.cluster[i] = 3;
      continue;
    }
    r.value[i] = L / D;
  }
  high_low(in, r,
           [&](int i) { return in.g.na_flag[i] == 0 && r.cluster[i] != 3 && r.cluster[i] != 4; });
}

// Like local G, but the own value joins the neighbours and the divisor is the full sum S, the same
// for each observation.
void observed_localgstar(const Inputs &in, Results &r) {
  const int n = in.g.n;
  if (n < 1) return;
  const auto &x = in.vars[0];
  const double S = usable_sum(in);
  // No value can be divided by S, so the codes come straight from the row bounds. This happens
  // before any exclusion test: an excluded observation with an empty row gets 4 here, whereas the
  // loop below would give it 3.
  if (S == 0) {
    for (int i = 0; i < n; ++i) {
      r.value[i] = 0;
      r.cluster[i] = in.g.row_ptr[i] == in.g.row_ptr[i + 1] ? 4 : 3;
    }
    return;
  }
  for (int i = 0; i < n; ++i) {
    r.cluster[i] = 0;
    const Row row = scan(in.g, i);
    if (row.excluded) {
      r.value[i] = 0, r.cluster[i] = 3;
      continue;
    }
    if (row.empty || row.reversed || row.nbr.empty() || row.W == 0) {
      r.value[i] = 0, r.cluster[i] = 4;
      continue;
    }
    double L = 0.0;
    for (size_t t = 0; t < row.nbr.size(); ++t) L = L + row.w[t] * x[row.nbr[t]];
    const double k = (double)row.nbr.size();
    // L / W * k rescales the neighbours' weights to total k, then x_i joins with weight 1, making
    // k + 1 in all. With x_i = 4, neighbours 1 and 3 of weight 0.5 each and S = 10: (2 * 2 + 4) /
    // 3 / 10, about 0.267.
    r.value[i] = ((L / row.W) * k + x[i]) / (k + 1) / S;
  }
  high_low(in, r, [&](int i) { return in.g.na_flag[i] == 0 && r.cluster[i] != 4; });
}

// Local join count: at x_i == 1 the weighted count of usable neighbours with z_j (vars[1]),
// entries in order; codes 1 tested, 2 not tested, 3 excluded, 4 no usable neighbour.
void observed_localjc(const Inputs &in, Results &r) {
  const auto &x = in.vars[0], &z = in.vars[1];
  for (int i = 0; i < in.g.n; ++i) {
    const Row row = scan(in.g, i);
    r.value[i] = 0.0;
    if (row.excluded) {
      r.cluster[i] = 3;
    } else if (row.empty || row.reversed || row.nbr.empty()) {
      // Tested before x_i, so an observation without usable neighbours gets 4 whether or not its
      // x_i is 1.
      r.cluster[i] = 4;
    } else if (x[i] != 1) {
      r.cluster[i] = 2;
    } else {
      double L = 0.0;
      for (size_t t = 0; t < row.nbr.size(); ++t) L = L + z[row.nbr[t]] * row.w[t];
      // R tells NA from NaN by the bits of the NaN, and arithmetic may carry either along; writing
      // R_NaN gives one fixed form.
      r.value[i] = std::isnan(L) ? R_NaN : L;
      r.cluster[i] = 1;
    }
  }
}

// LOSH's residuals as the statistic reads them (vars[0] e, vars[1] the flags has): `none`
// flags the excluded observations and those with has != 1; mean the mean of the others'
// residuals in ascending order (0 without any).
struct LoshResiduals {
  std::vector<double> e;
  std::vector<int> none;
  double mean = 0.0;
};

// Only the flagged observations are kept out of the mean; their entries in e are still copied. A
// flag other than exactly 1, NaN included, means no residual.
LoshResiduals read_residuals(const Inputs &in) {
  const int n = in.g.n;
  LoshResiduals res{in.vars[0], std::vector<int>(n, 1), 0.0};
  double sum = 0.0;
  int count = 0;
  for (int i = 0; i < n; ++i) {
    res.none[i] = in.g.na_flag[i] != 0 || in.vars[1][i] != 1;
    if (res.none[i] == 0) {
      sum = sum + res.e[i];
      ++count;
    }
  }
  if (count > 0) res.mean = sum / count;
  return res;
}

// The graph of LOSH's second step: the observations without a residual excluded.
fx::Graph residual_graph(const Inputs &in, const LoshResiduals &res) {
  fx::Graph g = in.g;
  // Through these flags scan drops neighbours without a residual and reports such an observation
  // itself as excluded.
  g.na_flag = res.none;
  return g;
}

// LOSH: H_i = sum_j w_ij e_j / (ebar W) over the neighbours with a residual; codes 1
// tested, 2 undefined (ebar 0), 3 excluded, 4 no residual or no neighbour with one.
void observed_losh(const Inputs &in, Results &r) {
  if (in.g.n < 1) return;
  const LoshResiduals res = read_residuals(in);
  const fx::Graph g2 = residual_graph(in, res);
  for (int i = 0; i < in.g.n; ++i) {
    r.value[i] = 0.0;
    // Reads the original flags, because the residual graph marks both kinds alike and could not
    // tell code 3 from code 4.
    if (in.g.na_flag[i] != 0) {
      r.cluster[i] = 3;
      continue;
    }
    const Row row = scan(g2, i);
    if (row.excluded || row.empty || row.reversed || row.nbr.empty() || row.W == 0) {
      r.cluster[i] = 4;
      continue;
    }
    // Comes after the neighbour test, so with a zero mean the observations lacking neighbours
    // still get 4 and the others 2.
    if (res.mean == 0) {
      r.cluster[i] = 2;
      continue;
    }
    double L = 0.0;
    for (size_t t = 0; t < row.nbr.size(); ++t) L = L + row.w[t] * res.e[row.nbr[t]];
    // With neighbours' residuals 3 and 5 of weight 1 and a mean of 2, the value is 8 / (2 * 2) =
    // 2.
    const double h = L / (res.mean * row.W);
    r.value[i] = std::isnan(h) ? R_NaN : h;
    r.cluster[i] = 1;
  }
}

// What one statistic adds to the permutation procedure.
struct Policy {
  // Extra skip before the row is read (local G's zero denominator).
  std::function<bool(int i)> skip_early = [](int) { return false; };
  // Extra skip once the weights are gathered (local G*'s zero weight total).
  std::function<bool(double W)> skip_gathered = [](double) { return false; };
  // The permuted value from the drawn observations (first k pool slots).
  std::function<double(int i, const std::vector<int> &pool, const Row &row)> permuted;
  // Geary tail rule (with the codes it writes) instead of the smaller-tail rule.
  bool geary = false;
  // The upper tail only (join count): (A + 1) / (N + 1), or the upper mid-p tail.
  bool upper_tail = false;
  int lower_code_multi = 0;  // 0: local Geary codes; else the multivariate codes 1 / 2
  // The own value drawn too: the pool is every usable observation, the row's slots are
  // i's (weight 1) then the neighbours' with weights (w / W) * k, and the observed value
  // is the permuted value of the slots filled in that order.
  bool own_drawn = false;
};

// Touches the permutation outputs alone; the value and the code from the observed pass stay.
void write_nan(Results &r, int i) {
  r.p_val[i] = r.mean[i] = r.var[i] = r.skew[i] = r.kurt[i] = R_NaN;
}

// The counts of a skipped observation, where counts are asked for.
void skip_counts(TailCounts *counts, int i) {
  if (counts) counts->below[i] = counts->tied[i] = counts->above[i] = -1;
}

// Runs the procedure for every observation, or for those in *only (each independently of
// the others: its stream comes from (seed, i) and its pool is refilled).
void permutation_pass(const Inputs &in, Results &r, int nperm, uint64_t seed, int mid_p,
                      const Policy &pol, const std::vector<int> *only, TailCounts *counts) {
  // r.value must already hold the observed statistic, and for the Geary rule r.cluster its codes,
  // since both are read below. The valid list is ascending, which fixes the starting order of each
  // pool and so which observation a given draw picks.
  const fx::Graph &g = in.g;
  const std::vector<int> valid = valid_list(g.na_flag);
  const int n_listed = only ? (int)only->size() : g.n;
  for (int o_ix = 0; o_ix < n_listed; ++o_ix) {
    const int i = only ? (*only)[o_ix] : o_ix;
    if (g.na_flag[i] != 0 || pol.skip_early(i)) {
      write_nan(r, i);
      skip_counts(counts, i);
      continue;
    }
    // Each observation has a stream of its own, so skipping one does not shift the draws of the
    // others.
    xoshiro_state st = fx::observation_stream(seed, i);

    const Row row = scan(g, i);
    if (row.empty || row.reversed || row.nbr.empty()) {
      write_nan(r, i);
      skip_counts(counts, i);
      continue;
    }
    // The pool refilled for this observation: every usable observation except i (or,
    // drawing the own value, every usable observation).
    std::vector<int> pool;
    pool.reserve(valid.size());
    for (int v : valid)
      if (v != i || pol.own_drawn) pool.push_back(v);
    const int m = (int)pool.size();
    // k slots are filled without replacement from m candidates. With three usable observations the
    // pool holds two, so a row listing one neighbour three times has k = 3 > 2 and cannot be
    // drawn.
    const int k = (int)row.nbr.size() + (pol.own_drawn ? 1 : 0);
    // A row with more valid entries than candidates (a repeated neighbour) is skipped.
    if (k > m || pol.skip_gathered(row.W)) {
      write_nan(r, i);
      skip_counts(counts, i);
      continue;
    }
    Row slots = row;
    double o = r.value[i];
    // Weights 1 and 3 (W = 4, two neighbours) become 0.5 and 1.5; with the own weight 1 in front
    // they total 3, the number of slots. The division relies on the zero-total skip above. The
    // observed value is recomputed with the permuted formula so that ties compare equal without
    // rounding differences; r.value is not changed.
    if (pol.own_drawn) {
      const double kn = (double)row.nbr.size();
      slots.nbr.insert(slots.nbr.begin(), i);
      slots.w.insert(slots.w.begin(), 1.0);
      for (size_t t = 1; t < slots.w.size(); ++t) slots.w[t] = (slots.w[t] / row.W) * kn;
      o = pol.permuted(i, slots.nbr, slots);
    }

    std::vector<double> vals;
    int at_or_above = 0, ties_above = 0;
    // A partial Fisher-Yates shuffle: slot t takes a random element from positions t .. m-1, so
    // the first k slots are a draw without replacement. The pool is not reset between
    // permutations, so each starts from the order the last one left, and the results depend on
    // running them in sequence.
    for (int p = 0; p < nperm; ++p) {
      for (int t = 0; t < k; ++t) {
        const int u = rng_int(&st, m - t);
        std::swap(pool[t], pool[t + u]);
      }
      const double v = pol.permuted(i, pool, slots);
      vals.push_back(v);
      // A NaN value fails both comparisons and therefore ends up on the below side when the
      // p-value helpers subtract at_or_above from nperm.
      if (v >= o) {
        ++at_or_above;
        if (v == o) ++ties_above;
      }
    }
    const Moments mo = moments(vals);
    // Counted by direct comparison, so NaN values fall in none of the three and the counts can
    // total less than nperm.
    if (counts) {
      int below = 0, tied = 0, above = 0;
      for (double v : vals) {
        below += v < o;
        tied += v == o;
        above += v > o;
      }
      counts->below[i] = below, counts->tied[i] = tied, counts->above[i] = above;
    }
    if (pol.upper_tail) {
      r.p_val[i] = upper_tail_pvalue(at_or_above, ties_above, nperm, mid_p);
    } else if (!pol.geary) {
      r.p_val[i] = smaller_tail_pvalue(at_or_above, ties_above, nperm, mid_p);
    } else {
      // Counts strictly below here, unlike the other rules: a NaN value lands in the upper
      // remainder nperm - (below + ties).
      int below = 0, ties = 0;
      for (double v : vals) {
        if (v < o) ++below;
        if (v == o) ++ties;
      }
      // A tie with the mean counts as the lower side. If either operand is NaN the test is false
      // and the upper side is taken. Ties belong to the lower count and are left out of the upper
      // one.
      const bool lower = o <= mo.mean;
      const int count = lower ? below + ties : nperm - (below + ties);
      r.p_val[i] = side_of_mean_pvalue(count, below, ties, nperm, mid_p);
      if (pol.lower_code_multi) {
        r.cluster[i] = lower ? 1 : 2;
      } else if (lower) {
        // Lower side, neighbours alike: the observed codes 1 and 2 already say which kind, and
        // anything else becomes 3. The upper side overwrites the code with 4 whatever it was.
        if (r.cluster[i] != 1 && r.cluster[i] != 2) r.cluster[i] = 3;
      } else {
        r.cluster[i] = 4;
      }
    }
    r.mean[i] = mo.mean, r.var[i] = mo.var, r.skew[i] = mo.skew, r.kurt[i] = mo.kurt;
  }
}

// Weighted sum of a column over the drawn observations, the t-th taking the t-th weight.
double drawn_sum(const std::vector<double> &col, const std::vector<int> &pool, const Row &row) {
  // The pool must have at least as many entries as there are weights; the pass ensures this by
  // skipping rows with k > m.
  double s = 0.0;
  for (size_t t = 0; t < row.w.size(); ++t) s = s + col[pool[t]] * row.w[t];
  return s;
}

}  // namespace

// LOSH's first step: |x_i - neighbours' weighted mean| to the power a_i. The two returned columns
// have the layout read_residuals expects in vars. Rows that cannot be used keep 0 in both, while a
// NaN residual still has its flag set to 1.
std::vector<std::vector<double>> losh_residuals(const Inputs &in) {
  const auto &x = in.vars[0], &a = in.vars[1];
  const int n = in.g.n;
  std::vector<double> e(n, 0.0), has(n, 0.0);
  for (int i = 0; i < n; ++i) {
    const Row row = scan(in.g, i);
    if (row.excluded || row.empty || row.reversed || row.nbr.empty() || row.W == 0) continue;
    double L = 0.0;
    for (size_t t = 0; t < row.nbr.size(); ++t) L = L + row.w[t] * x[row.nbr[t]];
    const double d = x[i] - L / row.W;
    // Exponents 2 and 1 avoid pow. With x_i = 5 and a neighbour mean of 2, d is 3 and the residual
    // is 9 for a_i = 2 and 3 for a_i = 1.
    const double v = a[i] == 2 ? d * d : a[i] == 1 ? fabs(d) : pow(fabs(d), a[i]);
    e[i] = std::isnan(v) ? R_NaN : v;
    has[i] = 1.0;
  }
  return {e, has};
}

// Returns 0-based positions in ascending order; the shuffles below use them to map slot q back to
// its observation.
std::vector<int> valid_list(const std::vector<int> &na_flag) {
  std::vector<int> valid;
  valid.reserve(na_flag.size());
  for (int i = 0; i < (int)na_flag.size(); ++i)
    if (na_flag[i] == 0) valid.push_back(i);
  return valid;
}

// With nperm 99 and 4 values at or above, B is 95 and p = (4 + 1) / 100 = 0.05. For mid-p with 2
// of those tied, I = 95 + 2 = 97 and p = min(0.97, 4 / 100) = 0.04. The cast truncates the half
// left by an odd number of ties.
double smaller_tail_pvalue(int at_or_above, int ties, int nperm, int mid_p) {
  const double N = nperm;
  const int A = at_or_above, B = nperm - at_or_above;
  if (!mid_p) return (std::min(A, B) + 1) / (N + 1);
  const int I = (int)(B + (ties + 2) * 0.5);
  return fmin(I / (N + 1), (N + 2 - I) / (N + 1));
}

// Without ties both forms agree: nperm 99 and 4 at or above give 5 / 100 plainly, and I = 96 with
// (101 - 96) / 100 for mid-p. Unlike the two-sided rule, the result can approach 1.
double upper_tail_pvalue(int at_or_above, int ties, int nperm, int mid_p) {
  const double N = nperm;
  if (!mid_p) return (at_or_above + 1) / (N + 1);
  // Mid-rank of the observed value from below, ties split in half, rounded down.
  const int below = nperm - at_or_above;
  const int I = (int)(below + (ties + 2) * 0.5);
  return (N + 2 - I) / (N + 1);
}

// The caller has already picked the side, which count reflects; mid-p ignores count and takes the
// smaller tail from below and ties. For nperm 99, 3 below and 1 tied on the lower side: count 4
// gives 0.05, while G = 4 gives 0.04.
double side_of_mean_pvalue(int count, int below, int ties, int nperm, int mid_p) {
  const double N = nperm;
  if (!mid_p) return (count + 1) / (N + 1);
  const int G = (int)((ties + 2) * 0.5 + below);
  return fmin(G / (N + 1), (N + 2 - G) / (N + 1));
}

// Variance divides by N - 1, and f converts the population skewness and kurtosis to that same
// variance: f^1.5 and f^2. For values 0 and 2 the mean is 1, the variance 2 and the kurtosis 1 *
// 0.25 - 3 = -2.75.
Moments moments(const std::vector<double> &vals) {
  const int nperm = (int)vals.size();
  const double N = nperm;
  const double f = (double)(nperm - 1) / (double)nperm;
  const double F3 = sqrt(f) * f, F4 = f * f;
  Moments mo;
  double sum = 0.0;
  for (double v : vals) sum = sum + v;
  mo.mean = sum / N;
  mo.skew = 0;
  mo.kurt = 0;
  // The mean is already 0/0, NaN, at this point; skewness and kurtosis stay 0. A single value goes
  // on instead, and its variance is 0/0, NaN.
  if (nperm == 0) {
    mo.var = 0.0 / (nperm - 1);
    return mo;
  }
  double S2 = 0.0, S3 = 0.0, S4 = 0.0;
  for (double v : vals) {
    const double d = v - mo.mean;
    S2 = S2 + d * d;
    S3 = S3 + (d * d) * d;
    S4 = S4 + d * ((d * d) * d);
  }
  mo.var = S2 / (nperm - 1);
  const double m2 = S2 / N;
  if (m2 > 0) {
    mo.skew = ((S3 / N) / (sqrt(m2) * m2)) * F3;
    mo.kurt = ((S4 / N) / (m2 * m2)) * F4 - 3;
  }
  // The mean of equal values can be off by rounding, which would leave tiny deviations and a
  // meaningless skewness and kurtosis; exact equality forces all three to 0. One value alone is
  // not treated this way.
  bool all_equal = nperm >= 2;
  for (double v : vals) all_equal = all_equal && v == vals[0];
  if (all_equal) mo.var = mo.skew = mo.kurt = 0;
  return mo;
}

void observed(Stat stat, const Inputs &in, Results &r) {
  switch (stat) {
    case Stat::bimoran:
      return observed_bimoran(in, r);
    case Stat::localgeary:
      return observed_geary(in, r);
    case Stat::localmultigeary:
      return observed_multigeary(in, r);
    case Stat::localg:
      return observed_localg(in, r);
    case Stat::localgstar:
    case Stat::localgstar_drawn:
      return observed_localgstar(in, r);
    case Stat::localjc:
      return observed_localjc(in, r);
    case Stat::losh:
      return observed_losh(in, r);
  }
}

namespace {

// Fills a Policy for the statistic and hands it to permutation_pass. The lambdas hold references
// to x and to columns of the inputs, which must outlive the pass.
void inference_of(Stat stat, const Inputs &in, Results &r, int nperm, uint64_t seed, int mid_p,
                  const std::vector<int> *only, TailCounts *counts) {
  // Both arms of the conditional are lvalues of one type, so x is a reference and not a copy; the
  // static vector gives it something lasting to refer to when there are no columns.
  static const std::vector<double> no_column;
  const auto &x = in.vars.empty() ? no_column : in.vars[0];
  Policy pol;
  switch (stat) {
    case Stat::bimoran: {
      const auto &y = in.vars[1];
      pol.permuted = [&](int i, const std::vector<int> &pool, const Row &row) {
        double L = drawn_sum(y, pool, row);
        if (row.W > 0) L = L / row.W;
        return L * x[i];
      };
      break;
    }
    case Stat::localgeary:
    case Stat::localmultigeary: {
      // The lambda is called after this block has ended, so it shares ownership of the squares; a
      // reference to a local would dangle.
      auto sq = std::make_shared<std::vector<std::vector<double>>>(squares(in));
      pol.geary = true;
      pol.lower_code_multi = stat == Stat::localmultigeary;
      const bool multi = stat == Stat::localmultigeary;
      const int nvar = multi ? (int)in.vars.size() : 1;
      pol.permuted = [&in, sq, multi, nvar](int i, const std::vector<int> &pool, const Row &row) {
        double acc = 0.0;
        for (int v = 0; v < nvar; ++v) {
          const auto &xv = in.vars[v];
          double L = drawn_sum(xv, pool, row), Q = 0.0;
          for (size_t t = 0; t < row.w.size(); ++t) Q = Q + row.w[t] * (*sq)[v][pool[t]];
          if (row.W > 0) {
            L = L / row.W;
            Q = Q / row.W;
          }
          const double term = ((*sq)[v][i] - L * (xv[i] + xv[i])) + Q;
          // The single-variable form returns its term directly, without the sum and the division
          // by nvar.
          if (!multi) return term;
          acc = acc + term;
        }
        return acc / (double)nvar;
      };
      break;
    }
    case Stat::localg: {
      if (in.g.n < 1) return;
      const double S = usable_sum(in);
      // The same zero denominator as in the observed pass, tested before any draw because S - x_i
      // does not change under permutation.
      pol.skip_early = [&x, S](int i) { return S - x[i] == 0; };
      pol.permuted = [&x, S](int i, const std::vector<int> &pool, const Row &row) {
        return drawn_sum(x, pool, row) / (S - x[i]);
      };
      break;
    }
    case Stat::localgstar: {
      if (in.g.n < 1) return;
      const double S = usable_sum(in);
      // Without a divisor there is nothing to permute: the listed observations, or all of them,
      // get NaN results and counts of -1.
      if (S == 0) {
        if (only)
          for (int i : *only) write_nan(r, i), skip_counts(counts, i);
        else
          for (int i = 0; i < in.g.n; ++i) write_nan(r, i), skip_counts(counts, i);
        return;
      }
      pol.skip_gathered = [](double W) { return W == 0; };
      pol.permuted = [&x, S](int i, const std::vector<int> &pool, const Row &row) {
        const double k = (double)row.w.size();
        // Only the neighbours are redrawn; x_i stays in place with weight 1, as in the observed
        // formula.
        return ((drawn_sum(x, pool, row) / row.W) * k + x[i]) / (k + 1) / S;
      };
      break;
    }
    case Stat::localgstar_drawn: {
      if (in.g.n < 1) return;
      const double S = usable_sum(in);
      if (S == 0) {
        if (only)
          for (int i : *only) write_nan(r, i), skip_counts(counts, i);
        else
          for (int i = 0; i < in.g.n; ++i) write_nan(r, i), skip_counts(counts, i);
        return;
      }
      pol.own_drawn = true;
      pol.skip_gathered = [](double W) { return W == 0; };
      pol.permuted = [&x, S](int, const std::vector<int> &pool, const Row &slots) {
        // The pass has already scaled the slot weights to total k + 1, which is also their number,
        // so dividing by that number gives the weighted mean with the own slot included.
        return drawn_sum(x, pool, slots) / (double)slots.w.size() / S;
      };
      break;
    }
    case Stat::localjc: {
      const auto &z = in.vars[1];
      pol.upper_tail = true;
      pol.skip_early = [&x](int i) { return x[i] != 1; };
      pol.permuted = [&z](int, const std::vector<int> &pool, const Row &row) {
        return drawn_sum(z, pool, row);
      };
      break;
    }
    case Stat::losh: {
      // The residuals held fixed; the permutations run on the graph without the
      // observations that have none.
      if (in.g.n < 1) return;
      const LoshResiduals res = read_residuals(in);
      // Putting the flags into the graph makes the pool, the rows and the exclusion test agree:
      // observations without a residual are neither drawn nor tested. Indices are unchanged, so
      // r.value still lines up.
      const Inputs second{residual_graph(in, res), {res.e}};
      const double ebar = res.mean;
      const auto &e = second.vars[0];
      pol.upper_tail = true;
      pol.skip_early = [ebar](int) { return ebar == 0; };
      pol.skip_gathered = [](double W) { return W == 0; };
      pol.permuted = [&e, ebar](int, const std::vector<int> &pool, const Row &row) {
        return drawn_sum(e, pool, row) / (ebar * row.W);
      };
      // Runs the pass inside the block because the lambdas refer to the residuals in second, which
      // ends with it.
      return permutation_pass(second, r, nperm, seed, mid_p, pol, only, counts);
    }
  }
  permutation_pass(in, r, nperm, seed, mid_p, pol, only, counts);
}

}  // namespace

void inference(Stat stat, const Inputs &in, Results &r, int nperm, uint64_t seed, int mid_p) {
  inference_of(stat, in, r, nperm, seed, mid_p, nullptr, nullptr);
}

// Gives the listed observations the same results as a full run, as no observation depends on
// another's draws; the rest of r is left untouched.
void inference_subset(Stat stat, const Inputs &in, Results &r, int nperm, uint64_t seed, int mid_p,
                      const std::vector<int> &observations) {
  inference_of(stat, in, r, nperm, seed, mid_p, &observations, nullptr);
}

void inference_subset_counts(Stat stat, const Inputs &in, Results &r, int nperm, uint64_t seed,
                             int mid_p, const std::vector<int> &observations, TailCounts &counts) {
  const int n = in.g.n;
  // Observations not listed keep the sentinel, so they can be told from the listed but skipped
  // ones, which get -1.
  counts.below.assign(n, fx::kSentinelCode);
  counts.tied.assign(n, fx::kSentinelCode);
  counts.above.assign(n, fx::kSentinelCode);
  inference_of(stat, in, r, nperm, seed, mid_p, &observations, &counts);
}

namespace {

// Two observations with z = -1 and 1, each the other's neighbour with weight 1, have m = 2, S0 = 2
// and ss = 2: Moran gives (2 / 2) * (-2 / 2) = -1 and Geary (1 / 4) * (8 / 2) = 1. m includes
// usable observations without neighbours.
double global_value(bool moran, const Inputs &in, const std::vector<double> &z, double ss) {
  const fx::Graph &g = in.g;
  const int m = (int)valid_list(g.na_flag).size();
  double S0 = 0.0, total = 0.0;
  for (int i = 0; i < g.n; ++i) {
    const Row row = scan(g, i);
    if (row.excluded || row.empty || row.reversed) continue;
    double part = 0.0;
    for (size_t t = 0; t < row.nbr.size(); ++t) {
      S0 = S0 + row.w[t];
      const double d = z[i] - z[row.nbr[t]];
      part = part + (moran ? row.w[t] * z[row.nbr[t]] : row.w[t] * (d * d));
    }
    total = total + (moran ? z[i] * part : part);
  }
  const double v =
      moran ? ((double)m / S0) * (total / ss) : ((double)(m - 1) / (2.0 * S0)) * (total / ss);
  return std::isnan(v) ? R_NaN : v;
}

}  // namespace

// Centres the usable values once and permutes the deviations. The mean and ss do not change when
// values move between observations, so ss is passed on to each permutation.
Global global_test(bool moran, const Inputs &in, int nperm, uint64_t seed) {
  const std::vector<int> valid = valid_list(in.g.na_flag);
  const auto &x = in.vars[0];
  double mean = 0.0;
  for (int i : valid) mean = mean + x[i];
  mean = mean / (double)valid.size();
  std::vector<double> z(in.g.n, 0.0);
  double ss = 0.0;
  for (int i : valid) {
    z[i] = x[i] - mean;
    ss = ss + z[i] * z[i];
  }
  Global out;
  out.observed = global_value(moran, in, z, ss);
  const int m = (int)valid.size();
  for (int p = 0; p < nperm; ++p) {
    // The stream is keyed by the permutation number, not by an observation, and the values are
    // refilled in order, so permutation p can be reproduced without running those before it.
    xoshiro_state st = fx::observation_stream(seed, p);
    std::vector<double> vals;
    for (int i : valid) vals.push_back(z[i]);
    for (int t = 0; t + 1 < m; ++t) std::swap(vals[t], vals[t + rng_int(&st, m - t)]);
    std::vector<double> y(in.g.n, 0.0);
    for (int q = 0; q < m; ++q) y[valid[q]] = vals[q];
    out.perms.push_back(global_value(moran, in, y, ss));
  }
  return out;
}

// Uses the same stream and swaps as global_test, so permutation p moves the same observations to
// the same places. Excluded observations keep their own values.
std::vector<double> permuted_values(const Inputs &in, int p, uint64_t seed) {
  const std::vector<int> valid = valid_list(in.g.na_flag);
  const int m = (int)valid.size();
  xoshiro_state st = fx::observation_stream(seed, p);
  std::vector<double> vals;
  for (int i : valid) vals.push_back(in.vars[0][i]);
  for (int t = 0; t + 1 < m; ++t) std::swap(vals[t], vals[t + rng_int(&st, m - t)]);
  std::vector<double> y = in.vars[0];
  for (int q = 0; q < m; ++q) y[valid[q]] = vals[q];
  return y;
}

namespace {

double cross_product(const Inputs &in, const std::vector<double> &y) {
  double total = 0.0;
  for (int i = 0; i < in.g.n; ++i) {
    const Row row = scan(in.g, i);
    if (row.excluded || row.empty || row.reversed) continue;
    double part = 0.0;
    for (size_t t = 0; t < row.nbr.size(); ++t) part = part + row.w[t] * y[row.nbr[t]];
    total = total + y[i] * part;
  }
  return total;
}

}  // namespace

Global global_g(const Inputs &in, int nperm, uint64_t seed) {
  double sum = 0.0, squares = 0.0;
  for (int i : valid_list(in.g.na_flag)) {
    sum = sum + in.vars[0][i];
    squares = squares + in.vars[0][i] * in.vars[0][i];
  }
  // Equals the sum of x_i x_j over ordered pairs with i != j: for 1, 2, 3 it is 36 - 14 = 22 = 2 *
  // (2 + 3 + 6). It is the same for each permutation, so it is computed once.
  const double denominator = sum * sum - squares;
  Global out;
  const auto value = [&](const std::vector<double> &y) {
    const double v = cross_product(in, y) / denominator;
    return std::isnan(v) ? R_NaN : v;
  };
  out.observed = value(in.vars[0]);
  for (int p = 0; p < nperm; ++p) out.perms.push_back(value(permuted_values(in, p, seed)));
  return out;
}

// Adds each weight to the cell at row code of i, column code of the neighbour; with K = 3, codes 2
// and 1 give cell 7. Codes must be 0 .. K-1, as the index is not checked. Both directions of a
// link are added separately.
std::vector<double> join_table(const Inputs &in, const std::vector<double> &codes, int K) {
  std::vector<double> table(K * K, 0.0);
  for (int i = 0; i < in.g.n; ++i) {
    const Row row = scan(in.g, i);
    if (row.excluded || row.empty || row.reversed) continue;
    for (size_t t = 0; t < row.nbr.size(); ++t) {
      double &cell = table[(int)codes[i] * K + (int)codes[row.nbr[t]]];
      cell = cell + row.w[t];
    }
  }
  for (double &cell : table)
    if (std::isnan(cell)) cell = R_NaN;
  return table;
}

// The order matters: inference compares its draws with r.value and, for the Geary statistics,
// rewrites r.cluster, so the observed pass has to fill both first.
Results run(Stat stat, const Inputs &in, int nperm, uint64_t seed, int mid_p) {
  Results r(in.g.n);
  observed(stat, in, r);
  inference(stat, in, r, nperm, seed, mid_p);
  return r;
}

}  // namespace ref
