# The methods of a result on the subsets and corner cases an analyst meets: results
# without the columns a plot needs, results with nothing to draw.

test_that("a scatter plot without the columns or the points it needs says so", {
  w <- as_tarnwick_weights(iface_listw())
  g <- local_gstar(iface_y(), w, nsim = 19, seed = 1, threads = 1)
  mo <- local_moran(iface_x(), w, nsim = 19, seed = 1, threads = 1)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cases <- list(
    list(g[, c("statistic", "cluster")], "needs the column 'p_value'"),
    list(g[, c("p_value", "cluster")], "needs the column 'statistic'"),
    list(g[0, ], "no observation to draw"),
    list(mo[, c("x", "cluster")], "needs the columns 'statistic' and 'p_value'"),
    list(mo[0, ], "no observation to draw"),
    list(local_g(rep(NA_real_, 26), w, nsim = 9, seed = 1), "no observation to draw")
  )
  for (k in seq_along(cases))
    expect_error(plot(cases[[k]][[1]]), cases[[k]][[2]], fixed = TRUE, label = k)
  # A Moran result without its scatter coordinates falls back to statistic and p-value.
  expect_identical(plot(mo[, c("statistic", "p_value", "cluster")]),
                   mo[, c("statistic", "p_value", "cluster")])
})
