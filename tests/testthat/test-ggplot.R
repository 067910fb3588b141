# ggplot2 support as a user meets it: the plots are built and drawn, and what they draw
# (the colour of every polygon, cell and point, the legend, the lines) is read back from
# the built plot.

# A 4 x 4 grid of square polygons, rook neighbours, values with a clear high and low
# corner, one missing value and one observation without neighbours.
gg_fixture <- function() {
  cells <- sf::st_make_grid(sf::st_as_sfc(sf::st_bbox(c(xmin = 0, ymin = 0, xmax = 4,
                                                        ymax = 4))), n = c(4, 4))
  xy <- sf::st_coordinates(sf::st_centroid(cells))
  x <- unname(xy[, 1] + xy[, 2] + 0.3 * sin(seq_along(cells)))
  x[6] <- NA
  m <- as.matrix(dist(xy)) == 1
  m[16, ] <- m[, 16] <- FALSE
  storage.mode(m) <- "double"
  list(geometry = sf::st_sf(v = x, geometry = cells), x = x, weights = m)
}

drawn <- function(plot) {
  # Drawing the plot, legend and all, on a real device must work.
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 600, height = 400)
  on.exit(unlink(file))
  print(plot)
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
  ggplot2::ggplot_build(plot)
}

# The observation each polygon of a built geom_sf() layer draws (geom_sf() orders them by
# class), found by its centroid.
polygon_rows <- function(layer, geometry) {
  key <- function(g) apply(round(sf::st_coordinates(sf::st_centroid(g)), 6), 1, paste,
                           collapse = " ")
  match(key(sf::st_sfc(layer$geometry)), key(sf::st_geometry(geometry)))
}

legend_labels <- function(built) {
  scale <- built$plot$scales$get_scales("fill")
  scale$get_labels()
}

test_that("autoplot draws the cluster map of every statistic with sf geometry", {
  skip_if_not_installed("ggplot2")
  skip_if_not_installed("sf")
  f <- gg_fixture()
  cases <- list(
    moran = local_moran(f$x, f$weights, nsim = 99, seed = 1, threads = 1, alpha = 0.2),
    moran_bv = local_moran_bv(f$x, rev(f$x), f$weights, nsim = 99, seed = 1, threads = 1),
    geary = local_geary(f$x, f$weights, nsim = 99, seed = 1, threads = 1, alpha = 0.2),
    geary_mv = local_geary_mv(cbind(f$x, f$x^2), f$weights, nsim = 99, seed = 1,
                              threads = 1),
    g = local_g(f$x, f$weights, nsim = 99, seed = 1, threads = 1, alpha = 0.2),
    gstar = local_gstar(f$x, f$weights, nsim = 99, seed = 1, threads = 1, alpha = 0.2)
  )
  for (kind in names(cases)) {
    res <- cases[[kind]]
    built <- drawn(ggplot2::autoplot(res, geometry = f$geometry))
    layer <- built$data[[1]]
    # One polygon per observation, each in its class colour.
    rows <- polygon_rows(layer, f$geometry)
    expect_setequal(rows, seq_len(nrow(res)))
    expect_identical(layer$fill,
                     unname(cluster_colors(res)[as.character(res$cluster[rows])]),
                     label = kind)
    counts <- table(res$cluster)
    counts <- counts[counts > 0]
    expect_identical(legend_labels(built), paste0(names(counts), " (", counts, ")"),
                     label = kind)
    expect_match(built$plot$labels$title, attr(res, "statistic_name"), fixed = TRUE)
    # The settings wrap instead of running off a narrow figure, and say all they said.
    sub <- built$plot$labels$subtitle
    expect_true(all(nchar(strsplit(sub, "\n")[[1]]) <= 55), label = kind)
    expect_identical(gsub("\n", " ", sub), tarnwick:::settings_line(res, short = TRUE))
  }
  expect_match(drawn(ggplot2::autoplot(cases$gstar, geometry = f$geometry))$plot$labels$subtitle,
               "\n", fixed = TRUE)
  # The fixture produces the classes of observations without a test too.
  expect_true(all(c("Missing", "No neighbours") %in% cases$gstar$cluster))
  # Without counts the legend names the classes only.
  built <- drawn(ggplot2::autoplot(cases$g, geometry = sf::st_geometry(f$geometry),
                                   counts = FALSE))
  expect_identical(legend_labels(built), levels(droplevels(cases$g$cluster)))
})

test_that("autoplot maps a result on the cells of a raster, leaving out missing cells", {
  skip_if_not_installed("ggplot2")
  skip_if_not_installed("terra")
  r <- terra::rast(nrows = 6, ncols = 7, xmin = 10, xmax = 17, ymin = 0, ymax = 6)
  v <- outer(1:6, 1:7, function(i, j) i * j + sin(i + 3 * j))
  v[2, 3] <- NA
  terra::values(r) <- as.vector(t(v))
  res <- local_gstar(terra::values(r, mat = FALSE), grid_weights(6, 7), nsim = 99,
                     seed = 3, threads = 1)
  built <- drawn(ggplot2::autoplot(res, geometry = r))
  layer <- built$data[[1]]
  kept <- which(res$cluster != "Missing")
  expect_identical(nrow(layer), length(kept))
  xy <- terra::xyFromCell(r, kept)
  expect_equal(layer$x, xy[, 1])
  expect_equal(layer$y, xy[, 2])
  expect_identical(layer$fill, unname(cluster_colors(res)[as.character(res$cluster[kept])]))
  # The same cells as the raster result's own layer, whose no-data cells are NA.
  raster_res <- local_gstar(r, nsim = 99, seed = 3, threads = 1)
  raster_classes <- terra::levels(raster_res$cluster)[[1]]
  shown <- raster_classes$cluster[match(terra::values(raster_res$cluster, mat = FALSE),
                                        raster_classes$value)]
  expect_identical(shown, ifelse(res$cluster == "Missing", NA, as.character(res$cluster)))
  expect_error(ggplot2::autoplot(res, geometry = terra::rast(nrows = 2, ncols = 2)),
               "raster of 4 cells; the result has 42 observations", class = "tarnwick_error_plot")
})

test_that("autoplot draws the Moran scatter plot and the p-value plot", {
  skip_if_not_installed("ggplot2")
  skip_if_not_installed("sf")
  f <- gg_fixture()
  moran <- local_moran_bv(f$x, rev(f$x), f$weights, nsim = 99, seed = 2, threads = 1)
  built <- built_moran <- drawn(ggplot2::autoplot(moran))
  points <- built$data[[4]]
  finite <- is.finite(moran$x) & is.finite(moran$lag)
  expect_equal(points$x, moran$x[finite])
  expect_equal(points$y, moran$lag[finite])
  expect_identical(points$fill,
                   unname(cluster_colors(moran)[as.character(moran$cluster[finite])]))
  slope <- built$data[[3]]$slope
  expect_equal(slope, sum(moran$x[finite] * moran$lag[finite]) / sum(moran$x[finite]^2))

  cases <- list(
    list(res = local_geary(f$x, f$weights, nsim = 99, seed = 2, threads = 1),
         ylab = "pseudo p-value"),
    list(res = local_g(f$x, f$weights, nsim = 99, seed = 2, threads = 1,
                       p_adjust = "fdr", alpha = 0.3),
         ylab = "p-value (fdr)"),
    list(res = moran, ylab = "pseudo p-value", type = "p_value")
  )
  for (case in cases) {
    res <- case$res
    built <- drawn(ggplot2::autoplot(res, type = case$type))
    shown <- is.finite(res$statistic) & !is.na(res$p_value) & res$p_value > 0
    expect_equal(built$data[[1]]$yintercept, log10(attr(res, "alpha")))
    expect_equal(built$data[[2]]$x, res$statistic[shown])
    expect_equal(built$data[[2]]$y, log10(res$p_value[shown]))
    expect_identical(built$plot$labels$y, case$ylab)
  }
  # The scatter plot of a statistic without a Moran scatter plot is its p-value plot, as
  # plot() draws it; abbreviations name the first type they begin.
  expect_identical(drawn(ggplot2::autoplot(cases[[1]]$res, type = "scatter"))$data,
                   drawn(ggplot2::autoplot(cases[[1]]$res, type = "p"))$data)
  expect_identical(drawn(ggplot2::autoplot(moran, type = "s"))$data, built_moran$data)
  # The messages themselves are pinned in test-messages.R.
  expect_error(ggplot2::autoplot(moran, type = "histogram"),
               "`type` must be one of \"map\", \"scatter\", \"significance\", \"p_value\"",
               class = "tarnwick_error_argument")
  expect_error(ggplot2::autoplot(moran, type = "map"), "A map needs `geometry`",
               class = "tarnwick_error_plot")
  expect_error(ggplot2::autoplot(moran, counts = NA), "`counts` must be TRUE or FALSE",
               class = "tarnwick_error_argument")
})

test_that("autoplot and plot share the types: the significance map in ggplot2", {
  skip_if_not_installed("ggplot2")
  skip_if_not_installed("sf")
  f <- gg_fixture()
  res <- local_gstar(f$x, f$weights, nsim = 99, seed = 1, threads = 1, alpha = 0.2)
  bands <- tarnwick:::significance_classes(res)
  cols <- tarnwick:::significance_colors(bands)
  for (type in c("significance", "si")) {
    built <- drawn(ggplot2::autoplot(res, geometry = f$geometry, type = type))
    layer <- built$data[[1]]
    rows <- polygon_rows(layer, f$geometry)
    # Each polygon in the colour of its band, the untested ones white; the legend counts
    # the bands as plot(type = "significance") does.
    expect_identical(layer$fill, unname(cols[as.character(bands[rows])]), label = type)
    counts <- table(bands)
    counts <- counts[counts > 0]
    expect_identical(legend_labels(built), paste0(names(counts), " (", counts, ")"))
    expect_identical(built$plot$labels$title, "local G*: significance")
  }
  expect_true(any(bands == "No test") && length(unique(bands)) >= 3)
  # A palette names bands, as for plot().
  built <- drawn(ggplot2::autoplot(res, geometry = f$geometry, type = "significance",
                                   palette = c("not significant" = "#000000")))
  expect_true(all(built$data[[1]]$fill[bands[polygon_rows(built$data[[1]], f$geometry)] ==
                                         "not significant"] == "#000000"))
  expect_error(ggplot2::autoplot(res, type = "significance"), "A map needs `geometry`",
               class = "tarnwick_error_plot")
})

test_that("fortify gives the shape that geom_sf() and geom_raster() take", {
  skip_if_not_installed("ggplot2")
  skip_if_not_installed("sf")
  f <- gg_fixture()
  res <- local_gstar(f$x, f$weights, nsim = 99, seed = 4, threads = 1)
  plain <- ggplot2::fortify(res)
  expect_s3_class(plain, "data.frame")
  expect_identical(names(plain), c("id", names(res)))
  expect_identical(plain$id, row.names(res))
  expect_identical(plain$cluster, res$cluster)

  with_sf <- ggplot2::fortify(res, geometry = f$geometry)
  expect_s3_class(with_sf, "sf")
  expect_identical(sf::st_geometry(with_sf), sf::st_geometry(f$geometry))
  built <- drawn(ggplot2::ggplot(with_sf) + ggplot2::geom_sf(ggplot2::aes(fill = cluster)) +
                   scale_fill_tarnwick())
  rows <- polygon_rows(built$data[[1]], f$geometry)
  expect_identical(built$data[[1]]$fill,
                   unname(cluster_colors(res)[as.character(res$cluster[rows])]))

  # ggplot() calls fortify() itself; the rows without a statistic are dropped when drawn.
  built <- drawn(ggplot2::ggplot(res, ggplot2::aes(statistic, z, colour = cluster)) +
                   ggplot2::geom_point(na.rm = TRUE) + scale_colour_tarnwick())
  expect_identical(built$data[[1]]$colour,
                   unname(cluster_colors(res)[as.character(res$cluster)]))
  expect_equal(built$data[[1]]$x, res$statistic)

  bad <- list(
    list(f$geometry[1:3, ], "It has 3 features; the result has 16 observations."),
    list(matrix(1, 16, 2),
         "`geometry` must be an sf data frame, an sfc geometry column or a SpatRaster.")
  )
  for (case in bad) expect_error(ggplot2::fortify(res, geometry = case[[1]]), case[[2]],
                                 fixed = TRUE)
})

test_that("the scales colour every class as cluster_colors() does, and take a palette", {
  skip_if_not_installed("ggplot2")
  cl <- factor(c("Hot spot", "Cold spot", "Not significant", "Missing", "A new class"),
               levels = c("Hot spot", "Cold spot", "Not significant", "Missing",
                          "A new class"))
  d <- data.frame(x = seq_along(cl), y = 1, cluster = cl)
  p <- ggplot2::ggplot(d, ggplot2::aes(x, y, fill = cluster, colour = cluster)) +
    ggplot2::geom_point(shape = 21)
  cases <- list(
    list(palette = NULL, hot = "#d7191c"),
    list(palette = c("Hot spot" = "orange"), hot = "orange")
  )
  for (case in cases) {
    built <- drawn(p + scale_fill_tarnwick(palette = case$palette) +
                     scale_colour_tarnwick(palette = case$palette))
    expected <- unname(cluster_colors(cl, case$palette))
    expect_identical(built$data[[1]]$fill, expected)
    expect_identical(built$data[[1]]$colour, expected)
    expect_identical(built$data[[1]]$fill[1], case$hot)
  }
  # A class the package does not know is white, as cluster_colors() gives it.
  expect_identical(unname(cluster_colors(cl)["A new class"]), "#ffffff")
  built <- drawn(p + scale_fill_tarnwick(name = "Hot spots", drop = FALSE))
  expect_identical(built$plot$scales$get_scales("fill")$name, "Hot spots")
  for (bad in list(c("orange"), c(`Hot spot` = NA_character_), 1)) {
    expect_error(scale_fill_tarnwick(palette = bad), "`palette` must be a character vector",
                 class = "tarnwick_error_plot")
  }
})

test_that("without ggplot2 the functions say how to install it", {
  skip_if_not_installed("callr")
  # A library in which 'ggplot2' is a package that cannot be loaded hides the real one.
  fake <- file.path(tempfile("fake-ggplot2"), "ggplot2")
  dir.create(file.path(fake, "R"), recursive = TRUE)
  writeLines(c("Package: ggplot2", "Version: 0.0.1", "Title: Absent",
               "Description: Stands for a missing package.", "License: MIT",
               "Author: nobody", "Maintainer: nobody <nobody@example.org>"),
             file.path(fake, "DESCRIPTION"))
  writeLines("", file.path(fake, "NAMESPACE"))
  writeLines(".onLoad <- function(libname, pkgname) stop('not installed')",
             file.path(fake, "R", "zzz.R"))
  lib <- tempfile("fake-lib")
  dir.create(lib)
  out <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "INSTALL", "--no-test-load", paste0("--library=", lib),
                   shQuote(fake)), stdout = TRUE, stderr = TRUE)
  expect_true(dir.exists(file.path(lib, "ggplot2")), label = paste(out, collapse = "\n"))
  messages <- callr::r(function() {
    c(tryCatch(tarnwick::scale_fill_tarnwick(), error = conditionMessage),
      tryCatch(tarnwick::scale_colour_tarnwick(), error = conditionMessage),
      requireNamespace("ggplot2", quietly = TRUE))
  }, libpath = c(lib, .libPaths()))
  expect_match(messages[1], "scale_fill_tarnwick() needs the ggplot2 package", fixed = TRUE)
  expect_match(messages[2], "scale_colour_tarnwick() needs the ggplot2 package",
               fixed = TRUE)
  expect_match(messages[1:2], "install.packages(\"ggplot2\")", fixed = TRUE)
  expect_identical(messages[3], "FALSE")
})

test_that("every class of every statistic has its own colour on a map", {
  skip_if_not_installed("sf")
  f <- gg_fixture()
  ones <- as.integer(f$x > stats::median(f$x, na.rm = TRUE))
  results <- list(
    moran = local_moran(f$x, f$weights, nsim = 99, seed = 1, threads = 1),
    geary = local_geary(f$x, f$weights, nsim = 99, seed = 1, threads = 1),
    geary_mv = local_geary_mv(cbind(f$x, f$x^2), f$weights, nsim = 99, seed = 1,
                              threads = 1),
    gstar = local_gstar(f$x, f$weights, nsim = 99, seed = 1, threads = 1)
  )
  if (exists("local_join_count", envir = asNamespace("tarnwick")))
    results$join_count <- suppressWarnings(
      tarnwick::local_join_count(ones, f$weights, nsim = 99, seed = 1, threads = 1))
  for (kind in names(results)) {
    res <- results[[kind]]
    factors <- Filter(is.factor, list(cluster = res$cluster, hotspot = res$hotspot))
    for (column in names(factors)) {
      cols <- cluster_colors(factors[[column]])
      label <- paste(kind, column)
      # White is the colour of "Missing" alone, left blank (and of classes nobody
      # coloured).
      white <- names(cols)[cols == "#ffffff"]
      expect_true(all(white == "Missing"),
                  label = paste(label, "white:", paste(white, collapse = ", ")))
      expect_false(anyDuplicated(cols) > 0, label = label)
    }
  }
})

test_that("autoplot draws a longitude/latitude raster true to shape, a projected one at 1:1", {
  skip_if_not_installed("ggplot2")
  skip_if_not_installed("terra")
  elev <- terra::rast(system.file("ex/elev.tif", package = "terra"))   # Luxembourg, lon/lat
  on_grid <- function(r) local_gstar(terra::values(r, mat = FALSE),
                                     grid_weights(terra::nrow(r), terra::ncol(r)),
                                     nsim = 19, seed = 1, threads = 2)
  res <- on_grid(elev)
  projected <- terra::project(elev, "EPSG:2169")
  res_projected <- on_grid(projected)
  cases <- list(list(r = elev, res = res, lat = TRUE),
                list(r = projected, res = res_projected, lat = FALSE))
  for (case in cases) {
    p <- ggplot2::autoplot(case$res, geometry = case$r)
    ratio <- p$coordinates$ratio
    e <- as.vector(terra::ext(case$r))
    want <- if (case$lat) 1 / cos(mean(e[c("ymin", "ymax")]) * pi / 180) else 1
    expect_equal(ratio, want)
    # The PNG: the painted cells' box has the shape of the area on the ground.
    path <- tempfile(fileext = ".png")
    grDevices::png(path, 900, 900, res = 96)
    print(p + ggplot2::theme(legend.position = "none", plot.title = ggplot2::element_blank(),
                             plot.subtitle = ggplot2::element_blank(),
                             axis.text = ggplot2::element_blank()))
    grDevices::dev.off()
    img <- png::readPNG(path)
    unlink(path)
    painted <- img[, , 1] < 0.9 | img[, , 2] < 0.9 | img[, , 3] < 0.9
    drawn <- diff(range(which(colSums(painted) > 0))) / diff(range(which(rowSums(painted) > 0)))
    ground <- if (case$lat) (e[["xmax"]] - e[["xmin"]]) / (e[["ymax"]] - e[["ymin"]]) / want
              else (e[["xmax"]] - e[["xmin"]]) / (e[["ymax"]] - e[["ymin"]])
    expect_equal(drawn, ground, tolerance = 0.05)
  }
})
