# Runs the testthat suite against the installed package and writes "passed failed".
args <- commandArgs(trailingOnly = TRUE)
suppressMessages(library(testthat))
# Snapshot tests (the pinned messages) run only off CRAN.
Sys.setenv(NOT_CRAN = "true")
# Every failure counts in the summary: no stop after the first ten.
testthat::set_max_fails(Inf)
res <- as.data.frame(test_dir(args[1], package = "tarnwick", load_package = "installed",
                              reporter = ProgressReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE))
passed <- sum(res$passed)
failed <- sum(res$failed) + sum(res$error)
writeLines(paste(passed, failed), args[2])
