# The futures backend on a one-node Slurm cluster against the single-process call, side by
# side in one run: local_gstar() on a rook grid of about n observations.
# Usage (a cluster from tools/slurm.sh up DIR, its env.sh sourced):
#   Rscript bench/r/cluster.R DIR N CHUNKS NCPUS NSIM OUT.csv [LATENCY]
# LATENCY is batchtools' scheduler.latency, the seconds it sleeps after each submission
# (default here 0.1, as in the README's recipe; batchtools' own default is 1).
# Writes one row per backend: seconds, the submission time (spill folder written and
# every job submitted), the caller's peak memory and the largest peak memory of a job, and
# whether the results are identical.
suppressMessages(library(tarnwick))
args <- commandArgs(trailingOnly = TRUE)
dir <- normalizePath(args[1])
n_target <- as.numeric(args[2])
chunks <- as.integer(args[3])
ncpus <- as.integer(args[4])
nsim <- as.integer(args[5])
out <- args[6]
latency <- if (length(args) >= 7) as.numeric(args[7]) else 0.1

side <- ceiling(sqrt(n_target))
w <- grid_weights(side, side, type = "rook")
n <- side * side
x <- ((seq_len(n) * 7919) %% 1009) / 100 + 1
peak_mb <- function() {
  line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
rss_mb <- function() {
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
# Each call starts from the inputs alone (R's garbage collected, the peak reset to the
# memory in use), so the two callers' peaks compare: the cluster call first, its result
# kept on disk while the single-process call runs.
fresh <- function() {
  invisible(gc())
  writeLines("5", "/proc/self/clear_refs")
  rss_mb()
}

# The README's recipe: batchtools' Slurm functions with its pause after each submission
# set, through batchtools_custom (batchtools_slurm takes it too, with a warning).
slurm <- batchtools::makeClusterFunctionsSlurm(file.path(dir, "slurm.tmpl"),
                                               scheduler.latency = latency)
future::plan(future.batchtools::batchtools_custom, cluster.functions = slurm,
             resources = list(ncpus = ncpus, memory = "3G"))
options(future.cache.path = file.path(dir, "jobs", "registries"),
        tarnwick.spill_dir = file.path(dir, "jobs"), tarnwick.chunk_size = ceiling(n / chunks))
# The submission: from the call's start to the last job's sbatch, timed by tracing the
# futures' creation.
submitted <- NA_real_
invisible(suppressMessages(trace("future", print = FALSE, where = asNamespace("future"),
  exit = quote(assign("submitted", proc.time()[["elapsed"]], envir = globalenv())))))
inputs_mb <- fresh()
cluster_t0 <- proc.time()[["elapsed"]]
cl <- local_gstar(x, w, nsim = nsim, seed = 1, backend = "future")
cluster_s <- proc.time()[["elapsed"]] - cluster_t0
cluster_mb <- peak_mb()
suppressMessages(untrace("future", where = asNamespace("future")))
workers <- attr(cl, "workers")
cluster_threads <- attr(cl, "threads")
kept <- file.path(dir, "jobs", "cluster-result.rds")
saveRDS(as.data.frame(cl), kept, compress = FALSE)
rm(cl)

invisible(fresh())
t0 <- proc.time()[["elapsed"]]
single <- local_gstar(x, w, nsim = nsim, seed = 1)  # on all the machine's cores
single_s <- proc.time()[["elapsed"]] - t0
single_mb <- peak_mb()
same <- identical(as.data.frame(single), readRDS(kept))
unlink(kept)

res <- data.frame(
  n = n, nsim = nsim, chunks = nrow(workers), backend = c("threads", "slurm"),
  scheduler_latency = c(NA, latency),
  threads = c(attr(single, "threads"), cluster_threads),
  seconds = round(c(single_s, cluster_s), 1),
  submission_s = c(NA, round(submitted - cluster_t0, 1)),
  inputs_mb = round(inputs_mb, 0),
  caller_peak_mb = round(c(single_mb, cluster_mb), 0),
  job_peak_mb = c(NA, round(max(workers$peak_mb), 0)),
  identical = c(NA, same))
print(res)
print(workers)
write.csv(res, out, row.names = FALSE)
