# One build's side of tools/check.d/build_identity.sh: a local G as futures with a
# checkpoint folder that the other build may have filled, and the same call on one process;
# then, with OTHER_LIB, a local join count on a worker that runs the other build. Saves the
# fingerprint, whether the two G results are identical, the number of chunk files before
# and after, and the error of the join count on the other build's worker.
#
#   Rscript tests/large/build_identity.R CHECKPOINT OUT [OTHER_LIB]
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(tarnwick))
w <- grid_weights(30, 30, type = "rook")
x <- ((seq_len(900) * 7919) %% 101) / 10 + 1
options(tarnwick.chunk_size = 300)
future::plan(future::sequential)
before <- length(list.files(args[1], pattern = "[.]rds$"))
single <- local_g(x, w, nsim = 199, seed = 3, threads = 1)
spread <- local_g(x, w, nsim = 199, seed = 3, backend = "future", checkpoint = args[1])
other <- NULL
if (length(args) >= 3) {
  cl <- parallelly::makeClusterPSOCK(1, rscript_libs = c(args[3], "*"))
  future::plan(future::cluster, workers = cl)
  b <- as.numeric(x > 5)
  other <- tryCatch({
    local_join_count(b, w, nsim = 199, seed = 3, backend = "future")
    "no error"
  }, error = conditionMessage)
  future::plan(future::sequential)
}
saveRDS(list(fingerprint = tarnwick:::build_fingerprint(),
             same = identical(as.data.frame(single), as.data.frame(spread)),
             files_before = before,
             files_after = length(list.files(args[1], pattern = "[.]rds$")),
             other = other), args[2])
