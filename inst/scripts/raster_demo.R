# Local G* hot spots of terra's elevation sample (Luxembourg, 90 x 95 cells of which
# 3,942 are NA): a raster in, a raster out, and its cluster map as a PNG.
# Usage: Rscript raster_demo.R OUTPUT_DIR
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[1] else file.path(tempdir(), "tarnwick-demo")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

suppressPackageStartupMessages({
  library(tarnwick)
  library(terra)
})

rule <- strrep("-", 78)
cat("\n", rule, "\nLocal G* hot spots of elevation (terra's elev.tif)\n", rule, "\n", sep = "")
elev <- rast(system.file("ex/elev.tif", package = "terra"))
cat(sprintf("%d x %d cells, %d of them NA\n", nrow(elev), ncol(elev),
            sum(is.na(values(elev, mat = FALSE)))))

nsim <- 9999
seed <- 20261218
elapsed <- system.time(hot <- local_gstar(elev, nsim = nsim, seed = seed))[["elapsed"]]
print(hot)
cat("\nCells by cluster:\n")
print(freq(hot$cluster)[, c("value", "count")], row.names = FALSE)
cat(sprintf("\nelapsed %.3f s (queen neighbours of the grid, %d permutations)\n", elapsed, nsim))

# The raster call is the vector call on the grid graph, value for value.
vec <- local_gstar(values(elev, mat = FALSE), grid_weights(nrow(elev), ncol(elev)),
                   nsim = nsim, seed = seed)
same <- identical(values(hot$z, mat = FALSE), vec$z) &&
  identical(values(hot$p_value, mat = FALSE), vec$p_value)
cat("raster result and vector result on grid_weights(): ",
    if (same) "identical" else "DIFFERENT", "\n", sep = "")

file <- file.path(out_dir, "elev-gstar.png")
png(file, width = 1100, height = 1000, res = 150)
plot(hot$cluster, main = sprintf("Local G* of elevation: hot and cold spots (%d permutations)",
                                 nsim), cex.main = 0.9)
invisible(dev.off())
cat("map: ", file, "\n", sep = "")
tif <- file.path(out_dir, "elev-gstar.tif")
writeRaster(hot, tif, overwrite = TRUE)
cat("raster: ", tif, "\n", sep = "")
if (!same) quit(status = 1)
