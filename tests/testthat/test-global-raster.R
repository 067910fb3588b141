# The global tests on a terra SpatRaster: the test of the cell values on the grid's graph,
# bit for bit, a categorical layer as the classes of the join counts, and bad rasters
# refused.

test_that("global tests on a raster are the vector tests of its cells, bit for bit", {
  skip_if_not_installed("terra")
  set.seed(9)
  vals <- stats::rnorm(80) + rep(1:10, 8) / 3
  r <- terra::rast(nrows = 8, ncols = 10, vals = vals)
  r[c(5, 33)] <- NA
  cells <- terra::values(r, mat = FALSE)
  cases <- list(moran = global_moran, geary = global_geary, g = global_g)
  for (name in names(cases)) {
    fun <- cases[[name]]
    input <- if (name == "g") r - terra::global(r, "min", na.rm = TRUE)[[1]] else r
    v <- terra::values(input, mat = FALSE)
    for (type in c("queen", "rook")) {
      ours <- fun(input, type, nsim = 199, seed = 4, threads = 2)
      ref <- fun(v, grid_weights(8, 10, type), nsim = 199, seed = 4, threads = 1)
      label <- paste(name, type)
      for (part in c("statistic", "expectation", "variance", "p_value", "p_sim",
                     "permutations", "n"))
        expect_identical(ours[[part]], ref[[part]], label = paste(label, part))
    }
    # Without weights: the queen grid.
    expect_identical(fun(input, nsim = 99, seed = 1)$permutations,
                     fun(v, grid_weights(8, 10), nsim = 99, seed = 1)$permutations,
                     label = name)
  }
  # A clustered raster is found clustered.
  smooth <- terra::rast(nrows = 20, ncols = 20,
                        vals = as.vector(outer(1:20, 1:20, "+")) + stats::rnorm(400))
  expect_lt(global_moran(smooth, nsim = 199, seed = 1, threads = 2,
                         alternative = "greater")$p_sim, 0.01)
})

test_that("global join counts take a binary or a categorical raster", {
  skip_if_not_installed("terra")
  codes <- rep(c(1, 1, 2, 3), length.out = 60)
  r <- terra::rast(nrows = 6, ncols = 10, vals = codes)
  land <- c("farm", "forest", "urban")
  levels(r) <- data.frame(value = 1:3, land = land)
  ours <- global_join_count(r, nsim = 99, seed = 2, threads = 1)
  ref <- global_join_count(factor(land[codes], levels = land), grid_weights(6, 10),
                           nsim = 99, seed = 2, threads = 1)
  expect_identical(ours$joins, ref$joins)
  expect_identical(names(ours$counts), land)
  one <- global_join_count(r, chosen = "urban", nsim = 99, seed = 2, threads = 1)
  expect_identical(one$joins,
                   global_join_count(as.numeric(codes == 3), grid_weights(6, 10), nsim = 99,
                                     seed = 2, threads = 1)$joins)
  b <- terra::rast(nrows = 6, ncols = 10, vals = as.numeric(codes == 1))
  expect_identical(global_join_count(b, "rook", nsim = 99, seed = 3)$joins,
                   global_join_count(as.numeric(codes == 1), grid_weights(6, 10, "rook"),
                                     nsim = 99, seed = 3)$joins)
  # A categorical layer holds classes, not measurements: refused by the other tests.
  expect_error(global_moran(r), class = "tarnwick_error_values")
  expect_error(global_moran(c(b, b)), "one layer", class = "tarnwick_error_values")
  expect_error(global_moran(b, nb = 1), class = "tarnwick_error_argument")
})
