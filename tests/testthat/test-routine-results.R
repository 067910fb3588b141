# What every routine's result holds, one table over the five routines: the registered
# arguments, the elements and their types, n = 0, the codes that alpha clears, NaN and NA,
# thread independence on awkward observations, and nperm 0 and 1.

moments <- c("p_val", "mean", "var", "skew", "kurt")
skipped <- c(awkward$excluded, awkward$empty, awkward$self_only)

# The empty result of a routine: its elements, each of length 0 and of its type.
empty_result <- function(r) {
  fields <- routine_table[[r]]$result
  stats::setNames(lapply(fields, function(f) if (f == "cluster") integer(0) else double(0)),
                  fields)
}

test_that("the registered routines take the arguments of the table", {
  reg <- getDLLRegisteredRoutines("tarnwick")$.Call
  globals <- tarnwick:::global_routines
  subsets <- vapply(routine_table, function(r) r$subset$routine, "")
  # Beside the statistics' routines, their subset forms and the global tests: the build
  # fingerprint and the routine that returns the routine table itself (R reads it at
  # load), which take nothing, the analytical z of G and G*, Mann-Kendall's counts (the
  # matrix of series), and the routines of the worker and the checkpoint folder: the stop
  # marker (its path), the caller to watch (its pid), the hash of bytes, a chunk written
  # (path, bytes) and read (path), whether a process is alive (its pid), and SIGINT ignored
  # in a worker or given back (TRUE or FALSE); the attribute neighbours of the neighbour
  # match test (the matrix, k, the threads); and LOSH's residuals (the graph, x, the
  # exponents, na_flag, threads).
  workers <- c(r_stop_marker = 1L, r_watch_caller = 1L, r_hash_bytes = 1L, r_chunk_put = 2L,
               r_chunk_get = 1L, r_process_alive = 1L, r_ignore_interrupts = 1L,
               r_mann_kendall = 1L, r_localg_z = 9L, r_attribute_knn = 3L,
               r_losh_residuals = 7L)
  expect_setequal(names(reg), c(names(routine_table), subsets, names(globals),
                                "r_build_fingerprint", "r_routine_table", names(workers)))
  for (r in names(workers))
    expect_identical(reg[[r]]$numParameters, workers[[r]], label = r)
  expect_identical(reg[["r_build_fingerprint"]]$numParameters, 0L)
  expect_identical(reg[["r_routine_table"]]$numParameters, 0L)
  expect_identical(.Call("r_routine_table", PACKAGE = "tarnwick"), routine_table)
  for (r in names(routine_table)) {
    expect_identical(reg[[r]]$numParameters, length(routine_table[[r]]$args), label = r)
    expect_identical(reg[[subsets[[r]]]]$numParameters, length(routine_table[[r]]$subset$args),
                     label = subsets[[r]])
  }
  for (r in names(globals)) expect_identical(reg[[r]]$numParameters, globals[[r]], label = r)
})

test_that("each routine returns its elements in order, typed, of length n", {
  for (r in routines) {
    res <- invoke(r)
    fields <- routine_table[[r]]$result
    expect_identical(names(res), fields, label = r)
    expect_identical(vapply(res, typeof, ""),
                     stats::setNames(ifelse(fields == "cluster", "integer", "double"), fields),
                     label = r)
    expect_true(all(lengths(res) == 16L), label = r)
    # The one attribute beside the names: the team that ran, one thread on 16 observations.
    expect_identical(attributes(res), list(names = fields, threads = 1L), label = r)
  }
})

test_that("n = 0 gives empty vectors under the routine's names", {
  empty_graph <- list(row_ptr = 0L, col_idx = integer(0), weights = double(0))
  for (r in routines) {
    for (x_list in list(list(), list(double(0)), list(double(0), double(0)))) {
      res <- invoke(r, x = double(0), y = double(0), x_list = x_list, na_flag = integer(0),
                    graph = empty_graph)
      expect_identical(without_team(res), empty_result(r), label = r)
    }
  }
})

test_that("alpha clears exactly the clearable codes whose p-value is above it", {
  expect_true(next_down(0.5) < 0.5 && (next_down(0.5) + 0.5) / 2 %in% c(next_down(0.5), 0.5))
  for (r in routines) {
    codes <- routine_table[[r]]$codes
    clearable <- routine_table[[r]]$clearable
    raw <- invoke_awkward(r, alpha = Inf)
    expect_true(all(codes %in% raw$cluster), label = paste(r, "fixture codes"))
    p <- raw$p_val
    # A p-value held by some observation with a clearable code: equal keeps, just above
    # clears.
    sig <- raw$cluster %in% clearable
    p0 <- sort(unique(p[sig]))[2]
    at_p0 <- which(sig & p == p0)
    expect_gt(length(at_p0), 0)
    for (alpha in list(-1, 0, next_down(p0), p0, 0.1, 0.5, 1, NA_real_)) {
      res <- invoke_awkward(r, alpha = alpha)
      want <- raw$cluster
      want[want %in% clearable & (is.na(p) | (p > alpha) %in% TRUE)] <- 0L
      expect_identical(res$cluster, want, label = paste(r, "cluster for alpha", alpha))
      expect_identical(res[names(res) != "cluster"], raw[names(raw) != "cluster"],
                       label = r)
    }
    expect_identical(invoke_awkward(r, alpha = p0)$cluster[at_p0], raw$cluster[at_p0])
    expect_true(all(invoke_awkward(r, alpha = next_down(p0))$cluster[at_p0] == 0L),
                label = r)
    # The other codes survive any cutoff.
    cleared <- invoke_awkward(r, alpha = -1)$cluster
    kept <- !(raw$cluster %in% clearable)
    expect_identical(cleared[kept], raw$cluster[kept], label = r)
    expect_true(all(cleared[!kept] == 0L), label = r)
    expect_identical(cleared[c(awkward$excluded, awkward$empty)],
                     unname(codes[c("missing", "no_neighbours")]), label = r)
  }
})

test_that("a NaN statistic stays NaN, NaN p-values and moments become NA", {
  x <- test_x(25); x[7] <- NaN  # usable, with neighbours; local G and G* totals turn NaN
  for (r in routines) {
    res <- invoke_awkward(r, x = x, x_list = list(x, test_y(25)), alpha = Inf)
    expect_true(is.nan(res[[routine_table[[r]]$stat]][7]), label = r)
    for (v in moments) {
      expect_false(any(is.nan(res[[v]])), label = paste(r, v))
      expect_true(all(is.na(res[[v]][skipped])), label = paste(r, v))
    }
    # Permutations that draw observation 7 have NaN values, so some means are NA.
    expect_gt(sum(is.na(res$mean[-skipped])), 0)
  }
})

test_that("results are bit-identical for 1 and 4 threads on every kind of observation", {
  x <- test_x(25); x[7] <- NaN
  for (r in routines) {
    for (mid_p in c(FALSE, TRUE)) {
      expect_identical(invoke_awkward(r, x = x, x_list = list(x), nthreads = 4L, mid_p = mid_p),
                       invoke_awkward(r, x = x, x_list = list(x), nthreads = 1L, mid_p = mid_p),
                       label = paste(r, "mid_p", mid_p))
    }
  }
})

test_that("nperm 0 and 1 reach R with NA for NaN and the signed zero kept", {
  processed <- setdiff(1:25, c(skipped, awkward$zero_total))
  for (r in routines) {
    none <- invoke_awkward(r, nperm = 0L, alpha = 1)
    expect_true(all(none$p_val[processed] == 1), label = r)
    expect_true(all(is.na(none$mean[processed]) & !is.nan(none$mean[processed])),
                label = r)
    expect_identical(1 / none$var[processed], rep(-Inf, length(processed)), label = r)
    expect_identical(none$skew[processed], rep(0, length(processed)), label = r)
    expect_identical(none$kurt[processed], rep(0, length(processed)), label = r)
    single <- invoke_awkward(r, nperm = 1L, alpha = 1)
    expect_true(all(is.na(single$var[processed]) & !is.nan(single$var[processed])),
                label = r)
    expect_false(any(is.na(single$mean[processed])), label = r)
  }
})
