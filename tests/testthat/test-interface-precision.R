# Honest numbers: values that share a large offset, a constant variable, values of huge or
# tiny magnitude. The statistics must match their direct definitions, and no class or
# quadrant may be decided by rounding or overflow.

# A 30 x 30 rook grid with a trend and noise.
precision_fixture <- function() {
  nr <- 30
  n <- nr * nr
  nb <- lapply(seq_len(n) - 1L, function(i) {
    r <- i %/% nr
    c <- i %% nr
    rr <- r + c(-1L, 1L, 0L, 0L)
    cc <- c + c(0L, 0L, -1L, 1L)
    ok <- rr >= 0L & rr < nr & cc >= 0L & cc < nr
    as.integer(rr[ok] * nr + cc[ok] + 1L)
  })
  x <- sin(seq_len(n) * 0.7) + rep(seq_len(nr), each = nr) / 5
  y <- cos(seq_len(n) * 1.3) + rep(seq_len(nr), times = nr) / 7
  list(nb = nb, w = as_tarnwick_weights(structure(nb, class = "nb")), x = x, y = y, n = n)
}

# Local Geary as its definition reads, on binary weights.
direct_geary <- function(v, nb) vapply(seq_along(nb), function(i) mean((v[i] - v[nb[[i]]])^2), 0)

test_that("local Geary without scaling is exact under a common offset", {
  f <- precision_fixture()
  run <- function(fun, v) fun(v, f$w, nsim = 99, seed = 4, threads = 2, scale = FALSE)
  plain <- run(local_geary, f$x)
  plain_mv <- run(local_geary_mv, cbind(f$x, f$y))
  for (offset in c(1e4, 1e6, 1e8)) {
    label <- paste("offset", offset)
    shifted <- run(local_geary, f$x + offset)
    want <- direct_geary(f$x + offset, f$nb)
    expect_lt(max(abs(shifted$statistic - want) / want), 1e-12, label = label)
    # Before, at 10^6 the statistic was wrong in the third digit and p-values moved.
    expect_identical(shifted$p_value, plain$p_value, label = label)
    expect_identical(shifted$cluster, plain$cluster, label = label)
    shifted_mv <- run(local_geary_mv, cbind(f$x + offset, f$y - offset))
    want_mv <- (want + direct_geary(f$y - offset, f$nb)) / 2
    expect_lt(max(abs(shifted_mv$statistic - want_mv) / want_mv), 1e-12, label = label)
    expect_identical(shifted_mv$cluster, plain_mv$cluster, label = label)
  }
})

test_that("a local Geary value below 0 only by rounding is shown as 0", {
  # Observation 1 and its three neighbours (weights 1/3) hold the same value; after
  # standardising, the routine's sum of squares for it comes out at -1.1e-16.
  n <- 11
  m <- matrix(0, n, n)
  m[1, 2:4] <- 1 / 3
  for (i in 2:n) m[i, c(i - 1, if (i < n) i + 1)] <- 1
  x <- c(0, 0, 0, 0, 1:7)
  res <- local_geary(x, as_tarnwick_weights(m), nsim = 99, seed = 1, threads = 1)
  expect_identical(res$statistic[1], 0)
  expect_true(all(res$statistic >= 0))
})

test_that("a constant variable has no z-score and no side of its permutation mean", {
  f <- precision_fixture()
  # Unequal weights, so that the permuted sums round differently.
  g <- f$w
  g$weights <- 1 + (seq_along(g$weights) %% 7) / 3
  flat <- rep(3.7, f$n)
  cases <- list(
    g = local_g(flat, g, nsim = 99, seed = 1, threads = 2),
    gstar = local_gstar(flat, g, nsim = 99, seed = 1, threads = 2),
    geary = local_geary(flat, g, nsim = 99, seed = 1, threads = 2),
    geary_raw = local_geary(flat, g, nsim = 99, seed = 1, threads = 2, scale = FALSE),
    moran = local_moran(flat, g, nsim = 99, seed = 1, threads = 2)
  )
  for (kind in names(cases)) {
    res <- cases[[kind]]
    expect_true(all(is.na(res$z)), label = kind)
    expect_true(all(is.na(res$quadrant)), label = kind)
    expect_false(any(res$cluster %in% c("Hot spot", "Cold spot", "Negative", "High-High",
                                        "Low-Low", "Positive (High-High)")), label = kind)
  }
  # A variable with spread keeps its z-scores and sides.
  res <- local_g(f$x + 10, g, nsim = 99, seed = 1, threads = 2)
  expect_true(all(is.finite(res$z)))
  expect_true(all(!is.na(res$quadrant)))
})

test_that("values of huge or tiny magnitude give the result of ordinary values", {
  f <- precision_fixture()
  x <- f$x + 10
  base <- list(moran = local_moran(x, f$w, nsim = 99, seed = 2, threads = 2),
               geary = local_geary(x, f$w, nsim = 99, seed = 2, threads = 2),
               g = local_g(x, f$w, nsim = 99, seed = 2, threads = 2))
  for (s in c(1e155, 1e306, 1e-160, 1e-300, 2^600)) {
    got <- list(moran = local_moran(x * s, f$w, nsim = 99, seed = 2, threads = 2),
                geary = local_geary(x * s, f$w, nsim = 99, seed = 2, threads = 2),
                g = local_g(x * s, f$w, nsim = 99, seed = 2, threads = 2))
    for (kind in names(base)) {
      label <- paste(kind, "times", s)
      expect_equal(got[[kind]]$statistic, base[[kind]]$statistic, tolerance = 1e-12,
                   label = label)
      expect_identical(got[[kind]]$cluster, base[[kind]]$cluster, label = label)
    }
  }
  # G does not change when x is multiplied: by a power of 2 not even in its last bit.
  expect_identical(local_g(x * 2^600, f$w, nsim = 99, seed = 2, threads = 2)$statistic,
                   base$g$statistic)
  # Used as given, the products overflow: a warning, and no class from infinite values.
  for (fun in list(local_moran, local_geary)) {
    expect_warning(res <- fun(x * 1e306, f$w, nsim = 9, seed = 2, threads = 2,
                              scale = FALSE), "overflows for 900 observations")
    expect_true(all(res$cluster == "Undefined"))
  }
})
