# The neighbour match test as a user meets it: rgeoda's cardinalities and probabilities,
# a variable that follows location found, noise at the hypergeometric law, and the map.

test_that("the neighbour match test equals rgeoda's neighbor_match_test", {
  skip_if_not_installed("sf")
  skip_if_not_installed("rgeoda")
  nc <- sf::st_transform(sf::st_read(system.file("shape/nc.shp", package = "sf"),
                                     quiet = TRUE), 32119)
  for (k in c(4, 6)) {
    ours <- neighbour_match_test(sf::st_drop_geometry(nc)[, c("SID74", "BIR74")], nc, k = k)
    peer <- rgeoda::neighbor_match_test(nc[c("SID74", "BIR74")], k)
    expect_identical(ours$cardinality, peer$Cardinality, label = paste("k", k))
    expect_equal(ours$probability, peer$Probability, tolerance = 1e-12)
  }
})

test_that("a variable that follows location matches; noise follows the hypergeometric law", {
  pts <- cbind(rep(1:15, 15), rep(1:15, each = 15))
  set.seed(4)
  smooth <- cbind(pts[, 1] + stats::rnorm(225, sd = 0.05), pts[, 2])
  planted <- neighbour_match_test(smooth, pts, k = 4)
  expect_gt(mean(planted$cardinality), 2.5)
  expect_gt(mean(planted$p_value <= 0.01, na.rm = TRUE), 0.9)
  k <- 6
  v <- unlist(lapply(1:20, function(r)
    neighbour_match_test(stats::rnorm(225), pts, k = k)$cardinality))
  # The mean of the hypergeometric count is k^2 / (n - 1); its variance as well known.
  expect_equal(mean(v), k^2 / 224, tolerance = 0.1)
  p <- unlist(lapply(1:20, function(r)
    neighbour_match_test(stats::rnorm(225), pts, k = k)$p_value))
  p[is.na(p)] <- 1
  # A discrete test: at most its level on noise, and not far below the largest attainable.
  expect_lte(mean(p <= 0.05), 0.05 + 0.01)
  one <- neighbour_match_test(stats::rnorm(225), pts, k = k)
  expect_equal(one$probability[one$cardinality == 1],
               rep(stats::dhyper(1, k, 224 - k, k), sum(one$cardinality == 1)))
  expect_error(neighbour_match_test(c(1, NA, rnorm(223)), pts), "finite numbers")
  expect_error(neighbour_match_test(rnorm(225), pts, k = 300), "`k`")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(planted, pts))
})

# The plain reference: every pair's squared distance, the columns summed in order, and the
# k nearest by distance, then row.
plain_attribute_knn <- function(x, k) {
  matrix(vapply(seq_len(nrow(x)), function(i) {
    d <- (x[, 1] - x[i, 1])^2
    for (c in seq_len(ncol(x))[-1]) d <- d + (x[, c] - x[i, c])^2
    d[i] <- Inf
    order(d, seq_along(d))[seq_len(k)]
  }, integer(k)), nrow = nrow(x), byrow = TRUE)
}

test_that("the attribute neighbours are those of a search of all pairs, for any thread count", {
  set.seed(8)
  n <- 700
  cases <- list(
    continuous = cbind(stats::rnorm(n), stats::rnorm(n)),
    one_variable = matrix(stats::rexp(n), ncol = 1),
    three = cbind(stats::rnorm(n), stats::runif(n), stats::rnorm(n, sd = 5)),
    # Ties everywhere: a few integer values, and repeated rows.
    integers = cbind(sample(0:4, n, TRUE), sample(0:3, n, TRUE)),
    repeated = do.call(rbind, rep(list(cbind(stats::rnorm(70), stats::rnorm(70))), 10)),
    constant = matrix(1, n, 2),
    clustered = cbind(rep(c(0, 100), each = n / 2) + stats::rnorm(n, sd = 0.01),
                      stats::rnorm(n, sd = 0.01)))
  for (name in names(cases)) {
    x <- cases[[name]]
    for (k in c(1, 6, 17)) {
      ref <- plain_attribute_knn(x, k)
      expect_identical(tarnwick:::attribute_knn(x, k, threads = 1), ref,
                       label = paste(name, "k", k))
      expect_identical(tarnwick:::attribute_knn(x, k, threads = 4), ref,
                       label = paste(name, "k", k, "4 threads"))
    }
  }
  skip_if_not_installed("spdep")  # coordinates are checked as knn_weights() checks them
  pts <- cbind(rep(1:10, 10), rep(1:10, each = 10))
  x <- cbind(stats::rnorm(100), stats::rnorm(100))
  expect_identical(neighbour_match_test(x, pts, k = 5, threads = 1),
                   neighbour_match_test(x, pts, k = 5, threads = 3))
})

test_that("the geographic neighbours are the sets of knn_weights()", {
  skip_if_not_installed("spdep")
  side <- 30
  grid <- cbind(rep(seq_len(side), side), rep(seq_len(side), each = side))  # ties everywhere
  set.seed(3)
  cases <- list(grid = grid, random = cbind(stats::runif(900), stats::runif(900)),
                # Repeated points and exact ties (integer distances).
                clumped = cbind(sample(0:15, 900, TRUE), sample(0:15, 900, TRUE)))
  if (requireNamespace("sf", quietly = TRUE)) {
    nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
    cases$nc_projected <- sf::st_transform(nc, 32119)
    cases$nc_longlat <- nc
  }
  for (name in names(cases)) {
    for (k in c(3, 6)) {
      ref <- suppressWarnings(knn_weights(cases[[name]], k))  # spdep: identical points
      ours <- tarnwick:::geographic_knn(cases[[name]], k, threads = 2)
      sets <- function(nb) t(apply(nb, 1L, sort))
      expect_identical(sets(ours$nb), sets(matrix(ref$col_idx + 1L, ncol = k, byrow = TRUE)),
                       label = paste(name, "k", k))
      expect_identical(ours$ids, ref$region_id, label = name)
    }
  }
})
