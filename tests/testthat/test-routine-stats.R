# What single statistics do beyond the rules every routine shares: the lag of the
# bivariate Moran, local G's zero weight total, and multivariate Geary with no variable or
# with one variable against local Geary.

moments <- c("p_val", "mean", "var", "skew", "kurt")

test_that("the bivariate Moran lag stays NaN where a neighbour's y is NaN", {
  x <- test_x(25); x[7] <- NaN
  y <- test_y(25); y[19] <- NaN
  res <- invoke_awkward("r_bi_localmoran", x = x, y = y, alpha = Inf)
  lag_nan <- which(vapply(awkward$nb, function(v) 18L %in% v, TRUE))
  expect_length(lag_nan, 8)
  expect_true(all(is.nan(res$sp_lag[lag_nan])))
  expect_true(all(is.nan(res$bimoran[lag_nan])))
  # Only skipped observations (excluded, empty row, no valid neighbour) lack a p-value.
  expect_false(any(is.na(res$p_val[-c(awkward$excluded, awkward$empty,
                                      awkward$self_only)])))
})

test_that("local G processes a zero weight total: code 4 with a finite p-value", {
  g <- invoke_awkward("r_localg", alpha = -1)
  expect_identical(g$cluster[awkward$zero_total], 4L)
  expect_false(is.na(g$p_val[awkward$zero_total]))
})

test_that("an empty x_list gives vectors of length n with the values of no variable", {
  for (mid_p in c(FALSE, TRUE)) {
    res <- invoke_awkward("r_localmultigeary", x_list = list(), alpha = 1, mid_p = mid_p)
    expect_true(all(lengths(res) == 25L))
    skipped <- c(awkward$excluded, awkward$empty, awkward$self_only)
    processed <- setdiff(1:25, skipped)
    # 0 / 0 for every computed value; the zero weight total is coded without a value.
    expect_true(all(is.nan(res$geary[setdiff(processed, awkward$zero_total)])))
    expect_identical(res$geary[c(skipped, awkward$zero_total)], c(0, 0, 0, 0))
    expect_identical(res$cluster[skipped], c(3L, 4L, 4L))
    expect_true(all(res$cluster[processed] == 2L))
    expect_true(all(res$p_val[processed] == if (mid_p) 1 / 100 else 1))
    expect_true(all(is.na(res$mean[processed])))
  }
})

test_that("multivariate Geary with one variable is local Geary with its codes merged", {
  # Local Geary codes 1, 2, 3 (positive association) -> 1, 4 -> 2, 5 -> 3, 6 -> 4.
  merge_codes <- c(1L, 1L, 1L, 2L, 3L, 4L)
  cases <- list(list(graph = awkward$graph, na_flag = awkward$na_flag, n = 25),
                list(graph = queen_grid(12), na_flag = integer(144), n = 144))
  for (case in cases) {
    x <- test_x(case$n)
    for (mid_p in c(FALSE, TRUE)) {
      uni <- invoke("r_localgeary", x = x, na_flag = case$na_flag, mid_p = mid_p,
                          alpha = 1, graph = case$graph)
      multi <- invoke("r_localmultigeary", x_list = list(x), na_flag = case$na_flag,
                            mid_p = mid_p, alpha = 1, graph = case$graph)
      expect_identical(multi[c("geary", moments)], uni[c("geary", moments)])
      expect_identical(multi$cluster, merge_codes[uni$cluster])
    }
  }
})
