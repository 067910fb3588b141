# The runtime's pool counted after a smaller team: a call of 15 threads, one of 2, then
# (with most of the address space under the limit taken) one of 15 again. LLVM's runtime
# keeps the 14 threads of the first team in its pool, so the third call needs no new thread
# and must run on 15 without a warning; gcc's ends them after the smaller team, and the
# third call may run on fewer, with a warning. Run under `ulimit -v` with
# TARNWICK_TEAM_BY_WORK=0 and TARNWICK_WORKSPACE_CHECK=0 (so that only the thread starts
# decide the team) by tools/check.d/thread_starts.sh. Prints "teams A B C", "warnings K",
# "runtime NAME" and "same TRUE|FALSE" (the three results equal, bit for bit).
suppressPackageStartupMessages(library(tarnwick))
x <- as.numeric((seq_len(150^2) * 7L) %% 23L)
w <- grid_weights(150, 150)
warned <- character()
run <- function(threads) withCallingHandlers(
  local_geary(x, w, nsim = 99, seed = 1, threads = threads),
  warning = function(cond) {
    warned <<- c(warned, conditionMessage(cond))
    invokeRestart("muffleWarning")
  })
first <- run(15)
second <- run(2)
# Leave about 400 MB of address space: too little to start 13 more threads with the room
# LLVM's runtime needs for each, enough for the call.
status <- readLines("/proc/self/status")
vm_kb <- as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmSize:", status, value = TRUE)))
limit_kb <- as.numeric(system("ulimit -v", intern = TRUE))
filler <- if (is.finite(limit_kb)) raw(max(0, (limit_kb - vm_kb) * 1024 - 400 * 2^20))
third <- run(15)
runtime <- paste(unique(basename(grep("omp", sub(".* ", "", readLines("/proc/self/maps")), value = TRUE))),
                 collapse = ",")
cat("teams", attr(first, "threads"), attr(second, "threads"), attr(third, "threads"), "\n")
cat("warnings", length(warned), "\n")
cat("runtime", runtime, "\n")
cat("same", identical(unclass(first)[names(first)], unclass(third)[names(third)]) &&
      identical(unclass(first)[names(first)], unclass(second)[names(second)]), "\n")
