# The classes that the user functions show: each follows the observation's own test and
# the tail that its p-value measures, ties do not make significance, and observations
# without a usable neighbourhood or statistic are never called significant.

significant_classes <- c("High-High", "Low-Low", "Low-High", "High-Low",
                         "Positive (High-High)", "Positive (Low-Low)", "Positive (Other)",
                         "Positive", "Negative", "Hot spot", "Cold spot")

# Every user function on one variable (two for the bivariate and multivariate ones).
univariate_calls <- list(
  moran = function(x, w, ...) local_moran(x, w, ...),
  moran_bv = function(x, w, ...) local_moran_bv(x, rev(x), w, ...),
  geary = function(x, w, ...) local_geary(x, w, ...),
  geary_mv = function(x, w, ...) local_geary_mv(cbind(a = x, b = x), w, ...),
  g = function(x, w, ...) local_g(x, w, ...),
  gstar = function(x, w, ...) local_gstar(x, w, ...)
)

# Hub observations 1 to 25 list ten neighbours each, observations 26 to 30 two. With
# binary weights G grows with the number of neighbours, so the routine's code (high
# or low against the mean of all G) calls observation 26, whose two neighbours hold the
# two large values, low although its own test finds it far above its permutations.
hub_fixture <- function() {
  n <- 30
  m <- matrix(0, n, n)
  for (i in 1:25) m[i, ((i + 0:9) %% n) + 1] <- 1
  for (i in 27:30) m[i, c(i %% n, (i + 1) %% n) + 1] <- 1
  m[26, c(27, 28)] <- 1
  x <- rep(1, n)
  x[c(27, 28)] <- 5
  list(w = m, x = x)
}

test_that("hot and cold spots follow the direction of each observation's own test", {
  f <- hub_fixture()
  for (fun in list(local_g, local_gstar)) {
    for (mid_p in c(TRUE, FALSE)) {
      res <- fun(f$x, f$w, nsim = 999, seed = 1, threads = 1, mid_p = mid_p)
      hot <- res$cluster == "Hot spot"
      cold <- res$cluster == "Cold spot"
      expect_true(all(res$statistic[hot] > res$perm_mean[hot]))
      expect_true(all(res$statistic[cold] < res$perm_mean[cold]))
      expect_identical(hot | cold, res$p_value <= 0.05 & res$statistic != res$perm_mean)
      expect_identical(as.character(res$quadrant), ifelse(res$statistic > res$perm_mean,
                                                          "High", "Low"))
    }
  }
  g <- local_g(f$x, f$w, nsim = 999, seed = 1, threads = 1)
  expect_identical(g$routine_code[26], 2L)
  expect_identical(as.character(g$cluster[26]), "Hot spot")
})

test_that("on elect80 with queen contiguity every hot spot lies above its permutations", {
  skip_if_not_installed("spData")
  skip_if_not_installed("spdep")
  env <- new.env()
  utils::data("elect80", package = "spData", envir = env)
  nb <- env$e80_queen
  x <- env$elect80$pc_turnout
  res <- local_g(x, nb, nsim = 199, seed = 80, threads = 2)
  hot <- res$cluster %in% "Hot spot"
  cold <- res$cluster %in% "Cold spot"
  expect_gt(sum(hot), 100)
  expect_gt(sum(cold), 100)
  expect_true(all(res$statistic[hot] > res$perm_mean[hot]))
  expect_true(all(res$statistic[cold] < res$perm_mean[cold]))
  # The routine's own code, which compares with the mean of all G, disagrees with the
  # direction of many of these tests.
  expect_gt(sum(hot & res$routine_code == 2L) + sum(cold & res$routine_code == 1L), 100)
})

test_that("ties make no significance under the default mid-p rule", {
  w <- as_tarnwick_weights(iface_listw())
  # A constant variable: every statistic's permuted values equal the observed one.
  for (kind in names(univariate_calls)) {
    res <- univariate_calls[[kind]](rep(3, 26), w, nsim = 199, seed = 1, threads = 1)
    expect_false(any(res$cluster %in% significant_classes), label = kind)
  }
  # A 0/1 variable with a single 1: zeros surrounded by zeros are no cold spots, which
  # the plain rule, counting ties on one side, calls significant.
  x <- replace(rep(0, 26), 13, 1)
  mid <- local_gstar(x, w, nsim = 999, seed = 2, threads = 1)
  plain <- local_gstar(x, w, nsim = 999, seed = 2, threads = 1, mid_p = FALSE)
  expect_false(any(mid$cluster == "Cold spot"))
  expect_gt(sum(plain$cluster == "Cold spot"), 5)
  # Two observations, each the other's neighbour: nothing to compare with.
  two <- matrix(c(0, 1, 1, 0), 2)
  for (kind in names(univariate_calls)) {
    res <- univariate_calls[[kind]](c(1, 2), two, nsim = 99, seed = 3, threads = 1)
    expect_false(any(res$cluster %in% significant_classes), label = kind)
  }
})

test_that("without ties the mid-p rule gives the plain rule's p-value", {
  # From the two formulas: A values at or above the observed one, B below, no ties.
  for (nperm in c(1, 9, 99, 999)) {
    a <- 0:nperm
    b <- nperm - a
    plain <- (pmin(a, b) + 1) / (nperm + 1)
    rank <- trunc(b + (0 + 2) * 0.5)
    mid <- pmin(rank / (nperm + 1), (nperm + 2 - rank) / (nperm + 1))
    expect_identical(mid, plain)
  }
  # And from the routines on a continuous variable, where no permuted value ties.
  w <- as_tarnwick_weights(iface_listw())
  x <- exp(sin(1:26 * 1.7)) + (1:26) / 100
  for (kind in c("moran", "moran_bv", "g", "gstar")) {
    mid <- univariate_calls[[kind]](x, w, nsim = 499, seed = 4, threads = 1)
    plain <- univariate_calls[[kind]](x, w, nsim = 499, seed = 4, threads = 1,
                                      mid_p = FALSE)
    expect_identical(mid$p_raw, plain$p_raw, label = kind)
    expect_identical(mid$cluster, plain$cluster, label = kind)
  }
})

# Observation 1 has one neighbour, observation 2; every other observation lists the
# next one. With one neighbour the permuted Geary values of observation 1 are
# (x_1 - x_j)^2 for a random other j, so their exact distribution is known.
geary_tail_fixture <- function(x) {
  n <- length(x)
  m <- matrix(0, n, n)
  m[cbind(seq_len(n), c(2:n, 1))] <- 1
  m
}

test_that("a Geary class names the tail that its p-value measures", {
  # Upper tail below the mean: x_2 = 97 lies above all but three of the 100 other
  # values, but one outlier lifts the permutation mean above (x_1 - x_2)^2.
  up <- c(0, 97, setdiff(1:99, 97), 1000)
  # Lower tail above the mean: the neighbour's 10 lies below all values but three
  # zeros, and the others lie just above it.
  down <- c(0, 10, 0, 0, 0, 10 + (1:96) / 1e4)
  cases <- list(list(x = up, side = "Positive", mid = "Negative", tail = 3.5 / 100),
                list(x = down, side = "Negative", mid = "Positive (Other)", tail = 3.5 / 100))
  for (case in cases) {
    w <- geary_tail_fixture(case$x)
    run <- function(...) local_geary(case$x, w, nsim = 9999, seed = 5, threads = 1,
                                     scale = FALSE, alpha = 0.1, ...)
    mid <- run()
    plain <- run(mid_p = FALSE)
    mv <- local_geary_mv(cbind(case$x), w, nsim = 9999, seed = 5, threads = 1,
                         scale = FALSE, alpha = 0.1)
    expect_identical(as.character(mid$quadrant[1]), case$side)
    # The two-sided mid-p value is twice the smaller tail, near twice its exact
    # probability; the routine's folded value, the smaller tail, is kept beside.
    expect_lt(abs(mid$p_value[1] - 2 * case$tail), 0.02)
    expect_identical(mid$p_value[1], 2 * mid$p_folded[1])
    expect_identical(as.character(mid$cluster[1]), case$mid)
    expect_identical(as.character(mv$cluster[1]), sub(" \\(Other\\)", "", case$mid))
    # A subset (and so a chunk of a spread call) decides the tail from its own counts.
    sub <- run(obs = c(3, 1))
    expect_identical(as.data.frame(sub), as.data.frame(mid)[c(3, 1), ])
    # The routine's plain rule measures the tail on the side of the mean, far from
    # significant; the two-sided p-value doubles the smaller tail under either rule.
    expect_gt(plain$p_folded[1], 0.9)
    expect_lt(abs(plain$p_value[1] - mid$p_value[1]), 0.02)
    expect_identical(as.character(plain$cluster[1]), case$mid)
  }
  # Under the plain rule too a class names the tail that its p-value doubles.
  w <- as_tarnwick_weights(iface_listw())
  res <- local_geary(exp(iface_x() / 2), w, nsim = 999, seed = 6, threads = 1,
                     mid_p = FALSE, alpha = 0.6)
  pos <- grepl("^Positive", res$cluster)
  neg <- res$cluster == "Negative"
  expect_gt(sum(pos), 0)
  expect_gt(sum(neg), 0)
  # The side of the mean is the measured tail unless its tail holds most of the draws.
  expect_true(all(res$statistic[pos] <= res$perm_mean[pos] | res$p_folded[pos] > 0.5))
  expect_true(all(res$statistic[neg] > res$perm_mean[neg] | res$p_folded[neg] > 0.5))
})

test_that("an observation whose neighbours are all excluded has no neighbours", {
  w <- as_tarnwick_weights(iface_listw())
  x <- iface_x()
  y <- iface_y()
  # Observation 1's neighbours are 2 and 6.
  y[c(2, 6)] <- NA
  bv <- local_moran_bv(x, y, w, nsim = 99, seed = 7, threads = 1, alpha = 1)
  gy <- local_geary(replace(x, c(2, 6), NA), w, nsim = 99, seed = 7, threads = 1)
  for (res in list(bv, gy)) {
    expect_identical(as.character(res$cluster[c(1, 2, 6)]),
                     c("No neighbours", "Missing", "Missing"))
    expect_true(is.na(res$statistic[1]) && is.na(res$p_value[1]) && is.na(res$z[1]))
    expect_true(is.na(res$quadrant[1]))
  }
  expect_true(is.na(bv$lag[1]))
  expect_false(is.na(bv$x[1]))
})

test_that("Geary calls nothing significant on neighbours whose weights total 0", {
  w <- as_tarnwick_weights(iface_listw())
  x <- iface_x()
  # Observation 1's two neighbour entries: both 0, or 1 and -1.
  row1 <- (w$row_ptr[1] + 1):w$row_ptr[2]
  for (wts in list(c(0, 0), c(1, -1))) {
    v <- w
    v$weights[row1] <- wts
    for (res in list(local_geary(x, v, nsim = 99, seed = 7, threads = 1, alpha = 1),
                     local_geary_mv(cbind(a = x, b = rev(x)), v, nsim = 99, seed = 7,
                                    threads = 1, alpha = 1))) {
      expect_identical(as.character(res$cluster[1]), "No neighbours", info = wts)
      expect_true(is.na(res$statistic[1]) && is.na(res$p_value[1]), info = wts)
      # The other observations are tested as before.
      expect_false(anyNA(res$p_value[2:25]), info = wts)
    }
  }
})

test_that("local G and G* warn, naming 'x', when values are negative", {
  w <- as_tarnwick_weights(iface_listw())
  x <- iface_x()
  centred <- x - mean(x)
  for (f in list(local_g, local_gstar)) {
    expect_warning(f(centred, w, nsim = 9, seed = 1, threads = 1),
                   "`x` has [0-9]+ negative values")
    expect_no_warning(f(abs(centred) + 1, w, nsim = 9, seed = 1, threads = 1))
  }
})

test_that("a NaN statistic has no p-value and no significant class", {
  # Two values near the largest double overflow the routine's sums: its G of observation
  # 3, whose neighbours are both, is Inf / Inf, and it gives that NaN its most
  # significant p-value.
  m <- matrix(0, 5, 5)
  m[3, 1:2] <- 1
  m[1, 2] <- m[2, 1] <- m[4, 5] <- m[5, 4] <- 1
  x <- c(1e308, 1e308, 1, 2, 3)
  w <- as_tarnwick_weights(m)
  ref <- iface_routine("r_localg", w, list(x), logical(5), nsim = 99, seed = 1,
                       mid_p = TRUE)
  expect_true(is.nan(ref$g_val[3]))
  expect_identical(ref$p_val[3], 1 / 100)
  # local_g() divides values of that magnitude by a power of 2 first (G does not change),
  # so its G is the ratio of the sums.
  res <- local_g(x, m, nsim = 99, seed = 1, threads = 1)
  expect_equal(res$statistic[3], 1 / (1 + 5 / 2e308))
  # Local Geary of the values as given overflows: "Undefined", no p-value, a warning.
  expect_warning(res <- local_geary(x, m, nsim = 99, seed = 1, threads = 1, scale = FALSE),
                 "overflows")
  expect_identical(as.character(res$cluster[3]), "Undefined")
  expect_true(is.na(res$statistic[3]) && is.na(res$p_value[3]) && is.na(res$p_raw[3]))
})

test_that("G and G* with the own value held give the same p-values and classes", {
  # Unequal weights on a queen grid: both statistics grow with the same weighted sum of
  # the drawn values, the own value held fixed.
  g <- queen_grid(9)
  w <- structure(list(n = 81L, row_ptr = g$row_ptr, col_idx = g$col_idx,
                      weights = 1 / (1 + (seq_along(g$weights) %% 5)), source = "test"),
                 class = "tarnwick_weights")
  x <- 2 + sin(seq_len(81)) + rep(1:9, each = 9) / 3
  for (mid_p in c(TRUE, FALSE)) {
    g_res <- local_g(x, w, nsim = 199, seed = 9, threads = 2, mid_p = mid_p)
    gstar_res <- local_gstar(x, w, nsim = 199, seed = 9, threads = 2, mid_p = mid_p,
                             inference = "held")
    expect_identical(g_res$p_raw, gstar_res$p_raw)
    expect_identical(g_res$cluster, gstar_res$cluster)
    expect_false(identical(g_res$statistic, gstar_res$statistic))
  }
})

test_that("local_moran is local_moran_bv of a variable with itself", {
  f <- list(w = as_tarnwick_weights(iface_listw()), x = replace(iface_x(), 4, NA))
  for (args in list(list(), list(scale = FALSE, mid_p = FALSE, p_adjust = "fdr"))) {
    uni <- do.call(local_moran, c(list(f$x, f$w, nsim = 199, seed = 8, threads = 1), args))
    bv <- do.call(local_moran_bv, c(list(f$x, f$x, f$w, nsim = 199, seed = 8, threads = 1),
                                    args))
    expect_identical(as.data.frame(uni), as.data.frame(bv))
    expect_identical(attr(uni, "statistic"), "moran")
  }
  expect_match(capture.output(print(uni))[1], "> local Moran, 26 observations")
})

test_that("quadrants are given to every tested observation, significant or not", {
  w <- as_tarnwick_weights(iface_listw())
  x <- replace(iface_x(), 9, NA)
  res <- local_moran(x, w, nsim = 99, seed = 9, threads = 1, alpha = 0, scale = FALSE)
  expect_false(any(res$cluster %in% significant_classes))
  want <- ifelse(res$x > 0, ifelse(res$lag > 0, "High-High", "High-Low"),
                 ifelse(res$lag > 0, "Low-High", "Low-Low"))
  undetermined <- !is.na(res$lag) & (res$x == 0 | res$lag == 0)
  expect_gt(sum(undetermined), 0)
  want[undetermined] <- NA
  expect_identical(as.character(res$quadrant), want)
  expect_true(all(res$cluster[!is.na(want)] == "Not significant"))
  expect_true(all(res$cluster[undetermined] == "Undetermined"))
  geary <- local_geary(x, w, nsim = 99, seed = 9, threads = 1)
  tested <- !is.na(geary$statistic)
  expect_identical(as.character(geary$quadrant[tested]),
                   ifelse(geary$statistic <= geary$perm_mean, "Positive", "Negative")[tested])
  expect_true(all(is.na(geary$quadrant[!tested])))
})
