# The global tests as a user meets them: agreement with spdep's moran.test and geary.test
# (analytical moments under randomisation, z and p-values) on symmetric and asymmetric
# weights, excluded observations, the permutation test's independence of threads and its
# p-values, and the errors.

columbus_fixture <- function() {
  skip_if_not_installed("spdep")
  env <- new.env()
  utils::data("columbus", package = "spData", envir = env)
  list(x = env$columbus$CRIME, nb = env$col.gal.nb,
       coords = cbind(env$columbus$X, env$columbus$Y))
}

test_that("global Moran and Geary equal spdep's tests under randomisation", {
  fx <- columbus_fixture()
  weights <- list(
    W = spdep::nb2listw(fx$nb, style = "W"),
    B = spdep::nb2listw(fx$nb, style = "B"),
    knn_asymmetric = spdep::nb2listw(spdep::knn2nb(spdep::knearneigh(fx$coords, 4)),
                                     style = "B"))
  for (wname in names(weights)) for (alt in c("two.sided", "greater", "less")) {
    lw <- weights[[wname]]
    label <- paste(wname, alt)
    ours <- global_moran(fx$x, lw, nsim = 0, alternative = alt, threads = 1)
    peer <- spdep::moran.test(fx$x, lw, randomisation = TRUE, alternative = alt)
    expect_equal(c(ours$statistic, ours$expectation, ours$variance),
                 unname(peer$estimate), tolerance = 1e-12, label = paste("Moran", label))
    expect_equal(ours$z, unname(peer$statistic), tolerance = 1e-12, label = label)
    expect_equal(ours$p_value, peer$p.value, tolerance = 1e-10, label = label)
    ours <- global_geary(fx$x, lw, nsim = 0, alternative = alt, threads = 1)
    peer <- spdep::geary.test(fx$x, lw, randomisation = TRUE, alternative = alt)
    expect_equal(c(ours$statistic, ours$expectation, ours$variance),
                 unname(peer$estimate), tolerance = 1e-12, label = paste("Geary", label))
    expect_equal(ours$z, unname(peer$statistic), tolerance = 1e-12, label = label)
    expect_equal(ours$p_value, peer$p.value, tolerance = 1e-10, label = label)
  }
})

test_that("a missing value leaves the observation out, as a graph without it", {
  fx <- columbus_fixture()
  lw <- spdep::nb2listw(fx$nb, style = "B")
  x <- fx$x
  x[c(5, 20)] <- c(NA, NaN)
  keep <- !is.na(x)
  sub <- spdep::subset.listw(lw, keep)
  for (fun in c("moran", "geary")) {
    ours <- get(paste0("global_", fun))(x, lw, nsim = 0)
    peer <- get(paste0(fun, ".test"), asNamespace("spdep"))(x[keep], sub, randomisation = TRUE)
    expect_identical(ours$n, sum(keep))
    expect_equal(c(ours$statistic, ours$expectation, ours$variance), unname(peer$estimate),
                 tolerance = 1e-12, label = fun)
  }
})

test_that("the permutation test does not depend on threads and follows its seed", {
  fx <- columbus_fixture()
  lw <- spdep::nb2listw(fx$nb, style = "W")
  for (fun in list(global_moran, global_geary)) {
    runs <- lapply(c(1, 2, tarnwick:::available_cores()), function(t)
      fun(fx$x, lw, nsim = 499, seed = 17, threads = t))
    for (r in runs[-1]) expect_identical(r$permutations, runs[[1]]$permutations)
    expect_length(runs[[1]]$permutations, 499)
    other <- fun(fx$x, lw, nsim = 499, seed = 18, threads = 2)
    expect_false(identical(other$permutations, runs[[1]]$permutations))
    set.seed(5)
    a <- fun(fx$x, lw, nsim = 99)
    set.seed(5)
    expect_identical(fun(fx$x, lw, nsim = 99)$permutations, a$permutations)
  }
})

test_that("permutation p-values: the tails, the direction of Geary, the smallest value", {
  fx <- columbus_fixture()
  lw <- spdep::nb2listw(fx$nb, style = "W")
  nsim <- 199
  # Crime is strongly clustered: no permutation reaches the observed I or c.
  m <- lapply(alternatives <- c("greater", "less", "two.sided"), function(a)
    global_moran(fx$x, lw, nsim = nsim, seed = 3, alternative = a, mid_p = FALSE))
  g <- lapply(alternatives, function(a)
    global_geary(fx$x, lw, nsim = nsim, seed = 3, alternative = a, mid_p = FALSE))
  expect_equal(vapply(m, `[[`, 0, "p_sim"), c(1, nsim + 1, 2) / (nsim + 1))
  expect_equal(vapply(g, `[[`, 0, "p_sim"), c(1, nsim + 1, 2) / (nsim + 1))
  # A variable without spatial structure: the tails from the same permutations.
  set.seed(1)
  x <- stats::rnorm(length(fx$x))
  r <- lapply(alternatives, function(a)
    global_moran(x, lw, nsim = nsim, seed = 3, alternative = a, mid_p = FALSE))
  perms <- r[[1]]$permutations
  stat <- r[[1]]$statistic
  expect_equal(r[[1]]$p_sim, (sum(perms >= stat) + 1) / (nsim + 1))
  expect_equal(r[[2]]$p_sim, (sum(perms <= stat) + 1) / (nsim + 1))
  # Two-sided: both tails, as the analytical p-value beside it and spdep's moran.mc.
  expect_equal(r[[3]]$p_sim, min(1, 2 * min(r[[1]]$p_sim, r[[2]]$p_sim)))
  peer2 <- spdep::moran.mc(x, lw, nsim = 999, alternative = "two.sided")
  expect_lt(abs(global_moran(x, lw, nsim = 999, alternative = "two.sided")$p_sim -
                  peer2$p.value), 0.1)
  # spdep's moran.mc: the same tail rule, other draws; both far from significance here.
  peer <- spdep::moran.mc(x, lw, nsim = 999, alternative = "greater")
  expect_lt(abs(global_moran(x, lw, nsim = 999, alternative = "greater")$p_sim - peer$p.value),
            0.1)
  expect_output(print(r[[1]]), "Global Moran's I \\(49 observations")
})

test_that("the global tests refuse what they cannot test", {
  fx <- columbus_fixture()
  lw <- spdep::nb2listw(fx$nb, style = "W")
  expect_error(global_moran(fx$x, lw, alternative = "bigger"), "`alternative` must be one of")
  expect_error(global_geary(fx$x[1:10], lw), "x It has 10 values; `weights` describes 49")
  expect_error(global_moran(c(1, 2, 3, rep(NA, 46)), lw), "`x` has 3 usable values.",
               class = "tarnwick_error_values", fixed = TRUE)
  expect_error(global_moran(fx$x, lw, nsim = -1), "`nsim` must be")
  expect_error(global_moran(fx$x, lw, nb = 1), "global_moran\\(\\)")
})

test_that("an impossible nsim is refused up front with the local functions' message", {
  skip_on_os("windows")
  skip_under_sanitizer()
  # Under a cap of 2 GB above the session, 2^31 - 1 permuted values (16 GiB) cannot be
  # held: refused by the check before anything is allocated, as the local functions do.
  child <- run_child(function() {
    w <- grid_weights(6, 6, type = "rook")
    x <- sin(1:36)
    msg <- function(expr) tryCatch({ expr; list("no error") },
                                   error = function(e) list(conditionMessage(e), class(e),
                                                            e$argument))
    list(moran = msg(global_moran(x, w, nsim = .Machine$integer.max, threads = 4)),
         geary = msg(global_geary(x, w, nsim = .Machine$integer.max, threads = 1)),
         local = msg(local_geary(x, w, nsim = .Machine$integer.max, threads = 1)),
         after = global_moran(x, w, nsim = 99, seed = 1, threads = 1)$p_sim)
  }, vm_kb = session_kb() + 2 * 1024^2)
  expect_child_ok(child)
  v <- child$value
  skip_if(is.null(v), "the child failed")
  for (m in v[c("moran", "geary")]) {
    expect_true("tarnwick_error_memory" %in% m[[2]])
    expect_identical(m[[3]], "nsim")
    expect_match(m[[1]], "^`nsim` permutations on `threads` threads need more memory")
    expect_match(m[[1]], paste("2147483647 permutations on 1 threads need 16.0 GiB of",
                               "permutation workspace, more than the .* of address space",
                               "left under the process's limit \\(ulimit -v\\)"))
  }
  # The same first line and fix as the local functions.
  first <- function(m) strsplit(m, "\n")[[1]][c(1, 3)]
  expect_identical(first(v$moran[[1]]), first(v$local[[1]]))
  expect_true(is.finite(v$after))
})

test_that("a constant x is refused, not tested as NaN", {
  w <- grid_weights(5, 5, type = "rook")
  for (f in list(global_moran, global_geary)) {
    expect_error(f(rep(3, 25), w, nsim = 9), class = "tarnwick_error_values",
                 paste0("A global test needs values of `x` that vary.\n",
                        "x All 25 usable values of `x` are 3"), fixed = TRUE)
    # Constant over the usable values: the missing ones do not count.
    expect_error(f(c(NA, NA, rep(2, 23)), w, nsim = 9), class = "tarnwick_error_values",
                 "All 23 usable values")
  }
  expect_s3_class(global_moran(c(rep(2, 24), 3), w, nsim = 9, threads = 1), "tarnwick_global")
})

test_that("a global test records the team that ran, not the request, as a local call does", {
  w <- grid_weights(3, 3)
  x <- 1:9 + sin(1:9)
  # Nine observations and nine permutations are too little work for a second thread.
  local <- attr(local_moran(x, w, nsim = 9, seed = 1, threads = 4), "threads")
  expect_identical(local, 1L)
  runs <- list(global_moran(x, w, nsim = 9, seed = 1, threads = 4),
               global_geary(x, w, nsim = 9, seed = 1, threads = 4),
               global_g(x, w, nsim = 9, seed = 1, threads = 4),
               global_join_count(as.numeric(x > 5), w, nsim = 9, seed = 1, threads = 4))
  for (res in runs) expect_identical(res$threads, local)
})

test_that("a graph the library refuses is the user's error, naming `weights`, in every test", {
  # Five observations, the first listing the second five times.
  twice <- structure(list(n = 5L, row_ptr = c(0L, 5L, 6L, 7L, 8L, 9L),
                          col_idx = c(1L, 1L, 1L, 1L, 1L, 0L, 0L, 0L, 0L), weights = rep(1, 9),
                          region_id = NULL, source = "by hand"), class = "tarnwick_weights")
  x <- c(1, 2, 3, 4, 6)
  calls <- list(global_moran = quote(global_moran(x, twice, nsim = 9)),
                global_geary = quote(global_geary(x, twice, nsim = 9)),
                global_g = quote(global_g(x, twice, nsim = 9)),
                global_join_count = quote(global_join_count(as.numeric(x > 2), twice, nsim = 9)))
  for (name in names(calls)) {
    cnd <- tryCatch(eval(calls[[name]]), error = identity)
    expect_s3_class(cnd, "tarnwick_error_weights")
    expect_identical(cnd$argument, "weights", label = name)
    expect_identical(deparse(conditionCall(cnd)), paste0(name, "()"), label = name)
    expect_match(conditionMessage(cnd), "listed more than once", fixed = TRUE, label = name)
  }
})
