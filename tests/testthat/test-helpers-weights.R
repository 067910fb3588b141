# The everyday helpers as a user meets them: spatial_lag against spdep's lag.listw,
# local EB rates against spdep's EBlocal (its GeoDa variance) with a planted outlier
# shrunk, kernel weights against sfdep's and worked values, and the plot of a graph.

nc_fixture <- function() {
  skip_if_not_installed("sf")
  skip_if_not_installed("spdep")
  nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
  list(nc = nc, nb = spdep::poly2nb(nc))
}

test_that("spatial_lag equals spdep's lag.listw; islands and missing values", {
  fx <- nc_fixture()
  for (style in c("W", "B")) {
    lw <- spdep::nb2listw(fx$nb, style = style)
    expect_equal(spatial_lag(fx$nc$BIR74, lw), spdep::lag.listw(lw, fx$nc$BIR74),
                 tolerance = 1e-12, ignore_attr = TRUE, label = style)
  }
  w <- grid_weights(3, 3, type = "rook")
  expect_equal(spatial_lag(1:9, w), c(6, 9, 8, 13, 20, 17, 12, 21, 14))
  m <- matrix(0, 3, 3)
  m[1, 2] <- m[2, 1] <- 1
  expect_identical(spatial_lag(c(1, 2, 3), m), c(2, 1, NA))
  expect_identical(spatial_lag(c(1, 2, 3), m, island = 0), c(2, 1, 0))
  expect_identical(spatial_lag(c(NA, 2:9), w)[c(2, 4, 5)], c(NA_real_, NA_real_, 20))
  expect_equal(spatial_lag(c(NA, 2:9), w, na.rm = TRUE)[2], 3 + 5)
})

test_that("local EB rates equal spdep's EBlocal and shrink small populations' rates", {
  fx <- nc_fixture()
  ours <- eb_local_rates(fx$nc$SID74, fx$nc$BIR74, fx$nb)
  peer <- spdep::EBlocal(fx$nc$SID74, fx$nc$BIR74, fx$nb, geoda = TRUE)
  expect_equal(ours$raw, peer$raw, tolerance = 1e-14)
  expect_equal(ours$estimate, peer$est, tolerance = 1e-12)
  own <- eb_local_rates(fx$nc$SID74, fx$nc$BIR74, fx$nb, deviations = "own")
  expect_equal(own$estimate, spdep::EBlocal(fx$nc$SID74, fx$nc$BIR74, fx$nb)$est,
               tolerance = 1e-12)
  expect_false(isTRUE(all.equal(own$estimate, ours$estimate)))
  # A planted extreme rate in a tiny population is pulled to its neighbourhood, while
  # the same rate in a large population stays near its raw value.
  w <- grid_weights(7, 7, type = "queen")
  pop <- rep(10000, 49)
  set.seed(2)
  events <- stats::rpois(49, pop * 0.01)
  pop[25] <- 20
  events[25] <- 10
  eb <- eb_local_rates(events, pop, w)
  expect_lt(abs(eb$estimate[25] - 0.01), 0.2 * abs(eb$raw[25] - 0.01))
  expect_lt(max(abs(eb$estimate[-25] - eb$raw[-25])), 0.005)
  expect_error(eb_local_rates(events, replace(pop, 3, 0), w), "population")
})

test_that("kernel weights: worked values, adaptive bandwidths, sfdep's weights", {
  pts <- cbind(c(0, 1, 2, 4), c(0, 0, 0, 0))
  tri <- kernel_weights(pts, bandwidth = 2, kernel = "triangular")
  # Feature 1: neighbours 2 (d = 1) and 3 (d = 2, at the bandwidth): 1/2 and 0.
  expect_equal(tri$weights[1:2], c(0.5, 0))
  ad <- kernel_weights(pts, k = 1, kernel = "uniform", adaptive = TRUE)
  expect_equal(diff(ad$row_ptr), rep(1L, 4))
  g <- kernel_weights(pts, bandwidth = 3)
  expect_equal(g$weights[1], exp(-(1 / 3)^2 / 2) / sqrt(2 * pi))
  expect_error(kernel_weights(pts, adaptive = TRUE), "needs `k`")
  expect_error(kernel_weights(pts, bandwidth = 1, kernel = "box"), "`kernel` must be")
  skip_if_not_installed("sfdep")
  fx <- nc_fixture()
  cent <- sf::st_centroid(sf::st_geometry(sf::st_transform(fx$nc, 32119)))
  for (kern in c("uniform", "triangular", "epanechnikov", "quartic")) {
    ours <- kernel_weights(cent, bandwidth = 60000, kernel = kern)
    peer <- suppressWarnings(sfdep::st_kernel_weights(spdep::dnearneigh(cent, 0, 60000), cent,
                                                      kernel = kern, threshold = 60000))
    expect_equal(ours$weights, unlist(peer), tolerance = 1e-12, label = kern)
    ours <- kernel_weights(cent, k = 5, kernel = kern, adaptive = TRUE)
    knn <- spdep::knn2nb(spdep::knearneigh(cent, 5))
    peer <- suppressWarnings(sfdep::st_kernel_weights(knn, cent, kernel = kern,
                                                      adaptive = TRUE))
    expect_equal(ours$weights, unlist(peer), tolerance = 1e-12, label = paste(kern, "adaptive"))
  }
  gauss <- kernel_weights(cent, bandwidth = 60000)
  peer <- suppressWarnings(sfdep::st_kernel_weights(spdep::dnearneigh(cent, 0, 60000), cent,
                                                    kernel = "gaussian", threshold = 60000))
  expect_equal(unlist(peer) / gauss$weights, rep(2 * pi, length(gauss$weights)),
               tolerance = 1e-12)
})

test_that("a weights graph plots over its geometry, one segment per entry", {
  fx <- nc_fixture()
  w <- knn_weights(fx$nc, k = 3)
  trace_file <- tempfile(fileext = ".png")
  grDevices::png(trace_file)
  expect_invisible(plot(w, fx$nc))
  grDevices::dev.off()
  expect_gt(file.size(trace_file), 1000)
  expect_error(plot(w, fx$nc[1:10, ]), "one feature per observation")
  # Points in longitude and latitude at 50-70 degrees north are drawn true to shape: a
  # degree east is cos(mid latitude), about 0.5, of a degree north on the page; projected
  # points at 1:1.
  set.seed(1)
  xy <- data.frame(x = stats::runif(30, 0, 20), y = stats::runif(30, 50, 70))
  mid <- mean(range(xy$y))
  for (case in list(list(crs = 4326, want = cos(mid * pi / 180)),
                    list(crs = 3035, want = 1))) {
    pts <- sf::st_as_sf(xy, coords = c("x", "y"), crs = case$crs)
    grDevices::png(trace_file)
    plot(knn_weights(pts, k = 3), pts)
    # Inches per degree east over inches per degree north.
    shape <- (graphics::par("pin")[1] / diff(graphics::par("usr")[1:2])) /
      (graphics::par("pin")[2] / diff(graphics::par("usr")[3:4]))
    grDevices::dev.off()
    expect_equal(shape, case$want, tolerance = 0.01, label = paste("crs", case$crs))
  }
})
