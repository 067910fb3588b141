# Global G, the global join counts and adjust.n as a user meets them: agreement with
# spdep's globalG.test, joincount.test, joincount.multi, joincount.mc, moran.test and
# geary.test (with and without observations lacking neighbours), the permutations'
# independence of threads, planted patterns found, noise at its level, and the plots.

columbus_islands <- function() {
  skip_if_not_installed("spdep")
  env <- new.env()
  utils::data("columbus", package = "spData", envir = env)
  nb <- env$col.gal.nb
  cut <- nb
  for (i in c(5L, 7L)) {
    for (j in nb[[i]]) cut[[j]] <- setdiff(cut[[j]], i)
    cut[[i]] <- 0L
  }
  cut <- lapply(cut, function(v) if (length(v)) as.integer(v) else 0L)
  attributes(cut) <- attributes(nb)
  list(x = env$columbus$CRIME, nb = nb, islands = cut)
}

test_that("global G equals spdep's globalG.test, with and without islands", {
  fx <- columbus_islands()
  cases <- list(B = spdep::nb2listw(fx$nb, style = "B"),
                W = spdep::nb2listw(fx$nb, style = "W"),
                islands = spdep::nb2listw(fx$islands, style = "B", zero.policy = TRUE))
  for (name in names(cases)) for (alt in c("greater", "less", "two.sided")) {
    ours <- global_g(fx$x, cases[[name]], nsim = 0, alternative = alt)
    peer <- suppressWarnings(spdep::globalG.test(fx$x, cases[[name]], zero.policy = TRUE,
                                                 alternative = alt))
    expect_equal(c(ours$statistic, ours$expectation, ours$variance), unname(peer$estimate),
                 tolerance = 1e-12, label = paste("G", name, alt))
    expect_equal(ours$z, as.vector(peer$statistic), tolerance = 1e-12, label = name)
    expect_equal(ours$p_value, as.vector(peer$p.value), tolerance = 1e-10, label = name)
  }
  expect_warning(global_g(fx$x - 30, cases$B, nsim = 0), class = "tarnwick_warning_negative")
})

test_that("adjust.n: I and c on a graph with islands equal spdep's defaults and its FALSE", {
  fx <- columbus_islands()
  lw <- spdep::nb2listw(fx$islands, style = "W", zero.policy = TRUE)
  for (adjust in c(TRUE, FALSE)) {
    m <- global_moran(fx$x, lw, nsim = 0, alternative = "greater", adjust.n = adjust)
    pm <- spdep::moran.test(fx$x, lw, zero.policy = TRUE, adjust.n = adjust)
    expect_equal(c(m$statistic, m$expectation, m$variance), unname(pm$estimate),
                 tolerance = 1e-12, label = paste("Moran adjust.n", adjust))
    g <- global_geary(fx$x, lw, nsim = 0, alternative = "greater", adjust.n = adjust)
    pg <- spdep::geary.test(fx$x, lw, zero.policy = TRUE, adjust.n = adjust)
    expect_equal(c(g$statistic, g$expectation, g$variance), unname(pg$estimate),
                 tolerance = 1e-12, label = paste("Geary adjust.n", adjust))
    expect_identical(m$n, 49L - if (adjust) 2L else 0L)
  }
  # The permuted values scale with I: the permutation p-value is the same either way.
  a <- global_moran(fx$x, lw, nsim = 99, seed = 4, adjust.n = TRUE)
  b <- global_moran(fx$x, lw, nsim = 99, seed = 4, adjust.n = FALSE)
  expect_equal(a$permutations, b$permutations * 47 / 49, tolerance = 1e-14)
  expect_identical(a$p_sim, b$p_sim)
  expect_output(print(a), "2 observations without neighbours left out of n")
  # spdep's moran.mc (adjust.n = TRUE): the observed value is the same.
  mc <- spdep::moran.mc(fx$x, lw, nsim = 9, zero.policy = TRUE)
  expect_equal(a$statistic, unname(mc$statistic), tolerance = 1e-12)
})

test_that("join counts equal spdep's joincount.test and joincount.multi", {
  fx <- columbus_islands()
  lw <- spdep::nb2listw(fx$nb, style = "B")
  f <- cut(fx$x, stats::quantile(fx$x, c(0, 0.33, 0.66, 1)), include.lowest = TRUE,
           labels = c("lo", "mid", "hi"))
  bin <- as.numeric(fx$x > stats::median(fx$x))
  multi <- global_join_count(f, lw, nsim = 0)
  peer <- spdep::joincount.multi(f, lw)
  expect_identical(rownames(multi$joins), rownames(peer))
  expect_equal(unname(as.matrix(multi$joins[, c("joins", "expected", "variance", "z")])),
               unname(peer[, 1:4]), tolerance = 1e-12)
  tests <- spdep::joincount.test(f, lw)
  for (k in 1:3) {
    expect_equal(unlist(multi$joins[k, c("joins", "expected", "variance")]),
                 unname(tests[[k]]$estimate), tolerance = 1e-12, ignore_attr = TRUE)
    expect_equal(multi$joins$p_value[k], unname(tests[[k]]$p.value), tolerance = 1e-10)
  }
  # Binary: BB, BW, WW are the 1:1, 1:0 and 0:0 joins; a factor with `chosen` the same.
  two <- global_join_count(bin, lw, nsim = 0)
  peer2 <- spdep::joincount.multi(factor(bin), lw)
  expect_equal(unname(as.matrix(two$joins[c("BB", "BW", "WW"), 1:4])),
               unname(peer2[c("1:1", "1:0", "0:0"), 1:4]), tolerance = 1e-12)
  chosen <- global_join_count(factor(ifelse(bin == 1, "high", "low")), lw, chosen = "high",
                              nsim = 0)
  expect_identical(chosen$joins, two$joins)
  expect_identical(global_join_count(bin == 1, lw, nsim = 0)$joins, two$joins)
})

test_that("join-count permutations: threads, seeds, spdep's joincount.mc, planted patterns", {
  w <- grid_weights(10, 10, type = "rook")
  halves <- factor(ifelse(rep(1:10, 10) <= 5, "west", "east"))
  runs <- lapply(c(1, 2, 4), function(t)
    global_join_count(halves, w, nsim = 199, seed = 9, threads = t))
  for (r in runs[-1]) expect_identical(r$permutations, runs[[1]]$permutations)
  expect_identical(dim(runs[[1]]$permutations), c(199L, 3L))
  # Two halves: far more like joins than chance gives, far fewer unlike joins.
  jc <- runs[[1]]$joins
  expect_true(all(jc$p_sim[1:2] == 1 / 200))
  expect_equal(jc["west:east", "joins"], 10)
  expect_true(global_join_count(halves, w, nsim = 199, seed = 9,
                                alternative = "less")$joins["west:east", "p_sim"] == 1 / 200)
  # The permutation mean of each count is near its analytical expectation.
  noise <- factor(sample(c("a", "b", "c"), 100, replace = TRUE))
  r <- global_join_count(noise, w, nsim = 4000, seed = 2, threads = 2)
  se <- sqrt(r$joins$variance / 4000)
  expect_true(all(abs(unname(colMeans(r$permutations)) - r$joins$expected) < 4 * se))
  expect_equal(unname(apply(r$permutations, 2, stats::var)), r$joins$variance, tolerance = 0.1)
  # spdep's joincount.mc: p-values over many maps rank as closely as two seeds of ours.
  skip_if_not_installed("spdep")
  lw <- spdep::nb2listw(spdep::cell2nb(10, 10), style = "B")
  set.seed(11)
  maps <- replicate(40, {
    s <- stats::rnorm(100) + 0.6 * rep(stats::rnorm(10), each = 10)
    factor(s > 0, labels = c("n", "y"))
  }, simplify = FALSE)
  ours <- sapply(maps, function(m) global_join_count(m, lw, nsim = 499, seed = 1)$joins[1, 6])
  again <- sapply(maps, function(m) global_join_count(m, lw, nsim = 499, seed = 2)$joins[1, 6])
  peer <- sapply(maps, function(m) spdep::joincount.mc(m, lw, nsim = 499)[[1]]$p.value)
  within <- stats::cor(ours, again, method = "spearman")
  expect_gt(stats::cor(ours, peer, method = "spearman"), within - 0.1)
})

test_that("global G and joins hold their level on noise and find planted clusters", {
  w <- grid_weights(8, 8, type = "queen")
  set.seed(3)
  p <- replicate(300, global_g(stats::rexp(64), w, nsim = 99, threads = 2,
                               alternative = "greater")$p_sim)
  # At 0.05 the rate of 300 noise maps is within binomial bounds.
  expect_gt(mean(p <= 0.05), 0.01)
  expect_lt(mean(p <= 0.05), 0.10)
  pj <- replicate(300, global_join_count(stats::rbinom(64, 1, 0.3), w, nsim = 99,
                                         threads = 2)$joins["BB", "p_sim"])
  expect_lt(mean(pj <= 0.05), 0.10)
  hot <- rep(1, 64)
  hot[c(1:3, 9:11, 17:19)] <- 20
  expect_lt(global_g(hot, w, nsim = 199, seed = 1, alternative = "greater")$p_sim, 0.01)
  expect_lt(global_g(hot, w, nsim = 0, alternative = "greater")$p_value, 0.001)
})

test_that("a factor needs its levels right, and the plots draw the permutations", {
  w <- grid_weights(5, 5, type = "rook")
  f <- factor(rep(c("a", "b"), length.out = 25))
  expect_error(global_join_count(f, w, chosen = "z"), "`chosen` must be one of the levels",
               class = "tarnwick_error")
  expect_error(global_join_count(as.numeric(f), w, chosen = "a"),
               "`chosen` needs a factor", class = "tarnwick_error")
  expect_error(global_join_count(rep(2, 25), w), "must be binary", class = "tarnwick_error")
  expect_error(global_join_count(factor(1:25), w, nsim = 2e5), "too many levels",
               class = "tarnwick_error_values")
  expect_identical(nrow(global_join_count(factor(rep(1:5, 5)), w, nsim = 9)$joins),
                   5L + 10L + 1L)
  res <- global_join_count(f, w, nsim = 99, seed = 1)
  moran <- global_moran(as.numeric(f) + (1:25) / 50, w, nsim = 99, seed = 1)
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(moran))
  expect_invisible(plot(res))
  expect_error(plot(global_moran(1:25 + 0, w, nsim = 0)), "no permutation distribution",
               class = "tarnwick_error_plot")
  skip_if_not_installed("ggplot2")
  g <- ggplot2::autoplot(moran)
  built <- ggplot2::ggplot_build(g)
  expect_equal(sum(built$data[[1]]$count), 99)
  expect_equal(built$data[[3]]$xintercept, moran$statistic)
  gj <- ggplot2::ggplot_build(ggplot2::autoplot(res))
  expect_equal(sum(gj$data[[1]]$count), 99 * nrow(res$joins))
})

test_that("the Moran scatter's global I is global_moran() on the same weights", {
  fx <- columbus_islands()
  cases <- list(W = spdep::nb2listw(fx$nb, style = "W"),
                B = spdep::nb2listw(fx$nb, style = "B"),
                islands = spdep::nb2listw(fx$islands, style = "W", zero.policy = TRUE))
  for (name in names(cases)) for (scale in c(TRUE, FALSE)) {
    res <- local_moran(fx$x, cases[[name]], nsim = 9, seed = 1, scale = scale)
    expect_equal(attr(res, "global_moran"),
                 global_moran(fx$x, cases[[name]], nsim = 0)$statistic, tolerance = 1e-13,
                 label = paste(name, scale))
  }
  # For row-standardised weights without islands the slope of the scatter is that I.
  res <- local_moran(fx$x, cases$W, nsim = 9, seed = 1)
  expect_equal(sum(res$x * res$lag) / sum(res$x^2), attr(res, "global_moran"),
               tolerance = 1e-12)
  # The drawn label, read back from an uncompressed PDF of the plot.
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file, compress = FALSE)
  plot(local_moran(fx$x, cases$B, nsim = 9, seed = 1), type = "scatter")
  grDevices::dev.off()
  drawn <- readLines(file, warn = FALSE)
  want <- format(global_moran(fx$x, cases$B, nsim = 0)$statistic, digits = 3)
  expect_true(any(grepl(paste0("global I ", want), drawn, fixed = TRUE, useBytes = TRUE)))
  expect_output(print(global_moran(fx$x, cases$B, nsim = 0)), "the weights as given")
})

test_that("global G's permutations do not depend on threads and follow the seed", {
  w <- grid_weights(12, 12, type = "queen")
  set.seed(6)
  x <- stats::rexp(144)
  runs <- lapply(c(1, 2, 4), function(t) global_g(x, w, nsim = 299, seed = 21, threads = t))
  for (r in runs[-1]) expect_identical(r$permutations, runs[[1]]$permutations)
  expect_false(identical(global_g(x, w, nsim = 299, seed = 22)$permutations,
                         runs[[1]]$permutations))
  # Under total randomisation the permutation mean of G is its expectation S0 / (n (n - 1)).
  big <- global_g(x, w, nsim = 5000, seed = 1, threads = 2)
  expect_equal(mean(big$permutations), big$expectation, tolerance = 0.01)
  expect_equal(stats::var(big$permutations), big$variance, tolerance = 0.1)
})

test_that("moments stay finite past n = 46341, where n^2 leaves the integers", {
  w <- grid_weights(250, 250, type = "rook")
  set.seed(12)
  x <- stats::rexp(62500)
  f <- factor(sample(c("a", "b"), 62500, replace = TRUE))
  for (res in list(global_moran(x, w, nsim = 200, seed = 1, threads = 2),
                   global_geary(x, w, nsim = 200, seed = 1, threads = 2),
                   global_g(x, w, nsim = 200, seed = 1, threads = 2))) {
    expect_true(is.finite(res$variance) && res$variance > 0)
    expect_equal(stats::var(res$permutations), res$variance, tolerance = 0.3)
  }
  jc <- global_join_count(f, w, nsim = 200, seed = 1, threads = 2)
  expect_true(all(is.finite(jc$joins$variance) & jc$joins$variance > 0))
  expect_equal(unname(apply(jc$permutations, 2, stats::var)), jc$joins$variance,
               tolerance = 0.3)
})
