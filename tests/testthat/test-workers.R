# A worker of the user's multisession plan that dies between calls (killed, crashed): the
# next call says so before any work, with how to mend it, and once the workers are
# started again the call gives its bits.

skip_if_not_installed("future")

test_that("a dead multisession worker is named before any work, and the mended plan works", {
  skip_on_os("windows")
  old_plan <- future::plan(future::multisession, workers = 2)
  # Two chunks, one per worker (a call this small is one chunk by default).
  old <- options(tarnwick.chunk_size = 450)
  on.exit({
    future::plan(old_plan)
    options(old)
  }, add = TRUE)
  w <- grid_weights(30, 30)
  x <- ((seq_len(900) * 7919) %% 101) / 10
  want <- local_g(x, w, nsim = 49, seed = 3, threads = 1)
  run <- function() local_g(x, w, nsim = 49, seed = 3, backend = "future")
  pids <- unique(attr(run(), "workers")$pid)
  expect_length(pids, 2L)
  tools::pskill(pids[2], tools::SIGKILL)
  for (i in 1:100) if (!dir.exists(sprintf("/proc/%d", pids[2])) ||
                       grepl(") Z ", readLines(sprintf("/proc/%d/stat", pids[2])))) break
                   else Sys.sleep(0.05)
  spill <- tempfile("spill")
  old_spill <- options(tarnwick.spill_dir = spill)
  on.exit(options(old_spill), add = TRUE)
  # Every call, not only the first, says what is wrong and how to mend it.
  for (attempt in 1:2) {
    err <- tryCatch(run(), error = identity)
    expect_s3_class(err, "tarnwick_error_backend")
    expect_match(conditionMessage(err),
                 "^A worker of the future plan has died: every future sent to it fails\\.")
    expect_match(conditionMessage(err),
                 paste0("Worker process ", pids[2], " of the plan's 2 is gone"), fixed = TRUE)
    expect_match(conditionMessage(err), "future::plan(future::sequential), then your plan",
                 fixed = TRUE)
    expect_false(grepl("checkpoint", conditionMessage(err)))
  }
  # Before any work: nothing was spilled.
  expect_length(list.files(spill), 0L)
  future::plan(future::sequential)
  future::plan(future::multisession, workers = 2)
  got <- run()
  expect_identical(as.data.frame(got), as.data.frame(want))
  expect_false(any(attr(got, "workers")$pid %in% pids))
})

test_that("Ctrl-C typed in a terminal under multisession leaves workers that serve the next call", {
  skip_on_os("windows")
  skip_if(Sys.which("tmux") == "", "no tmux for a real terminal")
  dir <- tempfile("terminal")
  dir.create(dir)
  session <- basename(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  log <- file.path(dir, "log")
  setup <- file.path(dir, "setup.R")
  after <- file.path(dir, "after.R")
  # In the terminal's R: two workers (in the terminal's process group, as a user's are),
  # their pids; after the interrupt, whether they still compute, and a small call.
  writeLines(c(
    child_log_writer(log),
    "w <- grid_weights(200, 200, type = 'rook')",
    "x <- ((seq_len(40000) * 7919) %% 101) / 10",
    "future::plan(future::multisession, workers = 2)",
    "small <- function() local_g(x, w, nsim = 19, seed = 2, backend = 'future')",
    "before <- small()",
    "pids <- unique(attr(before, 'workers')$pid)",
    "cpu <- function() sum(vapply(pids, function(p) {",
    "  s <- strsplit(sub('.*\\\\) ', '', readLines(sprintf('/proc/%d/stat', p))), ' ')[[1]]",
    "  sum(as.numeric(s[12:13])) / 100 }, 0))",
    "say('ready', paste(pids, collapse = ','))"), setup)
  writeLines(c(
    "say('interrupted', 1)",
    "Sys.sleep(3)",
    "c0 <- cpu(); Sys.sleep(1); say('busy', cpu() - c0)",
    "again <- small()",
    "say('same', identical(as.data.frame(again), as.data.frame(before)))",
    "say('workers', paste(unique(attr(again, 'workers')$pid), collapse = ','))"), after)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  tmux <- function(...) system2("tmux", c(...), stdout = FALSE, stderr = FALSE)
  cmd <- sprintf("R_LIBS=%s %s --no-save --quiet", shQuote(libs),
                 shQuote(file.path(R.home("bin"), "R")))
  tmux("new-session", "-d", "-s", session, "-x", "160", "-y", "40", shQuote(cmd))
  on.exit(tmux("kill-session", "-t", session), add = TRUE)
  type <- function(line) tmux("send-keys", "-t", session, shQuote(line), "Enter")
  reader <- child_log_reader(log)
  Sys.sleep(2)
  type(sprintf("source('%s')", setup))
  ready <- reader$wait_for("ready", 120)
  expect_false(is.null(ready))
  skip_if(is.null(ready), "R did not start in the terminal")
  pids <- as.integer(strsplit(ready, ",")[[1]])
  on.exit(for (p in pids) tools::pskill(p, tools::SIGKILL), add = TRUE)
  type("r <- local_g(x, w, nsim = 20000, seed = 1, backend = 'future')")
  Sys.sleep(4)  # the workers are computing
  # Ctrl-C as the terminal sends it: SIGINT to its whole foreground process group.
  tmux("send-keys", "-t", session, "C-c")
  Sys.sleep(1)
  type(sprintf("source('%s')", after))
  expect_false(is.null(reader$wait_for("interrupted", 60)))
  # The workers stopped computing the abandoned chunks.
  expect_lt(as.numeric(reader$wait_for("busy", 60)), 0.1)
  # The next call is served, by the same workers, with the same bits.
  expect_identical(reader$wait_for("same", 120), "TRUE")
  expect_setequal(as.integer(strsplit(reader$field("workers"), ",")[[1]]), pids)
})
