# local_moran_rate() as a user meets it: the Assuncao-Reis standardisation against spdep's
# EBImoran.mc on nc.sids, the published rule where the between-area variance estimate is
# negative (where spdep differs), local Moran on the standardised rates, obs, threads, a
# raster, and the errors that name the observation.

nc_sids <- function() {
  skip_if_not_installed("spdep")
  skip_if_not_installed("sf")
  nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
  list(nc = nc, lw = spdep::nb2listw(spdep::poly2nb(nc), style = "W"))
}

test_that("the standardised rates are those spdep's EBImoran.mc tests", {
  fx <- nc_sids()
  for (pair in list(c("SID74", "BIR74"), c("SID79", "BIR79"))) {
    events <- fx$nc[[pair[1]]]
    births <- fx$nc[[pair[2]]]
    peer <- suppressMessages(spdep::EBImoran.mc(events, births, fx$lw, nsim = 1))
    res <- local_moran_rate(events, births, fx$lw, nsim = 99, seed = 4, threads = 2)
    expect_equal(res$rate_z, peer$z, tolerance = 1e-13, label = pair[1])
    expect_identical(res$rate, events / births)
    params <- attr(spdep::EBest(events, births), "parameters")
    expect_equal(attr(res, "eb"), list(a = params$a, b = params$b), tolerance = 1e-13)
    # Then local Moran of the standardised rates, with its inference and classes.
    plain <- local_moran(peer$z, fx$lw, nsim = 99, seed = 4, threads = 2)
    for (col in c("statistic", "p_value", "perm_mean", "cluster"))
      expect_equal(res[[col]], plain[[col]], tolerance = 1e-13, label = col)
  }
})

test_that("a negative variance estimate keeps a, as the published rule does", {
  # Nearly equal rates: s2 is below b / mean(P), so a < 0. v_i = a + b / P_i stays where
  # it is positive (the small populations), b / P_i replaces it elsewhere; spdep sets
  # a = 0 first, which gives b / P_i everywhere.
  events <- c(1, 3, 2, 5, 4, 2)
  pop <- c(100, 310, 190, 480, 420, 205)
  b <- sum(events) / sum(pop)
  a <- sum(pop * (events / pop - b)^2) / sum(pop) - b / mean(pop)
  expect_lt(a, 0)
  v <- a + b / pop
  expect_true(any(v > 0) && any(v <= 0))
  v[v <= 0] <- (b / pop)[v <= 0]
  w <- as_tarnwick_weights(outer(1:6, 1:6, function(i, j) as.numeric(abs(i - j) == 1)))
  res <- local_moran_rate(events, pop, w, nsim = 9, seed = 1, threads = 1)
  expect_equal(res$rate_z, (events / pop - b) / sqrt(v), tolerance = 1e-14)
  expect_equal(attr(res, "eb")$a, a)
  skip_if_not_installed("spdep")
  lw <- spdep::mat2listw(outer(1:6, 1:6, function(i, j) as.numeric(abs(i - j) == 1)))
  peer <- suppressMessages(spdep::EBImoran.mc(events, pop, lw, nsim = 1))$z
  differs <- (a + b / pop) > 0
  expect_false(isTRUE(all.equal(res$rate_z[differs], peer[differs])))
  expect_equal(res$rate_z[!differs], peer[!differs], tolerance = 1e-14)
})

test_that("rates with obs, threads and missing events", {
  fx <- nc_sids()
  ev <- fx$nc$SID74
  bir <- fx$nc$BIR74
  full <- local_moran_rate(ev, bir, fx$lw, nsim = 199, seed = 9, threads = 1)
  for (t in c(2, tarnwick:::available_cores()))
    expect_identical(
      as.data.frame(local_moran_rate(ev, bir, fx$lw, nsim = 199, seed = 9, threads = t)),
      as.data.frame(full), label = paste(t, "threads"))
  part <- local_moran_rate(ev, bir, fx$lw, nsim = 199, seed = 9, threads = 2,
                           obs = c(40, 3, 77))
  expect_identical(as.data.frame(part), as.data.frame(full[c(40, 3, 77), ]))
  # A missing count leaves the county out of the rates and of the test.
  ev[12] <- NA
  res <- local_moran_rate(ev, bir, fx$lw, nsim = 19, seed = 9)
  expect_identical(as.character(res$cluster[12]), "Missing")
  expect_true(is.na(res$rate_z[12]))
  expect_false(anyNA(res$rate_z[-12]))
})

test_that("a raster of counts and one of populations", {
  skip_if_not_installed("terra")
  elev <- terra::rast(system.file("ex/elev.tif", package = "terra"))
  set.seed(3)
  height <- terra::values(elev, mat = FALSE)
  births <- ifelse(is.na(height), NA, round(stats::runif(length(height), 20, 2000)))
  pop <- terra::rast(elev)
  terra::values(pop) <- births
  counts <- terra::rast(elev)
  # Twice the risk above 400 m; NA outside the data.
  inside <- !is.na(births)
  risk <- births[inside] / 300 * (1 + (height[inside] > 400))
  terra::values(counts) <- replace(rep(NA_real_, length(births)), inside,
                                   stats::rpois(sum(inside), risk))
  out <- local_moran_rate(counts, pop, nsim = 19, seed = 2, threads = 2)
  expect_s4_class(out, "SpatRaster")
  ev <- terra::values(counts, mat = FALSE)
  pv <- terra::values(pop, mat = FALSE)
  ev[is.na(pv)] <- NA
  pv[is.na(pv)] <- 1
  vec <- local_moran_rate(ev, pv, grid_weights(terra::nrow(elev), terra::ncol(elev)),
                          nsim = 19, seed = 2, threads = 2)
  expect_identical(terra::values(out$statistic, mat = FALSE), vec$statistic)
  expect_identical(terra::values(out$p_value, mat = FALSE), vec$p_value)
})

test_that("populations that are zero, negative or missing are errors naming them", {
  w <- as_tarnwick_weights(outer(1:4, 1:4, function(i, j) as.numeric(abs(i - j) == 1)))
  expect_error(local_moran_rate(c(1, 2, 3, 4), c(10, 0, 30, 40), w),
               "`population` must be positive.\nx Observation 2 has a population of 0.",
               class = "tarnwick_error_values", fixed = TRUE)
  expect_error(local_moran_rate(c(1, 2, 3, 4), c(10, NA, -3, 40), w),
               "Observations 2, 3 have a population of NA, -3.", fixed = TRUE)
  named <- c(a = 10, b = 20, c = 0, d = 40)
  expect_error(local_moran_rate(c(a = 1, b = 2, c = 3, d = 4), named, w),
               "Observation 3 (\"c\") has", fixed = TRUE)
  expect_error(local_moran_rate(c(1, -2, 3, 4), c(10, 20, 30, 40), w),
               "`events` must not be negative.\nx Observation 2 has a negative count.",
               class = "tarnwick_error_values", fixed = TRUE)
  expect_error(local_moran_rate(c(1, 2, 3), c(10, 20, 30, 40), w),
               "`population` has 4 values but `events` has 3.", class = "tarnwick_error_values",
               fixed = TRUE)
  expect_error(local_moran_rate(letters[1:4], c(10, 20, 30, 40), w),
               "`events` must be a numeric vector.", class = "tarnwick_error_values",
               fixed = TRUE)
})

test_that("a progress bar moves through a rate call", {
  skip_if_not_installed("progressr")
  fx <- nc_sids()
  old <- options(tarnwick.chunk_size = 20, progressr.enable = TRUE)
  on.exit(options(old))
  amounts <- numeric(0)
  res <- withCallingHandlers(
    local_moran_rate(fx$nc$SID74, fx$nc$BIR74, fx$lw, nsim = 19, seed = 3, threads = 1),
    progression = function(cond) {
      if (identical(cond$type, "update")) amounts <<- c(amounts, cond$amount)
    })
  expect_gt(length(amounts), 1)
  expect_identical(sum(amounts), 100)
  options(tarnwick.chunk_size = NULL)
  expect_identical(as.data.frame(res), as.data.frame(
    local_moran_rate(fx$nc$SID74, fx$nc$BIR74, fx$lw, nsim = 19, seed = 3, threads = 1)))
})

test_that("events and populations that cannot be rates are refused, doubtful ones warned of", {
  w <- grid_weights(4, 4, type = "rook")
  ev <- c(3, 0, 5, 2, 7, 1, 0, 4, 2, 6, 3, 1, 0, 2, 5, 3)
  pop <- 100 + 10 * (1:16)
  refusals <- list(
    # call, argument named, first line of the message
    list(quote(local_moran_rate(replace(ev, 3, Inf), pop, w)), "events",
         "`events` must be finite."),
    list(quote(local_moran_rate(ev, replace(pop, 5, Inf), w)), "population",
         "`population` must be positive and finite."),
    list(quote(local_moran_rate(0 * ev, pop, w)), "events", "`events` must not all be 0."),
    list(quote(local_moran_rate(replace(0 * ev, 2, NA), pop, w)), "events",
         "`events` must not all be 0."),
    list(quote(local_moran_rate(ev, rep(1e-300, 16), w)), "population",
         "`population` is too small: the rates overflow and cannot be standardised."),
    list(quote(local_moran_rate(ev, replace(pop, 4, 1e-310), w)), "population",
         "`population` is too small: the rates overflow and cannot be standardised."),
    # What local_moran() says of the standardised rates is said of `events`.
    list(quote(local_moran_rate(ev[1:15], pop[1:15], w)), "events", NA)
  )
  for (r in refusals) {
    label <- deparse1(r[[1]])
    # (Populations below the events also warn of rates above 1.)
    err <- tryCatch(suppressWarnings(eval(r[[1]])), error = identity)
    expect_s3_class(err, "tarnwick_error_values")
    expect_identical(err$argument, r[[2]], label = label)
    expect_identical(deparse(conditionCall(err)), "local_moran_rate()", label = label)
    if (!is.na(r[[3]])) expect_identical(strsplit(conditionMessage(err), "\n")[[1]][1], r[[3]],
                                         label = label)
    expect_false(grepl("`x`", conditionMessage(err), fixed = TRUE), label = label)
  }
  # More events than population, and counts that are not whole: warnings, and the result.
  expect_warning(res <- local_moran_rate(replace(ev, 6, 500), pop, w, nsim = 19, seed = 1,
                                         threads = 1),
                 "`events` exceed `population`: rates above 1.\nx Observation 6 has",
                 class = "tarnwick_warning_values")
  expect_s3_class(res, "tarnwick_result")
  expect_warning(local_moran_rate(replace(ev, c(2, 9), c(0.5, 2.25)), pop, w, nsim = 19,
                                  seed = 1, threads = 1),
                 "`events` should be counts: whole numbers.\nx Observations 2, 9 have",
                 class = "tarnwick_warning_values")
})

test_that("rasters without values are refused", {
  skip_if_not_installed("terra")
  ev <- terra::rast(nrows = 4, ncols = 4, vals = (1:16) %% 5)
  pop <- terra::rast(nrows = 4, ncols = 4, vals = 100 + 1:16)
  empty <- terra::rast(nrows = 4, ncols = 4)
  for (case in list(list(empty, pop, "events"), list(ev, empty, "population"))) {
    err <- tryCatch(local_moran_rate(case[[1]], case[[2]], nsim = 9), error = identity)
    expect_s3_class(err, "tarnwick_error_values")
    expect_identical(err$argument, case[[3]])
    expect_match(conditionMessage(err), paste0("`", case[[3]], "` must be a raster with values"),
                 fixed = TRUE)
  }
  err <- tryCatch(local_moran_rate(ev * 0, pop, nsim = 9), error = identity)
  expect_identical(err$argument, "events")
  inf <- ev
  inf[3] <- Inf
  err <- tryCatch(local_moran_rate(inf, pop, nsim = 9), error = identity)
  expect_match(conditionMessage(err), "Cell 3 has an infinite value", fixed = TRUE)
})
