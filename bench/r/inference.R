# The cost of G*'s inferences on one graph, in one process: the routine's own-value-held
# permutations (r_localgstar), the permutations that draw the own value (r_localgstar_drawn,
# one slot more) and the analytical z of G* (r_localg_z, no permutations), each called as
# the R layer calls it. Usage:
#   Rscript bench/r/inference.R N NPERM THREADS REPS OUT.csv
# Appends one line per routine: n, routine, nperm, threads, median seconds, ns per
# observation and (for the permutations) ns per drawn slot, and the load average.
args <- commandArgs(trailingOnly = TRUE)
n <- as.integer(args[1])
nperm <- as.integer(args[2])
threads <- as.integer(args[3])
reps <- as.integer(args[4])
out <- args[5]
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "common.R"))
suppressMessages(library(tarnwick))
g <- queen_grid(n)
set.seed(1)
x <- stats::rexp(n) + 1
na <- integer(n)
slots <- sum(diff(g$row_ptr))  # neighbour slots of one permutation of every observation
calls <- list(
  held = function() .Call("r_localgstar", g$row_ptr, g$col_idx, g$weights, x, na, nperm, 1,
                          threads, 1, TRUE, PACKAGE = "tarnwick"),
  drawn = function() .Call("r_localgstar_drawn", g$row_ptr, g$col_idx, g$weights, x, na,
                           nperm, 1, threads, 1, TRUE, PACKAGE = "tarnwick"),
  analytical = function() .Call("r_localg_z", g$row_ptr, g$col_idx, g$weights, x, na, TRUE,
                                threads, NULL, 0L, PACKAGE = "tarnwick"))
load <- tryCatch(as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1]),
                 error = function(e) NA_real_)
for (nm in names(calls)) {
  # Warm: pages touched, kernel chosen (BENCH_WARM=0 skips it for the largest graphs).
  if (Sys.getenv("BENCH_WARM", "1") != "0") invisible(calls[[nm]]())
  secs <- vapply(seq_len(reps), function(r) {
    gc(verbose = FALSE)
    system.time(calls[[nm]]())[["elapsed"]]
  }, 0)
  s <- stats::median(secs)
  drawn_slots <- switch(nm, held = slots, drawn = slots + n, analytical = NA)
  row <- data.frame(n = n, routine = nm, nperm = if (nm == "analytical") 0L else nperm,
                    threads = threads, seconds = s, ns_per_obs = 1e9 * s / n,
                    ns_per_slot = if (is.na(drawn_slots)) NA else
                      1e9 * s * threads / (as.double(drawn_slots) * nperm),
                    load = load)
  write.table(row, out, sep = ",", row.names = FALSE, col.names = !file.exists(out),
              append = file.exists(out))
  print(row)
}
