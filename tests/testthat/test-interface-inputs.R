# Inputs that a user passes by mistake or by habit: a logical variable, a matrix of
# several variables, weights of both signs that nearly cancel.

test_that("a logical variable is used as 1/0 with a note, a matrix gets a pointer", {
  w <- as_tarnwick_weights(iface_listw())
  flag <- iface_x() > 0
  expect_message(res <- local_moran(flag, w, nsim = 19, seed = 1, threads = 1),
                 paste0("`x` is logical: TRUE and FALSE are used as 1 and 0. For binary ",
                        "data, local_join_count() tests whether the ones cluster."),
                 fixed = TRUE)
  expect_identical(as.data.frame(res),
                   as.data.frame(local_moran(as.numeric(flag), w, nsim = 19, seed = 1,
                                             threads = 1)))
  expect_message(local_g(flag, w, nsim = 19, seed = 1, threads = 1), "`x` is logical")
  two <- cbind(iface_x(), iface_y())
  for (fun in list(local_moran, local_geary, local_g))
    expect_error(fun(two, w, nsim = 9, seed = 1, threads = 1),
                 paste0("`x` must be one variable.\nx It is a matrix of 2 columns.\n",
                        "i Pass one variable (x[, 1]), or for several variables use ",
                        "local_geary_mv()"),
                 fixed = TRUE)
})

test_that("rows whose weights nearly cancel are named in a warning", {
  m <- matrix(0, 10, 10)
  m[cbind(1:9, 2:10)] <- 1
  m[cbind(2:10, 1:9)] <- 1
  m[5, c(4, 6)] <- c(1, -1 + 1e-12)
  x <- sin(1:10)
  for (fun in list(local_geary, local_moran))
    expect_warning(fun(x, m, nsim = 19, seed = 1, threads = 1),
                   paste0("The weights of 1 observation total about 0 against their size.\n",
                          "x Observation 5: "), fixed = TRUE, class = "tarnwick_warning_weights")
  # Weights of both signs that do not cancel, and rows that total exactly 0 (for Geary
  # "No neighbours"), give no warning.
  m[5, c(4, 6)] <- c(1, -0.5)
  expect_no_warning(local_geary(x, m, nsim = 19, seed = 1, threads = 1))
  m[5, c(4, 6)] <- c(1, -1)
  expect_no_warning(res <- local_geary(x, m, nsim = 19, seed = 1, threads = 1))
  expect_identical(as.character(res$cluster[5]), "No neighbours")
})
