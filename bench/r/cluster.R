# The futures backend on a one-node Slurm cluster against the single-process call, side by
# side in one run: local_gstar() on a rook grid of about n observations.
# Usage (a cluster from tools/slurm.sh up DIR, its env.sh sourced):
#   Rscript bench/r/cluster.R DIR N CHUNKS NCPUS NSIM OUT.csv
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

side <- ceiling(sqrt(n_target))
w <- grid_weights(side, side, type = "rook")
n <- side * side
x <- ((seq_len(n) * 7919) %% 1009) / 100 + 1
peak_mb <- function() {
  line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
base_mb <- peak_mb()

t0 <- proc.time()[["elapsed"]]
single <- local_gstar(x, w, nsim = nsim, seed = 1, threads = ncpus * min(chunks, 8L))
single_s <- proc.time()[["elapsed"]] - t0
single_mb <- peak_mb()

future::plan(future.batchtools::batchtools_slurm, template = file.path(dir, "slurm.tmpl"),
             resources = list(ncpus = ncpus, memory = "3G"))
options(future.cache.path = file.path(dir, "jobs", "registries"),
        tarnwick.spill_dir = file.path(dir, "jobs"), tarnwick.chunk_size = ceiling(n / chunks))
# The submission: from the call's start to the last job's sbatch, timed by tracing the
# futures' creation.
submitted <- NA_real_
suppressMessages(trace("future", exit = quote(assign("submitted", proc.time()[["elapsed"]],
                                                   envir = globalenv())),
                       print = FALSE, where = asNamespace("future")))
writeLines("5", "/proc/self/clear_refs")  # the caller's peak, from here on
t0 <- proc.time()[["elapsed"]]
cl <- local_gstar(x, w, nsim = nsim, seed = 1, backend = "future")
cluster_s <- proc.time()[["elapsed"]] - t0
suppressMessages(untrace("future", where = asNamespace("future")))
workers <- attr(cl, "workers")
res <- data.frame(
  n = n, nsim = nsim, chunks = nrow(workers), backend = c("threads", "slurm"),
  threads = c(attr(single, "threads"), attr(cl, "threads")),
  seconds = round(c(single_s, cluster_s), 1),
  submission_s = c(NA, round(submitted - t0, 1)),
  caller_peak_mb = round(c(single_mb, peak_mb()), 0),
  job_peak_mb = c(NA, round(max(workers$peak_mb), 0)),
  identical = c(NA, identical(as.data.frame(single), as.data.frame(cl))))
print(res)
print(workers)
write.csv(res, out, row.names = FALSE)
