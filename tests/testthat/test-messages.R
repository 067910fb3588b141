# The messages users see, pinned as snapshots (_snaps/messages.md): one table of calls,
# each with the class of its condition and the argument it names. Every message has a
# problem line naming the argument, and bullets for what was given and how to fix it.

msg_grid <- as_tarnwick_weights(iface_dense())
msg_x <- iface_x()
msg_res <- local_g(msg_x + 5, msg_grid, nsim = 9, seed = 1, threads = 1)
# Two observations, the first listing the second twice: a graph the library refuses.
msg_twice <- structure(list(n = 2L, row_ptr = c(0L, 2L, 3L), col_idx = c(1L, 1L, 0L),
                            weights = c(1, 1, 1), region_id = NULL, source = "by hand"),
                       class = "tarnwick_weights")

# Five observations, the first listing the second five times: refused in a global test.
msg_twice_five <- structure(list(n = 5L, row_ptr = c(0L, 5L, 6L, 7L, 8L, 9L),
                                 col_idx = c(1L, 1L, 1L, 1L, 1L, 0L, 0L, 0L, 0L),
                                 weights = rep(1, 9), region_id = NULL, source = "by hand"),
                            class = "tarnwick_weights")

msg_events <- msg_x + 4
msg_pop <- rep(100, 26)
msg_binary <- rep(c(0, 0, 1), length.out = 26)
# Weights on the diagonal only: no weight between two observations.
msg_isolated <- structure(list(n = 4L, row_ptr = 0:4, col_idx = 0:3, weights = rep(1, 4),
                               region_id = NULL, source = "by hand"),
                          class = "tarnwick_weights")

# A cube of the 26 observations over three steps.
msg_cube <- spacetime_cube(data.frame(id = rep(msg_grid$region_id, 3), t = rep(1:3, each = 26),
                                      v = rep(msg_x + 5, 3)), "id", "t", "v",
                           weights = msg_grid)

# Its rows, and a space-time G* and emerging hot spots on it.
msg_frame <- data.frame(id = rep(msg_grid$region_id, 3), t = rep(1:3, each = 26),
                        v = rep(msg_x + 5, 3))
msg_st <- local_gstar_spacetime(msg_cube, nsim = 9, seed = 1, threads = 1)
msg_eh <- suppressWarnings(emerging_hotspots(msg_st))
# A file that exists, for `output` without `overwrite` (removed when the tests end).
msg_exists <- "msg-exists.gpkg"
file.create(msg_exists)
withr::defer(unlink(msg_exists), teardown_env())
msg_raster <- if (requireNamespace("terra", quietly = TRUE))
  terra::rast(nrows = 4, ncols = 5, vals = seq_len(20) + 0.5)

# call, class of the condition, the argument it names (NA: none)
message_cases <- list(
  list(quote(local_moran(msg_x, msg_grid, nsim = -1)), "argument", "nsim"),
  list(quote(local_moran(msg_x, msg_grid, nsim = 2.5)), "argument", "nsim"),
  list(quote(local_geary(msg_x, msg_grid, alpha = 2)), "argument", "alpha"),
  list(quote(local_g(msg_x, msg_grid, mid_p = NA)), "argument", "mid_p"),
  list(quote(local_gstar(msg_x, msg_grid, p_adjust = "fdrx")), "argument", "p_adjust"),
  list(quote(local_moran(msg_x, msg_grid, threads = 0)), "argument", "threads"),
  list(quote(local_moran(msg_x, msg_grid, seed = "a")), "argument", "seed"),
  list(quote(local_moran(msg_x, msg_grid, scale = "yes")), "argument", "scale"),
  list(quote(local_moran(msg_x, msg_grid, backend = "mpi")), "argument", "backend"),
  list(quote(local_g(msg_x + 5, msg_grid, levels = c(0.1, 0.05))), "argument", "levels"),
  list(quote(local_gstar(msg_x + 5, msg_grid, alternative = "bigger")), "argument",
       "alternative"),
  list(quote(local_moran(msg_x[-1], msg_grid)), "values", "x"),
  list(quote(local_moran(as.character(msg_x), msg_grid)), "values", "x"),
  list(quote(local_moran_bv(msg_x, factor(msg_x), msg_grid)), "values", "y"),
  list(quote(local_geary(data.frame(a = msg_x, b = msg_x), msg_grid)), "values", "x"),
  list(quote(local_geary_mv(list(), msg_grid)), "values", "x"),
  list(quote(local_moran(setNames(msg_x, rev(msg_grid$region_id)), msg_grid)), "values",
       "x"),
  list(quote(local_moran(msg_x, msg_grid, obs = 0)), "values", "obs"),
  list(quote(local_moran(msg_x, msg_grid, obs = c(2, 2))), "values", "obs"),
  list(quote(local_moran(msg_x, msg_grid, obs = "nowhere")), "values", "obs"),
  list(quote(local_moran(msg_x, msg_grid, obs = TRUE)), "values", "obs"),
  list(quote(local_moran(msg_x, "queen")), "weights", "weights"),
  list(quote(local_moran(msg_x, matrix(1, 2, 3))), "weights", "weights"),
  list(quote(local_moran(c(1, 2), msg_twice)), "weights", "weights"),
  list(quote(local_moran(msg_x, msg_grid, nb = 1)), "argument", NA),
  list(quote(local_moran(msg_x, msg_grid, foo = 1)), "argument", NA),
  list(quote(grid_weights(0, 3)), "argument", "nrow"),
  list(quote(grid_weights(2, 3, type = "hex")), "argument", "type"),
  list(quote(knn_weights(cbind(1:5, 1:5), k = 0)), "argument", "k"),
  list(quote(print(msg_res, n = -1)), "argument", "n"),
  list(quote(plot(msg_res, type = "bars")), "argument", "type"),
  list(quote(plot(msg_res, legend = "middle")), "argument", "legend"),
  list(quote(cluster_colors(msg_res, palette = c(Hotspot = "red"))), "plot", "palette"),
  list(quote(as.data.frame(msg_res, prefix = 1)), "argument", "prefix"),
  list(quote(local_moran_rate(msg_events, msg_pop[-1], msg_grid)), "values", "population"),
  list(quote(local_moran_rate(msg_events, replace(msg_pop, c(2, 5), c(0, -1)), msg_grid)),
       "values", "population"),
  list(quote(local_moran_rate(replace(msg_events, 3, -2), msg_pop, msg_grid)), "values",
       "events"),
  list(quote(local_moran_rate(data.frame(a = msg_events, b = msg_events), msg_pop, msg_grid)),
       "values", "events"),
  list(quote(local_moran_rate(msg_events, as.character(msg_pop), msg_grid)), "values",
       "population"),
  list(quote(global_moran(replace(msg_x, 4:26, NA), msg_grid)), "values", "x"),
  list(quote(global_moran(c(1, 2, 3, 4), msg_isolated)), "weights", "weights"),
  list(quote(global_g(c(1, 2, 3, 4, 6), msg_twice_five)), "weights", "weights"),
  list(quote(local_join_count(replace(msg_binary, 2, 3), msg_grid)), "values", "x"),
  list(quote(local_join_count_bv(msg_binary, msg_binary, msg_grid)), "values", "z"),
  list(quote(local_colocation(cbind(a = msg_binary), msg_grid)), "values", "x"),
  list(quote(local_join_count(factor(msg_binary), msg_grid)), "values", "chosen"),
  list(quote(global_join_count(factor(msg_binary), msg_grid, chosen = "2")), "argument",
       "chosen"),
  list(quote(global_g(msg_x + 5, msg_grid, adjust.n = NA)), "argument", "adjust.n"),
  list(quote(plot(global_moran(msg_x, msg_grid, nsim = 0))), "plot", "x"),
  list(quote(correlogram(msg_x, msg_grid, style = "X")), "argument", "style"),
  list(quote(lag_weights(msg_grid, 0)), "argument", "order"),
  list(quote(kernel_weights(cbind(1:5, 1:5), adaptive = TRUE)), "argument", "k"),
  list(quote(spatial_lag(msg_x, msg_grid, island = "a")), "argument", "island"),
  list(quote(eb_local_rates(msg_events, replace(msg_pop, 1, 0), msg_grid)), "values",
       "population"),
  list(quote(neighbour_match_test(replace(msg_x, 2, NA), cbind(1:26, 1:26))), "values", "x"),
  list(quote(local_gstar(msg_x + 5, msg_grid, inference = "exact")), "argument", "inference"),
  list(quote(local_g(msg_x + 5, msg_grid, inference = "drawn")), "argument", "inference"),
  list(quote(local_moran_rate(msg_events, msg_pop, msg_grid, eb_rule = "paper")), "argument",
       "eb_rule"),
  list(quote(local_gstar_spacetime(msg_cube, window = "week")), "argument", "window"),
  list(quote(local_gstar_spacetime(msg_cube, inference = "guess")), "argument", "inference"),
  list(quote(emerging_hotspots(msg_cube, trend_correction = "ar1")), "argument",
       "trend_correction"),
  list(quote(mann_kendall(1:5, correction = "hamed_rao", lag_correlation = 2)), "argument",
       "lag_correlation"),
  list(quote(spacetime_outliers(msg_cube, obs = 1:3)), "argument", "obs"),
  list(quote(emerging_hotspots(local_gstar_spacetime(msg_cube, nsim = 9, seed = 1,
                                                     threads = 1, obs = 1:3))), "values", "x"),
  list(quote(global_geary(rep(2, 26), msg_grid)), "values", "x"),
  list(quote(local_moran_rate(replace(msg_events, 2, Inf), msg_pop, msg_grid)), "values",
       "events"),
  list(quote(local_moran_rate(0 * msg_events, msg_pop, msg_grid)), "values", "events"),
  list(quote(local_moran_rate(msg_events[-1], msg_pop[-1], msg_grid)), "values", "events"),
  list(quote(local_moran_rate(round(msg_events), rep(1e-300, 26), msg_grid)), "values",
       "population"),
  list(quote(local_quantile_lisa(msg_x, msg_grid, k = 1)), "argument", "k"),
  list(quote(local_quantile_lisa(msg_x, msg_grid, k = 4, q = 5)), "argument", "q"),
  list(quote(local_quantile_lisa(as.character(msg_x), msg_grid)), "values", "x"),
  list(quote(local_quantile_lisa(cbind(msg_x, msg_x), msg_grid)), "values", "x"),
  list(quote(local_quantile_lisa_mv(cbind(a = msg_x), msg_grid)), "values", "x"),
  list(quote(local_quantile_lisa_mv(cbind(a = msg_x, b = msg_x), msg_grid, q = c(1, 2, 3))),
       "argument", "q"),
  list(quote(local_quantile_lisa_mv(data.frame(a = msg_x, b = letters[1:26]), msg_grid)),
       "values", "x"),
  list(quote(global_moran(terra::rast(nrows = 2, ncols = 13, nlyrs = 2, vals = 1:52))),
       "values", "x"),
  list(quote(global_g(terra::rast(nrows = 2, ncols = 13, vals = 1:26), "hex")), "weights",
       "weights"),
  # The space-time functions.
  list(quote(spacetime_cube(list(id = 1), "id", "t", "v")), "values", "data"),
  list(quote(spacetime_cube(msg_frame, "id", "id", "v")), "values", "location"),
  list(quote(spacetime_cube(msg_frame, "id", 2, "v")), "values", "time"),
  list(quote(spacetime_cube(msg_frame, "id", "t", "w")), "values", "value"),
  list(quote(spacetime_weights(msg_grid, k = 1)), "argument", "n_times"),
  list(quote(spacetime_weights(msg_grid, k = -1, n_times = 3)), "argument", "k"),
  list(quote(local_gstar_spacetime(msg_cube, k = 3)), "argument", "k"),
  list(quote(local_gstar_spacetime(msg_grid)), "values", "cube"),
  list(quote(local_moran_spacetime(msg_cube, obs = 100)), "values", "obs"),
  list(quote(mann_kendall("a")), "values", "x"),
  list(quote(mann_kendall(1:5, correction = "hamed_rao", lag_correlation = 3)), "argument",
       "lag_correlation"),
  list(quote(emerging_classes(rbind(rep("Hot spot", 3)), rbind(1:3), trend_alpha = 2)),
       "argument", "trend_alpha"),
  list(quote(emerging_classes(rbind(rep("Hot spot", 3)), rbind(1:3), share = 0.5)),
       "argument", "share"),
  list(quote(emerging_classes(rbind(rep("Hot spot", 3)), rbind(1:2))), "values", "z"),
  list(quote(plot(msg_st, times = 9)), "plot", "times"),
  list(quote(plot(msg_eh)), "plot", "geometry"),
  list(quote(local_gstar(msg_x + 5, msg_grid, output = 3)), "argument", "output"),
  list(quote(local_gstar(msg_x + 5, msg_grid, output = "res.csv")), "argument", "output"),
  list(quote(local_gstar(msg_x + 5, msg_grid, output = "res.tif")), "argument", "output"),
  list(quote(local_gstar(msg_x + 5, msg_grid, output = msg_exists)), "argument", "output"),
  list(quote(local_gstar(msg_x + 5, msg_grid, output = "/nonexistent-tarnwick/res.gpkg")),
       "argument", "output"),
  list(quote(local_gstar(msg_x + 5, msg_grid, output = "res.gpkg", overwrite = NA)),
       "argument", "overwrite"),
  list(quote(local_gstar(msg_x + 5, msg_grid, output = "res.gpkg", p_adjust = "fdr")),
       "argument", "p_adjust"),
  list(quote(local_gstar(msg_raster, output = "res.gpkg")), "argument", "output"),
  list(quote(read_output(msg_res)), "values", "x"),
  list(quote(local_losh(msg_x, msg_grid, a = 0)), "argument", "a"),
  list(quote(local_losh(msg_x, msg_grid, alternative = "bigger")), "argument", "alternative"),
  list(quote(local_losh(msg_x[-1], msg_grid)), "values", "x"),
  list(quote(local_losh(msg_x, msg_grid, obs = 30)), "values", "obs")
)

# The ggplot2 functions, where ggplot2 is installed (the generics are ggplot2's).
if (requireNamespace("ggplot2", quietly = TRUE)) {
  autoplot <- ggplot2::autoplot
  fortify <- ggplot2::fortify
  message_cases <- c(message_cases, list(
    list(quote(autoplot(msg_res, type = "bars")), "argument", "type"),
    list(quote(autoplot(msg_res, counts = NA)), "argument", "counts"),
    list(quote(autoplot(msg_res, type = "map")), "plot", "geometry"),
    list(quote(autoplot(msg_res, geometry = matrix(1, 26, 2))), "plot", "geometry"),
    list(quote(autoplot(msg_res[0, ])), "plot", "object"),
    list(quote(autoplot(msg_res[, "cluster", drop = FALSE])), "plot", "object"),
    list(quote(autoplot(msg_res[, c("statistic", "p_value")])), "plot", "object"),
    list(quote(fortify(msg_res, geometry = "nc")), "plot", "geometry"),
    list(quote(scale_fill_tarnwick(palette = c("red", "blue"))), "plot", "palette"),
    list(quote(autoplot(global_moran(msg_x, msg_grid, nsim = 0))), "plot", "x")
  ))
}

test_that("every user-facing error has its class, argument, call and message", {
  for (case in message_cases) {
    cnd <- tryCatch(eval(case[[1]]), error = identity)
    label <- deparse1(case[[1]])
    expect_s3_class(cnd, paste0("tarnwick_error_", case[[2]]))
    expect_s3_class(cnd, "tarnwick_error")
    expect_identical(cnd$argument, if (!is.na(case[[3]])) case[[3]], label = label)
    # The call is the user's function, without its arguments.
    expect_identical(deparse(conditionCall(cnd)), paste0(deparse(case[[1]][[1]]), "()"),
                     label = label)
    if (!is.na(case[[3]]))
      expect_match(conditionMessage(cnd), paste0("`", case[[3]], "`"), fixed = TRUE,
                   label = label)
  }
})

test_that("the messages read as pinned", {
  for (case in message_cases) eval(bquote(expect_snapshot(.(case[[1]]), error = TRUE)))
})

test_that("warnings have the same format and classes", {
  inf <- replace(msg_x, c(3, 7), c(Inf, -Inf))
  expect_warning(local_moran(inf, msg_grid, nsim = 9, threads = 1),
                 class = "tarnwick_warning_values")
  expect_warning(local_g(msg_x, msg_grid, nsim = 9, threads = 1),
                 class = "tarnwick_warning_negative")
  expect_snapshot(local_moran(inf, msg_grid, nsim = 9, seed = 1, threads = 1)$cluster[3])
  expect_snapshot(invisible(local_g(msg_x, msg_grid, nsim = 9, seed = 1, threads = 1)))
  expect_warning(local_join_count(1 - msg_binary, msg_grid, nsim = 9, threads = 1),
                 class = "tarnwick_warning_values")
  expect_snapshot(invisible(local_join_count(1 - msg_binary, msg_grid, nsim = 9, seed = 1,
                                             threads = 1)))
  # Too few draws for the adjustment; rates that vary less than Poisson counts would.
  expect_warning(local_gstar(msg_x + 5, msg_grid, nsim = 99, threads = 1,
                             p_adjust = "bonferroni"),
                 class = "tarnwick_warning_adjustment")
  expect_snapshot(invisible(local_gstar(msg_x + 5, msg_grid, nsim = 99, seed = 1, threads = 1,
                                        p_adjust = "bonferroni")))
  expect_snapshot(invisible(local_gstar(msg_x + 5, msg_grid, nsim = 99, seed = 1, threads = 1,
                                        p_adjust = "BH")))
  expect_warning(local_moran_rate(rep(5, 26), msg_pop, msg_grid, nsim = 9, threads = 1),
                 class = "tarnwick_warning_rates")
  expect_snapshot(invisible(local_moran_rate(rep(5, 26), msg_pop, msg_grid, nsim = 9,
                                             seed = 1, threads = 1)))
})

test_that("an error raised inside a future's worker stands alone, without a call", {
  cnd <- tryCatch(tarnwick:::check_flag(NA, "x"), error = identity)
  expect_null(conditionCall(cnd))
  expect_identical(conditionMessage(cnd), "`x` must be TRUE or FALSE.\nx You gave NA.")
})
