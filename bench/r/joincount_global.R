# Local join counts and the global tests against spdep's, side by side in one run on the
# same graphs and values: Rscript bench/r/joincount_global.R [OUT.csv] [REPS].
# Graphs: elect80's 3,107 counties (queen contiguity), queen grids of 100 x 100 and
# 316 x 316 cells (binary weights for the join counts, row-standardised for the global
# tests). Values: elect80's turnout share, standard normal values on the grids; the
# binary variable is their top 30 %. spdep runs on one core (these functions have no
# threads); tarnwick on 1 and all threads. Each time is the median of REPS calls (default
# 3; spdep's permutation tests on the largest grid run once, its join count is skipped
# there: about an hour).
args <- commandArgs(trailingOnly = TRUE)
out_csv <- if (length(args) >= 1) args[1] else "results/joincount-global.csv"
reps <- if (length(args) >= 2) as.integer(args[2]) else 3L
suppressPackageStartupMessages({ library(spdep); library(tarnwick) })
nsim <- 999L
cores <- parallel::detectCores()

grid_nb <- function(side) cell2nb(side, side, type = "queen")
graphs <- local({
  e <- new.env()
  utils::data("elect80", package = "spData", envir = e)
  list(elect80 = list(nb = e$e80_queen, x = e$elect80@data$pc_turnout),
       grid_1e4 = list(nb = grid_nb(100), x = NULL),
       grid_1e5 = list(nb = grid_nb(316), x = NULL))
})

timed <- function(f, times) {
  secs <- vapply(seq_len(times), function(r) {
    t0 <- proc.time()[["elapsed"]]
    f()
    proc.time()[["elapsed"]] - t0
  }, 0)
  stats::median(secs)
}

rows <- list()
add <- function(test, data, n, tool, threads, secs) {
  rows[[length(rows) + 1L]] <<- data.frame(test = test, data = data, n = n, nsim = nsim,
                                           tool = tool, threads = threads, seconds = secs)
  cat(sprintf("%-14s %-9s n=%-7d %-7s %2d threads %9.3f s\n", test, data, n, tool, threads,
              secs))
}

set.seed(2026)
for (nm in names(graphs)) {
  nb <- graphs[[nm]]$nb
  n <- length(nb)
  x <- if (is.null(graphs[[nm]]$x)) stats::rnorm(n) else graphs[[nm]]$x
  ones <- as.numeric(x > stats::quantile(x, 0.7))
  lw_b <- nb2listw(nb, style = "B", zero.policy = TRUE)
  lw_w <- nb2listw(nb, style = "W", zero.policy = TRUE)
  fx <- factor(ifelse(ones == 1, "one", "zero"))
  big <- n > 20000
  # Local join count.
  if (!big) add("join count", nm, n, "spdep", 1, timed(function()
    local_joincount_uni(fx, "one", lw_b, nsim = nsim, alternative = "less"), 1L))
  for (t in unique(c(1L, cores))) add("join count", nm, n, "tarnwick", t, timed(function()
    suppressWarnings(local_join_count(ones, lw_b, nsim = nsim, seed = 1, threads = t)), reps))
  # Global Moran and Geary: permutation tests, then the analytical test.
  add("moran mc", nm, n, "spdep", 1, timed(function()
    moran.mc(x, lw_w, nsim = nsim, zero.policy = TRUE), if (big) 1L else reps))
  for (t in unique(c(1L, cores))) add("moran mc", nm, n, "tarnwick", t, timed(function()
    global_moran(x, lw_w, nsim = nsim, seed = 1, threads = t), reps))
  add("geary mc", nm, n, "spdep", 1, timed(function()
    geary.mc(x, lw_w, nsim = nsim, zero.policy = TRUE), if (big) 1L else reps))
  for (t in unique(c(1L, cores))) add("geary mc", nm, n, "tarnwick", t, timed(function()
    global_geary(x, lw_w, nsim = nsim, seed = 1, threads = t), reps))
  add("moran test", nm, n, "spdep", 1, timed(function()
    moran.test(x, lw_w, randomisation = TRUE, zero.policy = TRUE), reps))
  add("moran test", nm, n, "tarnwick", 1, timed(function()
    global_moran(x, lw_w, nsim = 0, threads = 1), reps))
}
res <- do.call(rbind, rows)
res$machine <- sprintf("%s, %d cores (shared with other jobs)", Sys.info()[["nodename"]], cores)
utils::write.csv(res, out_csv, row.names = FALSE)
