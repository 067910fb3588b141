# The one thread decision as a user meets it: attr(res, "threads") is the team that ran,
# seen from outside as the threads the process holds afterwards (the OpenMP runtime keeps a
# team's threads pooled), under an affinity mask, a thread limit and on work too small for
# the threads asked for.

test_that("attr(res, \"threads\") is the team that ran, under taskset, limits and small work", {
  skip_on_os("windows")
  skip_if_not(nzchar(Sys.which("taskset")), "no taskset")
  job <- function(n_side, threads) {
    x <- as.numeric((seq_len(n_side^2) * 7L) %% 19L)
    w <- grid_weights(n_side, n_side)
    res <- local_geary(x, w, nsim = 99, seed = 5, threads = threads)
    held <- length(list.files("/proc/self/task"))
    one <- local_geary(x, w, nsim = 99, seed = 5, threads = 1)
    list(threads = attr(res, "threads"), held = held,
         same = identical(as.data.frame(res), as.data.frame(one)))
  }
  cases <- list(
    # threads = NULL: the cores this process may use, here the two of its affinity mask.
    list(what = "taskset, default threads", prefix = "taskset -c 0-1", env = character(),
         side = 100, threads = NULL, team = 2L),
    list(what = "taskset, 3 threads asked for", prefix = "taskset -c 0-1", env = character(),
         side = 100, threads = 3, team = 3L),
    list(what = "OMP_THREAD_LIMIT=3", prefix = "", env = "OMP_THREAD_LIMIT=3", side = 100,
         threads = 8, team = 3L),
    # 25 observations are not worth a second thread.
    list(what = "a 5 x 5 grid", prefix = "", env = character(), side = 5, threads = 16,
         team = 1L),
    # A 100 x 100 queen grid with 99 draws is worth 8 threads (about 10^6 units each).
    list(what = "work for 8 of 16", prefix = "", env = character(), side = 100, threads = 16,
         team = 8L)
  )
  for (case in cases) {
    child <- run_child(job, list(n_side = case$side, threads = case$threads),
                       env = case$env, prefix = case$prefix, timeout = 60)
    expect_child_ok(child)
    v <- child$value
    if (is.null(v)) next
    expect_identical(v$threads, case$team, info = case$what)
    # The main thread and the team's pooled threads, no more and no fewer.
    expect_identical(v$held, as.integer(case$team), info = case$what)
    expect_true(v$same, info = case$what)
  }
})
