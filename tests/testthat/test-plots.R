# Maps and plots as a user sees them: drawn on R's default 480 x 480 device (and at the
# demo's size), the PNG read back pixel by pixel.

plot_fixture <- function() {
  skip_if_not_installed("sf")
  skip_if_not_installed("spdep")
  nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
  w <- as_tarnwick_weights(spdep::nb2listw(spdep::poly2nb(nc), style = "W"))
  sids <- 1000 * nc$SID79 / nc$BIR79
  list(nc = nc, w = w, sids = sids,
       geary = local_geary(sids, w, nsim = 199, seed = 1, threads = 2),
       g = local_g(sids, w, nsim = 999, seed = 1, threads = 2),
       moran = local_moran_bv(sids, nc$NWBIR79 / nc$BIR79, w, nsim = 99, seed = 1,
                              threads = 2))
}

# The PNG that `draw()` makes, as a height x width x channels array.
drawn_png <- function(draw, width = 480, height = 480, res = 72) {
  skip_if_not_installed("png")
  path <- tempfile(fileext = ".png")
  on.exit(unlink(path))
  grDevices::png(path, width = width, height = height, res = res)
  tryCatch(draw(), finally = grDevices::dev.off())
  png::readPNG(path)
}

# Pixels that are not white, and pixels of one colour.
ink <- function(img) img[, , 1] < 0.97 | img[, , 2] < 0.97 | img[, , 3] < 0.97
of_colour <- function(img, col) {
  rgb <- grDevices::col2rgb(col)[, 1] / 255
  abs(img[, , 1] - rgb[1]) < 0.02 & abs(img[, , 2] - rgb[2]) < 0.02 &
    abs(img[, , 3] - rgb[3]) < 0.02
}

test_that("cluster maps fit R's default device and the demo's: title, map and legend", {
  f <- plot_fixture()
  sizes <- list(list(width = 480, height = 480, res = 72, main = NULL),
                list(width = 1600, height = 640, res = 150,
                     main = "Local Geary: SIDS rate 1979-84"))
  for (size in sizes) {
    label <- paste(size$width, "x", size$height)
    img <- drawn_png(function() plot(f$geary, geometry = f$nc, main = size$main),
                     size$width, size$height, size$res)
    painted <- ink(img)
    # Nothing touches the device's sides: the two-line title was cut at both at 480.
    edge <- c(1:2, size$width - 1:0)
    expect_false(any(painted[, edge]), label = label)
    expect_false(any(painted[c(1:2, size$height - 1:0), ]), label = label)
    # The map (its grey counties) spans most of the width: at 480 the legend beside it
    # had left it 60 %.
    grey <- which(colSums(of_colour(img, cluster_colors(f$geary)[["Not significant"]])) > 0)
    expect_gt(diff(range(grey)) / size$width, 0.75, label = label)
  }
})

test_that("the p-value scatter leaves room below its smallest p-values", {
  f <- plot_fixture()
  p <- f$g$p_value
  drawn_png(function() {
    plot(f$g)
    # The points of the smallest p-values lie well inside the box, not on its lower side
    # (the axis's usual 4 % of room put them there).
    usr <- graphics::par("usr")
    expect_gt((log10(min(p)) - usr[3]) / (usr[4] - usr[3]), 0.06)
  })
})

test_that("plot() takes the types of autoplot(): the p-value plot of a Moran result", {
  f <- plot_fixture()
  drawn <- is.finite(f$moran$statistic) & !is.na(f$moran$p_value) & f$moran$p_value > 0
  for (type in c("p_value", "p")) drawn_png(function() {
    plot(f$moran, type = type)
    # The statistic against its p-value on a log axis, not x against its lag.
    expect_true(graphics::par("ylog"), label = type)
    usr <- graphics::par("usr")
    expect_true(all(f$moran$statistic[drawn] >= usr[1] & f$moran$statistic[drawn] <= usr[2]))
    expect_true(all(log10(f$moran$p_value[drawn]) >= usr[3]))
  })
  drawn_png(function() {
    plot(f$moran, type = "scatter")
    expect_false(graphics::par("ylog"))
  })
})

test_that("the Moran scatter prints its line's slope and the global I of its weights", {
  f <- plot_fixture()
  drawn_png(function() {
    grDevices::dev.control("enable")
    plot(f$moran)
    shown <- unlist(lapply(grDevices::recordPlot()[[1]], function(op)
      Filter(is.character, as.list(op[[2]]))))
    x <- f$moran$x
    slope <- sum(x * f$moran$lag, na.rm = TRUE) / sum(x[!is.na(f$moran$lag)]^2, na.rm = TRUE)
    expect_true(any(grepl(paste0("slope ", format(slope, digits = 3)), shown, fixed = TRUE)))
  })
  # The univariate scatter adds the global I of global_moran() on the same weights.
  uni <- local_moran(f$sids, f$w, nsim = 99, seed = 1, threads = 2)
  drawn_png(function() {
    grDevices::dev.control("enable")
    plot(uni, type = "scatter")
    shown <- unlist(lapply(grDevices::recordPlot()[[1]], function(op)
      Filter(is.character, as.list(op[[2]]))))
    global <- global_moran(f$sids, f$w, nsim = 0)$statistic
    expect_true(any(grepl(paste0("global I ", format(global, digits = 3)), shown,
                          fixed = TRUE)))
  })
})

test_that("the significance map paints each band in its sequential colour", {
  f <- plot_fixture()
  res <- f$g
  bands <- significance_bands(res$p_value)
  cl <- tarnwick:::significance_classes(res)
  cols <- tarnwick:::significance_colors(cl)
  img <- drawn_png(function() plot(res, geometry = f$nc, type = "significance"))
  for (band in levels(cl)[1:3]) {
    present <- any(bands == band, na.rm = TRUE)
    painted <- sum(of_colour(img, cols[[band]]))
    if (present) expect_gt(painted, 50, label = band) else expect_lt(painted, 5, label = band)
  }
  # Darker for stronger evidence; none of the hot- and cold-spot colours.
  lum <- colSums(grDevices::col2rgb(cols[1:4]))
  expect_true(all(diff(lum) > 0))
  expect_lt(sum(of_colour(img, cluster_colors(res)[["Hot spot"]])), 5)
  expect_error(plot(res, type = "significance"), "geometry")
})

test_that("a cluster map and its significance map side by side", {
  f <- plot_fixture()
  img <- drawn_png(function() {
    graphics::par(mfrow = c(1, 2))
    plot(f$g, geometry = f$nc)
    plot(f$g, geometry = f$nc, type = "significance")
  }, width = 1600, height = 500)
  half <- ncol(img) / 2
  cl <- cluster_colors(f$g)
  sig <- tarnwick:::significance_colors(tarnwick:::significance_classes(f$g))
  left <- img[, seq_len(half), , drop = FALSE]
  right <- img[, half + seq_len(half), , drop = FALSE]
  expect_gt(sum(of_colour(left, cl[["Hot spot"]])), 50)
  expect_gt(sum(of_colour(right, sig[[1]])) + sum(of_colour(right, sig[[2]])), 50)
  expect_lt(sum(of_colour(right, cl[["Hot spot"]])), 5)
})

test_that("maps side by side in a par(mfrow = ) grid each keep their panel", {
  f <- plot_fixture()
  img <- drawn_png(function() {
    graphics::par(mfrow = c(1, 2))
    plot(f$geary, geometry = f$nc, main = "left")
    plot(f$g, geometry = f$nc, main = "right")
  }, 1600, 500, 100)
  grey <- of_colour(img, cluster_colors(f$geary)[["Not significant"]])
  columns <- which(colSums(grey) > 0)
  # Both halves hold a map (a restarted grid drew the second over the first).
  expect_true(any(columns < 800) && any(columns > 800))
  expect_gt(diff(range(columns[columns > 800])) / 800, 0.6)
})

# A plot recorded on one device and replayed on a PNG of another size, read back.
replayed_png <- function(draw, from, to) {
  skip_if_not_installed("png")
  src <- tempfile(fileext = ".png")
  on.exit(unlink(src), add = TRUE)
  grDevices::png(src, width = from[1], height = from[2], res = 72)
  grDevices::dev.control("enable")
  tryCatch({
    draw()
    recorded <- grDevices::recordPlot()
  }, finally = grDevices::dev.off())
  drawn_png(function() grDevices::replayPlot(recorded), to[1], to[2], 72)
}

test_that("a map or scatter recorded at one size and replayed at another is the plot drawn there", {
  f <- plot_fixture()
  long_title <- paste("Local Geary of the sudden infant death rate, 1979-84, in the",
                      "counties of North Carolina")
  cases <- list(
    list(what = "cluster map", draw = function() plot(f$geary, geometry = f$nc)),
    list(what = "map, long title", draw = function() plot(f$g, geometry = f$nc,
                                                          main = long_title)),
    list(what = "significance map", draw = function() plot(f$g, geometry = f$nc,
                                                           type = "significance")),
    list(what = "Moran scatter", draw = function() plot(f$moran, main = long_title)))
  sizes <- list(list(from = c(480, 480), to = c(1000, 420)),
                list(from = c(1000, 420), to = c(480, 480)),
                list(from = c(1200, 900), to = c(420, 360)))
  for (case in cases) for (size in sizes) {
    label <- paste0(case$what, ", ", paste(size$from, collapse = "x"), " replayed at ",
                    paste(size$to, collapse = "x"))
    replayed <- replayed_png(case$draw, size$from, size$to)
    fresh <- drawn_png(case$draw, size$to[1], size$to[2], 72)
    expect_identical(dim(replayed), dim(fresh), label = label)
    # Pixel by pixel the plot drawn afresh at the new size (not a thumbnail of the old
    # layout, nor a legend over the map).
    differ <- mean(abs(replayed - fresh) > 0.1)
    expect_lt(differ, 0.002, label = label)
    # And that plot uses its device: ink close to every side, none cut at a side.
    painted <- ink(replayed)
    rows <- which(rowSums(painted) > 0)
    cols <- which(colSums(painted) > 0)
    expect_false(any(painted[, c(1, size$to[1])]), label = label)
    # The map fills the device's width or its height (not a thumbnail of it).
    expect_gt(max(diff(range(cols)) / size$to[1], diff(range(rows)) / size$to[2]), 0.85,
              label = label)
  }
})

test_that("a map keeps its title within the device at every size", {
  f <- plot_fixture()
  title <- "Local G: SIDS rate 1979-84, 999 permutations, seed 1, alpha 0.05, mid-p"
  for (size in list(c(360, 300), c(480, 480), c(1400, 500))) {
    img <- drawn_png(function() plot(f$g, geometry = f$nc, main = title), size[1], size[2])
    dark <- img[, , 1] < 0.3 & img[, , 2] < 0.3 & img[, , 3] < 0.3
    # The title: the dark pixels above the map's first grey county.
    grey <- of_colour(img, cluster_colors(f$g)[["Not significant"]])
    top <- dark[seq_len(min(which(rowSums(grey) > 10)) - 1), , drop = FALSE]
    cols <- which(colSums(top) > 0)
    label <- paste(size, collapse = "x")
    # The title's text is there and stops short of both sides.
    expect_gt(diff(range(cols)), 0.3 * size[1], label = label)
    expect_gt(min(cols), 2, label = label)
    expect_lt(max(cols), size[1] - 2, label = label)
  }
})
