# Argument checks of the five routines: what they reject (an error by kind, naming the
# argument by its position), what they must accept, and that no input vector is modified.

with_x <- c("r_bi_localmoran", "r_localgeary", "r_localg", "r_localgstar")

test_that("every argument check rejects its case and names the argument by position", {
  g <- queen_grid(3)
  n <- 9L
  starts_below_0 <- g$row_ptr; starts_below_0[2] <- -1L  # row 2 becomes normal from -1
  col_at <- function(v) { ci <- g$col_idx; ci[4] <- v; ci }
  # Two observations, the first listing the second twice: 2 valid entries, 1 candidate.
  twice <- list(row_ptr = c(0L, 2L, 3L), col_idx = c(1L, 1L, 0L), weights = c(1, 1, 1),
                x = c(1, 2), y = c(1, 2), x_list = list(c(1, 2)), na_flag = c(0L, 0L))
  # Three observations, the third excluded: the limit counts usable ones only.
  twice_excl <- list(row_ptr = c(0L, 2L, 3L, 4L), col_idx = c(1L, 1L, 0L, 0L),
                     weights = c(1, 1, 1, 1), x = c(1, 2, 3), y = c(1, 2, 3),
                     x_list = list(c(1, 2, 3)), na_flag = c(0L, 0L, 1L))
  cases <- list(
    # argument replaced, the argument at fault, routines it applies to (default all)
    list(list(row_ptr = as.numeric(g$row_ptr)), "row_ptr"),
    list(list(col_idx = as.numeric(g$col_idx)), "col_idx"),
    list(list(weights = as.integer(g$weights)), "weights"),
    list(list(x = as.integer(test_x(n))), "x", with_x),
    list(list(y = as.integer(test_y(n))), "y", "r_bi_localmoran"),
    list(list(na_flag = as.numeric(integer(n))), "na_flag"),
    list(list(nperm = 99), "nperm"),
    list(list(seed = 1L), "seed"),
    list(list(nthreads = 1), "nthreads"),
    list(list(alpha = 0L), "alpha"),
    list(list(nperm = integer(0)), "nperm"),
    list(list(seed = double(0)), "seed"),
    list(list(nthreads = integer(0)), "nthreads"),
    list(list(alpha = double(0)), "alpha"),
    list(list(mid_p = logical(0)), "mid_p"),
    list(list(row_ptr = g$row_ptr[-(n + 1L)]), "row_ptr"),
    list(list(y = test_y(n - 1L)), "y", "r_bi_localmoran"),
    list(list(na_flag = integer(n - 1L)), "na_flag", with_x),
    list(list(row_ptr = starts_below_0), "row_ptr"),
    list(list(col_idx = g$col_idx[-length(g$col_idx)]), "row_ptr"),
    list(list(weights = g$weights[-length(g$weights)]), "row_ptr"),
    list(list(col_idx = col_at(n)), "col_idx"),
    list(list(col_idx = col_at(-1L)), "col_idx"),
    list(list(col_idx = col_at(NA_integer_)), "col_idx"),
    list(list(nperm = -1L), "nperm"),
    list(list(nperm = NA_integer_), "nperm"),
    list(twice, "col_idx"),
    list(twice_excl, "col_idx"),
    list(list(x_list = test_x(n)), "x_list", "r_localmultigeary"),
    list(list(x_list = list(test_x(n), as.integer(test_y(n)))), "x_list",
         "r_localmultigeary"),
    list(list(x_list = list(test_x(n), test_y(n - 1L))), "x_list", "r_localmultigeary"),
    list(list(x_list = list(test_x(n), NULL)), "x_list", "r_localmultigeary")
  )
  for (case in cases) {
    applies <- if (length(case) > 2) case[[3]] else routines
    for (r in applies) {
      args <- do.call(routine_args, c(list(r), case[[1]], list(graph = g)))
      label <- paste(r, "with", deparse1(names(case[[1]])))
      cnd <- tryCatch(dot_call(r, args), error = identity)
      expect_s3_class(cnd, "tarnwick_native_error")
      expect_identical(routine_table[[r]]$args[cnd$argument], case[[2]], label = label)
      expect_true(cnd$kind %in% c("type", "length", "value", "graph"), label = label)
      # The library's text never names an R argument.
      expect_no_match(conditionMessage(cnd), "'", fixed = TRUE, label = label)
    }
  }
})

# Rows read only through their own two offsets: unused leading entries (row_ptr[1] is 2),
# a reversed row (observation 3), rows sharing entries (4 overlaps 1 and 2), and excluded
# observations 5 and 8 whose rows hold garbage offsets and indices.
scrambled <- list(
  row_ptr = c(2L, 5L, 8L, 3L, 7L, 12L, 15L, 17L, 1000000L),
  col_idx = c(99L, NA, 2L, 3L, 0L, 2L, 3L, 5L, -3L, NA, 99L, 6L, 6L, 4L, 1L, 5L, 7L),
  weights = c(NaN, NaN, 1, 2, 1, 1, 1, 0.5, NaN, NaN, NaN, NaN, 1, 3, 1, 1, 1)
)
scrambled_na <- c(0L, 0L, 0L, 0L, 1L, 0L, 0L, 1L)

# The same graph in ordinary form: each usable row's entries copied out, the reversed row
# replaced by a row holding only the observation itself (both have no valid neighbour),
# excluded rows left empty.
canonical <- local({
  nb <- wt <- vector("list", 8)
  for (i in 1:8) {
    s <- scrambled$row_ptr[i]; e <- scrambled$row_ptr[i + 1]
    if (scrambled_na[i] != 0) {
      nb[[i]] <- integer(0); wt[[i]] <- numeric(0)
    } else if (s >= e) {
      nb[[i]] <- i - 1L; wt[[i]] <- 1
    } else {
      nb[[i]] <- scrambled$col_idx[(s + 1):e]; wt[[i]] <- scrambled$weights[(s + 1):e]
    }
  }
  as_csr(nb, wt)
})

test_that("rows are read through their own offsets only; unread garbage is accepted", {
  x <- c(2, -1, 3, 0.5, 7, 4, -2, 9)  # no usable value equals the usable total (local G)
  for (r in routines) {
    for (mid_p in c(FALSE, TRUE)) {
      got <- invoke(r, na_flag = scrambled_na, x = x, y = rev(x),
                          x_list = list(x, rev(x)), mid_p = mid_p, alpha = 0.5,
                          graph = scrambled)
      want <- invoke(r, na_flag = scrambled_na, x = x, y = rev(x),
                           x_list = list(x, rev(x)), mid_p = mid_p, alpha = 0.5,
                           graph = canonical)
      expect_identical(got, want, label = paste(r, "on the scrambled graph"))
      # Not vacuous: the usable observations with valid neighbours were processed.
      expect_false(any(is.na(got$p_val[c(1, 2, 4, 6, 7)])), label = r)
    }
  }
})

test_that("no input vector is modified by a call", {
  x <- test_x(8); x[2] <- NaN; x[6] <- NA
  for (r in routines) {
    args <- routine_args(r, na_flag = scrambled_na, x = x, y = rev(x),
                         x_list = list(x, rev(x)), mid_p = NA, seed = NaN, alpha = NA_real_,
                         graph = scrambled)
    kept <- deep_copy(args)
    dot_call(r, args)
    expect_identical(args, kept, label = r)
  }
})
