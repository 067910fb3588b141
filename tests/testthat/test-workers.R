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
    expect_match(conditionMessage(err), paste0("Worker process ", pids[2], " of the plan's 2 is gone"),
                 fixed = TRUE)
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
