# The raster path on terra's elevation sample (90 x 95 cells, 3,942 of them NA): the
# values of the vector call on the grid graph, NA cells missing, the categorical layer.

elev_raster <- function() {
  skip_if_not_installed("terra")
  terra::rast(system.file("ex/elev.tif", package = "terra"))
}

cells_of <- function(r) terra::values(r, mat = FALSE)

# The raster result against the vector result, layer by layer, bit for bit.
expect_raster_matches <- function(out, res, label) {
  numbers <- c("statistic", "p_value", "z", "perm_mean", "perm_var", "perm_skew", "perm_kurt",
               intersect(c("z_analytical", "p_analytical"), names(res)))
  expect_identical(names(out), c(numbers, "cluster"), label = label)
  for (nm in numbers)
    expect_identical(cells_of(out[[nm]]), res[[nm]], label = paste(label, nm))
  # The class codes, and NA at no-data cells ("Missing" in the vector result).
  codes <- as.double(as.integer(res$cluster))
  codes[res$cluster == "Missing"] <- NA
  expect_identical(cells_of(out$cluster), codes, label = paste(label, "cluster"))
}

test_that("each statistic on a raster gives the vector call on the grid graph", {
  elev <- elev_raster()
  v <- cells_of(elev)
  slope <- terra::terrain(elev, "slope")                # NA on the edge of the data too
  s <- cells_of(slope)
  g <- grid_weights(terra::nrow(elev), terra::ncol(elev))
  set <- list(nsim = 49, seed = 11, threads = 2)
  cases <- list(
    gstar = list(do.call(local_gstar, c(list(elev), set)),
                 do.call(local_gstar, c(list(v, g), set))),
    g = list(do.call(local_g, c(list(elev, weights = "queen", p_adjust = "fdr"), set)),
             do.call(local_g, c(list(v, g, p_adjust = "fdr"), set))),
    moran = list(do.call(local_moran, c(list(elev, weights = "rook"), set)),
                 do.call(local_moran, c(list(v, grid_weights(90, 95, "rook")), set))),
    geary = list(do.call(local_geary, c(list(elev), set)),
                 do.call(local_geary, c(list(v, g), set))),
    moran_two_layers = list(do.call(local_moran_bv, c(list(c(elev, slope)), set)),
                            do.call(local_moran_bv, c(list(v, s, g), set))),
    moran_two_rasters = list(do.call(local_moran_bv, c(list(elev, slope), set)),
                             do.call(local_moran_bv, c(list(v, s, g), set))),
    geary_mv = list(do.call(local_geary_mv, c(list(c(elev, slope, sqrt(elev))), set)),
                    do.call(local_geary_mv, c(list(cbind(v, s, sqrt(v)), g), set)))
  )
  for (k in names(cases)) {
    out <- cases[[k]][[1]]
    expect_s4_class(out, "SpatRaster")
    expect_true(terra::compareGeom(out, elev))
    expect_raster_matches(out, cases[[k]][[2]], k)
  }
  # Rook neighbours, and a graph over the cells given as it is.
  rook <- grid_weights(terra::nrow(elev), terra::ncol(elev), "rook")
  expect_raster_matches(local_gstar(elev, "rook", nsim = 19, seed = 2),
                        local_gstar(v, rook, nsim = 19, seed = 2), "rook")
  expect_raster_matches(local_gstar(elev, rook, nsim = 19, seed = 2),
                        local_gstar(v, rook, nsim = 19, seed = 2), "graph")
})

test_that("NA cells are missing observations and the cluster layer is categorical", {
  elev <- elev_raster()
  out <- local_gstar(elev, nsim = 99, seed = 4, threads = 2)
  na <- is.na(cells_of(elev))
  expect_identical(sum(na), 3942L)
  cl <- out$cluster
  expect_true(terra::is.factor(cl))
  lv <- terra::levels(cl)[[1]]
  expect_identical(lv$cluster, c("Hot spot", "Cold spot", "Not significant", "Undefined",
                                 "No neighbours"))
  labels <- lv$cluster[match(cells_of(cl), lv$value)]
  # No-data cells are NA in every layer, so that a GIS paints no class over them.
  for (layer in names(out)) {
    expect_identical(is.na(cells_of(out[[layer]])), na, label = layer)
  }
  # Missing cells are nobody's neighbour and out of the total: with binary weights G* is
  # the sum over the 3 x 3 window of the present cells over their number times the total.
  win <- matrix(1, 3, 3)
  total <- terra::focal(elev, win, "sum", na.rm = TRUE, fillvalue = NA)
  present <- terra::focal(terra::ifel(is.na(elev), 0, 1), win, "sum", fillvalue = 0)
  by_hand <- cells_of(total) / (cells_of(present) * sum(cells_of(elev), na.rm = TRUE))
  expect_equal(cells_of(out$statistic)[!na], by_hand[!na], tolerance = 1e-13)
  # Colours of the classes, as the cluster maps of the vector results draw them.
  ct <- terra::coltab(cl)[[1]]
  ct <- ct[match(lv$value, ct$value), ]
  rgb <- grDevices::rgb(ct$red, ct$green, ct$blue, maxColorValue = 255)
  expect_identical(rgb, toupper(unname(cluster_colors(factor(lv$cluster, lv$cluster)))))
  expect_true(all(ct$alpha == 255))
  # Hot spots sit high: the elevation of every hot-spot cell is above the median.
  hot <- labels %in% "Hot spot"
  expect_gt(sum(hot), 0)
  expect_gt(min(cells_of(elev)[hot]), stats::median(cells_of(elev), na.rm = TRUE))
  expect_identical(as.numeric(terra::freq(cl)$count),
                   as.numeric(table(factor(labels[!is.na(labels)],
                                           levels = lv$cluster))[terra::freq(cl)$value]))
})

test_that("a GeoTIFF of the whole result keeps the values, no-data cells, classes and colours", {
  elev <- elev_raster()
  out <- local_gstar(elev, nsim = 49, seed = 4, threads = 2)
  tif <- tempfile(fileext = ".tif")
  on.exit(unlink(paste0(tif, c("", ".aux.xml"))))
  terra::writeRaster(out, tif, datatype = "FLT8S")
  back <- terra::rast(tif)
  expect_identical(names(back), names(out))
  for (layer in names(out))
    expect_identical(cells_of(back[[layer]]), cells_of(out[[layer]]), label = layer)
  expect_identical(is.na(cells_of(back$cluster)), is.na(cells_of(elev)))
  expect_identical(terra::levels(back$cluster)[[1]][, 1:2], terra::levels(out$cluster)[[1]][, 1:2])
  colours <- function(r) {
    ct <- terra::coltab(r)[[1]]
    lv <- terra::levels(r)[[1]]
    ct <- ct[match(lv$value, ct$value), ]
    stats::setNames(grDevices::rgb(ct$red, ct$green, ct$blue, ct$alpha, maxColorValue = 255),
                    lv$cluster)
  }
  expect_false(is.null(terra::coltab(back$cluster)[[1]]))
  expect_identical(colours(back$cluster), colours(out$cluster))
  # The cluster layer written alone keeps them too.
  alone <- tempfile(fileext = ".tif")
  on.exit(unlink(paste0(alone, c("", ".aux.xml"))), add = TRUE)
  terra::writeRaster(out$cluster, alone)
  expect_identical(colours(terra::rast(alone)), colours(out$cluster))
  expect_identical(is.na(cells_of(terra::rast(alone))), is.na(cells_of(elev)))
})

test_that("raster input errors name the argument", {
  elev <- elev_raster()
  other <- terra::rast(nrows = 10, ncols = 10, vals = 1:100)
  classes <- terra::as.factor(round(elev / 100))    # a categorical layer, e.g. land cover
  names(classes) <- "band"
  errors <- list(
    list(quote(local_g(classes)),
         paste0("`x` must hold measurements, not class codes.\n",
                "x It is a categorical raster (layer \"band\")")),
    list(quote(local_moran_bv(elev, classes)),
         "`y` must hold measurements, not class codes.\nx It is a categorical raster"),
    list(quote(local_geary_mv(c(elev, classes))),
         paste0("`x` must hold measurements, not class codes.\n",
                "x It is a categorical raster (layer \"band\")")),
    list(quote(local_gstar(c(elev, elev))),
         "`x` must be a raster of one layer.\nx It has 2 layers."),
    list(quote(local_moran_bv(elev)), "Without `y`, `x` must be a raster of two layers"),
    list(quote(local_moran_bv(c(elev, elev), elev)),
         "With `y`, `x` must be a raster of one layer.\nx It has 2 layers."),
    list(quote(local_moran_bv(elev, other)), "`y` must be a raster on the grid of `x`"),
    list(quote(local_moran_bv(elev, c(elev, elev))),
         "`y` must be a raster of one layer.\nx It has 2 layers."),
    list(quote(local_g(elev, "bishop")), "`weights` for a raster must be \"queen\" or \"rook\""),
    list(quote(local_g(elev, grid_weights(3, 3))),
         "x It has 8550 values; `weights` describes 9 observations."),
    list(quote(local_gstar(elev, nsim = -1)), "`nsim` must be a single whole number")
  )
  for (e in errors) expect_error(eval(e[[1]]), e[[2]], fixed = TRUE, label = deparse(e[[1]]))
})

test_that("a raster without values is refused by name before anything is built", {
  skip_if_not_installed("terra")
  skip_on_os("windows")
  skip_under_sanitizer()
  # 10^8 cells without values: under a cap of 1 GB above the session, reading them or
  # building their graph (about 6 GB) fails, so only an early refusal passes.
  child <- run_child(function() {
    suppressPackageStartupMessages(library(terra))
    empty <- terra::rast(nrows = 10000, ncols = 10000)
    small <- terra::rast(nrows = 10, ncols = 10, vals = as.numeric(1:100))
    msg <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)
    c(x = msg(local_gstar(empty, nsim = 9)),
      y = msg(local_moran_bv(small, empty, nsim = 9)),
      x_mv = msg(local_geary_mv(c(empty, empty), nsim = 9)))
  }, vm_kb = session_kb() + 1024^2, timeout = 120)
  expect_child_ok(child)
  skip_if(is.null(child$value), "the child failed")
  expect_match(child$value[["x"]],
               "^`x` must be a raster with values.\nx It is a raster without values")
  expect_match(child$value[["y"]], "^`y` must be a raster with values")
  expect_match(child$value[["x_mv"]], "^`x` must be a raster with values")
})

test_that("a raster whose cells are all missing gives an all-missing result", {
  skip_if_not_installed("terra")
  r <- terra::rast(nrows = 300, ncols = 300, vals = NA_real_)
  small <- terra::rast(nrows = 10, ncols = 10, vals = as.numeric(1:100))
  for (kind in c("gstar", "geary")) {
    fun <- get(paste0("local_", kind))
    out <- fun(r, nsim = 9, seed = 1, threads = 1)
    # The layers of any result of the statistic, every cell NA.
    ref <- fun(small, nsim = 9, seed = 1, threads = 1)
    expect_identical(names(out), names(ref), info = kind)
    for (nm in names(out)) expect_true(all(is.na(cells_of(out[[nm]]))), info = paste(kind, nm))
    # The categories and colours of any result of the statistic ("Missing" is NA).
    expect_identical(terra::levels(out$cluster), terra::levels(ref$cluster), info = kind)
    expect_identical(terra::coltab(out$cluster), terra::coltab(ref$cluster), info = kind)
  }
})
