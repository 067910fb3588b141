# The settings every routine decodes alike: the seed's conversion, the thread clamp and
# mid_p, over all five routines.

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
  for (r in routines) {
    results <- lapply(groups, function(g) lapply(g, function(s) invoke(r, seed = s)))
    for (g in names(results)) {
      for (k in seq_along(results[[g]])[-1]) {
        expect_identical(results[[g]][[k]], results[[g]][[1]],
                         label = sprintf("%s: seed %s (group %s)", r,
                                         format(groups[[g]][[k]]), g))
      }
    }
    reps <- lapply(results, `[[`, 1)
    for (a in seq_along(reps)) for (b in seq_along(reps)) {
      if (a < b) {
        expect_false(identical(reps[[a]], reps[[b]]),
                     label = paste(r, "groups", names(reps)[a], "and", names(reps)[b]))
      }
    }
  }
})

test_that("thread counts below 1, NA and far above the machine change nothing", {
  graph <- queen_grid(12)
  for (r in routines) {
    one <- invoke(r, nthreads = 1L, nperm = 199L, graph = graph)
    for (t in list(2L, 4L, 7L, 0L, -3L, NA_integer_, 100000L, .Machine$integer.max)) {
      expect_identical(invoke(r, nthreads = t, nperm = 199L, graph = graph), one,
                       label = paste(r, "nthreads", t))
    }
  }
})

test_that("mid_p selects the mid-p rule only when it is TRUE", {
  for (r in routines) {
    # Integer-valued data give ties, so the two rules differ somewhere.
    plain <- invoke(r, mid_p = FALSE)
    mid <- invoke(r, mid_p = TRUE)
    expect_false(identical(plain$p_val, mid$p_val), label = r)
    for (m in list(NA, NA_integer_, FALSE, 0L, 0)) {
      expect_identical(invoke(r, mid_p = m), plain, label = paste(r, "mid_p", format(m)))
    }
    for (m in list(TRUE, 1L, 2L, 0.5, c(TRUE, FALSE))) {
      expect_identical(invoke(r, mid_p = m), mid, label = paste(r, "mid_p", format(m)))
    }
  }
})

test_that("each setting is read from its first element", {
  for (r in routines) {
    expect_identical(invoke(r, nperm = c(99L, 5L), seed = c(42, 7), nthreads = c(1L, 3L),
                            alpha = c(0.05, 1), mid_p = c(FALSE, TRUE)),
                     invoke(r), label = r)
  }
})
