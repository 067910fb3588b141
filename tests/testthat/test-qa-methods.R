# The methods of a result on the subsets and corner cases an analyst meets: results
# without the columns a plot needs, results with nothing to draw.

test_that("a scatter plot without the columns or the points it needs says so", {
  w <- as_tarnwick_weights(iface_listw())
  g <- local_gstar(iface_y(), w, nsim = 19, seed = 1, threads = 1)
  mo <- local_moran(iface_x(), w, nsim = 19, seed = 1, threads = 1)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cases <- list(
    list(g[, c("statistic", "cluster")], "needs the column `p_value`"),
    list(g[, c("p_value", "cluster")], "needs the column `statistic`"),
    list(g[0, ], "no observation to draw"),
    list(mo[, c("x", "cluster")], "needs the columns `statistic` and `p_value`"),
    list(mo[0, ], "no observation to draw"),
    list(local_g(rep(NA_real_, 26), w, nsim = 9, seed = 1), "no observation to draw")
  )
  for (k in seq_along(cases))
    expect_error(plot(cases[[k]][[1]]), cases[[k]][[2]], fixed = TRUE, label = k)
  # A Moran result without its scatter coordinates falls back to statistic and p-value.
  expect_identical(plot(mo[, c("statistic", "p_value", "cluster")]),
                   mo[, c("statistic", "p_value", "cluster")])
})

test_that("summary of a subset counts the tested observations from the columns it has", {
  w <- as_tarnwick_weights(iface_listw())
  x <- iface_y()
  x[4] <- NA
  g <- local_g(x, w, nsim = 19, seed = 2, threads = 1, p_adjust = "fdr")
  tested <- sum(!is.na(g$p_raw))
  expect_identical(tested, 24L)                  # one missing, one without neighbours
  expect_identical(summary(g)$tested, tested)
  expect_identical(summary(g[, c("statistic", "p_value", "cluster")])$tested, tested)
  # Without any p-value column the count is unknown, and the summary does not claim one.
  s <- summary(g[, c("statistic", "cluster")])
  expect_identical(s$tested, NA_integer_)
  expect_false(any(grepl("with a permutation p-value", capture.output(print(s)))))
  expect_match(capture.output(print(summary(g)))[1], "26 observations, 24 with a permutation")
})

test_that("cluster_colors reads the classes of a raster result's cluster layer", {
  skip_if_not_installed("terra")
  r <- terra::rast(nrows = 6, ncols = 7, vals = as.numeric((1:42 * 5) %% 11))
  r[3] <- NA
  out <- local_gstar(r, nsim = 19, seed = 1, threads = 1)
  vec <- local_gstar(terra::values(r, mat = FALSE), grid_weights(6, 7), nsim = 19, seed = 1,
                     threads = 1)
  # The raster has no class "Missing": its no-data cells are NA.
  want <- cluster_colors(vec)
  expect_identical(cluster_colors(out), want[names(want) != "Missing"])
  expect_identical(cluster_colors(out, c("Hot spot" = "orange"))[["Hot spot"]], "orange")
  expect_error(cluster_colors(r), "has no categorical `cluster` layer")
})

test_that("summary of a result without finite statistics prints no empty table", {
  w <- as_tarnwick_weights(iface_listw())
  none <- local_g(rep(NA_real_, 26), w, nsim = 9, seed = 1, threads = 1)
  out <- capture.output(print(summary(none)))
  expect_false(any(grepl("Statistic (finite values)", out, fixed = TRUE)))
  expect_true(any(grepl("^Missing +26", out)))
  some <- capture.output(print(summary(local_g(iface_y(), w, nsim = 9, seed = 1,
                                               threads = 1))))
  expect_true(any(grepl("Statistic (finite values)", some, fixed = TRUE)))
})

test_that("print and plot name the argument they cannot use", {
  w <- as_tarnwick_weights(iface_listw())
  g <- local_g(iface_y(), w, nsim = 9, seed = 1, threads = 1)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cases <- list(
    list(quote(plot(g, type = "hist")),
         "`type` must be one of \"map\", \"scatter\", \"significance\""),
    list(quote(plot(g, legend = "middle")), "`legend` must be \"outside\", FALSE or"),
    list(quote(plot(g, legend = 3)), "`legend` must be"),
    list(quote(plot(g, legend = NA)), "`legend` must be"),
    list(quote(print(g, n = "a")), "`n` must be a single whole number of at least 0"),
    list(quote(print(g, n = -1)), "`n` must be"),
    list(quote(print(g, n = c(1, 2))), "`n` must be")
  )
  for (e in cases) expect_error(eval(e[[1]]), e[[2]], fixed = TRUE, label = deparse(e[[1]]))
  # What they take: abbreviated types, legend positions, FALSE, any row count.
  expect_identical(plot(g, type = "s", legend = "topleft"), g)
  expect_identical(plot(g, legend = FALSE), g)
  expect_match(capture.output(print(g, n = 0))[4], "26 more rows", fixed = TRUE)
  expect_false(any(grepl("more rows", capture.output(print(g, n = Inf)))))
})

test_that("a result cut to some columns prints those columns", {
  w <- as_tarnwick_weights(iface_listw())
  res <- local_g(iface_y(), w, nsim = 19, seed = 1, threads = 1)
  for (cols in list(c("p_value", "perm_var"), c("cluster", "statistic"), "perm_kurt")) {
    shown <- capture.output(print(res[, cols, drop = FALSE]))
    header <- strsplit(trimws(shown[which(shown == "")[1] + 1]), " +")[[1]]
    expect_identical(header, cols, label = toString(cols))
  }
  # The whole result shows the columns an analyst reads first.
  header <- capture.output(print(res))[5]
  expect_identical(strsplit(trimws(header), " +")[[1]], c("statistic", "p_value", "z",
                                                          "cluster"))
})

test_that("as.data.frame() gives an id column that tibbles keep", {
  w <- as_tarnwick_weights(iface_listw())
  x <- iface_y()
  with_ids <- local_g(x, w, nsim = 19, seed = 1, threads = 1)
  plain <- unname(iface_dense())
  no_ids <- local_g(x, plain, nsim = 19, seed = 1, threads = 1)
  sub <- local_g(x, plain, nsim = 19, seed = 1, threads = 1, obs = c(9, 2))
  cases <- list(list(res = with_ids, id = row.names(with_ids)),
                list(res = no_ids, id = seq_len(26)),
                list(res = sub, id = c(9L, 2L)),
                list(res = no_ids[c(5, 1), ], id = c(5L, 1L)))
  for (case in cases) {
    df <- as.data.frame(case$res)
    expect_identical(names(df), c("id", names(case$res)))
    expect_identical(df$id, case$id)
    expect_identical(as.list(df[-1]), as.list(unclass(case$res))[names(case$res)])
    expect_identical(row.names(df), row.names(case$res))
    skip_if_not_installed("tibble")
    expect_identical(tibble::as_tibble(df)$id, case$id)
  }
  expect_identical(names(as.data.frame(with_ids, prefix = "g_"))[1:2], c("g_id", "g_statistic"))
})

test_that("a subset of observations is drawn on the whole map", {
  skip_if_not_installed("sf")
  nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
  w <- contiguity_weights(nc)
  sids <- 1000 * nc$SID79 / nc$BIR79
  full <- local_g(sids, w, nsim = 99, seed = 3, threads = 1)
  sub <- local_g(sids, w, nsim = 99, seed = 3, threads = 1, obs = c(50, 3, 77))
  path <- tempfile(fileext = ".png")
  on.exit(unlink(path))
  for (res in list(sub, full[c(50, 3, 77), ], sub[2:3, ])) {
    grDevices::png(path)
    expect_identical(plot(res, geometry = nc), res)
    grDevices::dev.off()
  }
  # Rows that no longer name one observation each cannot be placed.
  odd <- full[c(1, 1), ]
  grDevices::png(path)
  expect_error(plot(odd, geometry = nc), "It has 100 features; the result has 2 rows")
  grDevices::dev.off()
})
