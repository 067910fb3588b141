# One space-time configuration in a fresh process: WHAT THREADS NSIM, on the raster cube
# of bench/r/spacetime.R (10^5 cells, a 316 x 317 SpatRaster, x 30 layers), k = 1.
# WHAT: "neighbourhood", "cube" or "step" (emerging_hotspots() under that window),
# "outliers" (spacetime_outliers(), default window) or "mann_kendall" (the trend test
# alone: one series of 10^5 values, and the 10^5 x 30 z-series with each correction).
# Prints one CSV line: what,locations,steps,threads,nsim,seconds,peak_mb,load1.
args <- commandArgs(trailingOnly = TRUE)
what <- args[1]
threads <- as.integer(args[2])
nsim <- as.integer(args[3])
suppressPackageStartupMessages({
  library(tarnwick)
  library(terra)
})
set.seed(1)
elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}
steps <- 30L
r <- rast(nrows = 316, ncols = 317, nlyrs = steps)
n <- ncell(r)
vals <- 20 + outer(stats::runif(n, -0.2, 0.4), seq_len(steps)) +
  matrix(stats::rgamma(n * steps, 4), n)
r <- setValues(r, vals)
rm(vals)
cube <- spacetime_cube(r)
seconds <- switch(what,
  neighbourhood = , cube = , step = elapsed(emerging_hotspots(
    cube, k = if (what == "step") 0 else 1, window = what, nsim = nsim, seed = 1,
    threads = threads)),
  outliers = elapsed(spacetime_outliers(cube, nsim = nsim, seed = 1, threads = threads)),
  mann_kendall = {
    one <- elapsed(mann_kendall(stats::rnorm(1e5)))
    z <- matrix(stats::rnorm(n * steps), n)
    plain <- elapsed(mann_kendall(z))
    known <- elapsed(mann_kendall(z, "hamed_rao", lag_correlation = c(0.5)))
    cat(sprintf("# mann_kendall: one series of 10^5 values %.3f s; %d series of 30: %.3f s plain, %.3f s with known lag correlations\n",
                one, n, plain, known), file = stderr())
    one
  })
status <- readLines("/proc/self/status")
peak_kb <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE)))
load1 <- as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
cat(sprintf("%s,%d,%d,%d,%d,%.3f,%.0f,%.1f\n", what, n, steps, threads, nsim, seconds,
            peak_kb / 1024, load1))
