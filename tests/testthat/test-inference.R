# What the tests mean, checked by simulation: a one-cell spike is a hot spot at its own
# cell under local_gstar()'s defaults and not under the held inference; on pure noise the
# two-sided p-values of every local function fall at or below 0.05 for about 5 % of the
# cells; the analytical inference of G and G*; and adjustments that warn when nsim draws
# cannot reach their threshold, and find a planted block once nsim can.

spike_map <- function(seed = 1) {
  set.seed(seed)
  x <- stats::rnorm(1600, 100, 3)
  x[820] <- 200  # row 21, column 20 of a 40 x 40 grid
  x
}

test_that("a one-cell spike is a hot spot at its own cell with the own value drawn", {
  w <- grid_weights(40, 40, "rook")
  x <- spike_map()
  drawn <- local_gstar(x, w, seed = 1, threads = 2)
  held <- local_gstar(x, w, seed = 1, threads = 2, inference = "held")
  analytical <- local_gstar(x, w, threads = 2, inference = "analytical")
  expect_identical(as.character(drawn$cluster[820]), "Hot spot")
  expect_identical(as.character(analytical$cluster[820]), "Hot spot")
  # Held fixed, the own value cancels from the test: the spike's own cell is not
  # significant, its neighbours are.
  expect_gt(held$p_value[820], 0.05)
  expect_true(all(held$cluster[c(819, 821, 780, 860)] == "Hot spot"))
  # The statistic is the same; only its inference differs.
  expect_identical(drawn$statistic, held$statistic)
  # Held is the routine's inference, bit for bit: G's p-values.
  g <- local_g(x, w, seed = 1, threads = 2)
  expect_identical(held$p_folded, g$p_folded)
  # The drawn inference is the same for any thread count, chunking and subset.
  frame <- as.data.frame(drawn)
  expect_identical(as.data.frame(local_gstar(x, w, seed = 1, threads = 1)), frame)
  old <- options(tarnwick.chunk_size = 333)
  chunked <- local_gstar(x, w, seed = 1, threads = 3)
  options(old)
  expect_identical(as.data.frame(chunked), frame)
  sub <- local_gstar(x, w, seed = 1, threads = 2, obs = c(820, 3, 1600))
  expect_identical(as.data.frame(sub), frame[c(820, 3, 1600), ])
})

test_that("on pure noise about 5 % of cells have p <= 0.05, for every local function", {
  w <- grid_weights(40, 40, "rook")
  share <- function(f) {
    s <- vapply(1:2, function(r) {
      set.seed(100 + r)
      res <- f(r)
      mean(res$p_value[!is.na(res$p_value)] <= 0.05)
    }, 0)
    mean(s)
  }
  noise <- function() stats::rnorm(1600, 10, 1)
  # Counts among 24 nearest neighbours (spdep finds them): few neighbours leave no count
  # significant.
  knn <- if (requireNamespace("spdep", quietly = TRUE))
    knn_weights(as.matrix(expand.grid(1:40, 1:40)), 24)
  calls <- list(
    moran = function(r) local_moran(noise(), w, seed = r, threads = 2),
    moran_bv = function(r) local_moran_bv(noise(), noise(), w, seed = r, threads = 2),
    geary = function(r) local_geary(noise(), w, seed = r, threads = 2),
    geary_plain = function(r) local_geary(noise(), w, seed = r, threads = 2, mid_p = FALSE),
    geary_mv = function(r) local_geary_mv(cbind(noise(), noise()), w, seed = r, threads = 2),
    g = function(r) local_g(noise(), w, seed = r, threads = 2),
    g_analytical = function(r) local_g(noise(), w, threads = 2, inference = "analytical"),
    gstar = function(r) local_gstar(noise(), w, seed = r, threads = 2),
    gstar_held = function(r) local_gstar(noise(), w, seed = r, threads = 2, inference = "held"),
    gstar_analytical = function(r) local_gstar(noise(), w, threads = 2,
                                               inference = "analytical"),
    join_count = if (!is.null(knn)) function(r)
      local_join_count(stats::rbinom(1600, 1, 0.5), knn, seed = r, threads = 2,
                       alternative = "two.sided"),
    moran_rate = function(r) {
      pop <- round(stats::runif(1600, 500, 5000))
      local_moran_rate(stats::rpois(1600, pop * 0.01), pop, w, seed = r, threads = 2)
    })
  calls <- Filter(Negate(is.null), calls)
  for (nm in names(calls)) {
    s <- share(calls[[nm]])
    expect_gte(s, 0.04, label = nm)
    expect_lte(s, 0.065, label = nm)
  }
})

test_that("p_adjust warns when nsim draws cannot pass its threshold, and then succeeds", {
  w <- grid_weights(40, 40, "rook")
  set.seed(3)
  x <- stats::rnorm(1600, 10, 1)
  block <- outer(15:22, 15:22, function(r, c) (c - 1) * 40 + r)
  x[block] <- x[block] + 4
  for (method in c("bonferroni", "holm")) {
    expect_warning(res <- local_gstar(x, w, seed = 1, threads = 2, p_adjust = method),
                   class = "tarnwick_warning_adjustment")
    expect_false(any(res$cluster == "Hot spot"))
  }
  # The message says how many draws are needed: 2 / (nsim + 1) <= 0.05 / 1600.
  msg <- tryCatch(local_gstar(x, w, seed = 1, threads = 2, p_adjust = "bonferroni"),
                  warning = conditionMessage)
  expect_match(msg, "nsim = 63999 or more", fixed = TRUE)
  enough <- expect_no_warning(local_gstar(x, w, nsim = 63999, seed = 1, threads = 4,
                                          p_adjust = "bonferroni"))
  expect_gt(sum(enough$cluster[block] == "Hot spot"), 10)
  # BH: with 999 draws at least 64 observations at the smallest p-value are needed, more
  # than the block gives; with 9999, 7 are, and it finds the block, still warning that
  # none can pass alone.
  expect_warning(fdr <- local_gstar(x, w, seed = 1, threads = 2, p_adjust = "BH"),
                 "only among many equally strong", class = "tarnwick_warning_adjustment")
  expect_warning(fdr <- local_gstar(x, w, nsim = 9999, seed = 1, threads = 4, p_adjust = "BH"),
                 class = "tarnwick_warning_adjustment")
  expect_gt(sum(fdr$cluster[block] == "Hot spot"), 10)
  # One-sided: the smallest p-value is 1 / (nsim + 1), half the draws suffice.
  expect_no_warning(local_gstar(x, w, nsim = 31999, seed = 1, threads = 4,
                                p_adjust = "bonferroni", alternative = "greater"))
  expect_no_warning(local_gstar(x, w, seed = 1, threads = 2))
})

test_that("the analytical inference runs no permutations and classes follow its p-value", {
  w <- grid_weights(12, 12, "queen")
  set.seed(5)
  x <- stats::rexp(144)
  for (fun in list(local_g, local_gstar)) {
    res <- fun(x, w, threads = 2, inference = "analytical")
    expect_identical(attr(res, "nsim"), 0L)
    expect_identical(attr(res, "inference"), "analytical")
    expect_true(all(is.na(res$perm_mean) & is.na(res$z) & is.na(res$p_folded)))
    expect_identical(res$p_value, res$p_analytical)
    hot <- res$cluster == "Hot spot"
    cold <- res$cluster == "Cold spot"
    expect_identical(hot | cold, res$p_value <= 0.05 & res$z_analytical != 0)
    expect_true(all(res$z_analytical[hot] > 0) && all(res$z_analytical[cold] < 0))
    perm <- fun(x, w, seed = 1, threads = 2)
    expect_identical(perm$z_analytical, res$z_analytical)
  }
  expect_error(local_g(x, w, inference = "drawn"), class = "tarnwick_error")
})

test_that("a space-time cube's G* carries the analytical z, and takes the inference", {
  # Six locations on a line, eight times; one location-time far above the rest.
  w <- grid_weights(1, 6, "rook")
  set.seed(8)
  d <- data.frame(where = rep(1:6, 8), when = rep(1:8, each = 6),
                  v = stats::rnorm(48, 10, 1))
  d$v[d$where == 3 & d$when == 5] <- 30
  cube <- spacetime_cube(d, "where", "when", "v", weights = w)
  graph <- tarnwick:::spacetime_weights(cube, 1)
  # The whole cube as one pool is local_gstar() on the space-time graph.
  st <- local_gstar_spacetime(cube, k = 1, window = "cube", nsim = 499, seed = 2,
                              threads = 2)
  flat <- local_gstar(cube$values, graph, nsim = 499, seed = 2, threads = 2)
  expect_identical(st$z_analytical, flat$z_analytical)
  expect_identical(st$p_value, flat$p_value)
  an <- local_gstar_spacetime(cube, k = 1, window = "cube", threads = 2,
                              inference = "analytical")
  expect_identical(an$p_value, flat$p_analytical)
  spike <- which(st$location == 3 & st$time == 5)
  expect_identical(as.character(an$cluster[spike]), "Hot spot")
})
