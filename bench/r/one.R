# One R-level configuration in a fresh process: Rscript one.R STAT DATA NSIM THREADS REPS
# (or --header). Times the package's inference call (argument checks, both passes, result
# list) and prints one CSV line with the median time, ns per draw and the memory counters:
# hwm_build_kb is the peak while loading the data, rss_before_kb the resident size before
# the calls, hwm_call_kb the peak during them (the peak is reset after loading).
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "common.R"))
cols <- c("stat", "nvar", "data", "label", "n", "entries", "n_processed", "nsim", "threads",
          "reps", "median_s", "min_s", "ns_per_draw", "ns_per_draw_var", "hwm_build_kb",
          "rss_before_kb", "hwm_call_kb", "interface", "other_busy_cores")
if (length(args) == 1 && args[1] == "--header") {
  cat(paste(cols, collapse = ","), "\n", sep = "")
  quit(save = "no")
}
stopifnot(length(args) == 5)
stat <- args[1]; what <- args[2]
nsim <- as.integer(args[3]); threads <- as.integer(args[4]); reps <- as.integer(args[5])
suppressPackageStartupMessages(library(tarnwick))

d <- load_data(what)
g <- d$g
vars <- d$vars[seq_len(max(2L, stat_nvar(stat)))]
rm(d)
invisible(gc())
hwm_build <- proc_status_kb("VmHWM")
rss_before <- proc_status_kb("VmRSS")
invisible(reset_hwm())

times <- numeric(reps)
busy0 <- machine_busy_s(); own0 <- own_cpu_s(); wall0 <- proc.time()[["elapsed"]]
res <- NULL
for (r in seq_len(reps)) {
  res <- NULL
  invisible(gc())
  t0 <- proc.time()[["elapsed"]]
  res <- tw_run(stat, g, vars, nsim, threads)
  times[r] <- proc.time()[["elapsed"]] - t0
}
hwm_call <- proc_status_kb("VmHWM")
wall <- proc.time()[["elapsed"]] - wall0
other <- max(0, ((machine_busy_s() - busy0) - (own_cpu_s() - own0)) / max(wall, 1e-3))

card <- diff(g$row_ptr)
processed <- !is.na(tw_pvalues(res))
draws <- as.numeric(nsim) * sum(as.numeric(card[processed]))
med <- stats::median(times)
nvar <- stat_nvar(stat)
row <- list(stat, nvar, what, g$label, g$n, length(g$col_idx), sum(processed), nsim,
            threads, reps, sprintf("%.6f", med), sprintf("%.6f", min(times)),
            sprintf("%.4f", med / draws * 1e9), sprintf("%.4f", med / draws * 1e9 / nvar),
            hwm_build, rss_before, hwm_call, tw_interface, sprintf("%.2f", other))
cat(paste(vapply(row, function(v) {
  v <- as.character(v)
  if (grepl(",", v)) sprintf("\"%s\"", v) else v
}, ""), collapse = ","), "\n", sep = "")
