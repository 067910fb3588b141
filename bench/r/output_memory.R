# The caller's peak memory of local_gstar() on a rook grid (nsim 99), with the result held
# in memory or written to disk with `output =`: as a raster (a SpatRaster in, a GeoTIFF
# out) and as a vector (values and grid_weights() in, a GeoPackage out). One call per
# process. Peak: the process's high-water mark (VmHWM) from just before the call (reset
# after a collection) to its end; inputs: the resident memory before the call, with the
# values (and the graph of a vector call) built; result: the size of what the call
# returns (the in-memory result; the handle with output).
# Usage: Rscript bench/r/output_memory.R N MODE THREADS
#   MODE: raster_memory, raster_tif, vector_memory, vector_gpkg
suppressMessages(library(tarnwick))
args <- commandArgs(TRUE)
n <- as.numeric(args[1])
mode <- args[2]
threads <- as.integer(args[3])
side <- round(sqrt(n))
rss <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
x <- ((seq_len(side^2) * 7919) %% 1009) / 100 + 1
raster <- startsWith(mode, "raster")
if (raster) {
  suppressMessages(library(terra))
  r <- terra::rast(nrows = side, ncols = side, vals = x)
  rm(x)
} else {
  w <- grid_weights(side, side, type = "rook")
}
file <- switch(mode, raster_tif = tempfile(fileext = ".tif"),
               vector_gpkg = tempfile(fileext = ".gpkg"), NULL)
invisible(gc())
writeLines("5", "/proc/self/clear_refs")
inputs <- rss("VmRSS")
started <- proc.time()[["elapsed"]]
res <- if (raster) {
  local_gstar(r, "rook", nsim = 99, seed = 1, threads = threads, output = file)
} else {
  local_gstar(x, w, nsim = 99, seed = 1, threads = threads, output = file)
}
seconds <- proc.time()[["elapsed"]] - started
peak <- rss("VmHWM")
held <- if (raster && is.null(file)) 8 * terra::ncell(res) * terra::nlyr(res) / 2^20 else
  as.numeric(utils::object.size(res)) / 2^20
disk <- if (is.null(file)) 0 else
  sum(file.size(c(file, paste0(file, ".aux.xml"))), na.rm = TRUE) / 2^20
cat(sprintf("%s,%d,%d,%.0f,%.0f,%.0f,%.1f,%.0f,%.1f,%.2f\n", mode, side^2, threads, inputs,
            peak, peak - inputs, held, disk, 2^20 * (peak - inputs) / side^2, seconds))
unlink(c(file, paste0(file, ".aux.xml")))
