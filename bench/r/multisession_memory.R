# The memory of a multisession worker against that of a one-off process: local_gstar() at
# n = 10^6 (rook grid) on one persistent worker (a PSOCK worker, as multisession starts), first the whole call (the
# workers then hold what the whole call needed), then 1,000 observations (obs = 1:1000).
# For each call: the peak each chunk reports (reset as the chunk starts) and the workers'
# lifetime high-water marks (VmHWM read from /proc/<pid>/status), beside the same 1,000
# observations in a fresh worker.
# Usage: Rscript bench/r/multisession_memory.R
suppressMessages(library(tarnwick))
library(future)
side <- 1000
w <- grid_weights(side, side, type = "rook")
x <- ((seq_len(side^2) * 7919) %% 1009) / 100 + 1
hwm <- function(pid) {
  line <- grep("^VmHWM:", readLines(sprintf("/proc/%d/status", pid)), value = TRUE)
  round(as.numeric(gsub("[^0-9]", "", line)) / 1024)
}
report <- function(what, res) {
  wk <- attr(res, "workers")
  cat(sprintf("%-34s chunks %2d  chunk peak %5.0f MB  worker lifetime peak %s MB\n", what,
              nrow(wk), max(wk$peak_mb), paste(sapply(unique(wk$pid), hwm), collapse = ", ")))
}
cl <- parallel::makeCluster(1)
invisible(parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths()))
plan(cluster, workers = cl)
report("fresh workers, obs = 1:1000", local_gstar(x, w, nsim = 99, seed = 1, backend = "future", obs = 1:1000))
report("whole call, 10^6", local_gstar(x, w, nsim = 99, seed = 1, backend = "future"))
report("the same workers, obs = 1:1000", local_gstar(x, w, nsim = 99, seed = 1, backend = "future", obs = 1:1000))
plan(sequential)
parallel::stopCluster(cl)
