# Global G, the global join counts, correlograms, higher-order neighbours, spatial lags,
# local EB rates and the neighbour match test against their spdep (rgeoda for the match
# test) counterparts, side by side in one run on the same graphs and values:
#   Rscript bench/r/toolbox.R [OUT.csv] [REPS]
# Graphs: elect80's 3,107 counties (queen contiguity) and queen grids of 100 x 100 and
# 316 x 316 cells. spdep runs on one core (its functions have no threads); tarnwick on 1
# and 4 threads (the shared machine's cap). Each time is the median of REPS calls
# (default 3); the load average is written beside every row.
args <- commandArgs(trailingOnly = TRUE)
out_csv <- if (length(args) >= 1) args[1] else "bench/results/toolbox.csv"
reps <- if (length(args) >= 2) as.integer(args[2]) else 3L
suppressPackageStartupMessages({ library(spdep); library(tarnwick) })
nsim <- 999L
threads <- c(1L, 4L)

graphs <- local({
  e <- new.env()
  utils::data("elect80", package = "spData", envir = e)
  xy <- sp::coordinates(e$elect80)
  grid_xy <- function(side) cbind(rep(seq_len(side), side), rep(seq_len(side), each = side))
  list(elect80 = list(nb = e$e80_queen, x = e$elect80@data$pc_turnout, xy = xy),
       grid_1e4 = list(nb = cell2nb(100, 100, type = "queen"), xy = grid_xy(100)),
       grid_1e5 = list(nb = cell2nb(316, 316, type = "queen"), xy = grid_xy(316)))
})

timed <- function(f, times) {
  stats::median(vapply(seq_len(times), function(r) {
    t0 <- proc.time()[["elapsed"]]
    f()
    proc.time()[["elapsed"]] - t0
  }, 0))
}

rows <- list()
add <- function(test, data, n, tool, threads, secs) {
  load <- scan("/proc/loadavg", what = "", n = 1, quiet = TRUE)
  rows[[length(rows) + 1L]] <<- data.frame(test = test, data = data, n = n, tool = tool,
                                           threads = threads, seconds = secs,
                                           load1 = as.numeric(load))
  cat(sprintf("%-22s %-9s n=%-7d %-8s %2d threads %9.3f s (load %s)\n", test, data, n, tool,
              threads, secs, load))
}

set.seed(2026)
for (nm in names(graphs)) {
  nb <- graphs[[nm]]$nb
  n <- length(nb)
  big <- n > 20000
  x <- if (is.null(graphs[[nm]][["x"]])) stats::rexp(n) else graphs[[nm]][["x"]]
  lw_b <- nb2listw(nb, style = "B", zero.policy = TRUE)
  w_b <- as_tarnwick_weights(lw_b)
  fx <- cut(x, stats::quantile(x, c(0, 1 / 3, 2 / 3, 1)), include.lowest = TRUE,
            labels = c("low", "mid", "high"))
  r <- if (big) 1L else reps
  # Global G: spdep's analytical test; tarnwick's with 999 permutations beside it.
  add("global G (analytical)", nm, n, "spdep", 1, timed(function()
    suppressWarnings(globalG.test(x, lw_b, zero.policy = TRUE)), r))
  add("global G (analytical)", nm, n, "tarnwick", 1, timed(function()
    global_g(x, w_b, nsim = 0, threads = 1), r))
  for (t in threads) add("global G (999 perm.)", nm, n, "tarnwick", t, timed(function()
    global_g(x, w_b, nsim = nsim, seed = 1, threads = t), r))
  # Join counts of three classes: spdep's permutation test of the like joins and its
  # analytical test of all joins; tarnwick computes every join in one pass.
  add("join counts (999 perm.)", nm, n, "spdep", 1, timed(function()
    joincount.mc(fx, lw_b, nsim = nsim, zero.policy = TRUE), 1L))
  for (t in threads) add("join counts (999 perm.)", nm, n, "tarnwick", t, timed(function()
    global_join_count(fx, w_b, nsim = nsim, seed = 1, threads = t), r))
  add("join counts (analytical)", nm, n, "spdep", 1, timed(function()
    joincount.multi(fx, lw_b, zero.policy = TRUE), r))
  add("join counts (analytical)", nm, n, "tarnwick", 1, timed(function()
    global_join_count(fx, w_b, nsim = 0, threads = 1), r))
  # Correlogram of Moran's I to order 5 and the lags it needs.
  add("correlogram (order 5)", nm, n, "spdep", 1, timed(function()
    sp.correlogram(nb, x, order = 5, method = "I", zero.policy = TRUE), 1L))
  add("correlogram (order 5)", nm, n, "tarnwick", 1, timed(function()
    correlogram(x, w_b, order = 5, threads = 1), r))
  add("lags (order 3)", nm, n, "spdep", 1, timed(function() nblag(nb, 3), 1L))
  add("lags (order 3)", nm, n, "tarnwick", 1, timed(function() lag_weights(w_b, 3), r))
  # Spatial lag and local EB rates.
  lw_w <- nb2listw(nb, style = "W", zero.policy = TRUE)
  add("spatial lag", nm, n, "spdep", 1, timed(function()
    lag.listw(lw_w, x, zero.policy = TRUE), reps))
  add("spatial lag", nm, n, "tarnwick", 1, timed(function() spatial_lag(x, lw_w), reps))
  pop <- stats::rpois(n, 5000) + 1
  ev <- stats::rpois(n, pop * 0.01)
  add("local EB rates", nm, n, "spdep", 1, timed(function()
    EBlocal(ev, pop, nb, zero.policy = TRUE, geoda = TRUE), r))
  add("local EB rates", nm, n, "tarnwick", 1, timed(function()
    eb_local_rates(ev, pop, w_b), r))
  # Neighbour match test (k = 6) on two variables; rgeoda where installed.
  if (!big) {
    two <- cbind(x, stats::rnorm(n))
    add("neighbour match (k 6)", nm, n, "tarnwick", 1, timed(function()
      neighbour_match_test(two, graphs[[nm]]$xy, k = 6), r))
    if (requireNamespace("rgeoda", quietly = TRUE) && requireNamespace("sf", quietly = TRUE)) {
      pts <- sf::st_as_sf(data.frame(a = two[, 1], b = two[, 2], X = graphs[[nm]]$xy[, 1],
                                     Y = graphs[[nm]]$xy[, 2]), coords = c("X", "Y"))
      add("neighbour match (k 6)", nm, n, "rgeoda", 1, timed(function()
        rgeoda::neighbor_match_test(pts[c("a", "b")], 6), r))
    }
  }
}
out <- do.call(rbind, rows)
out$machine <- sprintf("%d cores (shared with other jobs)", parallel::detectCores())
utils::write.csv(out, out_csv, row.names = FALSE)
