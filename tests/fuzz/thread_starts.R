# One call of many threads under whatever address-space limit the caller set (`ulimit -v`,
# by tools/check.d/thread_starts.sh): the call must give its result on fewer threads, or
# an R error, and never end the process. Prints "loaded" once the package is attached and
# the grid built (a limit below that is no test of the call), then "result CHECKSUM TEAM"
# or "error MESSAGE".
#
#   Rscript tests/fuzz/thread_starts.R SIDE THREADS NSIM
args <- commandArgs(trailingOnly = TRUE)
side <- as.integer(args[1])
threads <- as.integer(args[2])
nsim <- as.integer(args[3])
suppressPackageStartupMessages(library(tarnwick))
x <- as.numeric((seq_len(side^2) * 7L) %% 23L)
w <- grid_weights(side, side)
cat("loaded", sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmSize:", readLines("/proc/self/status"), value = TRUE)), "\n")
out <- tryCatch(withCallingHandlers(
  local_geary(x, w, nsim = nsim, seed = 1, threads = threads),
  warning = function(cond) invokeRestart("muffleWarning")),
  error = function(e) e)
if (inherits(out, "error")) {
  cat("error", gsub("\n", " ", conditionMessage(out)), "\n")
} else {
  # A checksum of the p-values and statistics that any change of their bits moves.
  k <- seq_along(out$p_raw)
  cat("result", sprintf("%a", sum(out$p_raw * k, na.rm = TRUE) + sum(out$statistic * k,
                                                                      na.rm = TRUE)),
      attr(out, "threads"), "\n")
}
