# Agreement with spdep on the North Carolina counties (SIDS rates 1974-78 and 1979-84,
# share of non-white births 1979-84; queen contiguity).
#
# Where the definitions coincide the observed values must be equal to rounding; the
# permutation p-values come from different random draws and must agree in distribution.
# Differences in the definitions, and how the tests allow for them:
# * Lags. spdep's lags sum w_ij * y_j with the weights as stored; ours divide by the
#   row's weight total. With row-standardised ("W") weights the two coincide, so the
#   bivariate Moran and Geary comparisons use style "W"; with binary weights spdep's local
#   Geary is ours times the number of neighbours (checked below).
# * Scaling. spdep's localmoran_bv (scale = TRUE) and localC standardise with scale(),
#   mean 0 and sample standard deviation 1, as our scale = TRUE does.
# * Local G. spdep's localG returns a z-score; its raw G_i is the "Gi" column of the
#   internals (return_internals = TRUE): sum_j w_ij x_j / (sum(x) - x_i), ours exactly,
#   for any weights.
# * Local G*. spdep computes G* on a graph that includes each observation as its own
#   neighbour (include.self()) as sum_j w_ij x_j / sum(x), the own value among the j. Ours
#   averages the row-standardised lag, counted k_i times, and x_i over k_i + 1 terms: on
#   include.self() with style "W" the two coincide, with style "B" spdep's value is ours
#   times k_i + 1.
# * Draws. spdep draws the k_i neighbour values with replacement; we draw k_i distinct
#   observations. The reference means agree; our variances are smaller by the
#   finite-population factor (m - k_i) / (m - 1), m = n - 1 candidates.
# * G* permutations. spdep's include.self() graph permutes the own value too; ours holds
#   it fixed (conditional permutation). With x_i fixed and binary weights, G* and G both
#   rise with the sum of the drawn values, so our G* p-values equal our G p-values and
#   are compared with spdep's G permutation.
# * p-value rules. spdep's folded p-value is our plain rule (mid_p = FALSE) for Moran, G
#   and G*, so those comparisons use mid_p = FALSE. For Geary spdep's folded p-value takes
#   the smaller tail, as our mid-p rule (the default) does; our plain rule takes the tail
#   on the observed value's side of the permutation mean.
# * Univariate Moran. spdep's localmoran divides by the variance with divisor n, ours
#   standardises with the sd of divisor n - 1: ours is (n - 1) / n of spdep's, and with
#   binary weights also divided by the number of neighbours.

nc_fixture <- function() {
  skip_if_not_installed("spdep")
  skip_if_not_installed("sf")
  nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
  nb <- spdep::poly2nb(nc)
  list(nb = nb, lw = spdep::nb2listw(nb, style = "W"), lb = spdep::nb2listw(nb, style = "B"),
       sids79 = 1000 * nc$SID79 / nc$BIR79, sids74 = 1000 * nc$SID74 / nc$BIR74,
       nwbir = nc$NWBIR79 / nc$BIR79, k = spdep::card(nb))
}

nsim <- 9999

# p-values of two permutation schemes on the same data: the same order and nearly the
# same number below 0.05.
expect_p_agree <- function(ours, theirs, label, min_cor = 0.9) {
  expect_gt(stats::cor(ours, theirs, method = "spearman"), min_cor, label = label)
  n_ours <- sum(ours <= 0.05)
  n_theirs <- sum(theirs <= 0.05)
  expect_lte(abs(n_ours - n_theirs), max(3, 0.2 * n_theirs), label = label)
}

test_that("bivariate local Moran agrees with spdep::localmoran_bv", {
  d <- nc_fixture()
  ours <- local_moran_bv(d$sids79, d$nwbir, d$lw, nsim = nsim, seed = 1, threads = 2,
                         mid_p = FALSE)
  theirs <- spdep::localmoran_bv(d$sids79, d$nwbir, d$lw, nsim = nsim, iseed = 1)
  expect_equal(ours$statistic, unname(theirs[, "Ibvi"]), tolerance = 1e-12)
  expect_equal(ours$lag, spdep::lag.listw(d$lw, as.numeric(scale(d$nwbir))),
               tolerance = 1e-12)
  expect_p_agree(ours$p_raw, theirs[, "Pr(folded) Sim"], "bivariate Moran p-values")
  # Reference means within sampling error of each other.
  se <- sqrt(2 * ours$perm_var / nsim)
  expect_lt(max(abs(ours$perm_mean - theirs[, "E.Ibvi"]) / se), 4.5)
  # Variances: distinct draws shrink spdep's by the finite-population factor.
  fpc <- (99 - d$k) / 98
  ratio <- ours$perm_var / (theirs[, "Var.Ibvi"] * fpc)
  expect_lt(abs(stats::median(ratio) - 1), 0.02)
  expect_lt(max(abs(ratio - 1)), 0.1)
})

test_that("local Geary agrees with spdep::localC and localC_perm", {
  d <- nc_fixture()
  skip_if_not_installed("e1071")  # localC_perm's skewness
  ours <- local_geary(d$sids79, d$lw, nsim = nsim, seed = 2, threads = 2)
  theirs <- spdep::localC_perm(d$sids79, d$lw, nsim = nsim, iseed = 2)
  expect_equal(ours$statistic, as.numeric(theirs), tolerance = 1e-12)
  expect_p_agree(ours$p_raw, attr(theirs, "pseudo-p")[, "Pr(folded) Sim"],
                 "local Geary p-values")
  binary <- local_geary(d$sids79, d$lb, nsim = 0, threads = 1)
  expect_equal(binary$statistic * d$k, spdep::localC(d$sids79, d$lb), tolerance = 1e-12)
})

test_that("multivariate local Geary agrees with spdep's localC on several variables", {
  d <- nc_fixture()
  skip_if_not_installed("e1071")
  vars <- cbind(sids74 = d$sids74, sids79 = d$sids79, nwbir = d$nwbir)
  ours <- local_geary_mv(vars, d$lw, nsim = nsim, seed = 3, threads = 2)
  theirs <- spdep::localC_perm(vars, d$lw, nsim = nsim, iseed = 3)
  expect_equal(ours$statistic, as.numeric(theirs), tolerance = 1e-12)
  expect_p_agree(ours$p_raw, attr(theirs, "pseudo-p")[, "Pr(folded) Sim"],
                 "multivariate Geary p-values")
})

test_that("local G agrees with spdep::localG's raw G and with localG_perm", {
  d <- nc_fixture()
  skip_if_not_installed("e1071")
  for (w in list(d$lb, d$lw)) {
    ours <- local_g(d$sids79, w, nsim = 0, threads = 2)
    raw <- attr(spdep::localG(d$sids79, w, return_internals = TRUE), "internals")[, "Gi"]
    expect_equal(ours$statistic, unname(raw), tolerance = 1e-12)
  }
  ours <- local_g(d$sids79, d$lb, nsim = nsim, seed = 4, threads = 2, mid_p = FALSE)
  theirs <- attr(spdep::localG_perm(d$sids79, d$lb, nsim = nsim, iseed = 4), "internals")
  expect_p_agree(ours$p_raw, theirs[, "Pr(folded) Sim"], "local G p-values")
})

test_that("local G* agrees with spdep's G on include.self() weights", {
  d <- nc_fixture()
  skip_if_not_installed("e1071")
  self_w <- spdep::nb2listw(spdep::include.self(d$nb), style = "W")
  self_b <- spdep::nb2listw(spdep::include.self(d$nb), style = "B")
  ours <- local_gstar(d$sids79, d$lb, nsim = nsim, seed = 5, threads = 2, mid_p = FALSE)
  gi <- function(w) attr(spdep::localG(d$sids79, w, return_internals = TRUE),
                         "internals")[, 1]
  expect_equal(ours$statistic, unname(gi(self_w)), tolerance = 1e-12)
  expect_equal(ours$statistic * (d$k + 1), unname(gi(self_b)), tolerance = 1e-12)
  # Conditional on x_i, G* and G order the draws alike on binary weights.
  g <- local_g(d$sids79, d$lb, nsim = nsim, seed = 5, threads = 2, mid_p = FALSE)
  expect_identical(ours$p_raw, g$p_raw)
  theirs <- attr(spdep::localG_perm(d$sids79, d$lb, nsim = nsim, iseed = 5), "internals")
  expect_p_agree(ours$p_raw, theirs[, "Pr(folded) Sim"], "local G* p-values")
})

test_that("local Moran is (n - 1) / n of spdep::localmoran, and its quadrants agree", {
  d <- nc_fixture()
  n <- length(d$sids79)
  ours <- local_moran(d$sids79, d$lw, nsim = 999, seed = 6, threads = 2, alpha = 1)
  lm <- spdep::localmoran(d$sids79, d$lw)
  expect_equal(ours$statistic, unname(lm[, "Ii"]) * (n - 1) / n, tolerance = 1e-12)
  binary <- local_moran(d$sids79, d$lb, nsim = 0, threads = 1)
  expect_equal(binary$statistic * d$k,
               unname(spdep::localmoran(d$sids79, d$lb)[, "Ii"]) * (n - 1) / n,
               tolerance = 1e-12)
  # spdep's "mean" quadrants compare the centred value and its centred lag with 0: the
  # signs of our standardised value and lag.
  quad <- as.character(attr(lm, "quadr")$mean)
  expect_identical(as.character(ours$quadrant), quad)
  expect_identical(as.character(ours$cluster), quad)
})

test_that("the global tests at 10^5 observations give spdep's moments under randomisation", {
  skip_if_not_installed("spdep")
  # Above 46,340 observations n * n does not fit an integer: the moments must still be
  # there, and equal to spdep's. (tools/check.d/global_large.sh does the same at 10^6.)
  side <- 317L
  n <- side * side
  w <- grid_weights(side, side, type = "rook")
  nb <- lapply(seq_len(n), function(i)
    w$col_idx[seq.int(w$row_ptr[i] + 1L, length.out = w$row_ptr[i + 1L] - w$row_ptr[i])] + 1L)
  class(nb) <- "nb"
  lw <- spdep::nb2listw(nb, style = "B")
  x <- sin(seq_len(n) / 7) + ((seq_len(n) * 7919) %% 101) / 50
  moran <- expect_silent(global_moran(x, w, nsim = 0))
  geary <- expect_silent(global_geary(x, w, nsim = 0))
  m <- spdep::moran.test(x, lw, randomisation = TRUE, alternative = "two.sided")
  g <- spdep::geary.test(x, lw, randomisation = TRUE, alternative = "two.sided")
  expect_equal(moran$statistic, m$estimate[[1]], tolerance = 1e-10)
  expect_equal(moran$variance, m$estimate[[3]], tolerance = 1e-10)
  expect_equal(moran$z, m$statistic[[1]], tolerance = 1e-10)
  expect_equal(moran$p_value, m$p.value, tolerance = 1e-10)
  expect_equal(geary$statistic, g$estimate[[1]], tolerance = 1e-10)
  expect_equal(geary$variance, g$estimate[[3]], tolerance = 1e-10)
  expect_equal(geary$z, g$statistic[[1]], tolerance = 1e-10)
  expect_equal(geary$p_value, g$p.value, tolerance = 1e-10)
})
