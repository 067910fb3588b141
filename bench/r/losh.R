# LOSH against spdep on the same graphs and values:
#   Rscript bench/r/losh.R [OUT.csv] [REPS] [GRAPHS]
# GRAPHS: a comma-separated subset of the graphs below (default all); with it, the rows are
# appended to OUT.csv.
# The observed values: spdep::LOSH() against local_losh() with nsim = 0 (the residuals and
# H only). The inference: spdep::LOSH.mc(), which recomputes a whole LOSH per draw and
# observation (quadratic in n), on one core and on 4 (its boot() workers, forked through
# spdep's cores option), only on the small maps; tarnwick's 999 permutations on 1 and 4
# threads (the shared machine's cap) on every graph. Each time is the median of REPS calls
# (default 3; 1 for spdep's permutations); the load average is written beside every row.
# spdep's LOSH() gives NaN everywhere on a graph with an island (elect80 has three), and
# its lag.listw() then stops: such a row is written with seconds NA and the error.
args <- commandArgs(trailingOnly = TRUE)
out_csv <- if (length(args) >= 1) args[1] else "bench/results/losh.csv"
reps <- if (length(args) >= 2) as.integer(args[2]) else 3L
wanted <- if (length(args) >= 3) strsplit(args[3], ",", fixed = TRUE)[[1]] else NULL
suppressPackageStartupMessages({ library(spdep); library(tarnwick); library(sf) })
threads <- c(1L, 4L)

graphs <- local({
  e <- new.env()
  utils::data("columbus", package = "spData", envir = e)
  utils::data("elect80", package = "spData", envir = e)
  nc <- st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
  list(columbus = list(nb = e$col.gal.nb, x = e$columbus$CRIME),
       nc = list(nb = poly2nb(nc), x = 1000 * nc$SID79 / nc$BIR79),
       elect80 = list(nb = e$e80_queen, x = e$elect80@data$pc_turnout),
       grid_1e4 = list(nb = cell2nb(100, 100, type = "queen")),
       grid_1e5 = list(nb = cell2nb(316, 316, type = "queen")))
})

timed <- function(f, times) {
  stats::median(vapply(seq_len(times), function(r) {
    t0 <- proc.time()[["elapsed"]]
    ok <- tryCatch({
      f()
      TRUE
    }, error = function(e) {
      cat("  error: ", conditionMessage(e), "\n", sep = "")
      FALSE
    })
    if (ok) proc.time()[["elapsed"]] - t0 else NA_real_
  }, 0))
}

rows <- list()
add <- function(test, data, n, tool, threads, nsim, secs) {
  load <- scan("/proc/loadavg", what = "", n = 1, quiet = TRUE)
  rows[[length(rows) + 1L]] <<- data.frame(test = test, data = data, n = n, tool = tool,
                                           threads = threads, nsim = nsim, seconds = secs,
                                           load1 = as.numeric(load))
  cat(sprintf("%-18s %-9s n=%-7d %-8s %2d threads nsim %4d %9.3f s (load %s)\n", test, data,
              n, tool, threads, nsim, secs, load))
}

set.seed(2026)
for (nm in if (is.null(wanted)) names(graphs) else wanted) {
  nb <- graphs[[nm]]$nb
  n <- length(nb)
  x <- if (is.null(graphs[[nm]][["x"]])) stats::rnorm(n) else graphs[[nm]][["x"]]
  lw <- nb2listw(nb, style = "W", zero.policy = TRUE)
  w <- as_tarnwick_weights(lw)
  r <- if (n > 20000) 1L else reps
  add("LOSH values", nm, n, "spdep", 1, 0, timed(function()
    LOSH(x, lw, var_hi = FALSE, zero.policy = TRUE), r))
  for (t in threads) add("LOSH values", nm, n, "tarnwick", t, 0, timed(function()
    local_losh(x, w, nsim = 0, threads = t), r))
  if (n <= 100) for (cores in c(1L, 4L)) {
    set.coresOption(if (cores > 1L) cores else NULL)
    set.seed(1)
    add("LOSH permutations", nm, n, "spdep", cores, 999, timed(function()
      LOSH.mc(x, lw, nsim = 999, zero.policy = TRUE), 1L))
  }
  set.coresOption(NULL)
  for (t in threads) add("LOSH permutations", nm, n, "tarnwick", t, 999, timed(function()
    local_losh(x, w, nsim = 999, seed = 1, threads = t), r))
}
out <- do.call(rbind, rows)
if (!is.null(wanted) && file.exists(out_csv))
  out <- rbind(utils::read.csv(out_csv, stringsAsFactors = FALSE), out)
utils::write.csv(out, out_csv, row.names = FALSE)
cat("written: ", out_csv, "\n", sep = "")
