# Space-time cubes, their neighbour graph, G* over a cube, the Mann-Kendall test and the
# emerging hot-spot classes, as a user meets them.

# Five locations on a line with unequal weights, a diagonal entry (kept but ignored) and
# location 5 an island.
st_line <- function() {
  m <- matrix(0, 5, 5, dimnames = list(paste0("p", 1:5), paste0("p", 1:5)))
  m[cbind(1:3, 2:4)] <- c(1, 2, 0.5)
  m[cbind(2:4, 1:3)] <- c(3, 1, 1)
  m[2, 2] <- 4
  m
}

st_long <- function(n_loc = 5, n_time = 4, seed = 1) {
  set.seed(seed)
  d <- expand.grid(where = paste0("p", seq_len(n_loc)), when = seq_len(n_time),
                   stringsAsFactors = FALSE)
  d$v <- round(stats::runif(nrow(d), 1, 9), 1)
  d
}

test_that("a cube is built from long data, in location order, with NA values missing", {
  d <- st_long()
  d$v[7] <- NA
  shuffled <- d[c(20:11, 1:10), ]
  cube <- spacetime_cube(shuffled, "where", "when", "v", weights = st_line())
  expect_equal(cube$locations, paste0("p", 1:5))
  expect_equal(cube$times, 1:4)
  expect_identical(cube$values, d$v)
  st <- local_gstar_spacetime(cube, nsim = 49, seed = 1, threads = 1)
  expect_equal(as.character(st$cluster[7]), "Missing")
  expect_equal(st$location[7], "p2")
  expect_equal(st$time[7], 2L)

  # Region ids of the weights put the locations in their order.
  w <- st_line()[5:1, 5:1]
  cube2 <- spacetime_cube(d, "where", "when", "v", weights = w)
  expect_equal(cube2$locations, paste0("p", 5:1))
  expect_identical(cube2$values[1:5], d$v[5:1])
  # Ordered-factor and Date times, a factor location column.
  d$when_f <- factor(c("q1", "q2", "q3", "q4")[d$when], levels = c("q1", "q2", "q3", "q4"),
                     ordered = TRUE)
  d$day <- as.Date("2020-01-01") + 7 * (4 - d$when)
  d$site <- factor(d$where, levels = paste0("p", 1:5))
  expect_equal(as.character(spacetime_cube(d, "site", "when_f", "v", st_line())$times),
               c("q1", "q2", "q3", "q4"))
  by_day <- spacetime_cube(d, "where", "day", "v", st_line())
  expect_identical(by_day$values[1:5], d$v[16:20])
})

test_that("cube errors name the argument and the first missing location-time", {
  d <- st_long()
  cases <- list(
    list(d[-c(8, 14), ], "no row for location \"p3\" at time 2 \\(1 more"),
    list(rbind(d, d[9, ]), "more than one row for location \"p4\" at time 2"),
    list(transform(d, when = as.character(when)), "`time`.*Date, POSIXct.*as.Date"),
    list(transform(d, when = when + 0.5), "`time`.*whole numbers"),
    list(transform(d, v = as.character(v)), "`value`.*must be numeric")
  )
  for (case in cases)
    expect_error(spacetime_cube(case[[1]], "where", "when", "v", weights = st_line()),
                 case[[2]])
  expect_error(spacetime_cube(d, "where", "when", "nope", st_line()), "`value`.*no column")
  expect_error(spacetime_cube(d, "where", "when", "v"), "`weights` must give")
  expect_error(spacetime_cube(d, "where", "when", "v", weights = st_line()[1:4, 1:4]),
               "Location \"p5\" is not among them")
  expect_error(spacetime_cube(as.list(d), "where", "when", "v"), "`data` must be")
  cube <- spacetime_cube(d, "where", "when", "v", st_line())
  expect_error(local_gstar_spacetime(cube, k = 4), "`k` must be at most .*\\(3\\)")
  expect_error(local_gstar_spacetime(d), "`cube` must be a space-time cube")
  expect_error(local_gstar_spacetime(cube, obs = 21), "`obs`.*1..20")
  d$v[3] <- -1
  signed <- spacetime_cube(d, "where", "when", "v", st_line())
  expect_warning(local_gstar_spacetime(signed, nsim = 9, seed = 1, threads = 1),
                 "^`cube` \\(values \"v\"\\) has 1 negative value")
})

# The space-time neighbours from their definition, one location-time at a time.
st_reference_rows <- function(m, n_time, k) {
  n <- nrow(m)
  diag(m) <- 0
  rows <- list()
  for (t in seq_len(n_time)) for (i in seq_len(n)) {
    nbr <- which(m[i, ] != 0)
    self_w <- if (length(nbr)) mean(m[i, nbr]) else 1
    col <- (t - 1) * n + nbr
    w <- m[i, nbr]
    for (l in seq_len(k)) {
      if (t - l < 1) break
      col <- c(col, (t - l - 1) * n + i, (t - l - 1) * n + nbr)
      w <- c(w, self_w, m[i, nbr])
    }
    rows[[length(rows) + 1]] <- list(col = col - 1, w = w)
  }
  rows
}

test_that("the space-time graph has the neighbours of the definition, in order", {
  m <- st_line()
  for (k in 0:3) for (n_time in c(1, 4)) {
    if (k > n_time - 1) next
    g <- spacetime_weights(m, k = k, n_times = n_time)
    ref <- st_reference_rows(m, n_time, k)
    case <- paste("k =", k, "steps =", n_time)
    expect_equal(g$n, 5L * n_time)
    expect_identical(diff(g$row_ptr), lengths(lapply(ref, `[[`, "col")), info = case)
    expect_identical(g$col_idx, as.integer(unlist(lapply(ref, `[[`, "col"))), info = case)
    expect_equal(g$weights, unname(unlist(lapply(ref, `[[`, "w"))), info = case)
  }
  expect_error(spacetime_weights(m, k = 1), "`n_times`")
  expect_error(spacetime_weights(m, k = -1, n_times = 3), "`k` must be a single whole")
})

test_that("one time step with k = 0 is plain local_gstar bit for bit, also on a raster", {
  d <- st_long(n_time = 1)
  cube <- spacetime_cube(d, "where", "when", "v", weights = st_line())
  for (mid in c(TRUE, FALSE)) for (inference in c("drawn", "held", "analytical"))
    for (window in c("neighbourhood", "cube", "step")) {
    st <- local_gstar_spacetime(cube, k = 0, window = window, inference = inference,
                                nsim = 199, seed = 11, threads = 2, mid_p = mid,
                                p_adjust = "fdr")
    plain <- as.data.frame(local_gstar(d$v, st_line(), inference = inference, nsim = 199,
                                       seed = 11, threads = 2, mid_p = mid,
                                       p_adjust = "fdr"))
    rownames(plain) <- NULL
    same <- setdiff(names(plain), "id")
    expect_identical(names(st), c("id", "location", "time", same))
    expect_identical(as.data.frame(st)[same], plain[same])
  }
  skip_if_not_installed("terra")
  r <- terra::rast(nrows = 6, ncols = 7, vals = (1:42 %% 9) + 1)
  rc <- spacetime_cube(r)
  st <- local_gstar_spacetime(rc, k = 0, nsim = 99, seed = 5, threads = 1)
  plain <- local_gstar(r, nsim = 99, seed = 5, threads = 1)
  expect_identical(st$statistic, terra::values(plain$statistic, mat = FALSE))
  expect_identical(st$p_value, terra::values(plain$p_value, mat = FALSE))
})

test_that("space-time G* is identical for 1, 2 and all threads, with obs and futures", {
  d <- st_long(n_loc = 5, n_time = 6, seed = 3)
  cube <- spacetime_cube(d, "where", "when", "v", weights = st_line())
  run <- function(...) as.data.frame(local_gstar_spacetime(cube, k = 2, nsim = 299,
                                                             seed = 99, ...))
  one <- run(threads = 1)
  expect_identical(run(threads = 2), one)
  expect_identical(run(threads = parallel::detectCores()), one)
  sub <- local_gstar_spacetime(cube, k = 2, nsim = 299, seed = 99, threads = 2,
                               obs = c(30, 2, 17))
  expect_identical(as.data.frame(sub), one[c(30, 2, 17), ], ignore_attr = "row.names")
  expect_equal(sub$location, c("p5", "p2", "p2"))
  # One-sided: only hot spots, with the p-values of G* on the space-time graph.
  hot <- local_gstar_spacetime(cube, k = 2, window = "cube", nsim = 299, seed = 99,
                               threads = 2, alternative = "greater", alpha = 0.2)
  plain <- local_gstar(cube$values, spacetime_weights(cube, k = 2), nsim = 299, seed = 99,
                       threads = 1, alternative = "greater", alpha = 0.2)
  expect_identical(hot$p_value, plain$p_value)
  expect_false("Cold spot" %in% hot$cluster)
  expect_true("Hot spot" %in% hot$cluster)
  skip_if_not_installed("future")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(run(threads = 1, backend = "future"), one)
})

# ---------------------------------------------------------------------------------------
# Mann-Kendall

test_that("Mann-Kendall matches a hand-worked series with ties and a direct computation", {
  # 2 1 2 3 3: S = 1 + 3 + 2 + 0 = 6; ties: two 2s and two 3s.
  hand <- mann_kendall(c(2, 1, 2, 3, 3))
  variance <- (5 * 4 * 15 - 2 * (2 * 1 * 9)) / 18
  expect_equal(hand$statistic, 6)
  expect_equal(hand$variance, variance)
  expect_equal(hand$tau, 6 / sqrt((10 - 2) * 10))
  expect_equal(hand$z, 5 / sqrt(variance))
  expect_equal(hand$p_value, 2 * pnorm(-5 / sqrt(variance)))

  direct <- function(x) {
    x <- x[!is.na(x)]
    n <- length(x)
    s <- 0
    for (i in seq_len(n - 1)) for (j in (i + 1):n) s <- s + sign(x[j] - x[i])
    t <- table(x)
    v <- (n * (n - 1) * (2 * n + 5) - sum(t * (t - 1) * (2 * t + 5))) / 18
    z <- if (s > 0) (s - 1) / sqrt(v) else if (s < 0) (s + 1) / sqrt(v) else 0
    c(s, s / sqrt((n * (n - 1) / 2 - sum(t * (t - 1) / 2)) * n * (n - 1) / 2), v, z,
      2 * (1 - pnorm(abs(z))))
  }
  set.seed(4)
  m <- matrix(sample(1:6, 12 * 15, replace = TRUE), 12)
  m[3, c(2, 9)] <- NA
  m[5, ] <- m[5, ] + (1:15) / 2
  got <- mann_kendall(m)
  want <- t(apply(m, 1, direct))
  expect_equal(unname(as.matrix(got[c("statistic", "tau", "variance", "z", "p_value")])),
               unname(want), tolerance = 1e-12)
  expect_equal(got$n, c(15L, 15L, 13L, rep(15L, 9)))
  expect_true(all(is.na(mann_kendall(rbind(rep(2, 5), c(1, NA, NA, NA, NA)))$p_value)))
  expect_error(mann_kendall("a"), "`x` must be a numeric vector")
})

# ---------------------------------------------------------------------------------------
# Class rules

# Hot (H), cold (C) and not significant (N) steps of one location; trend "up", "down" or
# "flat" z-scores. Each class with a series that lands in it and a near miss that does not.
class_cases <- read.table(header = TRUE, stringsAsFactors = FALSE, text = "
  steps       trend  class
  NNNNNNNNNH  flat   New
  NNNNNHNNNH  flat   Sporadic
  NNNNNNNHHH  flat   Consecutive
  NNNNHNNHHH  flat   Sporadic
  HHHHHHHHHH  up     Intensifying
  NHHHHHHHHH  up     Intensifying
  NNHHHHHHHH  up     Consecutive
  HHHHHHHHHH  flat   Persistent
  NHHHHHHHHH  flat   Persistent
  HHHHHHHHHN  flat   Historical
  HHHHHHHHHH  down   Diminishing
  NNHHHHHHHH  down   Consecutive
  HNHNNHNNNH  flat   Sporadic
  HNHNNCNNNH  flat   Oscillating
  CCNNNNNNNH  flat   Oscillating
  CCNNNNNNNN  flat   No_pattern
  HHHHHHHHNN  flat   No_pattern
  HHHHHHHHHC  flat   Oscillating_other
  NNNNNNNNNN  up     No_pattern
")

class_z <- list(up = 1:10, down = 10:1, flat = rep(c(0, 1), 5))

run_class_cases <- function(cases, side) {
  mirror <- side == "cold"
  flip <- function(s) chartr("HC", "CH", s)
  steps <- if (mirror) flip(cases$steps) else cases$steps
  words <- c(H = "Hot spot", C = "Cold spot", N = "Not significant")
  state <- t(vapply(strsplit(steps, ""), function(ch) unname(words[ch]), character(10)))
  z <- t(vapply(cases$trend, function(tr) {
    v <- class_z[[tr]]
    if (mirror) -v else v
  }, double(10)))
  own <- if (mirror) "cold spot" else "hot spot"
  other <- if (mirror) "hot spot" else "cold spot"
  want <- ifelse(cases$class == "No_pattern", "No pattern",
                 ifelse(cases$class == "Oscillating_other", paste("Oscillating", other),
                        paste(cases$class, own)))
  got <- emerging_classes(state, z)
  list(got = as.character(got$class), want = want, table = got)
}

test_that("each class rule takes its series and refuses the near miss, hot and cold", {
  expect_false(mann_kendall(class_z$flat)$p_value <= 0.05)
  for (side in c("hot", "cold")) {
    res <- run_class_cases(class_cases, side)
    for (i in seq_len(nrow(class_cases)))
      expect_equal(res$got[i], res$want[i], info = paste(side, class_cases$steps[i],
                                                        class_cases$trend[i]))
  }
  res <- run_class_cases(class_cases, "hot")$table
  expect_equal(res$share_hot[1:2], c(0.1, 0.2))
  expect_equal(res$n_cold[14], 1L)
  # The share sets the threshold: 8 of 10 hot steps with a rising trend at share 0.8.
  eight <- rbind(rep(c("Not significant", "Hot spot"), c(2, 8)))
  expect_equal(as.character(emerging_classes(eight, rbind(1:10))$class), "Consecutive hot spot")
  expect_equal(as.character(emerging_classes(eight, rbind(1:10), share = 0.8)$class),
               "Intensifying hot spot")
  expect_equal(as.character(emerging_classes(eight, rbind(1:10), trend_alpha = 0)$class),
               "Consecutive hot spot")
  expect_error(emerging_classes(eight, rbind(1:10), share = 0.5), "`share`")
  expect_error(emerging_classes(eight, rbind(1:9)), "`z` must be a numeric matrix")
})

# A 7 x 7 grid over 10 years: a block whose values rise from the start, one that jumps in
# the last year only, and a cold corner throughout.
st_grid_cube <- function() {
  set.seed(8)
  cells <- expand.grid(col = 1:7, row = 1:7)
  d <- expand.grid(cell = 1:49, year = 2001:2010)
  d$v <- 10 + stats::runif(nrow(d), -1, 1)
  rising <- cells$row %in% 2:4 & cells$col %in% 2:4
  jump <- cells$row %in% 5:7 & cells$col %in% 5:7
  cold <- cells$row %in% 6:7 & cells$col %in% 1:2
  d$v <- d$v + ifelse(rising[d$cell], 4 + 1.5 * (d$year - 2000), 0) +
    ifelse(jump[d$cell] & d$year == 2010, 40, 0) - ifelse(cold[d$cell], 8.5, 0)
  spacetime_cube(d, "cell", "year", "v", weights = grid_weights(7, 7))
}

test_that("emerging_hotspots finds constructed patterns and binds one row per location", {
  cube <- st_grid_cube()
  # Against the whole period (the cube window) the rising block grows ever hotter.
  eh <- emerging_hotspots(cube, k = 1, window = "cube", nsim = 199, seed = 2, threads = 2)
  expect_s3_class(eh, "tarnwick_emerging")
  expect_equal(nrow(eh), 49L)
  expect_equal(rownames(eh), as.character(1:49))
  expect_equal(as.character(eh$class[17]), "Intensifying hot spot")   # row 3, col 3
  expect_equal(as.character(eh$class[41]), "New hot spot")            # row 6, col 6
  expect_equal(as.character(eh$class[43]), "Persistent cold spot")    # row 7, col 1
  expect_gt(eh$trend_tau[17], 0.8)
  expect_equal(as.character(eh$final[41]), "Hot spot")
  # The same from the G* result, and the G* settings refused with a result.
  st <- attr(eh, "gstar")
  expect_identical(as.data.frame(emerging_hotspots(st)), as.data.frame(eh))
  expect_error(emerging_hotspots(st, nsim = 9), "`nsim` is a setting of the space-time G")
  expect_error(emerging_hotspots(local_gstar_spacetime(cube, nsim = 9, seed = 1,
                                                       threads = 1, obs = 1:5)),
               "some location-times only")
  skip_if_not_installed("sf")
  grid_sf <- sf::st_sf(id = 1:49, geometry = sf::st_make_grid(
    sf::st_bbox(c(xmin = 0, ymin = 0, xmax = 7, ymax = 7)), n = c(7, 7)))
  bound <- cbind(grid_sf, as.data.frame(eh))
  expect_equal(as.character(bound$class), as.character(eh$class))
  skip_if_not_installed("png")
  drawn <- function(draw) {
    file <- tempfile(fileext = ".png")
    on.exit(unlink(file))
    grDevices::png(file, width = 600, height = 400)
    tryCatch(draw(), finally = grDevices::dev.off())
    img <- png::readPNG(file)
    function(col) {
      rgb <- grDevices::col2rgb(col)[, 1] / 255
      sum(abs(img[, , 1] - rgb[1]) < 0.02 & abs(img[, , 2] - rgb[2]) < 0.02 &
            abs(img[, , 3] - rgb[3]) < 0.02)
    }
  }
  # The class map paints the squares of each class in its colour, in proportion.
  pixels <- drawn(function() plot(eh, geometry = grid_sf))
  cols <- emerging_colors()
  for (cl in c("Intensifying hot spot", "New hot spot", "Persistent cold spot"))
    expect_gt(pixels(cols[[cl]]), 200, label = cl)
  expect_equal(pixels(cols[["Diminishing hot spot"]]), 0)
  expect_gt(pixels(cols[["Persistent cold spot"]]) / pixels(cols[["New hot spot"]]), 0.2)
  # Small multiples: the hot block in every panel drawn, the jump of 2010 in its panel only.
  hot <- cluster_colors(st)[["Hot spot"]]
  early <- drawn(function() plot(st, geometry = grid_sf, times = c(1, 5)))
  late <- drawn(function() plot(st, geometry = grid_sf, times = c(1, 10), main = "G*"))
  expect_gt(early(hot), 100)
  expect_gt(late(hot), early(hot) * 1.3)
  # The graded classes: the strongest hot class where the block is, none where nothing is.
  expect_true("Hot spot (99%)" %in% st$hotspot)
  graded <- drawn(function() plot(st, geometry = grid_sf, times = 10, classes = "hotspot"))
  expect_gt(graded("#b2182b"), 100)
  expect_error(plot(st, geometry = grid_sf, classes = "bins"), "`classes` must be")
  expect_error(plot(eh), "`geometry` is needed")
  expect_error(plot(st, geometry = grid_sf, times = 11), "`times` must give")
})

test_that("a raster cube takes its layers in time order and gives a class raster", {
  skip_if_not_installed("terra")
  cube <- st_grid_cube()
  vals <- matrix(cube$values, 49)
  r <- terra::rast(nrows = 7, ncols = 7, nlyrs = 10, vals = vals[, 10:1])
  terra::time(r) <- as.Date("2001-06-01") + 365 * (9:0)
  rc <- spacetime_cube(r)
  expect_identical(rc$values, cube$values)
  expect_equal(format(rc$times[1]), "2001-06-01")
  er <- emerging_hotspots(rc, nsim = 199, seed = 2, threads = 1)
  eh <- emerging_hotspots(cube, nsim = 199, seed = 2, threads = 1)
  expect_s4_class(er, "SpatRaster")
  expect_equal(names(er), c("class", "trend_statistic", "trend_tau", "trend_p",
                            "value_trend_statistic", "value_trend_tau", "value_trend_p",
                            "share_hot", "share_cold"))
  expect_true(terra::is.factor(er$class))
  labels <- terra::levels(er$class)[[1]]
  expect_equal(labels$class[terra::values(er$class, mat = FALSE)],
               as.character(eh$class))
  expect_equal(terra::values(er$trend_tau, mat = FALSE), eh$trend_tau)
  expect_equal(nrow(terra::coltab(er$class)[[1]]), nlevels(eh$class))
  # Without times the layers are the steps in their order.
  plain <- spacetime_cube(terra::rast(nrows = 7, ncols = 7, nlyrs = 10, vals = vals))
  expect_identical(plain$values, cube$values)
  expect_equal(plain$times, 1:10)
})

test_that("a text progress bar moves through a space-time call, whose rows stay the same", {
  skip_if_not_installed("progressr")
  d <- st_long(n_loc = 5, n_time = 12, seed = 6)
  cube <- spacetime_cube(d, "where", "when", "v", weights = st_line())
  run <- function() local_gstar_spacetime(cube, nsim = 49, seed = 4, threads = 1)
  whole <- run()
  old <- options(tarnwick.chunk_size = 15, progressr.enable = TRUE)
  on.exit(options(old))
  path <- tempfile("bar")
  con <- file(path, "w")
  res <- progressr::with_progress(run(), handlers = progressr::handler_txtprogressbar(
    file = con, style = 3))
  close(con)
  text <- paste(readLines(path, warn = FALSE), collapse = "")
  percent <- as.numeric(regmatches(text, gregexpr("[0-9]+(?=%)", text, perl = TRUE))[[1]])
  expect_true(all(c(25, 50, 75, 100) %in% percent))
  expect_identical(as.data.frame(res), as.data.frame(whole))
})

test_that("Ctrl-C stops a long space-time call and leaves the session as it was", {
  skip_on_os("windows")
  dir <- tempfile("st-interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  log <- file.path(dir, "log")
  script <- file.path(dir, "child.R")
  # A call of minutes (10^5 location-times, 17 neighbours, 50,000 permutations); "back"
  # tells whether it ended by the interrupt, "same" whether a small call then repeats
  # its bits.
  writeLines(c(
    child_log_writer(log),
    "d <- expand.grid(cell = 1:10000, step = 1:10)",
    "d$v <- runif(nrow(d), 1, 2)",
    "cube <- spacetime_cube(d, 'cell', 'step', 'v', weights = grid_weights(100, 100))",
    "small <- function() local_gstar_spacetime(cube, nsim = 99, seed = 5, threads = 2,",
    "                                          obs = 1:30)",
    "before <- small()",
    "say('pid', Sys.getpid())",
    "say('ready', 1)",
    "r <- tryCatch(local_gstar_spacetime(cube, nsim = 50000, seed = 1, threads = 2),",
    "              interrupt = function(e) 'interrupted')",
    "say('back', identical(r, 'interrupted'))",
    "say('same', identical(small(), before))"
  ), script)
  system2(file.path(R.home("bin"), "Rscript"), script, wait = FALSE,
          stdout = file.path(dir, "printed"), stderr = file.path(dir, "printed"))
  reader <- child_log_reader(log)
  field <- reader$field
  wait_for <- reader$wait_for
  expect_false(is.null(wait_for("ready")))
  pid <- as.integer(field("pid"))
  on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE)
  Sys.sleep(1)
  tools::pskill(pid, tools::SIGINT)
  expect_identical(wait_for("back"), "TRUE")
  expect_identical(wait_for("same"), "TRUE")
})
