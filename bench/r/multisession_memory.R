# The memory of a multisession worker against that of a one-off process: local_gstar() at
# n = 10^6 (rook grid) on one persistent worker (a PSOCK worker, as multisession starts
# them): 1,000 observations (obs = 1:1000) in the fresh worker, the whole call, then the
# same 1,000 observations again.
# For each call: the peak each chunk reports (reset as the chunk starts) and the worker's
# high-water mark (VmHWM read from /proc/<pid>/status), also between the last two calls.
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
  cat(sprintf("%-34s chunks %2d  chunk peak %5.0f MB  worker lifetime peak %s MB\n",
              what, nrow(wk), max(wk$peak_mb),
              paste(sapply(unique(wk$pid), hwm), collapse = ", ")))
}
cl <- parallel::makeCluster(1)
invisible(parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths()))
plan(cluster, workers = cl)
call <- function(...) local_gstar(x, w, nsim = 99, seed = 1, backend = "future", ...)
report("fresh workers, obs = 1:1000", call(obs = 1:1000))
whole <- call()
report("whole call, 10^6", whole)
# What a worker that did not reset its peak would have reported for any later chunk.
cat(sprintf("%-34s %s MB\n", "worker high-water mark, between",
            hwm(attr(whole, "workers")$pid[1])))
report("the same workers, obs = 1:1000", call(obs = 1:1000))
plan(sequential)
parallel::stopCluster(cl)
