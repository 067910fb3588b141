# LOSH as a user meets it: spdep's LOSH() values and LOSH.mc() p-values in distribution, a
# planted patch of high local variance found and pure noise flagged at the stated rate,
# islands, threads, rasters, progress, Ctrl-C, the classes and their colours, the routine's
# tail rule, and bad input. (obs, chunks and backend = "future": test-longruns.R.)

losh_nc <- function() {
  skip_if_not_installed("spdep")
  skip_if_not_installed("sf")
  nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
  list(nc = nc, nb = spdep::poly2nb(nc), x = 1000 * nc$SID79 / nc$BIR79)
}

test_that("H equals spdep's LOSH() for every exponent and weights style", {
  f <- losh_nc()
  for (style in c("W", "B")) for (a in c(2, 1, 0.5, 3)) {
    lw <- spdep::nb2listw(f$nb, style = style)
    peer <- spdep::LOSH(f$x, lw, a = a, var_hi = FALSE)
    ours <- local_losh(f$x, lw, a = a, nsim = 9, seed = 1, threads = 1)
    expect_equal(ours$statistic, unname(peer[, "Hi"]), tolerance = 1e-12,
                 label = paste("style", style, "a", a))
    expect_identical(attr(ours, "a"), a)
  }
  # Columbus, with its own values and weights.
  env <- new.env()
  utils::data("columbus", package = "spData", envir = env)
  lw <- spdep::nb2listw(env$col.gal.nb, style = "W")
  expect_equal(local_losh(env$columbus$CRIME, lw, nsim = 9, seed = 1)$statistic,
               unname(spdep::LOSH(env$columbus$CRIME, lw, var_hi = FALSE)[, "Hi"]),
               tolerance = 1e-12)
})

test_that("p-values agree with spdep's LOSH.mc() in distribution", {
  f <- losh_nc()
  lw <- spdep::nb2listw(f$nb, style = "W")
  set.seed(1)
  peer <- spdep::LOSH.mc(f$x, lw, nsim = 199)[, "Pr()"]
  ours <- local_losh(f$x, lw, nsim = 199, seed = 1, threads = 2)$p_value
  again <- local_losh(f$x, lw, nsim = 199, seed = 2, threads = 2)$p_value
  rho_peer <- stats::cor(peer, ours, method = "spearman")
  rho_self <- stats::cor(again, ours, method = "spearman")
  # spdep permutes the values and recomputes the residuals; we hold the residuals fixed:
  # the same question, close but not identical null distributions.
  expect_gt(rho_peer, 0.9, label = paste("rank correlation with spdep", round(rho_peer, 3)))
  expect_gt(rho_peer, rho_self - 0.08,
            label = paste("with spdep", round(rho_peer, 3), "between seeds", round(rho_self, 3)))
  # Both find the same counties at 0.05, give or take the draws.
  expect_lt(abs(sum(peer <= 0.05) - sum(ours <= 0.05)), 5)
})

test_that("a planted patch of high local variance is found, and noise at the stated rate", {
  rc <- expand.grid(r = 1:20, c = 1:20)
  w <- grid_weights(20, 20, type = "queen")
  set.seed(3)
  x <- rc$r / 4 + stats::rnorm(400, sd = 0.3)
  patch <- rc$r %in% 8:12 & rc$c %in% 8:12
  x[patch] <- x[patch] + stats::rnorm(sum(patch), sd = 3)
  res <- local_losh(x, w, nsim = 999, seed = 1, threads = 2)
  far <- !(rc$r %in% 6:14 & rc$c %in% 6:14)  # two cells or more away from the patch
  expect_gt(mean(res$cluster[patch] == "High variance"), 0.7)
  expect_lt(mean(res$cluster[far] == "High variance"), 0.02)
  expect_true(all(res$statistic[patch] > 1))
  # Pure noise: the share of p <= 0.05 over 12 maps of 900 is 0.05 (sd of the mean about
  # 0.002 for independent tests; neighbouring tests share residuals).
  w30 <- grid_weights(30, 30, type = "rook")
  shares <- vapply(1:12, function(s) {
    set.seed(100 + s)
    r <- local_losh(stats::rnorm(900), w30, nsim = 199, seed = s, threads = 2)
    mean(r$p_value <= 0.05)
  }, 0)
  expect_gt(mean(shares), 0.04)
  expect_lt(mean(shares), 0.06)
  # The two-sided test finds locally uniform places too: a flat patch in noise.
  set.seed(5)
  y <- stats::rnorm(400)
  y[patch] <- 0.01 * stats::rnorm(sum(patch))
  two <- local_losh(y, w, nsim = 999, seed = 1, threads = 2, alternative = "two.sided")
  inner <- rc$r %in% 9:11 & rc$c %in% 9:11
  expect_true(all(two$cluster[inner] == "Low variance"))
  low <- local_losh(y, w, nsim = 999, seed = 1, threads = 2, alternative = "less")
  expect_identical(low$cluster[inner], two$cluster[inner])
  expect_true(all(low$p_value[inner] < 0.01))
})

test_that("islands are 'No neighbours' and leave the others computed; a constant is Undefined", {
  nb <- queen_nb(5, 5)
  nb[[26]] <- integer(0)
  w <- as_tarnwick_weights(structure(lapply(nb, function(v) if (length(v)) v + 1L else 0L),
                                     class = "nb"))
  x <- c(sin(1:25) * 3, 10)
  res <- local_losh(x, w, nsim = 99, seed = 1, threads = 1)
  expect_identical(as.character(res$cluster[26]), "No neighbours")
  expect_true(all(!is.na(res$statistic[1:25])))
  # The same 25 without the island: the island has no residual, so nothing changes.
  alone <- local_losh(x[1:25], grid_weights(5, 5, type = "queen"), nsim = 99, seed = 1,
                      threads = 1)
  expect_equal(res$statistic[1:25], alone$statistic)
  # Missing values are "Missing", left out of the neighbours and the mean residual.
  x[3] <- NA
  expect_identical(as.character(local_losh(x, w, nsim = 9, seed = 1)$cluster[3]), "Missing")
  flat <- local_losh(rep(2, 25), grid_weights(5, 5), nsim = 9, seed = 1)
  expect_true(all(flat$cluster == "Undefined"))
})

test_that("LOSH is identical for 1, 2 and 4 threads and on a raster, with its colours", {
  w <- grid_weights(12, 15)
  x <- sin(seq_len(180) / 3) * 4 + ((seq_len(180) * 7) %% 5)
  one <- as.data.frame(local_losh(x, w, nsim = 99, seed = 5, threads = 1, a = 1))
  for (t in c(2, 4))
    expect_identical(as.data.frame(local_losh(x, w, nsim = 99, seed = 5, threads = t, a = 1)),
                     one, label = paste(t, "threads"))
  res <- local_losh(x, w, nsim = 99, seed = 5, alternative = "two.sided")
  expect_identical(levels(res$cluster),
                   c("High variance", "Low variance", "Not significant", "Undefined",
                     "No neighbours", "Missing"))
  cols <- cluster_colors(res)
  expect_identical(unname(cols[c("High variance", "Low variance")]), c("#e66101", "#018571"))
  expect_false(any(duplicated(cols[c("High variance", "Low variance", "Not significant")])))
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  plot(res)
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
  skip_if_not_installed("terra")
  elev <- terra::rast(system.file("ex/elev.tif", package = "terra"))
  out <- local_losh(elev, nsim = 19, seed = 2, threads = 2)
  vec <- local_losh(terra::values(elev, mat = FALSE),
                    grid_weights(terra::nrow(elev), terra::ncol(elev)), nsim = 19, seed = 2,
                    threads = 2)
  expect_s4_class(out, "SpatRaster")
  expect_identical(terra::values(out$statistic, mat = FALSE), vec$statistic)
  expect_identical(terra::values(out$p_value, mat = FALSE), vec$p_value)
  # The exponent reaches the raster call too.
  a1 <- local_losh(elev, a = 1, nsim = 19, seed = 2, threads = 2)
  expect_false(identical(terra::values(a1$statistic, mat = FALSE), vec$statistic))
  classes <- terra::levels(out$cluster)[[1]]
  expect_true("High variance" %in% classes$cluster)
})

test_that("a progress bar moves through a LOSH call", {
  skip_if_not_installed("progressr")
  old <- options(tarnwick.chunk_size = 30, progressr.enable = TRUE)
  on.exit(options(old))
  w <- grid_weights(12, 15)
  x <- (1:180 * 7) %% 10 + sin(1:180)
  amounts <- numeric(0)
  res <- withCallingHandlers(
    local_losh(x, w, nsim = 19, seed = 2, threads = 1),
    progression = function(cond) {
      if (identical(cond$type, "update")) amounts <<- c(amounts, cond$amount)
    })
  expect_gt(length(amounts), 1)
  expect_identical(sum(amounts), 180)
  options(tarnwick.chunk_size = NULL)
  expect_identical(as.data.frame(res),
                   as.data.frame(local_losh(x, w, nsim = 19, seed = 2, threads = 1)))
})

test_that("the routine's p-value is the upper tail of its counts, and alpha clears the codes", {
  graph <- queen_grid(5)
  x <- as.numeric((seq_len(25) * 7) %% 11)
  # The residuals first, on the whole graph: (x - lag)^2 with the row-mean lag.
  res <- .Call("r_losh_residuals", graph$row_ptr, graph$col_idx, graph$weights, x, rep(2, 25),
               integer(25), 1L, PACKAGE = "tarnwick")
  nb <- queen_nb(5)
  lag <- vapply(nb, function(v) mean(x[v + 1L]), 0)
  expect_equal(res$e, (x - lag)^2, tolerance = 1e-14)
  expect_identical(res$has, rep(1, 25))
  args <- list(graph$row_ptr, graph$col_idx, graph$weights, res$e, res$has, integer(25), 99L,
               42, 1L, 1, FALSE, seq_len(25))
  sub <- do.call(.Call, c(list("r_losh_obs"), args, list(PACKAGE = "tarnwick")))
  expect_true(all(sub$n_below + sub$n_tied + sub$n_above == 99L))
  expect_identical(sub$p_val, (sub$n_tied + sub$n_above + 1) / 100)
  full <- do.call(.Call, c(list("r_losh"), args[1:11], list(PACKAGE = "tarnwick")))
  expect_identical(full$p_val, sub$p_val)
  args[[10]] <- 0.05
  cleared <- do.call(.Call, c(list("r_losh"), args[1:11], list(PACKAGE = "tarnwick")))
  expect_identical(cleared$cluster, ifelse(full$p_val <= 0.05, 1L, 0L))
  expect_identical(names(tarnwick:::routine_table$r_losh$codes),
                   c("tested", "undefined", "missing", "no_neighbours"))
})

test_that("Ctrl-C ends a long LOSH call quickly and leaves the session usable", {
  skip_on_os("windows")
  dir <- tempfile("interrupt-losh")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  log <- file.path(dir, "log")
  script <- file.path(dir, "child.R")
  writeLines(c(
    child_log_writer(log),
    "w <- grid_weights(150, 150, type = 'rook')",
    "x <- runif(22500)",
    "small <- function() local_losh(x, w, nsim = 99, seed = 5, threads = 2, obs = 1:50)",
    "before <- small()",
    "t0 <- proc.time()[['elapsed']]",
    "invisible(local_losh(x, w, nsim = 40000, seed = 1, threads = 2, obs = 1:225))",
    "estimate <- 100 * (proc.time()[['elapsed']] - t0)",
    "say('pid', Sys.getpid())",
    "say('ready', estimate)",
    "r <- tryCatch(local_losh(x, w, nsim = 40000, seed = 1, threads = 2),",
    "              interrupt = function(e) 'interrupted')",
    "say('back', identical(r, 'interrupted'))",
    "say('same', identical(small(), before))"
  ), script)
  system2(file.path(R.home("bin"), "Rscript"), script, wait = FALSE, stdout = FALSE,
          stderr = FALSE)
  reader <- child_log_reader(log)
  estimate <- as.numeric(reader$wait_for("ready", 120))
  expect_false(is.null(estimate))
  pid <- as.integer(reader$field("pid"))
  on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE)
  Sys.sleep(1)
  sent <- Sys.time()
  tools::pskill(pid, tools::SIGINT)
  expect_identical(reader$wait_for("back", estimate), "TRUE")
  took <- as.numeric(difftime(Sys.time(), sent, units = "secs"))
  expect_lt(took, estimate / 4)
  expect_identical(reader$wait_for("same", 60), "TRUE")
})

test_that("bad input is a classed error naming the argument", {
  w <- grid_weights(5, 5)
  x <- sin(1:25)
  for (a in list(0, -1, Inf, NA, "2", c(1, 2)))
    expect_error(local_losh(x, w, a = a), "`a` must be a single finite number above 0.",
                 fixed = TRUE, class = "tarnwick_error_argument")
  expect_error(local_losh(x[-1], w), class = "tarnwick_error_values")
  expect_error(local_losh(letters[1:25], w), class = "tarnwick_error")
  expect_error(local_losh(x, w, alternative = "upward"), "`alternative` must be one of")
  # Nothing the user passed is changed.
  x0 <- x
  invisible(local_losh(x, w, nsim = 9, seed = 1))
  expect_identical(x, x0)
})
