# Higher-order neighbours and the correlograms as a user meets them: the lag sets of
# spdep's nblag and nblag_cumul, the values of sp.correlogram for Moran and Geary,
# distance bands equal to the global test on the band's weights, a planted decay found,
# and the plots.

test_that("lag weights are spdep's nblag and nblag_cumul sets", {
  skip_if_not_installed("spdep")
  env <- new.env()
  utils::data("columbus", package = "spData", envir = env)
  nb <- env$col.gal.nb
  as_sets <- function(w) lapply(seq_len(w$n), function(i) {
    s <- w$row_ptr[i]
    e <- w$row_ptr[i + 1L]
    if (e > s) w$col_idx[(s + 1L):e] + 1L else 0L
  })
  lags <- spdep::nblag(nb, 4)
  for (k in 1:4)
    expect_identical(as_sets(lag_weights(nb, k)), lapply(unclass(lags[[k]]), as.integer),
                     label = paste("order", k))
  expect_identical(as_sets(lag_weights(nb, 3, cumulative = TRUE)),
                   lapply(unclass(spdep::nblag_cumul(lags[1:3])), as.integer))
  # A directed graph: lags follow its entries.
  knn <- spdep::knn2nb(spdep::knearneigh(cbind(env$columbus$X, env$columbus$Y), 3))
  expect_identical(as_sets(lag_weights(knn, 2)),
                   lapply(unclass(spdep::nblag(knn, 2)[[2]]), as.integer))
  # On a rook grid the second-order neighbours of an inner cell are the 8 cells at
  # Manhattan distance 2.
  w2 <- lag_weights(grid_weights(7, 7, type = "rook"), 2)
  expect_identical(sort(as_sets(w2)[[25]]), sort(c(11L, 17L, 19L, 23L, 27L, 31L, 33L, 39L)))
  expect_error(lag_weights(nb, 0), "order")
})

test_that("correlograms equal spdep's sp.correlogram; bands equal the band's global test", {
  skip_if_not_installed("spdep")
  env <- new.env()
  utils::data("columbus", package = "spData", envir = env)
  nb <- env$col.gal.nb
  x <- env$columbus$CRIME
  for (method in c("I", "C")) for (style in c("W", "B")) {
    ours <- correlogram(x, nb, order = 4, statistic = if (method == "I") "moran" else "geary",
                        style = style)
    peer <- spdep::sp.correlogram(nb, x, order = 4, method = method, style = style,
                                  zero.policy = TRUE)
    expect_equal(unname(as.matrix(ours[, c("statistic", "expectation", "variance")])),
                 unname(peer$res), tolerance = 1e-12, label = paste(method, style))
  }
  coords <- cbind(env$columbus$X, env$columbus$Y)
  cg <- correlogram(x, bands = c(0, 2, 4), geometry = coords, nsim = 99, seed = 3)
  band <- spdep::nb2listw(spdep::dnearneigh(coords, 2, 4), style = "W", zero.policy = TRUE)
  peer <- spdep::moran.test(x, band, zero.policy = TRUE, alternative = "two.sided")
  expect_equal(cg$statistic[2], unname(peer$estimate[1]), tolerance = 1e-12)
  expect_equal(cg$p_value[2], peer$p.value, tolerance = 1e-10)
  expect_identical(cg$p_sim[2], global_moran(x, band, nsim = 99, seed = 3)$p_sim)
})

test_that("a planted smooth surface decays with lag order; noise does not", {
  w <- grid_weights(12, 12, type = "rook")
  smooth <- rep(1:12, 12) + rep(1:12, each = 12)
  cg <- correlogram(smooth + sin(seq_along(smooth)), w, order = 5)
  expect_true(all(diff(cg$statistic) < 0))
  expect_true(all(cg$p_value[1:3] < 0.001))
  set.seed(8)
  p <- replicate(100, correlogram(stats::rnorm(144), w, order = 2)$p_value)
  expect_lt(mean(p <= 0.05), 0.12)
  expect_gt(mean(p <= 0.05), 0.005)
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(cg))
  expect_output(print(cg), "Correlogram of Moran's I")
  skip_if_not_installed("ggplot2")
  built <- ggplot2::ggplot_build(ggplot2::autoplot(cg))
  expect_equal(built$data[[4]]$y, cg$statistic)
  expect_error(correlogram(1:144, w, bands = c(3, 1), geometry = NULL), "`bands` must be")
})
