# One space-time configuration in a fresh process: CASE THREADS NSIM.
# CASE "polygons": 3,000 locations (a 60 x 50 grid of squares as sf polygons, queen
# contiguity) x 20 time steps; "raster": 10^5 cells (316 x 317 SpatRaster) x 30 layers.
# Prints one CSV line: case,locations,steps,threads,nsim,cube_s,graph_s,gstar_s,classes_s,
# total_s,peak_mb (peak resident size of the process, from /proc/self/status).
args <- commandArgs(trailingOnly = TRUE)
case <- args[1]
threads <- as.integer(args[2])
nsim <- as.integer(args[3])
suppressPackageStartupMessages(library(tarnwick))
set.seed(1)
elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}
if (case == "polygons") {
  suppressPackageStartupMessages(library(sf))
  steps <- 20L
  squares <- st_make_grid(st_bbox(c(xmin = 0, ymin = 0, xmax = 60, ymax = 50)),
                          n = c(60, 50))
  locs <- st_sf(id = seq_along(squares), geometry = squares)
  n <- nrow(locs)
  trend <- rep(seq_len(steps), each = n) * rep(stats::runif(n, -0.2, 0.4), steps)
  long <- data.frame(id = rep(locs$id, steps), step = rep(seq_len(steps), each = n),
                     v = 20 + trend + stats::rgamma(n * steps, 4))
  w <- contiguity_weights(locs)
  t_cube <- elapsed(cube <- spacetime_cube(long, "id", "step", "v", weights = w))
} else {
  suppressPackageStartupMessages(library(terra))
  steps <- 30L
  r <- rast(nrows = 316, ncols = 317, nlyrs = steps)
  n <- ncell(r)
  vals <- 20 + outer(stats::runif(n, -0.2, 0.4), seq_len(steps)) +
    matrix(stats::rgamma(n * steps, 4), n)
  r <- setValues(r, vals)
  rm(vals)
  time(r) <- as.Date("1995-01-01") + 365L * (seq_len(steps) - 1L)
  t_cube <- elapsed(cube <- spacetime_cube(r))
}
t_graph <- elapsed(g <- spacetime_weights(cube, k = 1))
rm(g)
t_gstar <- elapsed(st <- local_gstar_spacetime(cube, k = 1, nsim = nsim, seed = 1,
                                               threads = threads))
t_classes <- elapsed(eh <- emerging_hotspots(st))
status <- readLines("/proc/self/status")
peak_kb <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE)))
cat(sprintf("%s,%d,%d,%d,%d,%.3f,%.3f,%.3f,%.3f,%.3f,%.0f\n", case, n, steps, threads, nsim,
            t_cube, t_graph, t_gstar, t_classes, t_cube + t_gstar + t_classes,
            peak_kb / 1024))
