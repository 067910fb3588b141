# The spill folder of a caller that is killed (kill -9: it cannot remove its folder): its
# workers stop computing, and a later call on the host removes the folder.

skip_if_not_installed("future")

test_that("a killed caller's workers stop and a later call removes its spill folder", {
  skip_on_os("windows")
  dir <- tempfile("killed-caller")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  spill <- file.path(dir, "spill")
  log <- file.path(dir, "log")
  script <- file.path(dir, "child.R")
  writeLines(c(
    child_log_writer(log),
    sprintf("options(tarnwick.spill_dir = '%s')", spill),
    "w <- grid_weights(200, 200, type = 'rook')",
    "x <- ((seq_len(40000) * 7919) %% 101) / 10",
    "future::plan(future::multisession, workers = 2)",
    "pids <- unique(attr(local_g(x, w, nsim = 9, seed = 2, backend = 'future'), 'workers')$pid)",
    "say('workers', paste(pids, collapse = ','))",
    "say('pid', Sys.getpid())",
    "say('ready', 1)",
    "local_g(x, w, nsim = 20000, seed = 1, backend = 'future')"
  ), script)
  system2(file.path(R.home("bin"), "Rscript"), script, wait = FALSE, stdout = FALSE,
          stderr = FALSE)
  reader <- child_log_reader(log)
  expect_false(is.null(reader$wait_for("ready", 120)))
  pid <- as.integer(reader$field("pid"))
  workers <- as.integer(strsplit(reader$field("workers"), ",")[[1]])
  on.exit(for (p in c(pid, workers)) tools::pskill(p, tools::SIGKILL), add = TRUE)
  cpu <- function() sum(vapply(workers, function(p) {
    stat <- tryCatch(readLines(sprintf("/proc/%d/stat", p)), error = function(e) "")
    s <- strsplit(sub(".*\\) ", "", stat), " ")[[1]]
    if (length(s) < 13L) 0 else sum(as.numeric(s[12:13])) / 100
  }, 0))
  # The workers are computing the long call's chunks.
  for (i in 1:200) if (length(list.files(spill)) > 0L) break else Sys.sleep(0.05)
  Sys.sleep(2)
  c0 <- cpu()
  Sys.sleep(1)
  expect_gt(cpu() - c0, 0.5)
  left <- list.files(spill, full.names = TRUE)
  expect_length(left, 1L)
  expect_identical(readLines(file.path(left, "marker")),
                   c(Sys.info()[["nodename"]], as.character(pid)))
  tools::pskill(pid, tools::SIGKILL)
  # The workers stop within a block of observations: both together then use less than a
  # tenth of a core-second over a second.
  Sys.sleep(5)
  c1 <- cpu()
  Sys.sleep(1)
  expect_lt(cpu() - c1, 0.1)
  # The folder outlived its caller; the next call on this host removes it, and leaves a
  # folder whose caller is alive (this process) alone.
  expect_true(dir.exists(left))
  mine <- file.path(spill, "tarnwick-call-alive")
  dir.create(mine)
  writeLines(c(Sys.info()[["nodename"]], as.character(Sys.getpid())), file.path(mine, "marker"))
  other_host <- file.path(spill, "tarnwick-call-elsewhere")
  dir.create(other_host)
  writeLines(c(paste0(Sys.info()[["nodename"]], "-not"), as.character(pid)),
             file.path(other_host, "marker"))
  old_plan <- future::plan(future::sequential)
  old <- options(tarnwick.spill_dir = spill)
  on.exit({
    future::plan(old_plan)
    options(old)
  }, add = TRUE)
  w <- grid_weights(10, 10)
  res <- local_g(seq_len(100) %% 7 + 1, w, nsim = 9, seed = 1, backend = "future")
  expect_s3_class(res, "tarnwick_result")
  expect_false(dir.exists(left))
  expect_true(dir.exists(mine))
  expect_true(dir.exists(other_host))
})
