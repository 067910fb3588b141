# r_localgeary, r_localmultigeary, r_localg and r_localgstar: result lists, the codes
# that alpha clears, NaN and NA in the results, thread independence, and multivariate
# Geary with one variable against local Geary; nperm 0 and 1 through all five routines.

four <- c("r_localgeary", "r_localmultigeary", "r_localg", "r_localgstar")
seven <- function(stat) c(stat, "p_val", "mean", "var", "skew", "kurt", "cluster")
moments <- c("p_val", "mean", "var", "skew", "kurt")

test_that("each routine returns seven named vectors of length n with their types", {
  for (r in four) {
    res <- call_routine(r)
    expect_identical(names(res), seven(stat_names[[r]]), label = r)
    expect_identical(unname(vapply(res, typeof, "")), c(rep("double", 6), "integer"),
                     label = r)
    expect_true(all(lengths(res) == 16L), label = r)
  }
})

test_that("n = 0 gives seven empty vectors with their names", {
  empty_graph <- list(row_ptr = 0L, col_idx = integer(0), weights = double(0))
  for (r in four) {
    for (x_list in list(list(), list(double(0)), list(double(0), double(0)))) {
      res <- call_routine(r, x = double(0), x_list = x_list, na_flag = integer(0),
                          graph = empty_graph)
      want <- c(rep(list(double(0)), 6), list(integer(0)))
      names(want) <- seven(stat_names[[r]])
      expect_identical(res, want, label = r)
    }
  }
})

test_that("alpha clears codes 1 to 4 in local Geary, only 1 and 2 in the others", {
  present <- list(r_localgeary = 1:6, r_localmultigeary = 1:4, r_localg = 1:4,
                  r_localgstar = 1:4)
  for (r in four) {
    raw <- call_awkward(r, alpha = Inf)
    expect_true(all(present[[r]] %in% raw$cluster), label = paste(r, "fixture codes"))
    p <- raw$p_val
    sig <- raw$cluster %in% clearable_codes[[r]]
    p0 <- sort(unique(p[sig]))[2]
    at_p0 <- which(sig & p == p0)
    for (alpha in list(-1, 0, next_down(p0), p0, 0.1, 0.5, 1, NA_real_)) {
      res <- call_awkward(r, alpha = alpha)
      want <- raw$cluster
      want[want %in% clearable_codes[[r]] & (is.na(p) | (p > alpha) %in% TRUE)] <- 0L
      expect_identical(res$cluster, want, label = paste(r, "cluster for alpha", alpha))
      expect_identical(res[moments], raw[moments], label = r)
    }
    expect_identical(call_awkward(r, alpha = p0)$cluster[at_p0], raw$cluster[at_p0])
    expect_true(all(call_awkward(r, alpha = next_down(p0))$cluster[at_p0] == 0L))
  }
  # Codes 3 and 4 of the three others survive any cutoff; in local G the zero weight
  # total is processed, so its code 4 has a finite p-value and still stays.
  for (r in c("r_localmultigeary", "r_localg", "r_localgstar")) {
    raw <- call_awkward(r, alpha = Inf)
    cleared <- call_awkward(r, alpha = -1)$cluster
    expect_identical(cleared[raw$cluster %in% 3:4], raw$cluster[raw$cluster %in% 3:4])
    expect_true(all(cleared[raw$cluster %in% 1:2] == 0L), label = r)
  }
  g <- call_awkward("r_localg", alpha = -1)
  expect_identical(g$cluster[awkward$zero_total], 4L)
  expect_false(is.na(g$p_val[awkward$zero_total]))
  geary <- call_awkward("r_localgeary", alpha = -1)$cluster
  expect_true(all(geary %in% c(0L, 5L, 6L)))
})

test_that("a NaN statistic stays NaN, NaN p-values and moments become NA", {
  x <- test_x(25); x[7] <- NaN  # usable, with neighbours; local G and G* totals turn NaN
  skipped <- c(awkward$excluded, awkward$empty, awkward$self_only)
  for (r in four) {
    res <- call_awkward(r, x = x, x_list = list(x, test_y(25)), alpha = Inf)
    expect_true(is.nan(res[[1]][7]), label = r)
    for (v in moments) {
      expect_false(any(is.nan(res[[v]])), label = paste(r, v))
      expect_true(all(is.na(res[[v]][skipped])), label = paste(r, v))
    }
    # Permutations that draw observation 7 have NaN values, so some means are NA.
    expect_gt(sum(is.na(res$mean[-skipped])), 0)
  }
})

test_that("an empty x_list gives vectors of length n with the values of no variable", {
  for (mid_p in c(FALSE, TRUE)) {
    res <- call_awkward("r_localmultigeary", x_list = list(), alpha = 1, mid_p = mid_p)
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

test_that("results are bit-identical for any thread count and seed alias", {
  graph <- queen_grid(12)
  for (r in four) {
    one <- call_routine(r, nperm = 199L, seed = 123456789, graph = graph)
    for (t in list(2L, 4L, 7L, 0L, NA_integer_, 100000L)) {
      expect_identical(call_routine(r, nperm = 199L, seed = 0, nthreads = t, graph = graph),
                       one, label = paste(r, "nthreads", t))
    }
    x <- test_x(25); x[7] <- NaN
    expect_identical(call_awkward(r, x = x, x_list = list(x), nthreads = 4L, mid_p = TRUE),
                     call_awkward(r, x = x, x_list = list(x), nthreads = 1L, mid_p = TRUE),
                     label = paste(r, "awkward"))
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
      uni <- call_routine("r_localgeary", x = x, na_flag = case$na_flag, mid_p = mid_p,
                          alpha = 1, graph = case$graph)
      multi <- call_routine("r_localmultigeary", x_list = list(x), na_flag = case$na_flag,
                            mid_p = mid_p, alpha = 1, graph = case$graph)
      expect_identical(multi[c("geary", moments)], uni[c("geary", moments)])
      expect_identical(multi$cluster, merge_codes[uni$cluster])
    }
  }
})

test_that("nperm 0 and 1 reach R with NA for NaN and the signed zero kept", {
  processed <- setdiff(1:25, c(awkward$excluded, awkward$empty, awkward$self_only,
                               awkward$zero_total))
  for (r in names(routine_arg_names)) {
    none <- call_awkward(r, nperm = 0L, alpha = 1)
    expect_true(all(none$p_val[processed] == 1), label = r)
    expect_true(all(is.na(none$mean[processed]) & !is.nan(none$mean[processed])),
                label = r)
    expect_identical(1 / none$var[processed], rep(-Inf, length(processed)), label = r)
    expect_identical(none$skew[processed], rep(0, length(processed)), label = r)
    expect_identical(none$kurt[processed], rep(0, length(processed)), label = r)
    single <- call_awkward(r, nperm = 1L, alpha = 1)
    expect_true(all(is.na(single$var[processed]) & !is.nan(single$var[processed])),
                label = r)
    expect_false(any(is.na(single$mean[processed])), label = r)
  }
})
