// Prototype benchmark: the permutation pass with G observations in flight per thread
// (interleaved.h) against the library's pass and the bare loop, bivariate Moran on a queen
// grid. Checks that the interleaved pass writes the library's bits.
//
//   bench_interleave MODE N NPERM THREADS REPS
//
// MODE: engine or ilv (4 lanes). Environment: POOL=array|overlay, PIPE=0|1 (force
// the pipeline off or on), HUGE=1 (large blocks on transparent huge pages), SCALAR=1 (lane
// draws without AVX2), NOLOG=1 (refill the array pools instead of undoing them), LANES1=1
// (one observation at a time), NOCHECK=1 (skip the comparison with the library).
#define CSTACK_DEFNS 1
#include <Rembedded.h>
#include <Rinterface.h>
#include <omp.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "interleaved.h"

namespace tarnwick {
namespace proto {
// Process-wide switches that main fills from the environment before the first pass. Zero leaves
// the choice automatic or the feature off; force_pool takes 1 for array and 2 for overlay, and
// force_pipeline takes 1 for off and 2 for on, so that an unset PIPE stays distinct from PIPE=0.
int force_pool = 0, force_pipeline = 0, use_huge = 0, force_scalar = 0;
}
}  // namespace tarnwick

namespace {
using namespace tarnwick;

// The statistic handed to interleaved_pass. It borrows x and y, so main's vectors must outlive
// every pass.
struct bimoran_stat : no_extra_skips, folded_tail {
  const double *x, *y;
  struct obs_t {
    double xi, W;
  };
  obs_t prepare(int i, int, double W) const { return {x[i], W}; }
  void prefetch(int c) const { __builtin_prefetch(y + c); }
  double permuted(const obs_t &o, const int *drawn, const double *w, int k) const {
    double L = 0.0;
    // Summed in slot order: floating-point addition is not associative, and another order could
    // change the low bits that outs::same compares.
    for (int t = 0; t < k; ++t) L += y[drawn[t]] * w[t];
    // A row without positive total weight keeps its raw sum, which avoids dividing zero by zero.
    if (o.W > 0) L = L / o.W;
    return L * o.xi;
  }
};

struct grid {
  int n;
  std::vector<int> row_ptr, col_idx;
  std::vector<double> weights;
};

grid queen_grid(int n) {
  int nr = 1;
  // Keeps the largest divisor not above the square root: n = 12 gives 3 rows of 4, a prime n a
  // single row. The 64-bit product keeps d * d from overflowing.
  for (int d = 1; (int64_t)d * d <= n; ++d)
    if (n % d == 0) nr = d;
  const int nc = n / nr;
  grid g;
  g.n = n;
  g.row_ptr.assign((size_t)n + 1, 0);
  for (int r = 0; r < nr; ++r)
    for (int c = 0; c < nc; ++c) {
      for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc) {
          if (dr == 0 && dc == 0) continue;
          const int rr = r + dr, cc = c + dc;
          if (rr < 0 || rr >= nr || cc < 0 || cc >= nc) continue;
          g.col_idx.push_back(rr * nc + cc);
        }
      // Cells are visited in row-major order, so the running size is the end of this cell's row
      // and the start of the next. On a 3 x 4 grid cell 0 has neighbours 1, 4 and 5, so row_ptr[1]
      // is 3.
      g.row_ptr[(size_t)r * nc + c + 1] = (int)g.col_idx.size();
    }
  g.weights.assign(g.col_idx.size(), 1.0);
  return g;
}

std::vector<double> values(int n, uint64_t salt) {
  std::vector<double> v((size_t)n);
  uint64_t z = 0x5EEDULL ^ (salt * 0x9E3779B97F4A7C15ULL);
  // The shift leaves 53 bits, which a double holds exactly; scaling by 2^-52 gives [0, 2), and
  // subtracting 1 gives [-1, 1).
  for (int i = 0; i < n; ++i) v[i] = (double)(splitmix64_step(&z) >> 11) * 0x1.0p-52 - 1.0;
  return v;
}

struct outs {
  std::vector<double> p, mean, var, skew, kurt;
  explicit outs(int n) : p(n), mean(n), var(n), skew(n), kurt(n) {}
  bool same(const outs &o) const {
    auto eq = [](const std::vector<double> &a, const std::vector<double> &b) {
      // Compares bytes, not values: identical NaNs match, while 0.0 and -0.0 differ.
      return memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
    };
    return eq(p, o.p) && eq(mean, o.mean) && eq(var, o.var) && eq(skew, o.skew) &&
           eq(kurt, o.kurt);
  }
};

void run_ilv(const graph &gr, const inference_setup &set, outs &o, const bimoran_stat &stat) {
  scratch s{};
  const inference_out out{o.p.data(), o.mean.data(), o.var.data(), o.skew.data(), o.kurt.data()};
  run_inference(&s, [&] { return proto::interleaved_pass(gr, set, out, stat, &s); });
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 6) return 2;
  const std::string mode = argv[1];
  const int n = atoi(argv[2]), nperm = atoi(argv[3]), threads = atoi(argv[4]),
            reps = atoi(argv[5]);
  const char *pool = getenv("POOL");
  if (pool) proto::force_pool = strcmp(pool, "array") == 0 ? 1 : 2;
  const char *pipe = getenv("PIPE");
  if (pipe) proto::force_pipeline = atoi(pipe) ? 2 : 1;
  proto::use_huge = getenv("HUGE") && atoi(getenv("HUGE"));
  proto::force_scalar = getenv("SCALAR") && atoi(getenv("SCALAR"));
  // The final 0 keeps an R_HOME that is already set.
  setenv("R_HOME", R_HOME_DIR_FALLBACK, 0);
  const char *rargv[] = {"bench", "--vanilla", "--silent", "--no-echo"};
  Rf_initEmbeddedR(4, (char **)rargv);
  // Turns off R's stack check, since worker threads run on stacks of their own. It must follow the
  // initialisation, which sets the limit itself.
  R_CStackLimit = (uintptr_t)-1;

  const grid g = queen_grid(n);
  const std::vector<double> x = values(n, 1), y = values(n, 2);
  std::vector<int> na((size_t)n, 0), cluster((size_t)n);
  std::vector<double> bim((size_t)n), lag((size_t)n);
  // Fills bim, the observed values that both passes take as input.
  compute_bimoran(n, g.row_ptr.data(), g.col_idx.data(), g.weights.data(), x.data(), y.data(),
                  na.data(), bim.data(), lag.data(), cluster.data(), threads);
  const graph gr{n, g.row_ptr.data(), g.col_idx.data(), g.weights.data(), na.data()};
  bimoran_stat stat;
  stat.x = x.data();
  stat.y = y.data();
  // The seed must equal the one in the engine lambda below, or the two passes would draw different
  // permutations.
  const inference_setup set{bim.data(), nperm, 123456789ULL, threads, 0};

  outs ref(n), o(n);
  auto engine = [&](outs &r) {
    compute_bimoran_pvalues(n, gr.row_ptr, gr.col_idx, gr.weights, x.data(), y.data(),
                            na.data(), bim.data(), nperm, 123456789ULL, threads, 0, r.p.data(),
                            r.mean.data(), r.var.data(), r.skew.data(), r.kurt.data());
  };
  auto run = [&](outs &r) {
    if (mode == "engine")
      engine(r);
    else
      run_ilv(gr, set, r, stat);
  };
  std::vector<double> times;
  for (int r = 0; r < reps; ++r) {
    const double t0 = omp_get_wtime();
    run(o);
    times.push_back(omp_get_wtime() - t0);
  }
  const bool check = !getenv("NOCHECK");
  bool same = true;
  // The reference runs after the timed loop, so it adds nothing to the times; o holds the last
  // repetition's results.
  if (check && mode != "engine") {
    engine(ref);
    same = ref.same(o);
  }
  std::sort(times.begin(), times.end());
  // With an even count this takes the upper middle value: the third smallest of 4.
  const double med = times[times.size() / 2];
  // One draw per neighbour entry and permutation: a 3 x 3 grid has 40 entries, so 999 permutations
  // make 39960 draws. ns_draw divides wall time by this, whatever the thread count.
  const double draws = (double)g.col_idx.size() * nperm;
  printf("%s%s,n=%d,nperm=%d,threads=%d,pool=%s,pipe=%s,huge=%d,median_s=%.4f,min_s=%.4f,ns_draw=%.3f,bits=%s\n",
         mode.c_str(), proto::force_scalar ? "-scalar" : "", n, nperm, threads, pool ? pool : "auto", pipe ? pipe : "auto",
         proto::use_huge, med, times[0], med / draws * 1e9,
         !check || mode == "engine" ? "-" : same ? "same" : "DIFFERENT");
  fflush(stdout);
  // Skips R's shutdown and the exit handlers. _exit does not flush stdio, hence the fflush before
  // it.
  _exit(0);
}
