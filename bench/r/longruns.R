# Benchmarks of long runs, one measurement per process (bench/longruns.sh drives them):
#   Rscript longruns.R engine N THREADS REPS LABEL     the routine alone (r_localg), nsim 999
#   Rscript longruns.R convert N REPS LABEL            conversions and the R layer per call
#   Rscript longruns.R interrupt N THREADS             SIGINT to control, in a child process
#   Rscript longruns.R progress N THREADS LABEL        local_g with progress chunks or not
#   Rscript longruns.R future N WORKERS                backend = "future", multisession
# Each prints CSV lines: part,label,n,threads,seconds (median),min.
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  dirname(normalizePath(f))
})
source(file.path(here, "common.R"))
suppressMessages(library(tarnwick))
args <- commandArgs(trailingOnly = TRUE)
part <- args[1]
n <- as.numeric(args[2])

row <- function(label, threads, times)
  cat(sprintf("%s,%s,%.0f,%s,%.4f,%.4f\n", part, label, n, threads, stats::median(times),
              min(times)))

timed <- function(expr) system.time(expr, gcFirst = FALSE)[["elapsed"]]

grid_weights <- function(n) tw_weights(queen_grid(n))

if (part == "engine") {
  threads <- as.integer(args[3]); reps <- as.integer(args[4])
  g <- queen_grid(n)
  set.seed(1)
  x <- runif(n)
  call <- function() .Call("r_localg", g$row_ptr, g$col_idx, g$weights, x, integer(n), 999L,
                           1, threads, 0.05, FALSE, PACKAGE = "tarnwick")
  invisible(call())
  row(args[5], threads, vapply(seq_len(reps), function(r) timed(call()), 0))
}

if (part == "convert") {
  reps <- as.integer(args[3])
  g <- queen_grid(n)
  nb <- structure(unname(split(g$col_idx + 1L, rep.int(seq_len(g$n), diff(g$row_ptr)))),
                  class = "nb", region.id = as.character(seq_len(g$n)))
  lw <- structure(list(style = "W", neighbours = nb,
                       weights = lapply(lengths(nb), function(k) rep(1 / k, k))),
                  class = c("listw", "nb"), region.id = attr(nb, "region.id"))
  sp <- Matrix::sparseMatrix(i = rep.int(seq_len(g$n), diff(g$row_ptr)), j = g$col_idx + 1L,
                             x = g$weights, dims = c(g$n, g$n))
  w <- as_tarnwick_weights(lw)
  invisible(gc())
  each <- function(f) vapply(seq_len(reps), function(r) timed(f()), 0)
  row(paste0(args[4], ":listw"), NA, each(function() as_tarnwick_weights(lw)))
  row(paste0(args[4], ":nb"), NA, each(function() as_tarnwick_weights(nb)))
  row(paste0(args[4], ":dgCMatrix"), NA, each(function() as_tarnwick_weights(sp)))
  row(paste0(args[4], ":prepared"), NA, each(function() as_tarnwick_weights(w)))
  set.seed(1)
  x <- runif(g$n)
  row(paste0(args[4], ":local_g_nsim0_prepared"), 4,
      each(function() local_g(x, w, nsim = 0, seed = 1, threads = 4)))
  row(paste0(args[4], ":local_g_nsim0_listw"), 4,
      each(function() local_g(x, lw, nsim = 0, seed = 1, threads = 4)))
  row(paste0(args[4], ":routine_nsim0"), 4,
      each(function() .Call("r_localg", w$row_ptr, w$col_idx, w$weights, x, integer(g$n), 0L,
                            1, 4L, NA_real_, FALSE, PACKAGE = "tarnwick")))
}

if (part == "interrupt") {
  threads <- as.integer(args[3])
  log <- tempfile()
  child <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf("source('%s')", file.path(here, "common.R")),
    "suppressMessages(library(tarnwick))",
    sprintf("g <- queen_grid(%.0f); w <- tw_weights(g); set.seed(1); x <- runif(g$n)", n),
    sprintf("log <- '%s'", log),
    "cat(paste('pid', Sys.getpid(), 'end\\n'), file = log, append = TRUE)",
    "cat('ready end\\n', file = log, append = TRUE)",
    sprintf("r <- tryCatch(local_g(x, w, nsim = 999, seed = 1, threads = %d),", threads),
    "  interrupt = function(e) NULL)",
    "t <- format(as.numeric(Sys.time()), digits = 16)",
    "cat(paste('back', t, 'end\\n'), file = log, append = TRUE)"), child)
  system2(file.path(R.home("bin"), "Rscript"), child, wait = FALSE)
  field <- function(name) {
    l <- if (file.exists(log)) readLines(log, warn = FALSE) else character(0)
    h <- grep(paste0("^", name, " .*end$"), l, value = TRUE)
    if (length(h)) strsplit(h[1], " ")[[1]][2] else NULL
  }
  while (is.null(field("ready"))) Sys.sleep(0.05)
  Sys.sleep(3)
  sent <- as.numeric(Sys.time())
  tools::pskill(as.integer(field("pid")), tools::SIGINT)
  while (is.null(field("back"))) Sys.sleep(0.01)
  row("sigint_to_control", threads, as.numeric(field("back")) - sent)
}

if (part == "progress") {
  threads <- as.integer(args[3])
  w <- grid_weights(n)
  set.seed(1)
  x <- runif(n)
  if (args[4] == "chunks") {
    loadNamespace("progressr")
    options(progressr.enable = TRUE)
  }
  row(paste0("progress_", args[4]), threads,
      timed(local_g(x, w, nsim = 999, seed = 1, threads = threads)))
}

if (part == "future") {
  workers <- as.integer(args[3])
  w <- grid_weights(n)
  set.seed(1)
  x <- runif(n)
  future::plan(future::multisession, workers = workers)
  invisible(future::value(future::future(NULL)))  # workers started before timing
  row(paste0("future_", workers, "_workers"), 1,
      timed(local_g(x, w, nsim = 999, seed = 1, threads = 1, backend = "future")))
}
