# Significance bands and the one-sided p-value rules on worked counts: the bands at their
# limits, settable limits, and one-sided values that never fall below 1 / (N + 1) and whose
# smaller one is the two-sided mid-p value of the library.

test_that("p-values fall into their bands, limits included", {
  p <- c(0.0004, 0.001, 0.0011, 0.01, 0.04, 0.05, 0.0500001, 1, NA)
  b <- significance_bands(p)
  expect_true(is.ordered(b))
  expect_identical(levels(b), c("p <= 0.001", "p <= 0.01", "p <= 0.05", "not significant"))
  expect_identical(as.character(b), c("p <= 0.001", "p <= 0.001", "p <= 0.01", "p <= 0.01",
                                      "p <= 0.05", "p <= 0.05", "not significant",
                                      "not significant", NA))
  hot <- significance_bands(c(0.005, 0.07, 0.2), levels = c(0.01, 0.05, 0.1))
  expect_identical(as.character(hot), c("p <= 0.01", "p <= 0.1", "not significant"))
  expect_true(hot[1] < hot[2])
  for (bad in list(c(0.05, 0.01), c(0, 0.05), 2, "0.05", NA_real_))
    expect_error(significance_bands(0.1, levels = bad), "`levels` must be increasing")
})

test_that("one-sided p-values from the counts of the draws", {
  p1 <- tarnwick:::p_from_counts
  # N = 99: 3 below, 0 tied, 96 above (the observed value is small).
  expect_equal(p1(3, 0, 96, 99, "less", FALSE), 4 / 100)
  expect_equal(p1(3, 0, 96, 99, "greater", FALSE), 97 / 100)
  expect_equal(p1(3, 0, 96, 99, "two.sided", FALSE), 8 / 100)
  expect_equal(p1(60, 0, 39, 99, "two.sided", FALSE), 80 / 100)
  expect_equal(p1(50, 0, 49, 99, "two.sided", FALSE), 1)
  # Every value tied: the plain one-sided values are 1; mid-p splits the ties.
  expect_equal(p1(0, 9, 0, 9, "greater", FALSE), 1)
  expect_equal(p1(0, 9, 0, 9, "less", FALSE), 1)
  expect_equal(p1(0, 9, 0, 9, "less", TRUE), 5 / 10)
  expect_equal(p1(0, 9, 0, 9, "greater", TRUE), 6 / 10)
  # Never below 1 / (N + 1); twice the smaller mid-p tail, at most 1, is the two-sided
  # value.
  grid <- expand.grid(below = 0:6, tied = 0:6)
  grid$above <- 12 - grid$below - grid$tied
  grid <- grid[grid$above >= 0, ]
  for (mid in c(FALSE, TRUE)) for (alt in c("less", "greater", "two.sided"))
    expect_true(all(p1(grid$below, grid$tied, grid$above, 12, alt, mid) >= 1 / 13))
  expect_equal(pmin(1, 2 * pmin(p1(grid$below, grid$tied, grid$above, 12, "less", TRUE),
                                p1(grid$below, grid$tied, grid$above, 12, "greater", TRUE))),
               p1(grid$below, grid$tied, grid$above, 12, "two.sided", TRUE))
})

test_that("results carry the bands; G and G* the graded bins on the side of spdep's z", {
  skip_if_not_installed("spdep")
  skip_if_not_installed("sf")
  nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
  x <- 1000 * nc$SID79 / nc$BIR79
  x[17] <- NA
  lw <- spdep::nb2listw(spdep::poly2nb(nc), style = "B")
  for (fun in c("local_g", "local_gstar")) {
    res <- get(fun)(x, lw, nsim = 999, seed = 1, threads = 2)
    expect_identical(res$significance, significance_bands(res$p_value), label = fun)
    expect_identical(levels(res$hotspot), c("Hot spot (99%)", "Hot spot (95%)",
                                            "Hot spot (90%)", "Not significant",
                                            "Cold spot (90%)", "Cold spot (95%)",
                                            "Cold spot (99%)"))
    # The grade from the p-value, the sign from the class's side.
    grade <- ifelse(res$p_value <= 0.01, 3, ifelse(res$p_value <= 0.05, 2,
                                                   ifelse(res$p_value <= 0.1, 1, 0)))
    expect_equal(abs(res$bin), grade, label = fun)
    expect_true(all(res$cluster[res$bin >= 2 & !is.na(res$bin)] == "Hot spot"))
    expect_true(all(res$cluster[res$bin <= -2 & !is.na(res$bin)] == "Cold spot"))
    expect_true(is.na(res$bin[17]) && is.na(res$hotspot[17]) && is.na(res$significance[17]))
    # spdep's localG z has the bins' sign. For G* too: with its own value held fixed, G*
    # is above its permutation mean exactly when G is (spdep's G* on include.self(),
    # which permutes the own value as well, can differ where that value dominates).
    z <- as.numeric(spdep::localG(replace(x, 17, mean(x, na.rm = TRUE)), lw))
    graded <- which(res$bin != 0)
    expect_gt(length(graded), 5)
    expect_identical(sign(z[graded]), sign(res$bin[graded]), label = fun)
  }
  # Settable bands, every function.
  res <- local_moran(x, lw, nsim = 99, seed = 2, levels = c(0.01, 0.05, 0.1))
  expect_identical(levels(res$significance),
                   c("p <= 0.01", "p <= 0.05", "p <= 0.1", "not significant"))
  expect_error(local_geary(x, lw, levels = c(0.1, 0.05)), "`levels` must be increasing")
})

test_that("the tails of the counts are the library's own rules, bit for bit", {
  # The subset form of each routine returns its own p-value and the counts of its draws:
  # count_tails() of those counts must give that p-value exactly (the smaller tail for
  # Moran and G, the upper tail for the join count; Geary's mid-p side-of-mean rule is
  # the smaller mid-p tail), on values with many ties, under both p-value rules.
  set.seed(3)
  graph <- tarnwick:::as_tarnwick_weights(grid_weights(9, 9, type = "rook"))
  n <- graph$n
  x <- as.double(sample(-2:2, n, replace = TRUE))
  pos <- as.double(sample(1:4, n, replace = TRUE))
  ones <- as.double(sample(0:1, n, replace = TRUE, prob = c(1, 2)))
  cases <- list(
    list(routine = "r_bi_localmoran", data = list(x, x), rule = "smaller", mid = c(TRUE, FALSE)),
    list(routine = "r_localg", data = list(pos), rule = "smaller", mid = c(TRUE, FALSE)),
    list(routine = "r_localgstar", data = list(pos), rule = "smaller", mid = c(TRUE, FALSE)),
    list(routine = "r_localjc", data = list(ones, ones), rule = "greater", mid = c(TRUE, FALSE)),
    list(routine = "r_localgeary", data = list(x), rule = "smaller", mid = TRUE))
  for (case in cases) for (mid in case$mid) {
    set <- tarnwick:::read_settings(99, 7, 0.05, mid, "none", 2, FALSE)
    out <- tarnwick:::call_routine(case$routine, graph, case$data, logical(n), set,
                                   obs = seq_len(n))
    tested <- !is.na(out$n_below) & out$n_below >= 0
    expect_gt(sum(tested & out$n_tied > 0), 10)
    tails <- tarnwick:::count_tails(out$n_below, out$n_tied, out$n_above, set$nperm, mid)
    label <- paste(case$routine, if (mid) "mid-p" else "plain")
    expect_identical(tails[[case$rule]][tested], out$p_val[tested], label = label)
    if (case$rule == "smaller" && mid) {
      # `lower` names the tail that the smaller mid-p one is.
      lower <- tails$lower[tested]
      expect_identical(ifelse(lower %in% TRUE, tails$less[tested], tails$greater[tested]),
                       tails$smaller[tested], label = label)
    }
  }
})
