# Local join counts as a user meets them: the counts of spdep's local_joincount_uni and
# p-values that agree in distribution over several seeds, the bivariate and co-location
# counts, the classes (ones tested, zeros not), threads, rasters, progress, the warnings
# of the paper's caveats and the errors. (obs and backend = "future": test-longruns.R.)

columbus_binary <- function() {
  skip_if_not_installed("spdep")
  env <- new.env()
  utils::data("columbus", package = "spData", envir = env)
  list(d = env$columbus, lw = spdep::nb2listw(env$col.gal.nb, style = "B"))
}

test_that("the univariate count equals spdep's; p-values agree in distribution", {
  fx <- columbus_binary()
  nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
  cases <- list(
    columbus_core = list(x = fx$d$CP, lw = fx$lw),
    nc_high_sids = list(x = as.numeric(nc$SID79 / nc$BIR79 >
                                         stats::quantile(nc$SID79 / nc$BIR79, 0.7)),
                        lw = spdep::nb2listw(spdep::poly2nb(nc), style = "B")))
  for (nm in names(cases)) {
    x <- cases[[nm]]$x
    lw <- cases[[nm]]$lw
    fx_ <- factor(ifelse(x == 1, "one", "zero"))
    # spdep's "less" column is the upper tail (small for large counts).
    rho <- vapply(1:4, function(s) {
      set.seed(s)
      peer <- spdep::local_joincount_uni(fx_, "one", lw, nsim = 999, alternative = "less")
      ours <- suppressWarnings(local_join_count(x, lw, nsim = 999, seed = s, threads = 2))
      if (s == 1) {
        expect_equal(ifelse(x == 1, ours$statistic, 0), peer$BB, label = nm)
        expect_identical(is.na(ours$statistic), x == 0, label = nm)
      }
      both <- !is.na(peer[[2]])
      stats::cor(ours$p_value[both], peer[[2]][both], method = "spearman")
    }, 0)
    expect_gt(min(rho), 0.9, label = paste(nm, "rank correlation", toString(round(rho, 3))))
  }
})

test_that("bivariate and co-location counts are the weighted neighbour counts", {
  fx <- columbus_binary()
  lw <- fx$lw
  lag <- function(v) spdep::lag.listw(lw, v)
  x <- fx$d$CP
  z <- as.numeric(x == 0 & fx$d$CRIME > 40)
  a <- as.numeric(fx$d$HOVAL < 40)
  bv <- suppressWarnings(local_join_count_bv(x, z, lw, nsim = 199, seed = 3))
  expect_equal(bv$statistic[x == 1], lag(z)[x == 1])
  both <- x * a
  co <- suppressWarnings(local_colocation(data.frame(core = x, cheap = a), lw, nsim = 199,
                                          seed = 3))
  expect_equal(co$statistic[both == 1], lag(both)[both == 1])
  expect_true(all(co$cluster[both == 0] == "Not tested"))
  # Co-location of two copies of one variable is its univariate count, draw for draw.
  uni <- suppressWarnings(local_join_count(x, lw, nsim = 199, seed = 3))
  twice <- suppressWarnings(local_colocation(cbind(x, x), lw, nsim = 199, seed = 3))
  expect_identical(twice$p_value, uni$p_value)
  # A clustered block of ones is a join cluster; scattered ones are not.
  w <- grid_weights(10, 10, type = "rook")
  block <- as.numeric(outer(1:10, 1:10, function(r, c) r <= 4 & c <= 4))
  block[c(78, 95)] <- 1
  res <- local_join_count(block, w, nsim = 999, seed = 1, threads = 1)
  expect_true(all(res$cluster[c(12, 13, 22, 23)] == "Join cluster"))
  expect_true(all(res$cluster[c(78, 95)] == "Not significant"))
  expect_true(all(res$cluster[block == 0] == "Not tested"))
  expect_true(all(res$p_value[c(78, 95)] > 0.5))
  expect_equal(levels(res$cluster), c("Join cluster", "Not significant", "Not tested",
                                      "Undefined", "No neighbours", "Missing"))
})

test_that("join counts are identical for 1, 2 and all threads and on a raster", {
  w <- grid_weights(12, 15)
  set.seed(8)
  x <- as.numeric(stats::runif(180) < 0.25)
  z <- as.numeric(x == 0 & stats::runif(180) < 0.3)
  a <- as.numeric(stats::runif(180) < 0.6)
  calls <- list(
    uni = function(t) local_join_count(x, w, nsim = 99, seed = 5, threads = t),
    bv = function(t) local_join_count_bv(x, z, w, nsim = 99, seed = 5, threads = t),
    co = function(t) local_colocation(cbind(x, a), w, nsim = 99, seed = 5, threads = t))
  for (nm in names(calls)) {
    one <- as.data.frame(calls[[nm]](1))
    for (t in c(2, tarnwick:::available_cores()))
      expect_identical(as.data.frame(calls[[nm]](t)), one, label = paste(nm, t, "threads"))
  }
  skip_if_not_installed("terra")
  elev <- terra::rast(system.file("ex/elev.tif", package = "terra"))
  high <- elev > 450
  v <- as.numeric(terra::values(high, mat = FALSE))
  out <- local_join_count(high, nsim = 19, seed = 2, threads = 2)
  vec <- local_join_count(v, grid_weights(terra::nrow(elev), terra::ncol(elev)), nsim = 19,
                          seed = 2, threads = 2)
  expect_s4_class(out, "SpatRaster")
  expect_identical(terra::values(out$statistic, mat = FALSE), vec$statistic)
  expect_identical(terra::values(out$p_value, mat = FALSE), vec$p_value)
  # Two rasters for the bivariate count, two layers for the co-location count.
  low <- elev < 250
  lv <- as.numeric(terra::values(low, mat = FALSE))
  g <- grid_weights(terra::nrow(elev), terra::ncol(elev))
  bv <- suppressWarnings(local_join_count_bv(high, low, nsim = 19, seed = 2, threads = 2))
  expect_identical(terra::values(bv$p_value, mat = FALSE), suppressWarnings(
    local_join_count_bv(v, lv, g, nsim = 19, seed = 2, threads = 2))$p_value)
  mid <- elev > 300
  co <- suppressWarnings(local_colocation(c(high, mid), nsim = 19, seed = 2, threads = 2))
  expect_identical(terra::values(co$statistic, mat = FALSE), suppressWarnings(
    local_colocation(cbind(v, as.numeric(terra::values(mid, mat = FALSE))), g, nsim = 19,
                     seed = 2, threads = 2))$statistic)
})

test_that("a progress bar moves through a join count", {
  skip_if_not_installed("progressr")
  old <- options(tarnwick.chunk_size = 30, progressr.enable = TRUE)
  on.exit(options(old))
  w <- grid_weights(12, 15)
  x <- as.numeric((1:180 * 7) %% 10 < 3)
  amounts <- numeric(0)
  res <- withCallingHandlers(
    local_join_count(x, w, nsim = 19, seed = 2, threads = 1),
    progression = function(cond) {
      if (identical(cond$type, "update")) amounts <<- c(amounts, cond$amount)
    })
  expect_gt(length(amounts), 1)
  expect_identical(sum(amounts), 180)
  options(tarnwick.chunk_size = NULL)
  expect_identical(as.data.frame(res),
                   as.data.frame(local_join_count(x, w, nsim = 19, seed = 2, threads = 1)))
})

test_that("the caveats warn with the counts; bad input is an error", {
  w <- grid_weights(10, 10, type = "rook")
  # One one: its neighbours can only be zeros. Two in opposite corners (two neighbours
  # each): drawing the other one is 2 / 99 likely, which can be significant.
  few <- numeric(100)
  few[50] <- 1
  expect_warning(local_join_count(few, w, nsim = 9, seed = 1),
                 "`x` has 1 one among 100 usable observations.\nx For 1 of the 1 tested",
                 fixed = TRUE, class = "tarnwick_warning_values")
  few[c(1, 100)] <- 1
  expect_no_warning(local_join_count(few, w, nsim = 9, seed = 1))
  # Queen neighbours on a 3 x 3 grid with ones at the centre and the corners: the centre's
  # 8 neighbours are all the others, so its count is 4 in every draw; a corner's 3
  # neighbours are all ones in 4 of 56 draws (0.07): nothing can be significant.
  small <- c(1, 0, 1, 0, 1, 0, 1, 0, 1)
  expect_warning(local_join_count(small, grid_weights(3, 3), nsim = 9, seed = 1),
                 "`x` has 5 ones among 9 usable observations.\nx For 5 of the 5 tested",
                 fixed = TRUE)
  many <- as.numeric((1:100) %% 3 != 0)
  expect_warning(local_join_count(many, w, nsim = 9, seed = 1),
                 "67 ones among 100 .*\nx The ones are the more frequent value.*\ni Recode")
  expect_error(local_join_count(c(0, 1, 2, rep(0, 97)), w),
               paste0("`x` must be binary (0/1 or TRUE/FALSE) for a join count.\n",
                      "x It has 1 other value: 2."), fixed = TRUE, class = "tarnwick_error_values")
  expect_error(local_join_count_bv(c(1, 1, rep(0, 98)), c(0, 1, rep(0, 98)), w),
               "`x` and `z` are both 1 at observation 2 (1 in all).", fixed = TRUE,
               class = "tarnwick_error_values")
  expect_error(local_colocation(cbind(a = rep(0:1, 50)), w),
               "at least two binary variables for a co-location count.\nx It holds 1.",
               fixed = TRUE)
  expect_error(local_join_count(rep(0:1, 50), w, alternative = "upward"),
               "`alternative` must be one of")
  # TRUE/FALSE is accepted, NA is a missing observation.
  lgl <- c(NA, rep(c(TRUE, FALSE, FALSE), 33))
  res <- suppressWarnings(local_join_count(lgl, w, nsim = 9, seed = 1))
  expect_identical(as.character(res$cluster[1]), "Missing")
})

test_that("a factor with `chosen` is its 0/1 indicator, and all zeros warn", {
  w <- grid_weights(6, 6, type = "rook")
  land <- factor(ifelse(rep(1:6, 6) <= 2 & rep(1:6, each = 6) <= 3, "wet", "dry"))
  a <- local_join_count(land, w, chosen = "wet", nsim = 199, seed = 1, threads = 1)
  b <- local_join_count(as.numeric(land == "wet"), w, nsim = 199, seed = 1, threads = 1)
  expect_identical(as.data.frame(a), as.data.frame(b))
  expect_identical(as.data.frame(local_join_count(as.character(land), w, chosen = "wet",
                                                  nsim = 199, seed = 1, threads = 1)),
                   as.data.frame(b))
  expect_error(local_join_count(land, w), "needs `chosen`", class = "tarnwick_error_values")
  expect_error(local_join_count(land, w, chosen = "sea"), "one of the levels")
  expect_warning(r <- local_join_count(rep(0, 36), w, nsim = 99, seed = 1),
                 "has no ones among 36", class = "tarnwick_warning_values")
  expect_true(all(r$cluster == "Not tested"))
  skip_if_not_installed("spdep")
  lw <- spdep::nb2listw(spdep::cell2nb(6, 6), style = "B")
  peer <- spdep::local_joincount_uni(land, chosen = "wet", lw, nsim = 99)
  ours <- local_join_count(land, lw, chosen = "wet", nsim = 99, seed = 1)
  tested <- land == "wet"
  expect_equal(ours$statistic[tested], peer$BB[tested])
})
