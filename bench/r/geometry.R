# One configuration of the neighbour-construction and raster benchmarks in a fresh
# process: prints one CSV line (task, tool, step, n, entries, seconds, peak memory added).
# Usage: Rscript geometry.R --header | TASK SIZE [THREADS]
#   TASK grid_tarnwick | grid_spdep | poly_tarnwick | poly_spdep | raster_gstar
#   SIZE a number of cells (grids, rasters) or a polygon set: nc, boston, house_voronoi, hex
args <- commandArgs(trailingOnly = TRUE)
header <- "task,tool,step,data,n,entries,seconds,peak_added_MB,result_MB"
if (identical(args[1], "--header")) { cat(header, "\n", sep = ""); quit() }
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "common.R"))
task <- args[1]
data <- args[2]
threads <- if (length(args) > 2) as.integer(args[3]) else 4L
suppressPackageStartupMessages({
  library(tarnwick)
  if (!startsWith(task, "grid_tarnwick")) { library(sf); library(spdep) }
  if (task == "raster_gstar") library(terra)
})

polygons <- function(what) {
  switch(what,
    nc = st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE),
    boston = st_read(system.file("shapes/boston_tracts.shp", package = "spData"), quiet = TRUE),
    # 25,357 irregular cells: the Voronoi tessellation of the Lucas County house sales.
    house_voronoi = {
      e <- new.env()
      utils::data("house", package = "spData", envir = e)
      pts <- st_geometry(st_as_sf(e$house))
      pts <- pts[!duplicated(st_coordinates(pts))]
      v <- st_collection_extract(st_voronoi(st_union(pts)), "POLYGON")
      st_sf(geometry = st_intersection(v, st_as_sfc(st_bbox(pts))))
    },
    # About 10^5 hexagons.
    hex = st_sf(geometry = st_make_grid(st_as_sfc(st_bbox(c(xmin = 0, ymin = 0, xmax = 340,
                                                              ymax = 340))),
                                        cellsize = 1, square = FALSE)),
    stop("unknown polygon set ", what))
}

shape_of <- function(n) {
  s <- grid_shape(as.numeric(n))
  c(s[["nr"]], s[["nc"]])
}

# Runs expr with the peak resident size reset first; returns its value with the time and
# the memory it added at its peak.
measure <- function(expr) {
  gc(full = TRUE)
  before <- proc_status_kb("VmRSS")
  reset_hwm()
  t <- system.time(value <- expr)[["elapsed"]]
  peak <- proc_status_kb("VmHWM")
  list(value = value, seconds = t, peak_added_MB = (peak - before) / 1024)
}

emit <- function(tool, step, n, m, value = NULL, entries = NA) {
  cat(sprintf("%s,%s,%s,%s,%d,%s,%.3f,%.1f,%s\n", task, tool, step, data, as.integer(n),
              if (is.na(entries)) "" else format(entries, scientific = FALSE), m$seconds,
              m$peak_added_MB,
              if (is.null(value)) "" else sprintf("%.1f", as.numeric(object.size(value)) / 2^20)))
}

if (task == "grid_tarnwick") {
  d <- shape_of(data)
  m <- measure(grid_weights(d[1], d[2]))
  emit("tarnwick", "grid_weights", prod(d), m, m$value, length(m$value$col_idx))
} else if (task == "grid_spdep") {
  d <- shape_of(data)
  m1 <- measure(spdep::cell2nb(d[1], d[2], type = "queen"))
  emit("spdep", "cell2nb", prod(d), m1, m1$value, sum(spdep::card(m1$value)))
  m2 <- measure(spdep::nb2listw(m1$value, style = "B"))
  emit("spdep", "nb2listw", prod(d), m2, m2$value)
  m3 <- measure(as_tarnwick_weights(m2$value))
  emit("spdep", "as_tarnwick_weights", prod(d), m3, m3$value, length(m3$value$col_idx))
} else if (task == "poly_tarnwick") {
  pl <- polygons(data)
  m <- measure(contiguity_weights(pl))
  emit("tarnwick", "contiguity_weights", nrow(pl), m, m$value, length(m$value$col_idx))
} else if (task == "poly_spdep") {
  pl <- polygons(data)
  m1 <- measure(spdep::poly2nb(pl, queen = TRUE))
  emit("spdep", "poly2nb", nrow(pl), m1, m1$value, sum(spdep::card(m1$value)))
  m2 <- measure(spdep::nb2listw(m1$value, style = "B", zero.policy = TRUE))
  emit("spdep", "nb2listw", nrow(pl), m2, m2$value)
  m3 <- measure(as_tarnwick_weights(m2$value))
  emit("spdep", "as_tarnwick_weights", nrow(pl), m3, m3$value, length(m3$value$col_idx))
} else if (task == "raster_gstar") {
  d <- shape_of(data)
  # A smooth surface with noise, positive, with a tenth of the cells NA.
  set.seed(1)
  r <- rast(nrows = d[1], ncols = d[2], xmin = 0, xmax = d[2], ymin = 0, ymax = d[1])
  xy <- expand.grid(c = seq_len(d[2]), r = seq_len(d[1]))
  v <- 10 + sin(xy$c / 50) + cos(xy$r / 70) + runif(nrow(xy))
  v[sample(length(v), length(v) %/% 10)] <- NA
  values(r) <- v
  rm(xy)
  nsim <- 999L
  m <- measure(local_gstar(r, nsim = nsim, seed = 1, threads = threads))
  emit(sprintf("tarnwick (%d threads, nsim %d)", threads, nsim), "raster call", prod(d), m)
  rm(m)
  g <- measure(grid_weights(d[1], d[2]))
  emit("tarnwick", "grid_weights", prod(d), g, g$value, length(g$value$col_idx))
  m <- measure(local_gstar(v, g$value, nsim = nsim, seed = 1, threads = threads))
  emit(sprintf("tarnwick (%d threads, nsim %d)", threads, nsim), "vector call on the graph",
       prod(d), m, m$value)
} else stop("unknown task ", task)
