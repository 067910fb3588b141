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

test_that("under a process cap the pooled threads count, the first probe holds, one warning", {
  skip_on_os("windows")
  skip_under_sanitizer()
  # The cap counts every process and thread of the user, and root is exempt from it: as
  # root the child runs as nobody, otherwise as this user with room for 8 more threads.
  root <- identical(unname(Sys.info()[["effective_user"]]), "root")
  skip_if(root && !nzchar(Sys.which("setpriv")), "no setpriv to leave root")
  # The unprivileged child loads the package from this library: a checkout in a private
  # folder (mode 0700, as mktemp -d makes) is out of its reach.
  skip_if(root && system2("setpriv", c("--reuid=65534", "--regid=65534", "--clear-groups",
                                       "test", "-r", shQuote(file.path(
                                         find.package("tarnwick"), "DESCRIPTION")))) != 0,
          "the package's library is not readable by user nobody")
  cap <- if (root) 10L else {
    mine <- suppressWarnings(system2("ps", c("-L", "-u", Sys.info()[["effective_user"]],
                                             "--no-headers"), stdout = TRUE))
    length(mine) + 9L
  }
  child <- run_child(function() {
    x <- as.numeric((seq_len(150^2) * 7L) %% 23L)
    w <- grid_weights(150, 150)
    one <- local_geary(x, w, nsim = 199, seed = 1, threads = 1)
    warned <- character()
    runs <- lapply(1:3, function(k) {
      res <- withCallingHandlers(local_geary(x, w, nsim = 199, seed = 1, threads = 16),
        warning = function(cond) {
          warned <<- c(warned, conditionMessage(cond))
          invokeRestart("muffleWarning")
        })
      list(threads = attr(res, "threads"), held = length(list.files("/proc/self/task")),
           same = identical(as.data.frame(res), as.data.frame(one)))
    })
    list(runs = runs, warned = warned)
  }, nproc = cap, user = if (root) 65534L, timeout = 60)
  expect_child_ok(child)
  v <- child$value
  skip_if(is.null(v), "the child failed")
  teams <- vapply(v$runs, `[[`, 1L, "threads")
  # Fewer than 16 could be started, more than one; every later call keeps that team (its
  # threads are pooled), and the user hears of it once.
  expect_lt(teams[1], 16L)
  expect_gt(teams[1], 1L)
  expect_identical(teams, rep(teams[1], 3))
  for (r in v$runs) {
    expect_identical(r$held, r$threads)
    expect_true(r$same)
  }
  expect_length(v$warned, 1)
  expect_match(v$warned, sprintf("only %d of the 16 threads asked for by 'threads'", teams[1]),
               fixed = TRUE)
})
