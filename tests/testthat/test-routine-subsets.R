# The observation-subset form of each routine: for any strictly increasing 'obs', the
# elements of the full call's rows 'obs', bit for bit, then tail counts that give the
# p-value by its rule, and the threads that ran; 'obs' itself checked.

# The subset routine of `r` on the arguments of routine_args() plus obs.
invoke_subset <- function(r, obs, ..., graph = queen_grid(4)) {
  dot_call(routine_table[[r]]$subset$routine, c(routine_args(r, ..., graph = graph), list(obs)))
}

subset_cases <- list(
  list(graph = awkward$graph, na_flag = awkward$na_flag,
       lists = list(1:25, integer(0), 13L, c(1L, 5L, 13L, 21L), c(2L, 3L, 24L, 25L))),
  list(graph = queen_grid(7), na_flag = integer(49),
       lists = list(1:49, 49L, seq(2L, 48L, by = 3L)))
)

test_that("a subset gives the full call's rows bit for bit, any thread count", {
  for (r in routines) for (case in subset_cases) for (mid_p in c(FALSE, TRUE)) {
    full <- invoke(r, na_flag = case$na_flag, nperm = 199L, mid_p = mid_p, graph = case$graph)
    for (obs in case$lists) for (threads in c(1L, 3L)) {
      sub <- invoke_subset(r, obs, na_flag = case$na_flag, nperm = 199L, mid_p = mid_p,
                           nthreads = threads, graph = case$graph)
      label <- paste(r, "obs", paste(head(obs), collapse = ","), "threads", threads)
      expect_identical(names(sub), routine_table[[r]]$subset$result, label = label)
      expect_identical(unclass(sub)[names(full)], lapply(full, `[`, obs), label = label)
      team <- attr(sub, "threads")
      expect_true(is.integer(team) && team >= 1L && team <= threads, label = label)
    }
  }
})

test_that("the local join count has its subset form too", {
  for (case in subset_cases) {
    n <- length(case$na_flag)
    ind <- list(x = as.numeric(test_x(n) > 0), y = as.numeric(test_y(n) >= 0))
    full <- invoke("r_localjc", x = ind$x, y = ind$y, na_flag = case$na_flag, nperm = 99L,
                   graph = case$graph)
    for (obs in case$lists) {
      sub <- invoke_subset("r_localjc", obs, x = ind$x, y = ind$y, na_flag = case$na_flag,
                           nperm = 99L, nthreads = 2L, graph = case$graph)
      expect_identical(unclass(sub)[names(full)], lapply(full, `[`, obs))
      tested <- !is.na(sub$p_val)
      # Its p-value is the upper tail: values at or above the observed one.
      expect_identical(sub$p_val[tested], ((sub$n_tied + sub$n_above)[tested] + 1) / 100)
    }
  }
})

test_that("the tail counts add up to nperm and give the p-value by the routine's rule", {
  nperm <- 99L
  for (r in routines) for (case in subset_cases) {
    obs <- case$lists[[1]]
    sub <- invoke_subset(r, obs, na_flag = case$na_flag, nperm = nperm, graph = case$graph)
    tested <- !is.na(sub$p_val)
    expect_true(any(tested) && any(!tested) || identical(case$na_flag, integer(49)),
                label = r)
    for (f in c("n_below", "n_tied", "n_above")) {
      expect_true(is.integer(sub[[f]]), label = r)
      expect_true(all(is.na(sub[[f]]) == !tested), label = paste(r, f))
    }
    b <- sub$n_below[tested]; t <- sub$n_tied[tested]; a <- sub$n_above[tested]
    expect_true(all(b + t + a == nperm), label = r)
    p <- sub$p_val[tested]
    if (r %in% c("r_localgeary", "r_localmultigeary")) {
      # The tail on the side of the permutation mean, ties counted with the lower side.
      lower <- (b + t + 1) / (nperm + 1)
      upper <- (a + 1) / (nperm + 1)
      expect_true(all(p == lower | p == upper), label = r)
    } else {
      expect_identical(p, (pmin(t + a, b) + 1) / (nperm + 1), label = r)
    }
  }
})

test_that("'obs' must be strictly increasing integers within 1..n", {
  bad <- list(c(2L, 1L), c(3L, 3L), 0L, 17L, NA_integer_, 2, "1")
  for (r in routines) for (obs in bad) {
    # The library names the argument by its position: obs is the subset form's last.
    cnd <- tryCatch(invoke_subset(r, obs), error = identity)
    expect_s3_class(cnd, "tarnwick_native_error")
    expect_identical(routine_table[[r]]$subset$args[cnd$argument], "obs",
                     label = paste(r, deparse(obs)))
  }
})
