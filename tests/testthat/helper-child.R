# Children for the reliability and thread tests: a fresh Rscript under a timeout, a memory
# cap and extra environment settings, so that a fault fails a test instead of hanging the
# run or taking the machine down.

# ulimit -v cannot be combined with AddressSanitizer's shadow memory.
skip_under_sanitizer <- function() {
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "address-space limits under ASan")
}

# Runs fun(...) in a fresh Rscript that has attached the package (unless `attach` is FALSE;
# fun must be self-contained), optionally under `ulimit -v vm_kb`, with extra environment
# settings ("NAME=value"), behind a command `prefix` (such as "taskset -c 0-1"), under a
# cap of `nproc` processes (ulimit -u) and as the user with id `user`. Returns the exit
# status, the child's output and fun's value (NULL when the child did not get that far).
run_child <- function(fun, args = list(), vm_kb = NULL, timeout = 120, env = character(),
                      attach = TRUE, prefix = "", nproc = NULL, user = NULL) {
  # Another user's child reads and writes its files in a directory open to it.
  dir <- if (is.null(user)) tempdir() else tempfile("tarnwick-child", dirname(tempdir()))
  if (!is.null(user)) {
    dir.create(dir)
    Sys.chmod(dir, "0777", use_umask = FALSE)
    prefix <- paste(sprintf("setpriv --reuid=%d --regid=%d --clear-groups", user, user), prefix)
    env <- c(env, paste0("HOME=", dir))
  }
  job <- tempfile(fileext = ".rds", tmpdir = dir)
  res <- tempfile(fileext = ".rds", tmpdir = dir)
  script <- tempfile(fileext = ".R", tmpdir = dir)
  on.exit(unlink(c(job, res, script, if (!is.null(user)) dir), recursive = TRUE))
  environment(fun) <- globalenv()
  saveRDS(list(fun = fun, args = args), job)
  writeLines(c(
    if (attach) "suppressPackageStartupMessages(library(tarnwick))",
    sprintf("job <- readRDS(%s)", deparse(job)),
    "value <- do.call(job$fun, job$args)",
    sprintf("saveRDS(value, %s)", deparse(res))
  ), script)
  limit <- if (is.null(vm_kb)) "" else sprintf("ulimit -v %.0f && ", vm_kb)
  if (!is.null(nproc)) limit <- paste0(limit, sprintf("ulimit -u %d && ", nproc))
  # The children choose their own thread counts: a limit set for the test run (as CRAN's
  # OMP_THREAD_LIMIT) would change what they are asked to show.
  given <- sub("=.*", "", env)
  drop <- setdiff(c("OMP_THREAD_LIMIT", "OMP_NUM_THREADS"), given)
  limit <- paste0("unset ", paste(drop, collapse = " "), "; ", limit)
  cmd <- sprintf("%sexec %s timeout -k 10 %d %s %s 2>&1", limit, prefix, timeout,
                 shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  output <- suppressWarnings(system2(
    "bash", c("-c", shQuote(cmd)), stdout = TRUE,
    env = c(paste0("R_LIBS=", shQuote(libs)), env)))
  status <- attr(output, "status")
  list(status = if (is.null(status)) 0L else status, output = output,
       value = if (file.exists(res)) readRDS(res))
}

expect_child_ok <- function(child) {
  info <- paste(c(sprintf("exit status %d%s", child$status,
                          if (child$status == 124L) " (timed out: hung)" else ""),
                  utils::tail(child$output, 15)), collapse = "\n")
  expect(child$status == 0L && !is.null(child$value), info)
}

# Address space of a fresh session that has attached the package and run one pass, in kB.
session_kb <- function(env = character()) {
  child <- run_child(function() {
    w <- as_tarnwick_weights(matrix(c(0, 1, 1, 0), 2))
    local_g(c(1, 2), w, nsim = 9, seed = 1, threads = 1)
    status <- readLines("/proc/self/status")
    as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmSize:", status, value = TRUE)))
  }, env = env)
  expect_child_ok(child)
  child$value
}

queen_weights <- function(nr) {
  nb <- lapply(queen_nb(nr), function(v) v + 1L)
  as_tarnwick_weights(structure(nb, class = "nb"))
}

# Identical columns (the attributes record the threads asked for and the call).
same_results <- function(a, b) identical(unclass(a)[names(a)], unclass(b)[names(b)])

# A routine's result list without its attribute "threads" (the team that ran), which is the
# one thing allowed to differ between thread counts.
without_team <- function(l) {
  attr(l, "threads") <- NULL
  l
}

# The first lines of a child's script that writes such a log: the package attached and
# say(name, value), which appends the line "name value end" to `log`.
child_log_writer <- function(log) {
  c("suppressMessages(library(tarnwick))", sprintf("log <- '%s'", log),
    "say <- function(...) cat(paste(..., 'end\\n'), file = log, append = TRUE)")
}

# Reads the log that a child started with system2(wait = FALSE) writes through its
# say(name, value): a line counts once complete ("name value end"). field(name) is the
# value of the first such line or NULL; wait_for(name, limit) polls until it is there or
# `limit` seconds have passed.
child_log_reader <- function(log) {
  field <- function(name) {
    lines <- if (file.exists(log)) readLines(log, warn = FALSE) else character(0)
    hit <- grep(paste0("^", name, " .* end$"), lines, value = TRUE)
    if (length(hit)) strsplit(hit[1], " +")[[1]][2] else NULL
  }
  wait_for <- function(name, limit = 120) {
    t0 <- Sys.time()
    while (is.null(field(name)) && difftime(Sys.time(), t0, units = "secs") < limit)
      Sys.sleep(0.05)
    field(name)
  }
  list(field = field, wait_for = wait_for)
}
