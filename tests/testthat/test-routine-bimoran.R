# r_bi_localmoran: result list, settings decoding, significance and NA post-passes.

bim <- function(...) call_routine("r_bi_localmoran", ...)

test_that("the result is a list of eight named vectors of length n with their types", {
  res <- bim()
  expect_identical(names(res),
                   c("bimoran", "sp_lag", "p_val", "cluster", "mean", "var", "skew", "kurt"))
  expect_identical(unname(vapply(res, typeof, "")), c(rep("double", 3), "integer",
                                                      rep("double", 4)))
  expect_true(all(lengths(res) == 16L))
})

test_that("n = 0 gives eight empty vectors with their names", {
  res <- bim(x = double(0), y = double(0), na_flag = integer(0),
             graph = list(row_ptr = 0L, col_idx = integer(0), weights = double(0)))
  expect_identical(res, list(bimoran = double(0), sp_lag = double(0), p_val = double(0),
                             cluster = integer(0), mean = double(0), var = double(0),
                             skew = double(0), kurt = double(0)))
})

test_that("seeds are truncated toward zero, wrapped modulo 2^64 and pinned as documented", {
  # Seeds in one group must give identical results; seeds of different groups must not.
  groups <- list(
    default = list(0, -0, 0.5, -0.5, 0.999, 2^64, 2^70, Inf, 123456789, 123456789.75),
    minus_one = list(-1, -1.5, -1.999),  # 2^64 - 1, not representable as a double
    two_63 = list(2^63, NA_real_, NaN, -Inf, -2^63, -2^64, -1e300),
    wrapped = list(-2^62, 3 * 2^62),     # 2^64 - 2^62
    seven = list(7, 7.9),
    one = list(1, 1.5),
    below_two_63 = list(2^63 - 1024),
    above_minus_two_63 = list(-(2^63 - 1024)),  # 2^63 + 1024
    minus_two = list(-2, -2.5)
  )
  results <- lapply(groups, function(g) lapply(g, function(s) bim(seed = s)))
  for (g in names(results)) {
    for (k in seq_along(results[[g]])[-1]) {
      expect_identical(results[[g]][[k]], results[[g]][[1]],
                       label = sprintf("seed %s (group %s)", format(groups[[g]][[k]]), g))
    }
  }
  reps <- lapply(results, `[[`, 1)
  for (a in seq_along(reps)) for (b in seq_along(reps)) {
    if (a < b) {
      expect_false(identical(reps[[a]], reps[[b]]),
                   label = paste("groups", names(reps)[a], "and", names(reps)[b]))
    }
  }
})

test_that("thread counts below 1, NA and far above the machine change nothing", {
  graph <- queen_grid(12)
  one <- bim(nthreads = 1L, nperm = 199L, graph = graph)
  for (t in list(4L, 0L, -3L, NA_integer_, 100000L, .Machine$integer.max)) {
    expect_identical(bim(nthreads = t, nperm = 199L, graph = graph), one,
                     label = paste("nthreads", t))
  }
})

test_that("alpha clears codes 1 to 4 whose p-value is above it, never codes 5 and 6", {
  raw <- call_awkward("r_bi_localmoran", alpha = Inf)
  expect_true(all(0:6 %in% raw$cluster))
  p <- raw$p_val
  # A p-value held by some observation with code 1 to 4: equal keeps, just above clears.
  sig <- raw$cluster %in% 1:4
  p0 <- sort(unique(p[sig]))[2]
  below <- next_down(p0)
  expect_true(below < p0 && (below + p0) / 2 %in% c(below, p0))
  at_p0 <- which(sig & p == p0)
  expect_gt(length(at_p0), 0)
  for (alpha in list(-1, 0, below, p0, 0.1, 0.5, 1, NA_real_)) {
    res <- call_awkward("r_bi_localmoran", alpha = alpha)
    want <- raw$cluster
    want[want %in% 1:4 & (is.na(p) | (p > alpha) %in% TRUE)] <- 0L
    expect_identical(res$cluster, want, label = paste("cluster for alpha", alpha))
    expect_identical(res[names(res) != "cluster"], raw[names(raw) != "cluster"])
  }
  expect_identical(call_awkward("r_bi_localmoran", alpha = p0)$cluster[at_p0],
                   raw$cluster[at_p0])
  expect_true(all(call_awkward("r_bi_localmoran", alpha = below)$cluster[at_p0] == 0L))
  cleared <- call_awkward("r_bi_localmoran", alpha = -1)$cluster
  expect_identical(cleared[c(awkward$excluded, awkward$empty)], c(5L, 6L))
  expect_true(all(cleared[-c(awkward$excluded, awkward$empty)] == 0L))
})

test_that("mid_p selects the mid-p rule only when it is TRUE", {
  # Integer-valued data give ties, so the two rules differ somewhere.
  plain <- bim(mid_p = FALSE)
  mid <- bim(mid_p = TRUE)
  expect_false(identical(plain$p_val, mid$p_val))
  for (m in list(NA, NA_integer_, FALSE, 0L, 0)) {
    expect_identical(bim(mid_p = m), plain, label = paste("mid_p", format(m)))
  }
  for (m in list(TRUE, 1L, 2L, 0.5)) {
    expect_identical(bim(mid_p = m), mid, label = paste("mid_p", format(m)))
  }
})

test_that("a NaN statistic or lag stays NaN, NaN p-values and moments become NA", {
  n <- 25
  x <- test_x(n); x[7] <- NaN               # usable, with neighbours
  y <- test_y(n); y[19] <- NaN
  res <- call_awkward("r_bi_localmoran", x = x, y = y, alpha = Inf)
  expect_true(is.nan(res$bimoran[7]))
  lag_nan <- which(vapply(awkward$nb, function(v) 18L %in% v, TRUE))
  expect_length(lag_nan, 8)
  expect_true(all(is.nan(res$sp_lag[lag_nan])))
  expect_true(all(is.nan(res$bimoran[lag_nan])))
  # Skipped observations (excluded, empty row, no valid neighbour) and permutations that
  # draw observation 19 give NaN in the engine; R sees NA, never NaN.
  for (v in c("p_val", "mean", "var", "skew", "kurt")) {
    expect_false(any(is.nan(res[[v]])), label = v)
    expect_true(all(is.na(res[[v]][c(awkward$excluded, awkward$empty, awkward$self_only)])),
                label = v)
  }
  expect_gt(sum(is.na(res$mean[-c(awkward$excluded, awkward$empty, awkward$self_only)])),
            0)
  expect_false(any(is.na(res$p_val[-c(awkward$excluded, awkward$empty,
                                      awkward$self_only)])))
})

test_that("results are bit-identical for 1 and 4 threads on every kind of observation", {
  x <- test_x(25); x[7] <- NaN
  for (mid_p in c(FALSE, TRUE)) {
    expect_identical(call_awkward("r_bi_localmoran", x = x, nthreads = 4L, mid_p = mid_p),
                     call_awkward("r_bi_localmoran", x = x, nthreads = 1L, mid_p = mid_p))
  }
})
