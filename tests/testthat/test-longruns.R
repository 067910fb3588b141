# Long runs: conversions of large neighbour input, subsets of observations, chunks (in
# this process and as futures), progress conditions, blocks of the native pass and a
# user interrupt. Every way of spreading a call must give the bits of the single call.

# A 9 x 11 queen grid with unequal weights, one island (observation 100), missing values
# and region ids; x is positive so that G and G* are defined.
lr_fixture <- function() {
  nb <- queen_nb(9, 11)
  nb[[100]] <- integer(0)
  wt <- lapply(seq_along(nb), function(i) 1 + ((3 * i + 7 * nb[[i]]) %% 5) / 4)
  g <- as_csr(nb, wt)
  n <- length(nb)
  w <- structure(list(n = n, row_ptr = g$row_ptr, col_idx = g$col_idx, weights = g$weights,
                      region_id = sprintf("c%03d", seq_len(n)), source = "test"),
                 class = "tarnwick_weights")
  x <- 1 + ((seq_len(n) * 37) %% 23) / 3
  y <- sin(seq_len(n))
  x[c(4, 61)] <- NA
  y[17] <- NA
  list(w = w, x = x, y = y, n = n)
}

# Every local statistic on the fixture with the given extra arguments.
lr_calls <- function(f, ...) {
  list(
    moran_bv = local_moran_bv(f$x, f$y, f$w, nsim = 49, seed = 11, ...),
    geary = local_geary(f$x, f$w, nsim = 49, seed = 11, ...),
    geary_mv = local_geary_mv(cbind(f$x, f$y), f$w, nsim = 49, seed = 11, ...),
    g = local_g(f$x, f$w, nsim = 49, seed = 11, ...),
    gstar = local_gstar(f$x, f$w, nsim = 49, seed = 11, ...),
    # The join counts on indicators of about 30 % ones, and the EB rates of counts.
    join_count = local_join_count(as.numeric(f$x > 6), f$w, nsim = 49, seed = 11, ...),
    join_count_bv = local_join_count_bv(as.numeric(f$x > 6), as.numeric(f$x <= 6 & f$y > 0.5),
                                        f$w, nsim = 49, seed = 11, ...),
    colocation = local_colocation(cbind(as.numeric(f$x > 4), as.numeric(f$y > 0)), f$w,
                                  nsim = 49, seed = 11, ...),
    moran_rate = local_moran_rate(round(3 * f$x), 40 + seq_len(f$n) %% 17, f$w, nsim = 49,
                                  seed = 11, ...),
    # LOSH with an exponent other than its default, which every chunk and worker must use.
    losh = local_losh(f$x, f$w, a = 1.5, nsim = 49, seed = 11, ...)
  )
}

# Every column and the row names of two results, bit for bit.
expect_same_rows <- function(got, want, label) {
  expect_identical(row.names(got), row.names(want), label = label)
  expect_identical(names(got), names(want), label = label)
  for (col in names(want))
    expect_identical(got[[col]], want[[col]], label = paste(label, col))
}

test_that("listw and nb conversions give the graphs of a row-by-row reading", {
  # Reading row by row, as the conversion is defined: islands (a single 0) empty, weights
  # in entry order, indices zero-based.
  by_rows <- function(nb, wts = NULL) {
    rows <- lapply(unclass(nb), function(v) if (length(v) == 1L && v == 0) integer(0) else v)
    list(row_ptr = as.integer(c(0, cumsum(lengths(rows)))),
         col_idx = as.integer(unlist(rows)) - 1L,
         weights = if (is.null(wts)) rep(1, sum(lengths(rows)))
                   else as.double(unlist(wts[lengths(rows) > 0])))
  }
  nb <- iface_spdep_nb()
  nb_double <- nb
  nb_double[] <- lapply(nb, as.double)
  islands_first <- structure(list(0L, c(3L, 4L), 0L, 2L), class = "nb")
  lw <- iface_listw()
  lw_zero <- lw
  lw_zero$weights[[3]][2] <- 0
  cases <- list(
    list(input = nb, want = by_rows(nb)),
    list(input = nb_double, want = by_rows(nb)),
    list(input = islands_first, want = by_rows(islands_first)),
    list(input = structure(list(integer(0), 1L), class = "nb"),
         want = list(row_ptr = c(0L, 0L, 1L), col_idx = 0L, weights = 1)),
    list(input = lw, want = by_rows(lw$neighbours, lw$weights)),
    list(input = lw_zero, want = by_rows(lw$neighbours, lw_zero$weights))
  )
  for (k in seq_along(cases)) {
    got <- as_tarnwick_weights(cases[[k]]$input)
    for (part in c("row_ptr", "col_idx", "weights"))
      expect_identical(got[[part]], cases[[k]]$want[[part]], label = paste("case", k, part))
  }
  bad <- list(
    list(structure(list(c(0L, 2L), 1L), class = "nb"), "0 index that is not an island"),
    list(structure(list(3L, 1L), class = "nb"), "outside 1..2"),
    list(structure(list(-1L, 1L), class = "nb"), "outside 1..2"),
    list(structure(list(1.5, 1), class = "nb"), "outside 1..2"),
    list(structure(list(NA_integer_, 1L), class = "nb"), "integer indices")
  )
  for (b in bad) expect_error(as_tarnwick_weights(b[[1]]), b[[2]], fixed = TRUE)
})

test_that("sparse matrices keep stored zeros and sum duplicated triplets", {
  skip_if_not_installed("Matrix")
  i <- c(1, 1, 2, 3, 3, 1, 4)
  j <- c(2, 3, 3, 2, 4, 2, 1)
  x <- c(0.5, 0, 1, 2, 3, 0.25, 4)
  trip <- Matrix::sparseMatrix(i = i, j = j, x = x, dims = c(4, 4), repr = "T")
  # Row by row, each (i, j) once with its summed weight, columns ascending.
  key <- paste(i, j)
  sums <- tapply(x, key, sum)
  first <- !duplicated(key)
  ord <- order(i[first], j[first])
  ii <- i[first][ord]
  w <- as_tarnwick_weights(trip)
  expect_identical(w$row_ptr, as.integer(c(0, cumsum(tabulate(ii, 4)))))
  expect_identical(w$col_idx, as.integer(j[first][ord] - 1))
  expect_identical(w$weights, as.double(sums[key[first][ord]]))
  for (form in list(methods::as(trip, "CsparseMatrix"), methods::as(trip, "RsparseMatrix")))
    expect_identical(as_tarnwick_weights(form)[c("row_ptr", "col_idx", "weights")],
                     w[c("row_ptr", "col_idx", "weights")])
})

test_that("region ids are kept when distinct and dropped otherwise", {
  nb <- structure(list(2L, c(1L, 3L), 2L), class = "nb")
  cases <- list(
    list(ids = 3:1, want = c("3", "2", "1")),
    list(ids = factor(c("b", "a", "c")), want = c("b", "a", "c")),
    list(ids = c("x", "y", "z"), want = c("x", "y", "z")),
    list(ids = c(1L, 2L, 1L), want = NULL),
    list(ids = c("x", "y", "x"), want = NULL),
    list(ids = c(1, 1 + 1e-15, 2), want = NULL),  # distinct numbers, the same strings
    list(ids = c("x", NA, "z"), want = NULL),
    list(ids = 1:2, want = NULL)
  )
  for (k in seq_along(cases)) {
    attr(nb, "region.id") <- cases[[k]]$ids
    expect_identical(as_tarnwick_weights(nb)$region_id, cases[[k]]$want, label = paste("case", k))
  }
})

test_that("obs gives the rows of the full call, bit for bit, in the order asked", {
  f <- lr_fixture()
  full <- lr_calls(f, threads = 2)
  # Unsorted with missing (4, 61), an island (100) and corners; the largest values; one;
  # all.
  top <- order(f$x, decreasing = TRUE)[1:5]
  selections <- list(c(50, 4, 100, 1, 99, 61, 23), top, 7L, seq_len(f$n))
  for (kind in names(full)) {
    for (pos in selections) {
      for (threads in c(1, 3)) {
        sub <- lr_calls(f, threads = threads, obs = pos)[[kind]]
        expect_same_rows(sub, full[[kind]][pos, ], paste(kind, toString(head(pos))))
      }
    }
    by_id <- lr_calls(f, threads = 1, obs = c("c013", "c002"))[[kind]]
    expect_same_rows(by_id, full[[kind]][c(13, 2), ], paste(kind, "ids"))
    by_flag <- lr_calls(f, threads = 1, obs = seq_len(f$n) %% 7 == 0)[[kind]]
    expect_same_rows(by_flag, full[[kind]][seq_len(f$n) %% 7 == 0, ], paste(kind, "flags"))
  }
  # The routine's G codes come from the mean over all observations: the five largest
  # values are all high, though the smallest of them is below their own mean.
  top_g <- order(full$g$statistic, decreasing = TRUE)[1:5]
  high <- local_g(f$x, f$w, nsim = 9, seed = 1, obs = top_g)
  expect_identical(high$routine_code, rep(1L, 5))
  none <- local_g(f$x, f$w, nsim = 9, seed = 1, obs = integer(0))
  expect_identical(nrow(none), 0L)
  expect_s3_class(none, "tarnwick_result")
})

test_that("obs without region ids names rows by position; p_adjust works on the subset", {
  f <- lr_fixture()
  w <- f$w
  w$region_id <- NULL
  full <- local_geary(f$x, w, nsim = 49, seed = 3, threads = 1)
  sub <- local_geary(f$x, w, nsim = 49, seed = 3, threads = 1, obs = c(30, 10))
  expect_identical(row.names(sub), c("30", "10"))
  expect_identical(sub$p_raw, full$p_raw[c(30, 10)])
  named <- setNames(f$x, paste0("v", seq_len(f$n)))
  expect_identical(row.names(local_geary(named, w, nsim = 9, seed = 3, obs = "v5")), "v5")
  # An adjustment treats the requested observations as the family of tests.
  adj <- local_g(f$x, f$w, nsim = 49, seed = 3, obs = 1:30, p_adjust = "holm")
  expect_identical(adj$p_value, stats::p.adjust(adj$p_raw, "holm"))
})

test_that("bad obs and backend values are refused with a message naming them", {
  f <- lr_fixture()
  w <- f$w
  w$region_id <- NULL
  cases <- list(
    list(f$w, 0, "`obs` must give observations as positions in 1..100"),
    list(f$w, 101, "`obs` must give observations"),
    list(f$w, 2.5, "`obs` must give observations"),
    list(f$w, c(1, NA), "`obs` must give observations"),
    list(f$w, list(1), "`obs` must give observations"),
    list(f$w, c(TRUE, FALSE), "x A logical `obs` needs 100 values"),
    list(f$w, c(3, 5, 3), "x It names observation 3 more than once"),
    list(f$w, c("c001", "nowhere"), "No observation has the region id \"nowhere\""),
    list(w, "c001", "neither `weights` nor `x` carries any")
  )
  for (k in seq_along(cases))
    expect_error(local_g(f$x, cases[[k]][[1]], nsim = 9, obs = cases[[k]][[2]]),
                 cases[[k]][[3]], fixed = TRUE, label = paste("case", k))
  if (requireNamespace("terra", quietly = TRUE)) {
    r <- terra::rast(nrows = 4, ncols = 5, vals = seq_len(20))
    expect_error(local_g(r, nsim = 9, obs = 1:3), "`obs` does not apply to a SpatRaster",
                 fixed = TRUE)
  }
  expect_error(local_g(f$x, f$w, nsim = 9, backend = "mpi"),
               "`backend` must be \"threads\" or \"future\"", fixed = TRUE)
  old <- options(tarnwick.chunk_size = 0)
  on.exit(options(old))
  expect_error(local_g(f$x, f$w, nsim = 9), "tarnwick.chunk_size", fixed = TRUE)
})

test_that("chunks and native blocks of every size give the bits of one call", {
  f <- lr_fixture()
  full <- lr_calls(f, threads = 2)
  old <- options(tarnwick.chunk_size = NULL)
  on.exit({
    options(old)
    Sys.unsetenv("TARNWICK_BLOCK_OBSERVATIONS")
  })
  for (size in c(1, 8, 98)) {
    options(tarnwick.chunk_size = size)
    chunked <- lr_calls(f, threads = 2)
    sub <- lr_calls(f, threads = 2, obs = c(90, 3, 45))
    for (kind in names(full)) {
      expect_same_rows(chunked[[kind]], full[[kind]], paste(kind, "chunks of", size))
      expect_same_rows(sub[[kind]], full[[kind]][c(90, 3, 45), ], paste(kind, "obs, chunks"))
    }
  }
  options(tarnwick.chunk_size = NULL)
  for (block in c(1, 5, 64)) {
    Sys.setenv(TARNWICK_BLOCK_OBSERVATIONS = block)
    blocked <- lr_calls(f, threads = 3)
    for (kind in names(full))
      expect_same_rows(blocked[[kind]], full[[kind]], paste(kind, "blocks of", block))
  }
})

test_that("a chunk carries only the rows of its observations", {
  f <- lr_fixture()
  rp <- f$w$row_ptr
  for (rows in list(5:9, c(2L, 40L, 41L, 97L), integer(0), 100L)) {
    part <- tarnwick:::chunk_rows(f$w, rows)
    idx <- unlist(lapply(rows, function(i) seq_len(rp[i + 1] - rp[i]) + rp[i]))
    expect_identical(part$len, rp[rows + 1L] - rp[rows])
    expect_identical(part$col_idx, f$w$col_idx[idx])
    expect_identical(part$weights, f$w$weights[idx])
  }
})

test_that("progress is signalled through progressr, and nothing is shown without handlers", {
  skip_if_not_installed("progressr")
  loadNamespace("progressr")
  f <- lr_fixture()
  full <- local_gstar(f$x, f$w, nsim = 49, seed = 11, threads = 2)
  # progressr signals nothing in a non-interactive session unless enabled.
  old <- options(tarnwick.chunk_size = 10, progressr.enable = TRUE)
  on.exit(options(old))
  amounts <- numeric(0)
  res <- withCallingHandlers(
    local_gstar(f$x, f$w, nsim = 49, seed = 11, threads = 2),
    progression = function(cond) {
      if (identical(cond$type, "update")) amounts <<- c(amounts, cond$amount)
    })
  expect_same_rows(res, full, "with progress")
  expect_identical(length(amounts), 10L)
  expect_identical(sum(amounts), as.double(f$n))
  expect_silent(local_gstar(f$x, f$w, nsim = 49, seed = 11, threads = 2))
  # Chunks that grow after the first (as for long calls) cover every observation once.
  set <- list(nperm = 49L, seed = 11, threads = 2L, mid_p = FALSE)
  amounts <- numeric(0)
  grown <- tarnwick:::sequential_chunks(
    "r_localgeary", f$w, list(ifelse(is.na(f$x), 0, f$x)), as.integer(is.na(f$x)), set,
    seq_len(f$n), 3L, function(amount) amounts <<- c(amounts, amount), adaptive = TRUE)
  whole <- .Call("r_localgeary", f$w$row_ptr, f$w$col_idx, f$w$weights,
                 ifelse(is.na(f$x), 0, f$x), as.integer(is.na(f$x)), 49L, 11, 2L, NA_real_,
                 FALSE, PACKAGE = "tarnwick")
  expect_identical(grown[names(whole)], whole[names(whole)])
  expect_identical(sum(amounts), as.double(f$n))
  expect_identical(amounts[1], 3)
})

# The percentages a text progress bar drew while `expr` ran, and the warnings raised.
drawn_bar <- function(expr) {
  path <- tempfile("bar")
  con <- file(path, "w")
  on.exit(unlink(path))
  warnings <- character(0)
  withCallingHandlers(
    progressr::with_progress(expr, handlers = progressr::handler_txtprogressbar(
      file = con, style = 3)),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  close(con)
  text <- paste(readLines(path, warn = FALSE), collapse = "")
  list(percent = as.numeric(regmatches(text, gregexpr("[0-9]+(?=%)", text, perl = TRUE))[[1]]),
       warnings = warnings)
}

test_that("a text progress bar moves through a call, under threads and under futures", {
  skip_if_not_installed("progressr")
  skip_if_not_installed("future")
  f <- lr_fixture()
  old_plan <- future::plan()
  old <- options(tarnwick.chunk_size = 25, progressr.enable = TRUE)
  on.exit({
    future::plan(old_plan)
    options(old)
  })
  run <- function(backend) local_g(f$x, f$w, nsim = 19, seed = 2, threads = 1,
                                   backend = backend)
  future::plan(future::multisession, workers = 2)
  for (backend in c("threads", "future")) {
    bar <- drawn_bar(run(backend))
    expect_identical(bar$warnings, character(0), label = backend)
    # Four chunks of 25 observations: the bar stops at each quarter.
    expect_true(all(c(25, 50, 75, 100) %in% bar$percent), label = backend)
  }
  # Handlers set globally, as a user does at the prompt: a script in a fresh session. Its
  # bar goes to a file, its warnings (progressr's included) to its standard error.
  dir <- tempfile("global")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  script <- file.path(dir, "run.R")
  out <- file.path(dir, "out")
  writeLines(c(
    "suppressMessages(library(tarnwick))",
    "options(progressr.enable = TRUE, tarnwick.chunk_size = 25, warn = 1)",
    "progressr::handlers(global = TRUE)",
    sprintf("con <- file('%s', 'w')", out),
    "progressr::handlers(progressr::handler_txtprogressbar(file = con, style = 3))",
    "nb <- lapply(1:100, function(i) setdiff(c(i - 1L, i + 1L), c(0L, 101L)))",
    "w <- as_tarnwick_weights(structure(nb, class = 'nb'))",
    "res <- local_g(1 + (1:100 %% 7), w, nsim = 19, seed = 2, threads = 2)",
    "cat('\\nDONE', nrow(res), '\\n', file = con)",
    "close(con)"
  ), script)
  err <- file.path(dir, "err")
  system2(file.path(R.home("bin"), "Rscript"), script, stdout = FALSE, stderr = err,
          env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  text <- paste(readLines(out, warn = FALSE), collapse = "\n")
  expect_match(text, "DONE 100", fixed = TRUE)
  expect_identical(readLines(err, warn = FALSE), character(0))
  drawn <- as.numeric(regmatches(text, gregexpr("[0-9]+(?=%)", text, perl = TRUE))[[1]])
  expect_true(all(c(25, 50, 75, 100) %in% drawn))
})

test_that("backend = \"future\" gives the bits of one call under multisession and PSOCK plans", {
  skip_if_not_installed("future")
  f <- lr_fixture()
  full <- lr_calls(f, threads = 2)
  old_plan <- future::plan()
  old <- options(tarnwick.chunk_size = NULL, progressr.enable = TRUE)
  cl <- NULL
  on.exit({
    future::plan(old_plan)
    options(old)
    if (!is.null(cl)) parallel::stopCluster(cl)
  })
  future::plan(future::multisession, workers = 2)
  for (size in list(NULL, 13)) {
    options(tarnwick.chunk_size = size)
    fut <- lr_calls(f, backend = "future")
    sub <- lr_calls(f, backend = "future", threads = 2, obs = c(88, 4, 12))
    for (kind in names(full)) {
      expect_same_rows(fut[[kind]], full[[kind]], paste(kind, "multisession", toString(size)))
      expect_same_rows(sub[[kind]], full[[kind]][c(88, 4, 12), ], paste(kind, "future obs"))
    }
  }
  if (requireNamespace("progressr", quietly = TRUE)) {
    # Progress from the workers reaches the caller's handlers.
    options(tarnwick.chunk_size = 20)
    amounts <- numeric(0)
    withCallingHandlers(
      local_g(f$x, f$w, nsim = 19, seed = 2, backend = "future"),
      progression = function(cond) {
        if (identical(cond$type, "update")) amounts <<- c(amounts, cond$amount)
      })
    expect_identical(sum(amounts), as.double(f$n))
    options(tarnwick.chunk_size = NULL)
  }
  # Workers of a cluster made by hand look for packages where the caller does.
  cl <- parallel::makeCluster(2, type = "PSOCK")
  parallel::clusterCall(cl, function(paths) invisible(.libPaths(paths)), .libPaths())
  future::plan(future::cluster, workers = cl)
  fut <- lr_calls(f, backend = "future", threads = 1)
  for (kind in names(full)) expect_same_rows(fut[[kind]], full[[kind]], paste(kind, "PSOCK"))
})

test_that("Ctrl-C ends a long call quickly and leaves the session usable", {
  skip_on_os("windows")
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  log <- file.path(dir, "log")
  script <- file.path(dir, "child.R")
  # The child: a call whose duration it estimates from the same call on 1 % of the
  # observations; "ready" just before the long call, "interrupted" when control is back,
  # then whether a small call gives the bits it gave before the interruption. Then the same
  # with progress reported (chunks, each timed), whose interruption prints nothing.
  writeLines(c(
    child_log_writer(log),
    "nr <- 150; n <- nr * nr",
    "nb <- lapply(seq_len(n) - 1L, function(i) {",
    "  r <- i %/% nr; c <- i %% nr",
    "  rr <- r + c(-1L, 1L, 0L, 0L); cc <- c + c(0L, 0L, -1L, 1L)",
    "  ok <- rr >= 0L & rr < nr & cc >= 0L & cc < nr",
    "  as.integer(rr[ok] * nr + cc[ok] + 1L)",
    "})",
    "w <- as_tarnwick_weights(structure(nb, class = 'nb'))",
    "x <- runif(n)",
    "small <- function() local_geary(x, w, nsim = 99, seed = 5, threads = 2, obs = 1:50)",
    "before <- small()",
    "nsim <- 40000",
    "t0 <- proc.time()[['elapsed']]",
    "invisible(local_geary(x, w, nsim = nsim, seed = 1, threads = 2, obs = seq_len(n / 100)))",
    "estimate <- 100 * (proc.time()[['elapsed']] - t0)",
    "say('pid', Sys.getpid())",
    "say('ready', estimate)",
    "r <- tryCatch(local_geary(x, w, nsim = nsim, seed = 1, threads = 2),",
    "              interrupt = function(e) 'interrupted')",
    "say('back', identical(r, 'interrupted'))",
    "say('same', identical(small(), before))",
    "options(progressr.enable = TRUE)",
    "progressr::handlers(global = TRUE)",
    "progressr::handlers(progressr::handler_void())",
    "say('ready2', 1)",
    "r <- tryCatch(local_geary(x, w, nsim = nsim, seed = 1, threads = 2),",
    "              interrupt = function(e) 'interrupted')",
    "say('back2', identical(r, 'interrupted'))"
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  printed <- file.path(dir, "printed")
  system2(rscript, script, wait = FALSE, stdout = printed, stderr = printed)
  reader <- child_log_reader(log)
  field <- reader$field
  wait_for <- reader$wait_for
  estimate <- as.numeric(wait_for("ready", 120))
  pid <- as.integer(field("pid"))
  expect_false(is.null(estimate))
  on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE)
  Sys.sleep(1)
  sent <- Sys.time()
  tools::pskill(pid, tools::SIGINT)
  back <- wait_for("back", estimate)
  took <- as.numeric(difftime(Sys.time(), sent, units = "secs"))
  expect_identical(back, "TRUE")
  # Well before the call could have finished: the uninterrupted call takes `estimate`
  # seconds, of which at most one had passed at the signal.
  expect_lt(took, estimate / 4)
  expect_identical(wait_for("same", 60), "TRUE")
  expect_false(is.null(wait_for("ready2", 60)))
  Sys.sleep(1)
  tools::pskill(pid, tools::SIGINT)
  expect_identical(wait_for("back2", estimate), "TRUE")
  expect_false(any(grepl("Timing stopped", readLines(printed, warn = FALSE))))
})
