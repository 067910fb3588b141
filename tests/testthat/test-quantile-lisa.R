# The quantile LISA as a user meets it: the indicator of the chosen quantile and its join
# count, a planted block of top values found, noise at about the stated level, rgeoda's
# values and p-values, rasters, and the local join counts against rgeoda's.

ql_grid <- function(side) {
  sf::st_sf(geometry = sf::st_make_grid(
    sf::st_as_sfc(sf::st_bbox(c(xmin = 0, ymin = 0, xmax = side, ymax = side))),
    n = c(side, side)))
}

test_that("the quantile LISA is the join count of the quantile's indicator, bit for bit", {
  w <- grid_weights(12, 12)
  set.seed(11)
  x <- round(stats::rnorm(144), 1)   # ties at the breaks
  y <- stats::rexp(144)
  cases <- list(c(k = 5, q = 5), c(k = 5, q = 1), c(k = 4, q = 2), c(k = 3, q = 3))
  for (case in cases) {
    k <- case[["k"]]
    q <- case[["q"]]
    breaks <- c(-Inf, stats::quantile(x, (1:(k - 1)) / k, type = 5, names = FALSE), Inf)
    indicator <- as.numeric(x >= breaks[q] & x < breaks[q + 1])
    res <- local_quantile_lisa(x, w, k = k, q = q, nsim = 199, seed = 3, threads = 2)
    ref <- local_join_count(indicator, w, nsim = 199, seed = 3, threads = 1)
    label <- paste0("k = ", k, ", q = ", q)
    expect_identical(res$statistic, ref$statistic, label = label)
    expect_identical(res$p_value, ref$p_value, label = label)
    expect_identical(as.character(res$cluster),
                     sub("Join cluster", "Quantile cluster", as.character(ref$cluster)),
                     label = label)
    expect_identical(attr(res, "quantiles")$count, as.integer(sum(indicator)), label = label)
  }
  # The multivariate form: the co-location count of the indicators.
  ix <- as.numeric(x >= stats::quantile(x, 2 / 3, type = 5))
  iy <- as.numeric(y < stats::quantile(y, 1 / 2, type = 5))
  mv <- local_quantile_lisa_mv(data.frame(x = x, y = y), w, k = c(3, 2), q = c(3, 1),
                               nsim = 199, seed = 4, threads = 2, alternative = "two.sided")
  ref <- local_colocation(cbind(ix, iy), w, nsim = 199, seed = 4, threads = 1,
                          alternative = "two.sided")
  expect_identical(mv$statistic, ref$statistic)
  expect_identical(mv$p_value, ref$p_value)
  expect_identical(attr(mv, "quantiles")$variable, c("x", "y"))
  # A subset: the breaks of all observations, the rows of the whole call, bit for bit.
  whole <- local_quantile_lisa(x, w, k = 3, nsim = 199, seed = 6, threads = 2)
  part <- local_quantile_lisa(x, w, k = 3, nsim = 199, seed = 6, threads = 1,
                              obs = c(100, 7, 31))
  expect_identical(part$statistic, whole$statistic[c(100, 7, 31)])
  expect_identical(part$p_value, whole$p_value[c(100, 7, 31)])
  # Two values only: a quantile can be empty, or hold more than half; the warnings say
  # what to choose instead.
  two <- rep(c(1, 2), c(70, 74))
  expect_warning(empty <- local_quantile_lisa(two, w, k = 5, q = 2, nsim = 9, seed = 1),
                 "another `q`", class = "tarnwick_warning_values")
  expect_true(all(empty$cluster == "Not tested"))
  expect_warning(local_quantile_lisa(two, w, k = 5, q = 5, nsim = 9, seed = 1),
                 "a larger `k`", class = "tarnwick_warning_values")
  # Missing values stay missing and leave the breaks; nothing the user passed changes.
  xm <- replace(x, c(5, 77), c(NA, Inf))
  kept <- xm
  res <- local_quantile_lisa(xm, w, k = 4, nsim = 99, seed = 1, threads = 1)
  expect_identical(xm, kept)
  expect_identical(as.character(res$cluster[c(5, 77)]), c("Missing", "Missing"))
  expect_identical(attr(res, "quantiles")$lower,
                   stats::quantile(xm[is.finite(xm)], 3 / 4, type = 5, names = FALSE))
})

test_that("a planted block of top values is found, and noise is flagged at about alpha", {
  w <- grid_weights(20, 20)
  set.seed(7)
  x <- stats::rnorm(400)
  cell <- function(r, c) (r - 1) * 20 + c
  block <- as.vector(outer(3:8, 4:9, cell))
  x[block] <- x[block] + 5
  inner <- as.vector(outer(4:7, 5:8, cell))   # each with 8 block neighbours
  res <- local_quantile_lisa(x, w, k = 10, q = 10, nsim = 999, seed = 1, threads = 2)
  expect_true(all(res$cluster[inner] == "Quantile cluster"))
  expect_gt(mean(res$cluster[block] == "Quantile cluster"), 0.8)
  outside <- setdiff(which(res$cluster != "Not tested"), block)
  expect_lt(mean(res$cluster[outside] == "Quantile cluster"), 0.2)
  # The low end alike: q = 1 finds a planted block of low values.
  low <- local_quantile_lisa(-x, w, k = 10, q = 1, nsim = 999, seed = 1, threads = 2)
  expect_true(all(low$cluster[inner] == "Quantile cluster"))
  # Pure noise: the share of tested observations with p <= 0.05. The counts are discrete,
  # so the test is at most its level; mid-p brings it near the level.
  rates <- vapply(1:12, function(r) {
    v <- stats::rnorm(400)
    p <- local_quantile_lisa(v, w, k = 4, q = 4, nsim = 499, seed = r, threads = 2)$p_value
    plain <- local_quantile_lisa(v, w, k = 4, q = 4, nsim = 499, seed = r, threads = 2,
                                 mid_p = FALSE)$p_value
    c(mid = mean(p <= 0.05, na.rm = TRUE), plain = mean(plain <= 0.05, na.rm = TRUE))
  }, numeric(2))
  expect_lt(mean(rates["plain", ]), 0.05 + 0.01)
  expect_gt(mean(rates["mid", ]), mean(rates["plain", ]))
  expect_gt(mean(rates["mid", ]), 0.01)
  expect_lt(mean(rates["mid", ]), 0.05 + 0.015)
  # Two variables: a block high in both is found by the multivariate form.
  y <- stats::rnorm(400)
  y[block] <- y[block] + 5
  both <- local_quantile_lisa_mv(cbind(x, y), w, k = 5, q = 5, nsim = 999, seed = 2,
                                 threads = 2)
  expect_true(all(both$cluster[inner] == "Quantile cluster"))
})

test_that("the quantile LISA equals rgeoda's local_quantilelisa and local_multiquantilelisa", {
  skip_if_not_installed("sf")
  skip_if_not_installed("rgeoda")
  grid <- ql_grid(30)
  w <- contiguity_weights(grid)
  gw <- rgeoda::queen_weights(grid)
  set.seed(3)
  x <- stats::rnorm(900)
  y <- stats::rnorm(900) + 0.5 * x
  compare <- function(ours, again, peer, label) {
    # The counts: rgeoda gives 0 outside the quantile, where ours has none.
    expect_identical(ifelse(is.na(ours$statistic), 0, ours$statistic),
                     rgeoda::lisa_values(peer), label = label)
    p <- rgeoda::lisa_pvalues(peer)
    # rgeoda tests the observations of the quantile with a neighbour in it.
    expect_identical(!is.na(p), !is.na(ours$statistic) & ours$statistic > 0, label = label)
    # Its p-value folds to the lower tail below the middle of the permutations; in the
    # upper half it is ours without mid-p: equal in distribution, and equal classes where
    # the p-value is not near alpha.
    up <- !is.na(p) & ours$p_value <= 0.4
    within <- stats::cor(ours$p_value[up], again$p_value[up], method = "spearman")
    expect_gt(stats::cor(ours$p_value[up], p[up], method = "spearman"), within - 0.1,
              label = label)
    pooled <- (ours$p_value[up] + p[up]) / 2
    se <- sqrt(2 * pooled * (1 - pooled) / 999)
    expect_true(all(abs(ours$p_value[up] - p[up]) <= 5 * se + 2 / 1000), label = label)
    clear <- up & abs(ours$p_value - 0.05) > 0.02
    significant <- rgeoda::lisa_clusters(peer) == 1
    expect_identical(ours$cluster[clear] == "Quantile cluster", significant[clear],
                     label = label)
  }
  uni <- function(seed) local_quantile_lisa(x, w, k = 4, q = 4, nsim = 999, seed = seed,
                                            threads = 2, mid_p = FALSE)
  compare(uni(1), uni(2), rgeoda::local_quantilelisa(gw, data.frame(x = x), k = 4, q = 4,
                                                     permutations = 999, cpu_threads = 1),
          "univariate")
  multi <- function(seed) local_quantile_lisa_mv(data.frame(x = x, y = y), w, k = c(4, 3),
                                                 q = c(4, 3), nsim = 999, seed = seed,
                                                 threads = 2, mid_p = FALSE)
  compare(multi(1), multi(2),
          rgeoda::local_multiquantilelisa(gw, data.frame(x = x, y = y), k = c(4, 3),
                                          q = c(4, 3), permutations = 999, cpu_threads = 1),
          "multivariate")
})

test_that("the local join counts equal rgeoda's local join counts", {
  skip_if_not_installed("sf")
  skip_if_not_installed("rgeoda")
  grid <- ql_grid(30)
  w <- contiguity_weights(grid)
  gw <- rgeoda::queen_weights(grid)
  set.seed(5)
  x <- stats::rnorm(900)
  b <- as.numeric(x > 0.8)
  b2 <- as.numeric(x + stats::rnorm(900) > 1)
  cases <- list(
    univariate = list(function(seed) local_join_count(b, w, nsim = 9999, seed = seed,
                                                      threads = 2, mid_p = FALSE),
                      function() rgeoda::local_joincount(gw, data.frame(b = b),
                                                         permutations = 9999,
                                                         cpu_threads = 1)),
    # rgeoda's bivariate form takes two complementary classes only (the warning of
    # frequent ones in z is expected).
    bivariate = list(function(seed) suppressWarnings(
                       local_join_count_bv(b, 1 - b, w, nsim = 9999, seed = seed,
                                           threads = 2, mid_p = FALSE)),
                     function() rgeoda::local_bijoincount(gw, data.frame(b = b, z = 1 - b),
                                                          permutations = 9999,
                                                          cpu_threads = 1)),
    colocation = list(function(seed) local_colocation(cbind(b, b2), w,
                                                      seed = seed, threads = 2,
                                                      mid_p = FALSE, nsim = 9999),
                      function() rgeoda::local_multijoincount(gw, data.frame(b = b, b2 = b2),
                                                              permutations = 9999,
                                                              cpu_threads = 1)))
  for (name in names(cases)) {
    ours <- cases[[name]][[1]](1)
    again <- cases[[name]][[1]](2)
    peer <- cases[[name]][[2]]()
    expect_identical(ifelse(is.na(ours$statistic), 0, ours$statistic),
                     rgeoda::lisa_values(peer), label = name)
    p <- rgeoda::lisa_pvalues(peer)
    up <- !is.na(p) & !is.na(ours$p_value) & ours$p_value <= 0.4
    expect_gt(sum(up), 20, label = name)
    # A few distinct counts give a few distinct p-values, whose rank correlation is mostly
    # the noise of the draws; two estimates of one p-value from 9999 draws each differ
    # by at most about five standard errors (of the pooled estimate) over these tests.
    pooled <- (ours$p_value[up] + p[up]) / 2
    se <- sqrt(2 * pooled * (1 - pooled) / 9999)
    expect_true(all(abs(ours$p_value[up] - p[up]) <= 5 * se + 2 / 10000), label = name)
    expect_false(isTRUE(all.equal(ours$p_value[up], again$p_value[up])), label = name)
  }
})

test_that("the quantile LISA runs on rasters, with the bits of the vector call", {
  skip_if_not_installed("terra")
  set.seed(2)
  r <- terra::rast(nrows = 9, ncols = 11, vals = stats::rnorm(99))
  r[c(3, 40)] <- NA
  res <- local_quantile_lisa(r, k = 4, q = 4, nsim = 199, seed = 5, threads = 1)
  expect_s4_class(res, "SpatRaster")
  vec <- local_quantile_lisa(terra::values(r, mat = FALSE), grid_weights(9, 11), k = 4,
                             q = 4, nsim = 199, seed = 5, threads = 1)
  expect_identical(terra::values(res$statistic, mat = FALSE), vec$statistic)
  expect_identical(terra::values(res$p_value, mat = FALSE), vec$p_value)
  expect_true("Quantile cluster" %in% terra::cats(res$cluster)[[1]]$cluster)
  two <- c(r, r * 2 + 1)
  names(two) <- c("a", "b")
  mv <- local_quantile_lisa_mv(two, k = 3, q = 3, nsim = 99, seed = 5, threads = 1)
  ref <- local_quantile_lisa(r, k = 3, q = 3, nsim = 99, seed = 5, threads = 1)
  expect_identical(terra::values(mv$statistic), terra::values(ref$statistic))
})

test_that("the local join counts equal the counts of sfdep's wrappers", {
  skip_if_not_installed("sf")
  skip_if_not_installed("sfdep")
  grid <- ql_grid(20)
  nb <- sfdep::st_contiguity(grid)
  w <- contiguity_weights(grid)
  set.seed(5)
  x <- stats::rnorm(400)
  b <- as.numeric(x > 0.8)
  z <- as.numeric(x < -0.8)
  uni <- sfdep::local_jc_uni(factor(b), "1", nb, nsim = 99)
  ours <- local_join_count(b, w, nsim = 99, seed = 1, threads = 1)
  expect_identical(as.numeric(uni$BB), ifelse(is.na(ours$statistic), 0, ours$statistic))
  # sfdep tests the ones with a one among their neighbours; so do we, and more.
  expect_true(all(!is.na(ours$p_value[!is.na(uni[[2]])])))
  bv <- sfdep::local_jc_bv(b == 1, z == 1, nb, sfdep::st_weights(nb, style = "B"), nsim = 99)
  ours <- local_join_count_bv(b, z, w, nsim = 99, seed = 1, threads = 1)
  expect_identical(as.numeric(bv$join_count), ifelse(is.na(ours$statistic), 0, ours$statistic))
  # The quantile LISA's count is the same join count of the quantile's indicator.
  top <- as.numeric(x >= stats::quantile(x, 0.8, type = 5))
  ql <- local_quantile_lisa(x, w, k = 5, q = 5, nsim = 99, seed = 1, threads = 1)
  expect_identical(as.numeric(sfdep::local_jc_uni(factor(top), "1", nb, nsim = 99)$BB),
                   ifelse(is.na(ql$statistic), 0, ql$statistic))
})
