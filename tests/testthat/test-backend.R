# backend = "future" as a user meets it under multisession workers: the values reach the
# workers through the spill folder (no future.globals.maxSize to raise), a worker killed
# mid-run stops the call with an error naming the chunk, a checkpoint resumes only the
# missing chunks with the same bits, Ctrl-C leaves no worker computing, and
# attr(res, "threads") is what the workers used.

skip_if_not_installed("future")

# A rook grid of nr x nr with values that tie and differ.
backend_fixture <- function(nr) {
  w <- grid_weights(nr, nr, type = "rook")
  n <- nr * nr
  x <- ((seq_len(n) * 7919) %% 101) / 10 + 1
  y <- ((seq_len(n) * 104729) %% 37) / 5 - 3
  list(w = w, x = x, y = y, n = n)
}

# Multisession workers and the default chunking for the calling test, restored on exit.
with_workers <- function(workers, env = parent.frame()) {
  old_plan <- future::plan(future::multisession, workers = workers)
  old <- options(tarnwick.chunk_size = NULL)
  do.call(on.exit, list(bquote({
    future::plan(.(old_plan))
    options(.(old))
  }), add = TRUE), envir = env)
}

test_that("the values are shipped once through the spill folder, whatever their size", {
  f <- backend_fixture(300)  # 90,000 values: 720 kB for x alone
  with_workers(2)
  spill <- tempfile("spill")
  old <- options(future.globals.maxSize = 200 * 1024, tarnwick.spill_dir = spill,
                 tarnwick.chunk_size = 20000)
  on.exit(options(old), add = TRUE)
  want <- local_moran_bv(f$x, f$y, f$w, nsim = 19, seed = 3, threads = 2)
  got <- local_moran_bv(f$x, f$y, f$w, nsim = 19, seed = 3, backend = "future")
  expect_identical(as.data.frame(got), as.data.frame(want))
  workers <- attr(got, "workers")
  expect_identical(nrow(workers), 5L)
  expect_identical(sum(workers$observations), as.integer(f$n))
  # Each multisession worker runs on the one core its plan gives it.
  expect_identical(attr(got, "threads"), 1L)
  expect_true(all(workers$threads == 1L))
  expect_length(unique(workers$pid), 2L)
  # The call's folder is gone once it returns.
  expect_identical(list.files(spill), character(0))
})

test_that("chunk sizes and subsets give the single-process bits", {
  f <- backend_fixture(40)
  with_workers(2)
  calls <- list(
    g = function(...) local_g(f$x, f$w, nsim = 49, seed = 8, ...),
    geary_mv = function(...) local_geary_mv(cbind(f$x, f$y), f$w, nsim = 49, seed = 8, ...),
    gstar = function(...) local_gstar(f$x, f$w, nsim = 49, seed = 8, ...))
  for (kind in names(calls)) {
    want <- calls[[kind]](threads = 2)
    for (size in list(NULL, 97, 1600)) {
      options(tarnwick.chunk_size = size)
      got <- calls[[kind]](backend = "future")
      expect_identical(as.data.frame(got), as.data.frame(want),
                       label = paste(kind, toString(size)))
      sub <- calls[[kind]](backend = "future", obs = c(1500, 3, 700, 701))
      expect_identical(as.data.frame(sub), as.data.frame(want)[c(1500, 3, 700, 701), ],
                       label = paste(kind, "obs", toString(size)))
    }
  }
  options(tarnwick.chunk_size = Inf)
  expect_error(calls$g(backend = "future"), "`tarnwick.chunk_size` must be a single finite",
               class = "tarnwick_error")
})

test_that("a worker killed mid-run stops the call; the checkpoint resumes the missing chunks", {
  skip_on_os("windows")
  f <- backend_fixture(150)
  with_workers(2)
  options(tarnwick.chunk_size = ceiling(f$n / 6))
  run <- function(...) local_geary(f$x, f$w, nsim = 1999, seed = 5, backend = "future", ...)
  want <- local_geary(f$x, f$w, nsim = 1999, seed = 5, threads = 2)
  pids <- unique(attr(local_geary(f$x, f$w, nsim = 9, backend = "future"), "workers")$pid)
  expect_length(pids, 2L)
  ckpt <- tempfile("checkpoint")
  on.exit(unlink(ckpt, recursive = TRUE), add = TRUE)
  dir.create(ckpt)
  # Once a chunk is kept, one worker is killed while it computes its next chunk.
  killer <- sprintf(
    paste("for i in $(seq 1 1200); do ls '%s'/*.rds >/dev/null 2>&1 && break; sleep 0.05;",
          "done; kill -9 %d"),
    ckpt, pids[1])
  system2("bash", c("-c", shQuote(killer)), wait = FALSE)
  err <- tryCatch(run(checkpoint = ckpt), error = function(e) e)
  expect_s3_class(err, "error")
  expect_match(conditionMessage(err),
               "^chunk [1-6] of 6 \\(observations [0-9]+ to [0-9]+\\) failed")
  expect_match(conditionMessage(err), ckpt, fixed = TRUE)
  # A fresh pool of workers (one was killed); the repeated call resumes. The surviving
  # worker may still keep the chunk it was computing as the call stopped, so the kept
  # chunks are counted once the old workers are gone.
  future::plan(future::sequential)
  for (i in 1:200) {
    if (!any(vapply(pids, function(p) isTRUE(tools::pskill(p, 0L)), NA))) break
    Sys.sleep(0.05)
  }
  kept <- list.files(ckpt, full.names = TRUE)
  expect_gt(length(kept), 0L)
  expect_lt(length(kept), 6L)
  before <- file.info(kept)$mtime
  future::plan(future::multisession, workers = 2)
  got <- run(checkpoint = ckpt)
  expect_identical(as.data.frame(got), as.data.frame(want))
  expect_length(list.files(ckpt), 6L)
  expect_identical(file.info(kept)$mtime, before)
  # The kept chunks come from the killed run's workers, the rest from the new ones.
  workers <- attr(got, "workers")
  expect_identical(sum(workers$pid %in% pids), length(kept))
  # Another seed is another key: nothing is reused.
  other <- local_geary(f$x, f$w, nsim = 19, seed = 6, backend = "future", checkpoint = ckpt)
  expect_false(any(attr(other, "workers")$pid %in% pids))
  expect_error(local_geary(f$x, f$w, nsim = 19, checkpoint = ckpt),
               "`checkpoint` keeps the chunks of backend = \"future\"", class = "tarnwick_error")
})

test_that("Ctrl-C under multisession futures leaves no worker computing", {
  skip_on_os("windows")
  dir <- tempfile("interrupt-futures")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  log <- file.path(dir, "log")
  script <- file.path(dir, "child.R")
  # The child: two multisession workers, their pids from a small call, then a call of
  # many seconds; after the interrupt the CPU time both workers use over one second, and
  # a small call that must give its bits.
  writeLines(c(
    child_log_writer(log),
    "w <- grid_weights(200, 200, type = 'rook')",
    "x <- ((seq_len(40000) * 7919) %% 101) / 10",
    "future::plan(future::multisession, workers = 2)",
    "small <- function() local_g(x, w, nsim = 19, seed = 2, backend = 'future')",
    "pids <- unique(attr(small(), 'workers')$pid)",
    "before <- small()",
    "cpu <- function() sum(vapply(pids, function(p) {",
    "  s <- strsplit(readLines(sprintf('/proc/%d/stat', p)), ' ')[[1]]",
    "  sum(as.numeric(s[14:15])) / 100 }, 0))",
    "say('pid', Sys.getpid())",
    "say('ready', 1)",
    "r <- tryCatch(local_g(x, w, nsim = 20000, seed = 1, backend = 'future'),",
    "              interrupt = function(e) 'interrupted')",
    "say('back', identical(r, 'interrupted'))",
    "Sys.sleep(5)",
    "c0 <- cpu(); Sys.sleep(1); say('busy', cpu() - c0)",
    "say('same', identical(as.data.frame(small()), as.data.frame(before)))"
  ), script)
  system2(file.path(R.home("bin"), "Rscript"), script, wait = FALSE, stdout = FALSE,
          stderr = FALSE)
  reader <- child_log_reader(log)
  field <- reader$field
  wait_for <- reader$wait_for
  expect_false(is.null(wait_for("ready", 120)))
  pid <- as.integer(field("pid"))
  on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE)
  Sys.sleep(2)  # the workers are computing
  tools::pskill(pid, tools::SIGINT)
  expect_identical(wait_for("back", 120), "TRUE")
  busy <- as.numeric(wait_for("busy", 60))
  # Both workers together used less than a tenth of a core-second over that second.
  expect_lt(busy, 0.1)
  expect_identical(wait_for("same", 120), "TRUE")
})

test_that("the chunks come from the work and the workers, and a ragged last wave is told", {
  f <- backend_fixture(100)
  with_workers(2)
  run <- function(nsim, ...) local_g(f$x, f$w, nsim = nsim, seed = 6, backend = "future", ...)
  # Little work: one chunk, not one per worker; work for several: one per worker, even.
  expect_identical(nrow(attr(run(19), "workers")), 1L)
  many <- run(29999)
  expect_identical(nrow(attr(many, "workers")), 2L)
  expect_identical(attr(many, "workers")$observations, c(5000L, 5000L))
  # Set sizes are made even too: 3 chunks of 3334 or 3333, and the message says that the
  # last wave leaves a worker idle and which size fills both.
  options(tarnwick.chunk_size = 4000)
  said <- character(0)
  got <- withCallingHandlers(run(19), message = function(m) {
    said <<- c(said, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  expect_identical(attr(got, "workers")$observations, c(3333L, 3333L, 3334L))
  expect_length(said, 1L)
  expect_match(said, "3 chunks on 2 slots: the last of 2 waves runs 1 chunk while 1 slot idle",
               fixed = TRUE)
  expect_match(said, "options(tarnwick.chunk_size = 2500) makes 4 chunks", fixed = TRUE)
  options(tarnwick.chunk_size = 2500)
  expect_silent(run(19))
  expect_identical(as.data.frame(got), as.data.frame(local_g(f$x, f$w, nsim = 19, seed = 6,
                                                             threads = 2)))
})

test_that("slurm_array() refuses resources it cannot write as #SBATCH lines", {
  cases <- list(
    list(quote(slurm_array(list(ncpus = 0))), "`resources$ncpus` must be a whole number"),
    list(quote(slurm_array(list(cores = 2))), "It has `cores`"),
    list(quote(slurm_array(list(memory = 3))), "`resources$memory` must be one string"),
    list(quote(slurm_array(list(2))), "`resources` must be a named list"),
    list(quote(slurm_array(limit = 1.5)), "`limit` must be a whole number"),
    list(quote(slurm_array(setup = NA)), "`setup` must be shell lines"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "tarnwick_error",
                 label = deparse(case[[1]]))
  b <- slurm_array(list(ncpus = 4, walltime = "1:00:00", qos = "long"), limit = 3)
  expect_output(print(b), "4 cores per task, memory by the rule, at most 3 at once")
  expect_output(print(b), "qos: long")
})
