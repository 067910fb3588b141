# A real Slurm cluster: the one that tools/slurm.sh brought up under the folder in
# TARNWICK_SLURM (tools/check.d/cluster.sh does, and skips where it cannot). Through
# future.batchtools (backend = "future"): identical bits for several chunk sizes with the
# threads of the jobs reported, a job cancelled mid-run (an error naming the chunk and
# saying what happened, then a resumed call computing only the missing chunks), Ctrl-C
# cancelling the jobs, and a progress bar that moves within a job. As one job array
# (backend = slurm_array()): identical bits from one sbatch per call, the resources in
# the batch script, a task cancelled or killed (the chunks already back kept), the chunks
# chosen from the work and the slots, and the bar moving within a task.

slurm <- Sys.getenv("TARNWICK_SLURM")
skip_if(!nzchar(slurm) || !dir.exists(slurm), "no Slurm cluster (TARNWICK_SLURM unset)")
skip_if_not_installed("future.batchtools")

template <- file.path(slurm, "slurm.tmpl")
jobs <- file.path(slurm, "jobs")

# Sets the README's Slurm plan (jobs of one core, batchtools' pause after each submission
# shortened) for the calling test, and keeps the registries and the spill folders under
# the cluster's folder. (The Ctrl-C test's child uses plain batchtools_slurm.)
slurm_plan <- function(workers = NULL, env = parent.frame()) {
  slurm <- batchtools::makeClusterFunctionsSlurm(template, scheduler.latency = 0.1)
  old_plan <- future::plan(future.batchtools::batchtools_custom, cluster.functions = slurm,
                           workers = workers, resources = list(ncpus = 1, memory = "1G"))
  old <- options(future.cache.path = file.path(jobs, "registries"), tarnwick.spill_dir = jobs,
                 tarnwick.chunk_size = NULL)
  do.call(on.exit, list(bquote({
    future::plan(.(old_plan))
    options(.(old))
  }), add = TRUE), envir = env)
}

running_jobs <- function() {
  out <- suppressWarnings(system2("squeue", c("-h", "-t", "R", "-o", "%i"), stdout = TRUE))
  out[nzchar(out)]
}
queued_jobs <- function() {
  out <- suppressWarnings(system2("squeue", c("-h", "-o", "%i"), stdout = TRUE))
  out[nzchar(out)]
}

grid <- grid_weights(60, 60, type = "rook")
x <- ((seq_len(3600) * 7919) %% 101) / 10 + 1
y <- ((seq_len(3600) * 104729) %% 37) / 5 - 3

test_that("Slurm jobs give the single-process bits for several chunk sizes", {
  slurm_plan()
  want_g <- local_gstar(x, grid, nsim = 99, seed = 4, threads = 2)
  want_m <- local_moran_bv(x, y, grid, nsim = 99, seed = 4, threads = 2)
  for (size in c(3600, 1200, 1000)) {
    options(tarnwick.chunk_size = size)
    got_g <- local_gstar(x, grid, nsim = 99, seed = 4, backend = "future")
    got_m <- local_moran_bv(x, y, grid, nsim = 99, seed = 4, backend = "future")
    expect_identical(as.data.frame(got_g), as.data.frame(want_g), label = paste("G*", size))
    expect_identical(as.data.frame(got_m), as.data.frame(want_m), label = paste("Moran", size))
    # Every job ran on the one core it was given.
    expect_identical(nrow(attr(got_g, "workers")), as.integer(ceiling(3600 / size)))
    expect_identical(attr(got_g, "threads"), 1L)
  }
})

test_that("a call asks the scheduler about its jobs sparingly", {
  slurm_plan()
  options(tarnwick.chunk_size = 900)
  # Every squeue that batchtools runs, counted through a wrapper first on the PATH.
  bin <- tempfile("bin", tmpdir = jobs)
  dir.create(bin)
  log <- file.path(bin, "calls")
  file.create(log)
  writeLines(c("#!/bin/sh", sprintf("echo call >> '%s'", log),
               sprintf("exec '%s' \"$@\"", Sys.which("squeue"))), file.path(bin, "squeue"))
  Sys.chmod(file.path(bin, "squeue"), "755")
  path <- Sys.getenv("PATH")
  Sys.setenv(PATH = paste(bin, path, sep = ":"))
  on.exit(Sys.setenv(PATH = path), add = TRUE)
  started <- proc.time()[["elapsed"]]
  got <- local_geary(x, grid, nsim = 99999, seed = 9, backend = "future")
  took <- proc.time()[["elapsed"]] - started
  calls <- length(readLines(log))
  expect_identical(as.data.frame(got),
                   as.data.frame(local_geary(x, grid, nsim = 99999, seed = 9, threads = 2)))
  # batchtools asks twice per question: per job a few questions as it is submitted and
  # collected, and a round over all jobs at most every few seconds while they run (asking
  # about every job without pause made 125 to 135 calls in 10 s here).
  expect_gt(calls, 0L)
  expect_lte(calls, 2 * 4 * (4 + took / 4))
})

test_that("a job cancelled mid-run stops the call, and the checkpoint resumes it", {
  slurm_plan(workers = 2)
  options(tarnwick.chunk_size = 900)
  run <- function(...) local_geary(x, grid, nsim = 99999, seed = 9, backend = "future", ...)
  want <- local_geary(x, grid, nsim = 99999, seed = 9, threads = 2)
  ckpt <- tempfile("checkpoint", tmpdir = jobs)
  dir.create(ckpt)
  # Once a chunk is kept (by its job, which then ends), the job of a chunk of the next
  # wave is cancelled.
  killer <- sprintf(paste(
    "for i in $(seq 1 3000); do",
    "  if ls '%s'/*.rds >/dev/null 2>&1; then sleep 3;",
    "    j=$(squeue -h -t R -o %%i | head -n 1); [ -n \"$j\" ] && scancel \"$j\" && break;",
    "  fi; sleep 0.1; done"), ckpt)
  system2("bash", c("-c", shQuote(killer)), wait = FALSE)
  err <- tryCatch(run(checkpoint = ckpt), error = function(e) e)
  expect_s3_class(err, "error")
  expect_match(conditionMessage(err),
               "^chunk [1-4] of 4 \\(observations [0-9]+ to [0-9]+\\) failed")
  expect_match(conditionMessage(err), ckpt, fixed = TRUE)
  # What happened, in the scheduler's words, without batchtools' banner.
  expect_match(conditionMessage(err), "JOB [0-9]+ ON .* CANCELLED")
  expect_no_match(conditionMessage(err), "[bt]", fixed = TRUE)
  kept <- list.files(ckpt, full.names = TRUE)
  expect_gt(length(kept), 0L)
  expect_lt(length(kept), 4L)
  before <- file.info(kept)$mtime
  # The call cancelled the other job; nothing is left on the queue.
  for (i in 1:100) if (length(queued_jobs()) > 0L) Sys.sleep(0.2)
  expect_length(queued_jobs(), 0L)
  got <- run(checkpoint = ckpt)
  expect_identical(as.data.frame(got), as.data.frame(want))
  key <- sub("-.*", "", basename(kept[1]))
  expect_length(list.files(ckpt, pattern = paste0("^", key, "-")), 4L)
  expect_identical(file.info(kept)$mtime, before)
  expect_identical(sum(!is.na(attr(got, "workers")$seconds)), 4L)
})

test_that("Ctrl-C in the caller cancels the jobs, of future.batchtools and of a job array", {
  cases <- list(
    future = c(
      sprintf("future::plan(future.batchtools::batchtools_slurm, template = '%s',", template),
      "             resources = list(ncpus = 1, memory = '1G'))",
      "backend <- 'future'"),
    array = "backend <- slurm_array(limit = 2)")
  for (what in names(cases)) {
    dir <- tempfile("interrupt", tmpdir = jobs)
    dir.create(dir)
    log <- file.path(dir, "log")
    script <- file.path(dir, "child.R")
    writeLines(c(
      child_log_writer(log),
      cases[[what]],
      sprintf("options(future.cache.path = '%s', tarnwick.spill_dir = '%s',",
              file.path(dir, "reg"), dir),
      "        tarnwick.chunk_size = 1800)",
      "w <- grid_weights(60, 60, type = 'rook')",
      "x <- ((seq_len(3600) * 7919) %% 101) / 10 + 1",
      "say('pid', Sys.getpid())",
      "r <- tryCatch(local_g(x, w, nsim = 1000000, seed = 1, backend = backend),",
      "              interrupt = function(e) 'interrupted')",
      "say('back', identical(r, 'interrupted'))",
      sprintf("say('spill', length(list.files('%s', pattern = '^tarnwick-call-')))", dir)
    ), script)
    system2(file.path(R.home("bin"), "Rscript"), script, wait = FALSE, stdout = FALSE,
            stderr = FALSE)
    reader <- child_log_reader(log)
    field <- reader$field
    wait_for <- reader$wait_for
    expect_false(is.null(wait_for("pid", 60)), label = what)
    pid <- as.integer(field("pid"))
    on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE)
    # A job running, then the interrupt.
    for (i in 1:600) if (length(running_jobs()) < 1L) Sys.sleep(0.1) else break
    expect_gt(length(running_jobs()), 0L, label = what)
    tools::pskill(pid, tools::SIGINT)
    expect_identical(wait_for("back", 60), "TRUE", label = what)
    expect_identical(wait_for("spill", 60), "0", label = what)
    for (i in 1:100) if (length(queued_jobs()) > 0L) Sys.sleep(0.2) else break
    expect_length(queued_jobs(), 0L)
  }
})

# The percentages a text progress bar drew while `expr` ran.
bar_percentages <- function(expr) {
  path <- tempfile("bar", tmpdir = jobs)
  con <- file(path, "w")
  old <- options(progressr.enable = TRUE)
  on.exit({
    options(old)
    unlink(path)
  })
  progressr::with_progress(expr, handlers = progressr::handler_txtprogressbar(
    file = con, style = 3))
  close(con)
  text <- paste(readLines(path, warn = FALSE), collapse = "")
  unique(as.numeric(regmatches(text, gregexpr("[0-9]+(?=%)", text, perl = TRUE))[[1]]))
}

test_that("the bar moves within a single Slurm job, through future.batchtools", {
  skip_if_not_installed("progressr")
  slurm_plan()
  options(tarnwick.chunk_size = 3600)
  want <- local_g(x, grid, nsim = 19999, seed = 3, threads = 2)
  got <- NULL
  percent <- bar_percentages(got <- local_g(x, grid, nsim = 19999, seed = 3,
                                            backend = "future"))
  expect_identical(as.data.frame(got), as.data.frame(want))
  expect_identical(nrow(attr(got, "workers")), 1L)
  # One job, and the bar stood between 0 and 100 % while it ran.
  expect_gt(sum(percent > 0 & percent < 100), 2L)
  expect_identical(max(percent), 100)
})

# An sbatch first on the PATH that keeps a copy of each script it submits.
sbatch_spy <- function(env = parent.frame()) {
  bin <- tempfile("bin", tmpdir = jobs)
  dir.create(bin)
  writeLines(c("#!/bin/sh", sprintf("cp \"$2\" '%s'/script-$(date +%%s%%N)", bin),
               sprintf("exec '%s' \"$@\"", Sys.which("sbatch"))), file.path(bin, "sbatch"))
  Sys.chmod(file.path(bin, "sbatch"), "755")
  path <- Sys.getenv("PATH")
  Sys.setenv(PATH = paste(bin, path, sep = ":"))
  do.call(on.exit, list(bquote(Sys.setenv(PATH = .(path))), add = TRUE), envir = env)
  function() lapply(list.files(bin, "^script-", full.names = TRUE), readLines)
}

array_options <- function(size = NULL, env = parent.frame()) {
  old <- options(tarnwick.spill_dir = jobs, tarnwick.chunk_size = size)
  do.call(on.exit, list(bquote(options(.(old))), add = TRUE), envir = env)
}

test_that("one job array per call gives the single-process bits", {
  scripts <- sbatch_spy()
  array_options()
  want_g <- local_gstar(x, grid, nsim = 99, seed = 4, threads = 2)
  want_m <- local_moran_bv(x, y, grid, nsim = 99, seed = 4, threads = 2)
  backend <- slurm_array(list(ncpus = 2, walltime = "0:10:00", partition = "main"),
                         limit = 3)
  for (size in c(3600, 1000, 700)) {
    options(tarnwick.chunk_size = size)
    said <- character(0)
    got_g <- withCallingHandlers(
      local_gstar(x, grid, nsim = 99, seed = 4, backend = backend),
      message = function(m) {
        said <<- c(said, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
    # Four chunks on three slots leave a wave ragged, and the message says so.
    if (size == 1000) expect_match(said, "4 chunks on 3 slots", all = FALSE)
    else expect_length(said, 0L)
    got_m <- suppressMessages(local_moran_bv(x, y, grid, nsim = 99, seed = 4,
                                             backend = backend))
    expect_identical(as.data.frame(got_g), as.data.frame(want_g), label = paste("G*", size))
    expect_identical(as.data.frame(got_m), as.data.frame(want_m), label = paste("Moran", size))
    workers <- attr(got_g, "workers")
    expect_identical(nrow(workers), as.integer(ceiling(3600 / size)))
    # The chunks are even: no small tail chunk holding a task's resources.
    expect_lte(diff(range(workers$observations)), 1L)
  }
  # One sbatch per call, each an array of all its chunks with the limit, the resources
  # and the library path.
  sent <- scripts()
  expect_length(sent, 6L)
  arrays <- vapply(sent, function(l) grep("^#SBATCH --array=", l, value = TRUE), "")
  expect_setequal(arrays, c("#SBATCH --array=1-1%1", "#SBATCH --array=1-4%3",
                            "#SBATCH --array=1-6%3"))
  expect_true(all(vapply(sent, function(l) all(c(
    "#SBATCH --cpus-per-task=2", "#SBATCH --time=0:10:00", "#SBATCH --partition=main") %in% l) &&
    any(grepl("^#SBATCH --mem=[0-9]+M$", l)) &&
    any(grepl(.libPaths()[1], grep("^export R_LIBS=", l, value = TRUE), fixed = TRUE)),
    logical(1))))
  # The call's folder is gone; nothing is left on the queue.
  expect_length(list.files(jobs, pattern = "^tarnwick-call-"), 0L)
  # A partition that the cluster does not have: sbatch's refusal, in its words.
  err <- tryCatch(local_gstar(x, grid, nsim = 99, seed = 4,
                              backend = slurm_array(list(partition = "nowhere"))),
                  error = function(e) e)
  expect_s3_class(err, "tarnwick_error_backend")
  expect_match(conditionMessage(err), "sbatch did not take the job array")
  expect_match(conditionMessage(err), "partition", ignore.case = TRUE)
})

test_that("without a chunk size, the chunks come from the work and the slots", {
  array_options()
  # Little work: one chunk, not one per slot (nor 100 under future.batchtools).
  small <- local_gstar(x, grid, nsim = 99, seed = 4, backend = slurm_array(limit = 3))
  expect_identical(nrow(attr(small, "workers")), 1L)
  slurm_plan()
  small_bt <- local_gstar(x, grid, nsim = 99, seed = 4, backend = "future")
  expect_identical(nrow(attr(small_bt, "workers")), 1L)
  # Work for several: as many chunks as slots, no more.
  big <- local_geary(x, grid, nsim = 199999, seed = 4, obs = 1:1800,
                     backend = slurm_array(list(ncpus = 2), limit = 3))
  expect_identical(nrow(attr(big, "workers")), 3L)
  # Each task ran on the cores it was given.
  expect_true(all(attr(big, "workers")$threads == 2L))
})

test_that("a task cancelled or killed stops the call; the chunks back are kept and resumed", {
  array_options(900)
  backend <- slurm_array(limit = 2)
  run <- function(...) local_geary(x, grid, nsim = 99999, seed = 9, backend = backend, ...)
  want <- local_geary(x, grid, nsim = 99999, seed = 9, threads = 2)
  cases <- list(
    list(what = "scancel", said = "JOB [0-9]+ ON .* CANCELLED",
         kill = "j=$(squeue -h -r -t R -o %i | head -n 1); [ -n \"$j\" ] && scancel \"$j\""),
    list(what = "kill -9", said = "process [0-9]+ Killed",
         kill = "p=$(pgrep -f '[a]rray_task' | head -n 1); [ -n \"$p\" ] && kill -9 \"$p\""))
  for (case in cases) {
    ckpt <- tempfile("checkpoint", tmpdir = jobs)
    dir.create(ckpt)
    # Once a chunk is kept (by its task, which then ends), a task of the next wave is
    # stopped.
    killer <- sprintf(paste(
      "for i in $(seq 1 3000); do",
      "  if ls '%s'/*.rds >/dev/null 2>&1; then sleep 2; %s && break; fi; sleep 0.1; done"),
      ckpt, case$kill)
    system2("bash", c("-c", shQuote(killer)), wait = FALSE)
    err <- tryCatch(run(checkpoint = ckpt), error = function(e) e)
    expect_s3_class(err, "tarnwick_error_backend")
    msg <- conditionMessage(err)
    expect_match(msg, "^chunk [1-4] of 4 \\(observations [0-9]+ to [0-9]+\\) failed",
                 label = case$what)
    expect_match(msg, case$said, label = case$what)
    kept <- list.files(ckpt, full.names = TRUE)
    expect_gt(length(kept), 0L)
    expect_lt(length(kept), 4L)
    before <- file.info(kept)$mtime
    for (i in 1:100) if (length(queued_jobs()) > 0L) Sys.sleep(0.2)
    expect_length(queued_jobs(), 0L)
    expect_length(list.files(jobs, pattern = "^tarnwick-call-"), 0L)
    got <- run(checkpoint = ckpt)
    expect_identical(as.data.frame(got), as.data.frame(want), label = case$what)
    expect_identical(file.info(kept)$mtime, before)
    expect_length(list.files(ckpt), 4L)
  }
})

test_that("the bar moves within a single task of a job array", {
  skip_if_not_installed("progressr")
  array_options(3600)
  want <- local_g(x, grid, nsim = 19999, seed = 3, threads = 2)
  got <- NULL
  percent <- bar_percentages(got <- local_g(x, grid, nsim = 19999, seed = 3,
                                            backend = slurm_array()))
  expect_identical(as.data.frame(got), as.data.frame(want))
  expect_identical(nrow(attr(got, "workers")), 1L)
  expect_gt(sum(percent > 0 & percent < 100), 2L)
  expect_identical(max(percent), 100)
})

test_that("a killed caller's tasks keep their chunks, and the next call uses them", {
  array_options(900)
  dir <- tempfile("orphans", tmpdir = jobs)
  dir.create(dir)
  ckpt <- file.path(dir, "checkpoint")
  script <- file.path(dir, "caller.R")
  call <- paste("local_geary(x, grid, nsim = 59999, seed = 7,",
                "backend = slurm_array(limit = 4), checkpoint = ckpt)")
  writeLines(c(
    "library(tarnwick)",
    sprintf("options(tarnwick.spill_dir = '%s', tarnwick.chunk_size = 900)", jobs),
    "grid <- grid_weights(60, 60, type = 'rook')",
    "x <- ((seq_len(3600) * 7919) %% 101) / 10 + 1",
    sprintf("ckpt <- '%s'", ckpt),
    sprintf("writeLines(as.character(Sys.getpid()), '%s')", file.path(dir, "pid")),
    call), script)
  system2(file.path(R.home("bin"), "Rscript"), script, wait = FALSE, stdout = FALSE,
          stderr = FALSE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  for (i in 1:300) if (!file.exists(file.path(dir, "pid"))) Sys.sleep(0.1)
  pid <- as.integer(readLines(file.path(dir, "pid")))
  on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE)
  # The four tasks running, the caller frozen (it collects nothing), then killed once the
  # tasks have ended: its jobs ran on as orphans.
  for (i in 1:600) if (length(running_jobs()) < 4L) Sys.sleep(0.1) else break
  tools::pskill(pid, tools::SIGSTOP)
  expect_length(running_jobs(), 4L)
  for (i in 1:1200) if (length(queued_jobs()) > 0L) Sys.sleep(0.1)
  expect_length(queued_jobs(), 0L)
  tools::pskill(pid, tools::SIGKILL)
  for (i in 1:50) if (dir.exists(file.path("/proc", pid))) Sys.sleep(0.1)
  expect_length(list.files(ckpt), 4L)
  expect_length(list.files(jobs, pattern = "^tarnwick-call-"), 1L)
  # The same call in this session: every chunk from the folder, no job submitted, the
  # dead caller's spill folder removed.
  scripts <- sbatch_spy()
  grid <- grid_weights(60, 60, type = "rook")
  got <- eval(parse(text = call))
  expect_identical(as.data.frame(got),
                   as.data.frame(local_geary(x, grid, nsim = 59999, seed = 7, threads = 2)))
  expect_length(scripts(), 0L)
  expect_false(any(attr(got, "workers")$pid == Sys.getpid()))
  expect_length(list.files(jobs, pattern = "^tarnwick-call-"), 0L)
})
