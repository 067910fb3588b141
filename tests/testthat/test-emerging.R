# Emerging hot spots and space-time outliers as an analyst meets them: planted patterns
# that must land in their classes under the defaults, pure noise that must stay quiet, the
# windows against plain local_gstar() calls, the trend test against simulation and peers.

# A 20 x 20 grid of values about 20 (sd 1) over `steps` steps; `offset[t]` is added to a
# 5 x 5 block in the upper left and taken from its twin in the lower right, so every step
# keeps its mean. `trend` is added to every value at each step after the first.
em_side <- 20
em_cells <- expand.grid(col = seq_len(em_side), row = seq_len(em_side))
em_block <- function(r, c, half = 1) which(em_cells$row %in% (r - half):(r + half) &
                                             em_cells$col %in% (c - half):(c + half))
em_cell <- function(r, c) which(em_cells$row == r & em_cells$col == c)
# The planted blocks are 5 x 5; their inner 3 x 3 cells have all their neighbours inside.
em_hot <- em_block(4, 4)
em_cold <- em_block(17, 17)

em_planted <- function(offset, seed = 1, trend = 0, extra = NULL) {
  set.seed(seed)
  steps <- length(offset)
  d <- expand.grid(cell = seq_len(em_side^2), step = seq_len(steps))
  d$v <- 20 + stats::rnorm(nrow(d)) + trend * (d$step - 1)
  d$v <- d$v + ifelse(d$cell %in% em_block(4, 4, 2), offset[d$step], 0) -
    ifelse(d$cell %in% em_block(17, 17, 2), offset[d$step], 0)
  if (!is.null(extra)) d$v <- d$v + extra(d)
  spacetime_cube(d, "cell", "step", "v", weights = grid_weights(em_side, em_side))
}

em_noise <- function(side, steps, seed) {
  set.seed(seed)
  d <- expand.grid(cell = seq_len(side^2), step = seq_len(steps))
  d$v <- stats::rnorm(nrow(d), 20)
  spacetime_cube(d, "cell", "step", "v", weights = grid_weights(side, side))
}

# The class of at least five of the nine cells of a block, or "none".
modal_class <- function(classes) {
  counts <- table(as.character(classes))
  if (max(counts) >= 5) names(counts)[which.max(counts)] else "none"
}

# Each class by the offset of its block at the ten steps; the cold twin must land in the
# same class of cold spots.
em_cases <- list(
  "New" = c(rep(0, 9), 4),
  "Consecutive" = c(rep(0, 7), 3, 3, 3),
  "Intensifying" = seq(1.2, 4, length.out = 10),
  "Persistent" = rep(3, 10),
  "Diminishing" = seq(4, 1.2, length.out = 10),
  "Sporadic" = c(0, 3, 0, 0, 3, 0, 0, 0, 0, 4),
  "Oscillating" = c(0, 0, -3, -3, 0, 0, 0, 0, 0, 4),
  "Historical" = c(rep(3, 9), -3)
)

test_that("each planted class and its cold twin land in their classes under the defaults", {
  # Noise alone makes a place a spot at some earlier step now and then (about one place
  # in three over nine steps at 0.05, which turns "New" into "Sporadic" or "Oscillating",
  # as the rules say), so a block's class is the class most of its inner cells get over
  # three draws of the noise.
  far <- setdiff(seq_len(em_side^2), c(em_block(4, 4, 3), em_block(17, 17, 3)))
  for (name in names(em_cases)) {
    hot <- cold <- quiet <- NULL
    for (seed in 1:3) {
      eh <- emerging_hotspots(em_planted(em_cases[[name]], seed), nsim = 499, seed = seed,
                              threads = 2)
      hot <- c(hot, as.character(eh$class[em_hot]))
      cold <- c(cold, as.character(eh$class[em_cold]))
      quiet <- c(quiet, mean(eh$class[far] == "No pattern"))
    }
    for (side in c("hot", "cold")) {
      got <- table(if (side == "hot") hot else cold)
      want <- paste(name, side, "spot")
      expect_equal(names(got)[which.max(got)], want, info = want)
      expect_gte(got[want] / sum(got), 0.4, label = want)
    }
    # Away from the blocks the map stays quiet.
    expect_gt(mean(quiet), 0.9, label = name)
  }
})

test_that("a one-cell spike is a hot spot at its own cell", {
  # One cell far above everything at the last step; its neighbours stay as they are.
  spike <- em_cell(10, 10)
  bump <- function(d) ifelse(d$cell == spike & d$step == 10, 12, 0)
  cube <- em_planted(rep(0, 10), seed = 6, extra = bump)
  eh <- emerging_hotspots(cube, nsim = 499, seed = 6, threads = 2)
  expect_equal(as.character(eh$final[spike]), "Hot spot")
  expect_true(as.character(eh$class[spike]) %in%
                c("New hot spot", "Sporadic hot spot", "Consecutive hot spot"))
  # With its own value held fixed the spike cannot make its own cell hot.
  held <- emerging_hotspots(cube, inference = "held", nsim = 499, seed = 6, threads = 2)
  expect_false(held$final[spike] == "Hot spot")
})

test_that("a cube-wide trend leaves the places alone under the default window", {
  # Every place falls by 0.5 a step (4.5 sd over the cube); a hot spot grows at the end.
  growing <- function(d) ifelse(d$cell %in% em_block(10, 10, 2) & d$step >= 7,
                                1.5 * (d$step - 5), 0)
  rest <- setdiff(seq_len(em_side^2), em_block(10, 10, 3))
  block <- NULL
  for (seed in 1:3) {
    cube <- em_planted(rep(0, 10), seed = seed, trend = -0.5, extra = growing)
    eh <- emerging_hotspots(cube, nsim = 499, seed = seed, threads = 2)
    block <- c(block, as.character(eh$class[em_block(10, 10)]))
    expect_lt(mean(eh$class[rest] != "No pattern"), 0.1)
    # The values fall everywhere: their trend says so, whatever the window.
    expect_gt(mean(eh$value_trend_p[rest] <= 0.05 & eh$value_trend_statistic[rest] < 0),
              0.8)
  }
  got <- table(block)
  expect_equal(names(got)[which.max(got)], "Consecutive hot spot")
  # Against the whole cube the early steps are hot and the late ones cold everywhere.
  whole <- emerging_hotspots(cube, window = "cube", nsim = 499, seed = 3, threads = 2)
  expect_gt(mean(whole$class[rest] == "Oscillating cold spot"), 0.5)
})

test_that("pure-noise cubes give trends and classes at about the nominal rate", {
  shares <- vapply(1:4, function(seed) {
    cube <- em_noise(20, 20, seed)
    st <- local_gstar_spacetime(cube, nsim = 199, seed = seed, threads = 2)
    eh <- emerging_hotspots(st)
    plain <- emerging_hotspots(st, trend_correction = "none")
    c(trend = mean(eh$trend_p <= 0.05), plain = mean(plain$trend_p <= 0.05),
      classed = mean(eh$class != "No pattern"), values = mean(eh$value_trend_p <= 0.05))
  }, double(4))
  share <- rowMeans(shares)
  # 1,600 locations: a share of 0.05 has a standard error of about 0.0055.
  expect_gt(share[["trend"]], 0.025)
  expect_lt(share[["trend"]], 0.07)
  # Without the correction the overlap of the neighbourhoods makes trends of noise.
  expect_gt(share[["plain"]], 0.1)
  expect_lt(share[["classed"]], 0.065)
  expect_gt(share[["values"]], 0.03)
  expect_lt(share[["values"]], 0.07)
})

test_that("each window is plain local_gstar() on its steps with the step's seed", {
  cube <- em_noise(5, 4, 7)
  w <- grid_weights(5, 5)
  n <- 25
  for (k in 0:2) {
    slab <- local_gstar_spacetime(cube, k = k, nsim = 99, seed = 21, threads = 2)
    for (t in 1:4) {
      from <- max(1, t - k)
      graph <- spacetime_weights(w, k = min(k, t - from), n_times = t - from + 1)
      rows <- (t - from) * n + seq_len(n)
      plain <- local_gstar(cube$values[((from - 1) * n + 1):(t * n)], graph, nsim = 99,
                           seed = 21 + (t - 1) * 2^32, threads = 1, obs = rows)
      mine <- slab[slab$time == t, ]
      expect_identical(mine$p_value, plain$p_value, info = paste(k, t))
      expect_identical(mine$statistic, plain$statistic, info = paste(k, t))
    }
  }
  step <- local_gstar_spacetime(cube, k = 0, window = "step", nsim = 99, seed = 21,
                                threads = 1)
  for (t in 1:4) {
    plain <- local_gstar(cube$values[(t - 1) * n + seq_len(n)], w, nsim = 99,
                         seed = 21 + (t - 1) * 2^32, threads = 1)
    expect_identical(step$z[step$time == t], plain$z)
  }
  expect_warning(local_gstar_spacetime(cube, k = 1, window = "step", nsim = 9, seed = 1,
                                       threads = 1), "`k = 1` is not used")
  whole <- local_gstar_spacetime(cube, k = 1, window = "cube", nsim = 99, seed = 21,
                                 threads = 1)
  plain <- local_gstar(cube$values, spacetime_weights(cube, k = 1), nsim = 99, seed = 21,
                       threads = 1)
  expect_identical(whole$p_value, plain$p_value)
})

test_that("every window gives the same rows for any threads, obs, chunks and adjustment", {
  cube <- em_noise(6, 5, 8)
  for (window in c("neighbourhood", "cube", "step")) {
    k <- if (window == "step") 0 else 2
    run <- function(...) as.data.frame(local_gstar_spacetime(cube, k = k, window = window,
                                                             nsim = 99, seed = 5, ...))
    one <- run(threads = 1)
    expect_identical(run(threads = 4), one, info = window)
    picked <- c(170, 3, 99, 40, 41)
    expect_identical(run(threads = 2, obs = picked), one[picked, ], info = window,
                     ignore_attr = "row.names")
    withr_chunk <- options(tarnwick.chunk_size = 7)
    chunked <- run(threads = 2)
    options(withr_chunk)
    expect_identical(chunked, one, info = window)
    # Adjusted over all location-times at once, not step by step.
    fdr <- suppressWarnings(local_gstar_spacetime(cube, k = k, window = window, nsim = 99,
                                                  seed = 5, threads = 2, p_adjust = "fdr",
                                                  alpha = 0.2))
    expect_equal(fdr$p_value, stats::p.adjust(one$p_raw, "fdr"), info = window)
    expect_identical(fdr$cluster == "Hot spot",
                     fdr$p_value <= 0.2 & one$quadrant %in% "High", info = window)
  }
})

# ---------------------------------------------------------------------------------------
# The trend test

test_that("compiled Mann-Kendall equals Kendall's and is fast on long series", {
  set.seed(5)
  x <- sample(1:40, 300, replace = TRUE)
  mk <- mann_kendall(x)
  # Pairs counted one by one.
  s <- sum(vapply(1:299, function(i) sum(sign(x[(i + 1):300] - x[i])), double(1)))
  expect_equal(mk$statistic, s)
  long <- mann_kendall(c(stats::rnorm(1e5), NA, 1:10))
  expect_equal(long$n, 100010L)
  expect_true(is.finite(long$z))
  skip_if_not(requireNamespace("Kendall", quietly = TRUE),
              "Kendall is absent: no comparison with its Mann-Kendall")
  ref <- Kendall::MannKendall(x)
  expect_equal(mk$statistic, as.numeric(ref$S))
  # Kendall returns its variance in single precision.
  expect_equal(mk$variance, as.numeric(ref$varS), tolerance = 1e-7)
  expect_equal(mk$tau, as.numeric(ref$tau), tolerance = 1e-6)
  expect_equal(mk$p_value, as.numeric(ref$sl), tolerance = 1e-6)
})

test_that("the estimated Hamed-Rao correction equals modifiedmk's", {
  skip_if_not(requireNamespace("modifiedmk", quietly = TRUE),
              "modifiedmk is absent: no comparison with mmkh()")
  # mmkh() sets options(scipen = 999) for the session; later tests format numbers.
  scipen <- getOption("scipen")
  on.exit(options(scipen = scipen), add = TRUE)
  for (seed in 1:5) {
    set.seed(seed)
    y <- as.numeric(stats::arima.sim(list(ar = 0.6), 50)) + seq(0, 1, length.out = 50)
    ref <- modifiedmk::mmkh(y)
    mine <- mann_kendall(y, correction = "hamed_rao")
    expect_equal(mine$variance_factor, unname(ref[["N/N*"]]), tolerance = 1e-10)
    expect_equal(mine$z, unname(ref[["Corrected Zc"]]), tolerance = 1e-10)
    expect_equal(mine$p_value, unname(ref[["new P-value"]]), tolerance = 1e-10)
  }
})

test_that("with known lag correlations the trend test holds its level on correlated noise", {
  # Moving sums of two: neighbouring values share a term, correlation 0.5 at lag 1.
  set.seed(9)
  e <- matrix(stats::rnorm(4000 * 21), 4000)
  ma <- e[, -1] + e[, -21]
  plain <- mann_kendall(ma)
  known <- mann_kendall(ma, correction = "hamed_rao", lag_correlation = 0.5)
  expect_gt(mean(plain$p_value <= 0.05), 0.1)
  expect_gt(mean(known$p_value <= 0.05), 0.035)
  expect_lt(mean(known$p_value <= 0.05), 0.065)
  # A real trend is still found.
  up <- mann_kendall(ma + rep(seq(0, 4, length.out = 20), each = 4000),
                     correction = "hamed_rao", lag_correlation = 0.5)
  expect_gt(mean(up$p_value <= 0.05), 0.6)
  expect_error(mann_kendall(ma, correction = "hamed_rao", lag_correlation = 2),
               "`lag_correlation`")
})

# ---------------------------------------------------------------------------------------
# Rules that a cube cannot meet

test_that("cubes too short for a class or a trend say so", {
  for (steps in 1:2) {
    cube <- em_planted(rep(3, steps))
    expect_warning(eh <- emerging_hotspots(cube, k = 0, nsim = 99, seed = 1, threads = 1),
                   paste0("has ", steps, " time step"))
    expect_true(all(is.na(eh$class)))
    # The per-step G* is kept.
    expect_true(any(attr(eh, "gstar")$cluster == "Hot spot"))
  }
  expect_warning(emerging_hotspots(em_planted(rep(3, 4)), k = 0, share = 0.7, nsim = 99,
                                   seed = 1, threads = 1), "no trend test reaches")
  expect_warning(emerging_hotspots(em_planted(rep(3, 8)), nsim = 99, seed = 1, threads = 1),
                 "`share = 0.9` of 8 time steps needs all 8")
  expect_no_warning(emerging_hotspots(em_planted(rep(3, 8)), share = 0.8, nsim = 99,
                                      seed = 1, threads = 1))
})

test_that("a factor location column drops unused levels; a raster needs values", {
  d <- expand.grid(site = paste0("s", 1:4), year = 1:3)
  d$v <- seq_len(12) + 10
  d$site <- factor(d$site, levels = c("s0", paste0("s", 1:4), "s9"))
  line <- matrix(0, 4, 4)
  line[cbind(1:3, 2:4)] <- 1
  line[cbind(2:4, 1:3)] <- 1
  cube <- spacetime_cube(d, "site", "year", "v", weights = line)
  expect_equal(as.character(cube$locations), paste0("s", 1:4))
  expect_identical(cube$values, d$v)
  skip_if_not_installed("terra")
  empty <- terra::rast(nrows = 4, ncols = 4, nlyrs = 3)
  expect_error(spacetime_cube(empty), "SpatRaster without values")
})

# ---------------------------------------------------------------------------------------
# Space-time clusters and outliers

# Ten steps of a high block and a low one (High-High, Low-Low clusters); then a high cell
# inside a low block and a low cell inside a high one (outliers).
test_that("planted clusters and outliers land in their outlier classes", {
  set.seed(4)
  d <- expand.grid(cell = seq_len(em_side^2), step = 1:10)
  d$v <- 20 + stats::rnorm(nrow(d))
  high <- em_block(4, 4, 2)
  low <- em_block(17, 17, 2)
  grid <- grid_weights(em_side, em_side)
  far <- setdiff(seq_len(em_side^2), c(em_block(4, 4, 3), em_block(17, 17, 3)))
  clusters <- d
  clusters$v <- clusters$v + 3 * (clusters$cell %in% high) - 3 * (clusters$cell %in% low)
  out <- spacetime_outliers(spacetime_cube(clusters, "cell", "step", "v", weights = grid),
                            nsim = 499, seed = 4, threads = 2)
  expect_s3_class(out, "tarnwick_outliers")
  expect_true(all(out$class[em_hot] == "Only High-High cluster"))
  expect_true(all(out$class[em_cold] == "Only Low-Low cluster"))
  expect_equal(out$n_high_high[em_cell(4, 4)], 10L)
  expect_gt(mean(out$class[far] == "Never significant"), 0.5)

  spike <- em_cell(4, 4)
  dip <- em_cell(17, 17)
  outliers <- d
  outliers$v <- outliers$v - 3 * (outliers$cell %in% setdiff(high, spike)) +
    4 * (outliers$cell == spike) + 3 * (outliers$cell %in% setdiff(low, dip)) -
    4 * (outliers$cell == dip)
  out <- spacetime_outliers(spacetime_cube(outliers, "cell", "step", "v", weights = grid),
                            nsim = 499, seed = 4, threads = 2)
  expect_equal(as.character(out$class[spike]), "Only High-Low outlier")
  expect_equal(as.character(out$class[dip]), "Only Low-High outlier")
  # A cell that is an outlier early and in a cluster late has several types.
  mixed <- outliers
  late <- mixed$step > 5 & mixed$cell %in% setdiff(high, spike)
  mixed$v[late] <- mixed$v[late] + 7
  out <- spacetime_outliers(spacetime_cube(mixed, "cell", "step", "v", weights = grid),
                            nsim = 499, seed = 4, threads = 2)
  expect_equal(as.character(out$class[spike]), "Multiple types")
  expect_gt(out$n_high_low[spike], 0L)
  expect_gt(out$n_high_high[spike], 0L)
  st <- attr(out, "moran")
  expect_identical(as.data.frame(spacetime_outliers(st)), as.data.frame(out))
  expect_error(spacetime_outliers(local_gstar_spacetime(spacetime_cube(
    mixed, "cell", "step", "v", weights = grid), nsim = 9, seed = 1, threads = 1)),
    "local_moran_spacetime")
})

test_that("pure noise leaves most places never significant in the outlier analysis", {
  cube <- em_noise(20, 10, 2)
  out <- spacetime_outliers(cube, nsim = 199, seed = 2, threads = 2)
  st <- attr(out, "moran")
  significant <- mean(!st$cluster %in% c("Not significant", "Undetermined"))
  expect_gt(significant, 0.03)
  expect_lt(significant, 0.07)
  # Ten steps at about 0.05 each: about 1 - 0.95^10 of the places are significant once.
  expect_lt(mean(out$class != "Never significant"), 1 - 0.95^10 + 0.06)
})

test_that("outlier and emerging classes map, in base graphics, ggplot2 and rasters", {
  skip_if_not_installed("terra")
  cube <- em_planted(em_cases$Persistent, seed = 1)
  r <- terra::rast(nrows = em_side, ncols = em_side, nlyrs = 10,
                   vals = matrix(cube$values, em_side^2))
  rc <- spacetime_cube(r)
  out <- spacetime_outliers(rc, nsim = 199, seed = 1, threads = 2)
  expect_s4_class(out, "SpatRaster")
  expect_equal(names(out), c("class", "n_high_high", "n_high_low", "n_low_high",
                             "n_low_low"))
  table <- attr(out, "table")
  labels <- terra::levels(out$class)[[1]]
  expect_equal(labels$class[terra::values(out$class, mat = FALSE)],
               as.character(table$class))
  expect_equal(as.character(table$class[em_cell(4, 4)]), "Only High-High cluster")
  skip_if_not_installed("sf")
  skip_if_not_installed("png")
  grid_sf <- sf::st_sf(id = seq_len(em_side^2), geometry = sf::st_make_grid(
    sf::st_bbox(c(xmin = 0, ymin = 0, xmax = em_side, ymax = em_side)),
    n = c(em_side, em_side)))
  eh <- emerging_hotspots(cube, nsim = 199, seed = 1, threads = 2)
  ol <- spacetime_outliers(cube, nsim = 199, seed = 1, threads = 2)
  pixels <- function(draw, col, width = 480, height = 480) {
    file <- tempfile(fileext = ".png")
    on.exit(unlink(file))
    grDevices::png(file, width = width, height = height)
    tryCatch({
      drawn <- draw()
      if (inherits(drawn, "ggplot")) print(drawn)
    }, finally = grDevices::dev.off())
    img <- png::readPNG(file)
    rgb <- grDevices::col2rgb(col)[, 1] / 255
    sum(abs(img[, , 1] - rgb[1]) < 0.02 & abs(img[, , 2] - rgb[2]) < 0.02 &
          abs(img[, , 3] - rgb[3]) < 0.02)
  }
  persistent <- emerging_colors()[["Persistent hot spot"]]
  hh <- outlier_colors()[["Only High-High cluster"]]
  # The legend fits the device: nothing drawn in the outermost columns, where a label
  # too long for its panel would be cut.
  edge <- function(draw, width, height) {
    file <- tempfile(fileext = ".png")
    on.exit(unlink(file))
    grDevices::png(file, width = width, height = height)
    tryCatch(draw(), finally = grDevices::dev.off())
    img <- png::readPNG(file)
    sum(img[, (width - 2):width, 1:3] < 0.9)
  }
  for (size in list(c(480, 480), c(1200, 900), c(400, 300))) {
    expect_gt(pixels(function() plot(eh, geometry = grid_sf), persistent, size[1], size[2]),
              100)
    expect_gt(pixels(function() plot(ol, geometry = grid_sf), hh, size[1], size[2]), 100)
    expect_equal(edge(function() plot(eh, geometry = grid_sf), size[1], size[2]), 0,
                 label = paste(size, collapse = " x "))
    expect_equal(edge(function() plot(ol, geometry = grid_sf), size[1], size[2]), 0,
                 label = paste(size, collapse = " x "))
  }
  skip_if_not_installed("ggplot2")
  expect_gt(pixels(function() ggplot2::autoplot(eh, geometry = grid_sf), persistent), 100)
  expect_gt(pixels(function() ggplot2::autoplot(ol, geometry = grid_sf), hh), 100)
  expect_gt(pixels(function() ggplot2::autoplot(ol, geometry = grid_sf),
                   outlier_colors()[["Only Low-Low cluster"]]), 100)
})

test_that("the emerging map's legend is whole and readable at 480 x 480 and 1200 x 900", {
  skip_if_not_installed("sf")
  grid_sf <- sf::st_sf(id = seq_len(em_side^2), geometry = sf::st_make_grid(
    sf::st_bbox(c(xmin = 0, ymin = 0, xmax = em_side, ymax = em_side)),
    n = c(em_side, em_side)))
  eh <- emerging_hotspots(em_planted(em_cases[["Intensifying"]], 1), nsim = 199, seed = 1,
                          threads = 2)
  # Every class, as the longest labels a map can have: the legend of a real map shows
  # only the classes present, here all of them.
  every <- eh
  every$class <- factor(rep_len(levels(eh$class), nrow(eh)), levels = levels(eh$class))
  # The strings of a PDF of the device's size in points (a PNG at 72 dpi), with the size
  # each is set in.
  set_in <- function(draw, width, height) {
    file <- tempfile(fileext = ".pdf")
    on.exit(unlink(file))
    grDevices::pdf(file, width = width / 72, height = height / 72, compress = FALSE,
                   useKerning = FALSE)
    tryCatch(draw(), finally = grDevices::dev.off())
    lines <- readLines(file, warn = FALSE)
    ops <- regmatches(lines, regexec(paste0("([0-9.]+) [0-9.-]+ [0-9.-]+ [0-9.]+ ([0-9.-]+) ",
                                            "([0-9.-]+) Tm \\(((\\\\.|[^\\\\)])*)\\) Tj"),
                                     lines))
    ops <- Filter(length, ops)
    data.frame(size = as.numeric(vapply(ops, `[`, "", 2)),
               x = as.numeric(vapply(ops, `[`, "", 3)),
               text = gsub("\\\\(.)", "\\1", vapply(ops, `[`, "", 5)))
  }
  for (size in list(c(480, 480), c(1200, 900))) {
    for (res in list(eh, every)) {
      strings <- set_in(function() plot(res, geometry = grid_sf), size[1], size[2])
      counts <- table(res$class)
      labels <- sprintf("%s (%d)", names(counts), as.vector(counts))[counts > 0]
      shown <- strings[strings$text %in% labels, ]
      where <- paste(size, collapse = " x ")
      # Each label once, whole, at a size that reads at arm's length: at least 9 points on
      # a device of 12, and larger on the larger device.
      expect_setequal(shown$text, labels)
      expect_equal(nrow(shown), length(labels), label = where)
      expect_gte(min(shown$size), if (size[1] > 1000) 12 else 9, label = where)
      # On the device: no label starts or ends beyond its edge.
      expect_true(all(shown$x >= 0 & shown$x < size[1]), label = where)
    }
  }
})

test_that("the classes of every map are told apart: no two tones alike", {
  # Distances in CIELAB (a difference of about 10 is plain to see side by side).
  apart <- function(cols) {
    lab <- grDevices::convertColor(t(grDevices::col2rgb(cols)) / 255, from = "sRGB",
                                   to = "Lab")
    d <- as.matrix(stats::dist(lab))
    dimnames(d) <- list(names(cols), names(cols))
    diag(d) <- Inf
    d
  }
  # Every emerging class from every other (Missing is left blank, outlined, and has no
  # fill to compare).
  em <- apart(emerging_colors()[setdiff(tarnwick:::emerging_levels, "Missing")])
  closest <- which(em == min(em), arr.ind = TRUE)[1, ]
  expect_gt(min(em), 12, label = paste(rownames(em)[closest], collapse = " and "))
  ol <- apart(outlier_colors()[setdiff(tarnwick:::outlier_levels, "Missing")])
  expect_gt(min(ol), 12)
  # The join counts' untested zeros from the non-significant ones.
  untested <- cluster_colors(factor(c("Not tested", "Not significant")))
  expect_gt(apart(untested)[1, 2], 15)
  # Multivariate Geary's similar neighbours have no high or low: not in the red of a hot
  # class (a hue away from red's, in HCL).
  positive <- cluster_colors(factor("Positive"))[["Positive"]]
  luv <- grDevices::convertColor(t(grDevices::col2rgb(positive)) / 255, from = "sRGB",
                                 to = "Luv")
  hue <- (atan2(luv[3], luv[2]) * 180 / pi) %% 360
  expect_false(hue < 40 || hue > 340, label = paste("hue of Positive:", hue))
})

test_that("small multiples show every step, a lon/lat raster true to shape, in base and ggplot2", {
  skip_if_not_installed("terra")
  skip_if_not_installed("png")
  # 20 x 20 cells of one degree at 50-70 degrees north: on the ground the area is half as
  # wide as it is high (cos 60 = 0.5). A hot block in every step.
  steps <- 4
  vals <- matrix(stats::rnorm(400 * steps, 20), 400)
  vals[em_block(4, 4, 2), ] <- vals[em_block(4, 4, 2), ] + 5
  r <- terra::rast(nrows = 20, ncols = 20, nlyrs = steps, xmin = 0, xmax = 20, ymin = 50,
                   ymax = 70, crs = "EPSG:4326", vals = vals)
  st <- local_gstar_spacetime(spacetime_cube(r), nsim = 99, seed = 1, threads = 2)
  cols <- cluster_colors(st$cluster)
  # The box of the pixels painted in a class colour, as width over height.
  painted_shape <- function(draw, width = 700, height = 700) {
    file <- tempfile(fileext = ".png")
    on.exit(unlink(file))
    grDevices::png(file, width = width, height = height)
    tryCatch({
      drawn <- draw()
      if (inherits(drawn, "ggplot")) print(drawn)
    }, finally = grDevices::dev.off())
    img <- png::readPNG(file)
    hit <- Reduce(`|`, lapply(cols[c("Hot spot", "Not significant", "Cold spot")],
                              function(col) {
      rgb <- grDevices::col2rgb(col)[, 1] / 255
      abs(img[, , 1] - rgb[1]) < 0.02 & abs(img[, , 2] - rgb[2]) < 0.02 &
        abs(img[, , 3] - rgb[3]) < 0.02
    }))
    diff(range(which(colSums(hit) > 0))) / diff(range(which(rowSums(hit) > 0)))
  }
  expect_equal(painted_shape(function() plot(st, times = 1, legend = FALSE)), 0.5,
               tolerance = 0.05)
  skip_if_not_installed("ggplot2")
  p <- ggplot2::autoplot(st)
  built <- ggplot2::ggplot_build(p)
  expect_equal(nrow(built$layout$layout), steps)
  expect_equal(p$coordinates$ratio, 2, tolerance = 1e-9)
  expect_equal(painted_shape(function() ggplot2::autoplot(st, times = 1) +
                               ggplot2::theme(legend.position = "none")), 0.5,
               tolerance = 0.05)
  # The hot block is drawn in every step's panel.
  hot <- built$data[[1]]
  expect_equal(sort(unique(hot$PANEL[hot$fill == cols[["Hot spot"]]])),
               factor(seq_len(steps)))
})

test_that("sfdep's emerging hot-spot analysis finds the same planted blocks", {
  skip_if_not(requireNamespace("sfdep", quietly = TRUE) &&
                requireNamespace("sf", quietly = TRUE),
              "sfdep is absent: no comparison with emerging_hotspot_analysis()")
  grid_sf <- sf::st_sf(cell = seq_len(em_side^2), geometry = sf::st_make_grid(
    sf::st_bbox(c(xmin = 0, ymin = 0, xmax = em_side, ymax = em_side)),
    n = c(em_side, em_side)))
  for (name in c("Persistent", "Intensifying", "New")) {
    cube <- em_planted(em_cases[[name]], 1)
    d <- data.frame(cell = rep(seq_len(em_side^2), 10), step = rep(1:10, each = em_side^2),
                    v = cube$values)
    spt <- sfdep::spacetime(d, grid_sf, .loc_col = "cell", .time_col = "step")
    set.seed(1)
    theirs <- suppressMessages(sfdep::emerging_hotspot_analysis(spt, "v", k = 1,
                                                               nsim = 199))
    theirs <- theirs$classification[match(seq_len(em_side^2), theirs$location)]
    ours <- emerging_hotspots(cube, nsim = 199, seed = 1, threads = 2)
    top <- function(x) names(sort(-table(x)))[1]
    expect_equal(top(theirs[em_hot]), paste(tolower(name), "hotspot"))
    expect_equal(top(as.character(ours$class[em_hot])), paste(name, "hot spot"))
    expect_equal(top(theirs[em_cold]), paste(tolower(name), "coldspot"))
  }
})
