# Emerging hot spots on two space-time cubes: yearly mean PM10 at the rural background
# stations of Germany (the spacetime package's 'air' data, 2002-2009), with its
# space-time clusters and outliers, and a synthetic series of 12 rasters built from
# terra's elevation sample. Maps as PNGs.
# Usage: Rscript spacetime_demo.R OUTPUT_DIR
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[1] else file.path(tempdir(), "tarnwick-demo")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages({
  library(tarnwick)
  library(sf)
})
rule <- strrep("-", 78)

# ---- PM10 at 70 rural stations, yearly means ----------------------------------------
cat("\n", rule, "\nEmerging hot spots of PM10 (spacetime's air data, yearly means)\n", rule,
    "\n", sep = "")
if (!requireNamespace("spacetime", quietly = TRUE)) {
  cat("the spacetime package is not installed; skipped\n")
} else {
  e <- new.env()
  utils::data("air", package = "spacetime", envir = e)
  stations <- st_as_sf(e$stations)
  states <- st_as_sf(e$DE_NUTS1)
  years <- 2002:2009
  year_of <- as.integer(format(e$dates, "%Y"))
  # A yearly mean counts only where at least 75 % of the days were measured.
  long <- do.call(rbind, lapply(years, function(y) {
    days <- e$air[, year_of == y]
    covered <- rowMeans(!is.na(days)) >= 0.75
    data.frame(station = rownames(e$air), year = y,
               pm10 = ifelse(covered, rowMeans(days, na.rm = TRUE), NA_real_))
  }))
  pts <- st_transform(stations, 3035)
  rownames(pts) <- rownames(e$air)
  w <- knn_weights(pts, k = 6)
  cube <- spacetime_cube(long, "station", "year", "pm10", weights = w)
  print(cube)
  # Eight years: share = 0.9 would need a significant spot in all eight (the call warns),
  # 0.8 allows one year without. The defaults otherwise: the own value drawn, the window
  # of the neighbourhood's years, the trend test corrected for the overlap.
  elapsed <- system.time(
    eh <- emerging_hotspots(cube, k = 1, nsim = 9999, seed = 20270101, share = 0.8)
  )[["elapsed"]]
  print(eh, n = 8)
  cat(sprintf("\nelapsed %.2f s (%d location-times, 9999 permutations)\n", elapsed,
              length(cube$values)))
  st <- attr(eh, "gstar")
  cat("hot station-years ", sum(st$cluster == "Hot spot"), ", stations with a hot class ",
      sum(grepl("hot spot", eh$class)), ", with a falling PM10 trend ",
      sum(eh$value_trend_p <= 0.05 & eh$value_trend_statistic < 0, na.rm = TRUE), "\n",
      sep = "")
  # Against the whole cube the falling network mean makes the late years cold.
  whole <- emerging_hotspots(cube, k = 1, window = "cube", nsim = 9999, seed = 20270101,
                             share = 0.8)
  cat("window \"cube\": stations with a hot class ", sum(grepl("hot spot", whole$class)),
      ", with a cold class ", sum(grepl("cold spot", whole$class)), "\n", sep = "")
  out <- spacetime_outliers(cube, k = 1, nsim = 9999, seed = 20270101)
  print(out, n = 0)
  # The same bits on one thread.
  again <- emerging_hotspots(cube, k = 1, nsim = 9999, seed = 20270101, share = 0.8,
                             threads = 1)
  same <- identical(as.data.frame(again), as.data.frame(eh)) &&
    identical(attr(again, "gstar")$p_value, st$p_value)
  cat("all threads and one thread: ", if (same) "identical" else "DIFFERENT", "\n", sep = "")
  file <- file.path(out_dir, "pm10-emerging.png")
  png(file, width = 1150, height = 1100, res = 150)
  plot(eh, geometry = pts, background = st_transform(states, 3035), cex = 1.6,
       main = "Emerging hot spots of PM10, 2002-2009\n(70 rural stations, 6 nearest neighbours, k = 1)")
  invisible(dev.off())
  cat("map: ", file, "\n", sep = "")
  file <- file.path(out_dir, "pm10-gstar-by-year.png")
  png(file, width = 1600, height = 1150, res = 150)
  plot(st, geometry = pts, background = st_transform(states, 3035), cex = 0.9,
       main = "Space-time G* of yearly mean PM10")
  invisible(dev.off())
  cat("small multiples: ", file, "\n", sep = "")
  file <- file.path(out_dir, "pm10-outliers.png")
  png(file, width = 1150, height = 1100, res = 150)
  plot(out, geometry = pts, background = st_transform(states, 3035), cex = 1.6,
       main = "Space-time clusters and outliers of PM10, 2002-2009")
  invisible(dev.off())
  cat("map: ", file, "\n", sep = "")
  if (requireNamespace("ggplot2", quietly = TRUE)) {
    file <- file.path(out_dir, "pm10-emerging-ggplot.png")
    ggplot2::ggsave(file, ggplot2::autoplot(eh, geometry = pts,
                                            background = st_transform(states, 3035)),
                    width = 7.5, height = 7, dpi = 120, bg = "white")
    cat("map (ggplot2): ", file, "\n", sep = "")
    file <- file.path(out_dir, "pm10-gstar-by-year-ggplot.png")
    ggplot2::ggsave(file, ggplot2::autoplot(st, geometry = pts), width = 10, height = 6.5,
                    dpi = 120, bg = "white")
    cat("small multiples (ggplot2, no background map): ", file, "\n", sep = "")
  }
  if (!same) quit(status = 1)
}

# ---- A synthetic raster series ------------------------------------------------------
cat("\n", rule, "\nEmerging hot spots of a synthetic raster series (from terra's elev.tif)\n",
    rule, "\n", sep = "")
suppressPackageStartupMessages(library(terra))
elev <- rast(system.file("ex/elev.tif", package = "terra"))
# Synthetic: 12 yearly layers of elevation plus noise, with a bump in the north that
# grows every year, one in the south that appears in the last three years, and a dip in
# the west that fades out halfway. Documented here as made up, not measured.
set.seed(12)
xy <- crds(elev, na.rm = FALSE)
bump <- function(x0, y0, r) exp(-((xy[, 1] - x0)^2 + (xy[, 2] - y0)^2) / (2 * r^2))
north <- bump(6.0, 50.05, 0.06)
south <- bump(6.1, 49.55, 0.05)
west <- bump(5.85, 49.75, 0.05)
base <- values(elev, mat = FALSE)
layers <- lapply(1:12, function(t) {
  v <- base + rnorm(length(base), 0, 25) + 15 * t * north + (t >= 10) * 200 * south -
    max(0, 6 - t) * 40 * west
  setValues(rast(elev), v)
})
series <- rast(layers)
time(series) <- as.Date(sprintf("%d-07-01", 2011:2022))
rc <- spacetime_cube(series)
print(rc)
elapsed <- system.time(
  er <- emerging_hotspots(rc, k = 1, nsim = 999, seed = 7)
)[["elapsed"]]
tab <- attr(er, "table")
counts <- table(tab$class[!is.na(base)])
print(counts[counts > 0])
cat(sprintf("elapsed %.2f s (%d cells x %d layers, 999 permutations)\n", elapsed,
            ncell(series), nlyr(series)))
file <- file.path(out_dir, "raster-emerging.png")
png(file, width = 1100, height = 1000, res = 150)
plot(er$class, main = "Emerging hot spots of a synthetic raster series (12 years)",
     cex.main = 0.9, plg = list(cex = 0.75), mar = c(2, 2, 2, 10))
invisible(dev.off())
cat("map: ", file, "\n", sep = "")
file <- file.path(out_dir, "raster-gstar-by-year.png")
png(file, width = 1800, height = 1000, res = 150)
plot(attr(tab, "gstar"), main = "Space-time G* classes of the synthetic series, 2011-2022")
invisible(dev.off())
cat("small multiples: ", file, "\n", sep = "")
