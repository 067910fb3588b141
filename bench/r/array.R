# One Slurm job array per call (backend = slurm_array()) on the one-node cluster:
# local_gstar() on a rook grid of about n observations, the memory of each task and of
# the caller, and the rows of the result checked against the same rows computed with
# `obs =` in this process (2,000 of them, spread over the grid, among them every chunk's
# first and last).
# Usage (a cluster from tools/slurm.sh up DIR, its env.sh sourced):
#   Rscript bench/r/array.R DIR N CHUNKS NCPUS LIMIT NSIM OUT.csv   (CHUNKS 0: the call's own)
# Appends one row to OUT.csv: n, chunks, cores per task, the tasks' largest and smallest
# peak (VmHWM) and the memory they asked for, the caller's peak, seconds, and whether the
# rows agree.
suppressMessages(library(tarnwick))
args <- commandArgs(trailingOnly = TRUE)
dir <- normalizePath(args[1])
n_target <- as.numeric(args[2])
chunks <- as.integer(args[3])
ncpus <- as.integer(args[4])
limit <- as.integer(args[5])
nsim <- as.integer(args[6])
out <- args[7]

side <- ceiling(sqrt(n_target))
w <- grid_weights(side, side, type = "rook")
n <- side * side
x <- ((seq_len(n) * 7919) %% 1009) / 100 + 1
status_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
invisible(gc())
writeLines("5", "/proc/self/clear_refs")
inputs_mb <- status_mb("VmRSS")
# CHUNKS 0: none set, the call chooses them from the work and the slots.
options(tarnwick.spill_dir = file.path(dir, "jobs"),
        tarnwick.chunk_size = if (chunks > 0) ceiling(n / chunks))
# The memory the tasks asked for: the --mem line of the array's batch script.
asked <- NA_character_
invisible(suppressMessages(trace("array_script", print = FALSE, where = asNamespace("tarnwick"),
  exit = quote(assign("asked", grep("^#SBATCH --mem=", returnValue(), value = TRUE),
                      envir = globalenv())))))
t0 <- proc.time()[["elapsed"]]
res <- local_gstar(x, w, nsim = nsim, seed = 1,
                   backend = slurm_array(list(ncpus = ncpus), limit = limit))
seconds <- proc.time()[["elapsed"]] - t0
caller_mb <- status_mb("VmHWM")
workers <- attr(res, "workers")
ends <- cumsum(workers$observations)
rows <- sort(unique(c(round(seq(1, n, length.out = 2000)), ends, ends[-length(ends)] + 1)))
check <- local_gstar(x, w, nsim = nsim, seed = 1, obs = rows, threads = 2)
same <- identical(as.data.frame(res[rows, ]), as.data.frame(check))
row <- data.frame(n = n, nsim = nsim, chunks = nrow(workers),
                  chunk_size = max(workers$observations), ncpus = ncpus, limit = limit,
                  task_peak_max_mb = round(max(workers$peak_mb)),
                  task_peak_min_mb = round(min(workers$peak_mb)),
                  asked = sub("^#SBATCH --mem=", "", asked[1]),
                  inputs_mb = round(inputs_mb), caller_peak_mb = round(caller_mb),
                  seconds = round(seconds, 1), rows_identical = same)
print(row)
print(workers)
write.table(row, out, sep = ",", row.names = FALSE, append = file.exists(out),
            col.names = !file.exists(out))
