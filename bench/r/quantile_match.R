# The quantile LISA (univariate and over two variables) and the neighbour match test
# against rgeoda's local_quantilelisa(), local_multiquantilelisa() and
# neighbor_match_test(), and spdep's local join count of the same indicator, side by side
# in one run on the same graphs and values:
#   Rscript bench/r/quantile_match.R [OUT.csv] [REPS]
# Graphs: queen grids of 100 x 100 and 316 x 316 square polygons (rgeoda builds its own
# queen weights from them, outside the timing). tarnwick and rgeoda on 1 and 4 threads (the
# shared machine's cap), spdep on one core (no threads). For the match test also the
# all-pairs search it replaced, on the smaller grid. Each time is the median of REPS calls
# (default 3; one call on the larger grid); the load average is written beside every row.
args <- commandArgs(trailingOnly = TRUE)
out_csv <- if (length(args) >= 1) args[1] else "bench/results/quantile-match.csv"
reps <- if (length(args) >= 2) as.integer(args[2]) else 3L
suppressPackageStartupMessages({ library(tarnwick); library(sf) })
have_rgeoda <- requireNamespace("rgeoda", quietly = TRUE)
have_spdep <- requireNamespace("spdep", quietly = TRUE)
nsim <- 999L
threads <- c(1L, 4L)

timed <- function(f, times) {
  stats::median(vapply(seq_len(times), function(r) {
    t0 <- proc.time()[["elapsed"]]
    f()
    proc.time()[["elapsed"]] - t0
  }, 0))
}

rows <- list()
add <- function(test, n, tool, threads, secs) {
  load <- scan("/proc/loadavg", what = "", n = 1, quiet = TRUE)
  rows[[length(rows) + 1L]] <<- data.frame(test = test, n = n, tool = tool, threads = threads,
                                           seconds = secs, load1 = as.numeric(load))
  cat(sprintf("%-34s n=%-7d %-9s %2d threads %9.3f s (load %s)\n", test, n, tool, threads,
              secs, load))
}

# The all-pairs search of the attribute neighbours that the k-d tree replaced (by blocks
# of rows, the distances by the expansion |a|^2 + |b|^2 - 2 a.b).
all_pairs_knn <- function(x, k) {
  n <- nrow(x)
  out <- matrix(0L, n, k)
  sq <- rowSums(x^2)
  block <- max(1L, floor(1e7 / n))
  for (start in seq(1L, n, by = block)) {
    rows <- start:min(n, start + block - 1L)
    d <- outer(sq[rows], sq, "+") - 2 * x[rows, , drop = FALSE] %*% t(x)
    d[cbind(seq_along(rows), rows)] <- Inf
    out[rows, ] <- t(apply(d, 1L, function(r) {
      kth <- sort.int(r, partial = k)[k]
      near <- which(r <= kth)
      near[order(r[near], near)][seq_len(k)]
    }))
  }
  out
}

set.seed(2026)
for (side in c(100L, 316L)) {
  n <- side * side
  r <- if (n > 20000) 1L else reps
  grid <- st_sf(geometry = st_make_grid(st_as_sfc(st_bbox(c(xmin = 0, ymin = 0, xmax = side,
                                                            ymax = side))), n = c(side, side)))
  w <- grid_weights(side, side)
  xy <- cbind(rep(seq_len(side), side) - 0.5, rep(seq_len(side), each = side) - 0.5)
  x <- stats::rnorm(n)
  y <- 0.5 * x + stats::rnorm(n)
  df <- data.frame(x = x, y = y)
  gw <- if (have_rgeoda) rgeoda::queen_weights(grid)
  for (t in threads) {
    add("quantile LISA (k 5, q 5)", n, "tarnwick", t, timed(function()
      local_quantile_lisa(x, w, k = 5, q = 5, nsim = nsim, seed = 1, threads = t), r))
    if (have_rgeoda)
      add("quantile LISA (k 5, q 5)", n, "rgeoda", t, timed(function()
        rgeoda::local_quantilelisa(gw, df["x"], k = 5, q = 5, permutations = nsim,
                                   cpu_threads = t), r))
    add("multivariate quantile LISA (2 var.)", n, "tarnwick", t, timed(function()
      local_quantile_lisa_mv(df, w, k = 3, q = 3, nsim = nsim, seed = 1, threads = t), r))
    if (have_rgeoda)
      add("multivariate quantile LISA (2 var.)", n, "rgeoda", t, timed(function()
        rgeoda::local_multiquantilelisa(gw, df, k = c(3, 3), q = c(3, 3),
                                        permutations = nsim, cpu_threads = t), r))
  }
  if (have_spdep && n <= 20000) {
    # spdep has no quantile LISA: its local join count of the same indicator.
    top <- factor(as.numeric(x >= stats::quantile(x, 0.8, type = 5)))
    lw <- spdep::nb2listw(spdep::cell2nb(side, side, type = "queen"), style = "B")
    add("quantile LISA (k 5, q 5)", n, "spdep", 1, timed(function()
      spdep::local_joincount_uni(top, chosen = "1", lw, nsim = nsim), 1L))
  }
  for (t in threads)
    add("neighbour match (k 6)", n, "tarnwick", t, timed(function()
      neighbour_match_test(df, xy, k = 6, threads = t), r))
  add("attribute neighbours only (k 6)", n, "tarnwick", 1, timed(function()
    tarnwick:::attribute_knn(scale(as.matrix(df)), 6L, 1L), r))
  if (n <= 20000)
    add("attribute neighbours only (k 6)", n, "all pairs", 1, timed(function()
      all_pairs_knn(scale(as.matrix(df)), 6L), r))
  if (have_rgeoda) {
    pts <- st_as_sf(data.frame(x = x, y = y, X = xy[, 1], Y = xy[, 2]), coords = c("X", "Y"))
    add("neighbour match (k 6)", n, "rgeoda", 1, timed(function()
      rgeoda::neighbor_match_test(pts[c("x", "y")], 6), r))
  }
}
out <- do.call(rbind, rows)
out$machine <- sprintf("%d cores (shared with other jobs)", parallel::detectCores())
utils::write.csv(out, out_csv, row.names = FALSE)
