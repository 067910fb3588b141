# The global tests on a large rook grid against spdep::moran.test() and geary.test() with
# randomisation: the statistic, its variance and z must agree to rounding. Above 46,340
# observations n * n no longer fits an integer, which once made the variance, z and the
# normal p-value NA. Writes "PASSED FAILED" to the file given.
#
#   Rscript tests/large/global_spdep.R SIDE COUNTS
args <- commandArgs(trailingOnly = TRUE)
side <- as.integer(args[1])
counts <- args[2]
suppressPackageStartupMessages(library(tarnwick))
if (!requireNamespace("spdep", quietly = TRUE)) {
  cat("spdep is not installed: the comparison is skipped\n")
  writeLines("0 0", counts)
  quit(save = "no")
}
n <- side * side
w <- grid_weights(side, side, type = "rook")
nb <- lapply(seq_len(n), function(i)
  w$col_idx[seq.int(w$row_ptr[i] + 1L, length.out = w$row_ptr[i + 1L] - w$row_ptr[i])] + 1L)
class(nb) <- "nb"
lw <- spdep::nb2listw(nb, style = "B")
x <- sin(seq_len(n) / 7) + ((seq_len(n) * 7919) %% 101) / 50
passed <- 0L
failed <- 0L
check <- function(what, ours, theirs) {
  ok <- is.finite(ours) && abs(ours - theirs) <= 1e-9 * max(1, abs(theirs))
  cat(sprintf("%-28s ours %.15g spdep %.15g %s\n", what, ours, theirs, if (ok) "ok" else "FAILED"))
  if (ok) passed <<- passed + 1L else failed <<- failed + 1L
}
warned <- character()
keep <- function(w) {
  warned <<- c(warned, conditionMessage(w))
  invokeRestart("muffleWarning")
}
moran <- withCallingHandlers(global_moran(x, w, nsim = 0), warning = keep)
geary <- withCallingHandlers(global_geary(x, w, nsim = 0), warning = keep)
m <- spdep::moran.test(x, lw, randomisation = TRUE, alternative = "two.sided")
g <- spdep::geary.test(x, lw, randomisation = TRUE, alternative = "two.sided")
check("Moran's I", moran$statistic, m$estimate[[1]])
check("Moran's I variance", moran$variance, m$estimate[[3]])
check("Moran's I z", moran$z, m$statistic[[1]])
check("Moran's I p-value", moran$p_value, m$p.value)
check("Geary's c", geary$statistic, g$estimate[[1]])
check("Geary's c variance", geary$variance, g$estimate[[3]])
check("Geary's c z", geary$z, g$statistic[[1]])
check("Geary's c p-value", geary$p_value, g$p.value)
if (length(warned)) {
  cat("warnings:", warned, sep = "\n  ")
  failed <- failed + 1L
}
writeLines(paste(passed, failed), counts)
