# What R users do to a session: fork it, cap its address space, ask for absurd workspaces,
# pass ALTREP vectors. Each risky call runs in a child R process under a timeout (and a
# memory cap where it matters), so that a fault fails the test instead of hanging the run or
# taking the machine down.

test_that("forked children of a threaded parent finish with the parent's results", {
  skip_on_os("windows")
  w <- queen_weights(60)
  x <- as.numeric((seq_len(3600) * 7L) %% 23L) + 1
  child <- run_child(function(w, x) {
    # The parent runs teams of 5 threads (what the work is worth of the 8 asked for) before
    # it forks; the children ask for 4.
    ref <- local_g(x, w, nsim = 199, seed = 3, threads = 8)
    kids <- parallel::mclapply(1:4, function(i) local_g(x, w, nsim = 199, seed = 3,
                                                        threads = 4), mc.cores = 4)
    raw <- function(nt) {
      .Call("r_localgeary", w$row_ptr, w$col_idx, w$weights, x, integer(length(x)), 99L, 5,
            nt, 0.05, FALSE, PACKAGE = "tarnwick")
    }
    raw_ref <- raw(8L)
    raw_kids <- parallel::mclapply(1:2, function(i) raw(4L), mc.cores = 2)
    # A child of a child, and the parent itself after its children: still exact.
    nested <- parallel::mclapply(1, function(i) {
      parallel::mclapply(1, function(j) raw(3L), mc.cores = 1)[[1]]
    }, mc.cores = 1)[[1]]
    list(ref = ref, kids = kids, raw_ref = raw_ref, raw_kids = raw_kids, nested = nested,
         parent_after = raw(8L))
  }, args = list(w = w, x = x))
  expect_child_ok(child)
  v <- child$value
  skip_if(is.null(v), "the child failed")
  expect_length(v$kids, 4)
  expect_length(v$raw_kids, 2)
  for (k in seq_along(v$kids)) expect_true(same_results(v$kids[[k]], v$ref), info = k)
  # The children report the one thread they ran on, not the four they asked for.
  for (k in seq_along(v$kids)) expect_identical(attr(v$kids[[k]], "threads"), 1L, info = k)
  # The parent ran a team; the children's lists report their one thread beside the same
  # elements.
  expect_gt(attr(v$ref, "threads"), 1L)
  expect_gt(attr(v$raw_ref, "threads"), 1L)
  for (k in seq_along(v$raw_kids)) {
    expect_identical(attr(v$raw_kids[[k]], "threads"), 1L, info = k)
    expect_identical(without_team(v$raw_kids[[k]]), without_team(v$raw_ref), info = k)
  }
  expect_identical(without_team(v$nested), without_team(v$raw_ref))
  expect_identical(v$parent_after, v$raw_ref)
})

# A shared object whose routines run an OpenMP team and release the runtime's pool (its
# threads end): another package's threads.
omp_team_library <- function() {
  dir <- tempfile("omp-team")
  dir.create(dir)
  writeLines(c("#include <omp.h>",
               "void run_team(int *nthreads, int *seen) {",
               "  int s = 0;",
               "#pragma omp parallel num_threads(*nthreads) reduction(+ : s)",
               "  s += 1;",
               "  *seen = s;",
               "}",
               "void release_pool(int *status) {",
               "  *status = omp_pause_resource_all(omp_pause_hard);",
               "}"), file.path(dir, "team.c"))
  writeLines(c("PKG_CFLAGS = $(SHLIB_OPENMP_CFLAGS)", "PKG_LIBS = $(SHLIB_OPENMP_CFLAGS)"),
             file.path(dir, "Makevars"))
  cmd <- sprintf("cd %s && %s CMD SHLIB -o team.so team.c", shQuote(dir),
                 shQuote(file.path(R.home("bin"), "R")))
  status <- suppressWarnings(system2("bash", c("-c", shQuote(cmd)), stdout = FALSE,
                                     stderr = FALSE))
  so <- file.path(dir, "team.so")
  if (status == 0 && file.exists(so)) so
}

test_that("forked children of a parent with another library's OpenMP threads finish", {
  skip_on_os("windows")
  so <- omp_team_library()
  skip_if(is.null(so), "no C compiler with OpenMP for the other library")
  w <- queen_weights(60)
  x <- as.numeric((seq_len(3600) * 7L) %% 13L) + 1
  child <- run_child(function(w, x, so) {
    # Only the other library runs a team in the parent; the package runs on one thread.
    dyn.load(so)
    seen <- .C("run_team", 8L, 0L)[[2]]
    ref <- local_g(x, w, nsim = 199, seed = 4, threads = 1)
    kids <- parallel::mclapply(1:2, function(i) local_g(x, w, nsim = 199, seed = 4,
                                                        threads = 4), mc.cores = 2)
    list(seen = seen, ref = ref, kids = kids)
  }, args = list(w = w, x = x, so = so))
  expect_child_ok(child)
  v <- child$value
  skip_if(is.null(v), "the child failed")
  expect_equal(v$seen, 8L)
  expect_length(v$kids, 2)
  for (k in seq_along(v$kids)) expect_true(same_results(v$kids[[k]], v$ref), info = k)
})

test_that("a child that first loads the package after a fork from a threaded parent finishes", {
  skip_on_os("windows")
  so <- omp_team_library()
  x <- as.numeric((seq_len(3600) * 7L) %% 23L) + 1
  ref <- local_geary(x, grid_weights(60, 60), nsim = 199, seed = 1, threads = 2)
  expect_identical(attr(ref, "threads"), 2L)
  # The package is loaded only in the forked children; before, the parent runs a team of
  # another OpenMP library (the runtime is shared), or none.
  parents <- list(
    none = function(so) NULL,
    data.table = if (requireNamespace("data.table", quietly = TRUE)) function(so) {
      data.table::setDTthreads(4)
      invisible(data.table::fsort(stats::runif(2e6)))
    },
    library = if (!is.null(so)) function(so) {
      dyn.load(so)
      .C("run_team", 8L, 0L)
    })
  forks <- c("mclapply", if (requireNamespace("future", quietly = TRUE)) "multicore")
  for (parent in names(parents)) for (fork in forks) {
    setup <- parents[[parent]]
    if (is.null(setup)) next
    info <- paste(parent, fork)
    child <- run_child(function(setup, fork, x, so) {
      setup(so)
      job <- function() tarnwick::local_geary(x, tarnwick::grid_weights(60, 60), nsim = 199,
                                              seed = 1, threads = 2)
      if (fork == "mclapply") return(parallel::mclapply(1:3, function(i) job(), mc.cores = 3))
      if (!future::supportsMulticore()) return(list())
      future::plan(future::multicore, workers = 2)
      lapply(list(future::future(job()), future::future(job())), future::value)
    }, args = list(setup = setup, fork = fork, x = x, so = so), attach = FALSE, timeout = 60)
    expect_child_ok(child)
    for (kid in child$value) {
      expect_true(same_results(kid, ref), info = info)
      # One thread in a fork that first loads the package, whatever its parent ran.
      expect_identical(attr(kid, "threads"), 1L, info = info)
    }
  }
})

test_that("a fork that first loads the package runs after its parent released its pool or left", {
  skip_on_os("windows")
  so <- omp_team_library()
  skip_if(is.null(so), "no C compiler with OpenMP for the other library")
  x <- as.numeric((seq_len(3600) * 7L) %% 23L) + 1
  ref <- local_geary(x, grid_weights(60, 60), nsim = 199, seed = 1, threads = 2)
  child <- run_child(function(x, so) {
    dyn.load(so)
    threads <- function() length(list.files("/proc/self/task"))
    .C("run_team", 8L, 0L)
    job <- function() tarnwick::local_geary(x, tarnwick::grid_weights(60, 60), nsim = 199,
                                            seed = 1, threads = 2)
    # 1. The parent forks after its team, then releases its pool before the child loads
    # the package: the parent has no other threads by then.
    kid <- parallel::mcparallel({
      Sys.sleep(1)
      job()
    })
    released <- .C("release_pool", -1L)[[1]]
    Sys.sleep(0.3)
    parent_threads <- threads()
    released_kid <- parallel::mccollect(kid, wait = TRUE)[[1]]
    # 2. A grandchild whose parent has gone (its parent pid is 1, or a subreaper's) while
    # the top process still has its pool.
    .C("run_team", 8L, 0L)
    out <- tempfile(fileext = ".rds")
    ppid <- function() as.integer(strsplit(readLines("/proc/self/stat"), " ")[[1]][4])
    middle <- parallel::mcparallel({
      me <- Sys.getpid()
      parallel::mcparallel({
        while (ppid() == me) Sys.sleep(0.05)
        saveRDS(list(ppid = ppid(), value = job()), out)
      }, detached = TRUE)
      me
    })
    middle_pid <- parallel::mccollect(middle, wait = TRUE)[[1]]
    for (i in 1:1200) if (file.exists(out)) break else Sys.sleep(0.05)
    Sys.sleep(0.2)
    orphan <- if (file.exists(out)) readRDS(out)
    list(released = released, parent_threads = parent_threads, released_kid = released_kid,
         middle = middle_pid, orphan_parent = orphan$ppid, orphan = orphan$value)
  }, args = list(x = x, so = so), attach = FALSE, timeout = 90)
  expect_child_ok(child)
  v <- child$value
  skip_if(is.null(v), "the child failed")
  # The runtime did release its pool: the parent had one thread when the child loaded.
  skip_if(v$released != 0L, "this OpenMP runtime cannot release its pool")
  expect_identical(v$parent_threads, 1L)
  # The grandchild ran once its parent had gone.
  expect_false(identical(v$orphan_parent, v$middle))
  for (kid in list(released = v$released_kid, orphan = v$orphan)) {
    expect_s3_class(kid, "tarnwick_result")
    expect_true(same_results(kid, ref))
    expect_identical(attr(kid, "threads"), 1L)
  }
})

test_that("a multicore future of a threaded parent finishes with the parent's results", {
  skip_on_os("windows")
  skip_if_not_installed("future")
  w <- queen_weights(30)
  x <- as.numeric((seq_len(900) * 5L) %% 17L) + 1
  child <- run_child(function(w, x) {
    ref <- local_g(x, w, nsim = 199, seed = 3, threads = 8)
    if (!future::supportsMulticore()) return(list(ref = ref, value = NULL))
    future::plan(future::multicore, workers = 2)
    f <- future::future(local_g(x, w, nsim = 199, seed = 3, threads = 4))
    list(ref = ref, value = future::value(f))
  }, args = list(w = w, x = x))
  expect_child_ok(child)
  skip_if(is.null(child$value), "the child failed")
  skip_if(is.null(child$value$value), "forked futures are not supported here")
  expect_s3_class(child$value$value, "tarnwick_result")
  expect_true(same_results(child$value$value, child$value$ref))
})

test_that("threads that cannot be started give fewer threads and a warning, not a dead session", {
  skip_on_os("windows")
  skip_under_sanitizer()
  # Work enough for 16 threads (the library sizes a team by the work).
  w <- queen_weights(150)
  x <- as.numeric((seq_len(150^2) * 3L) %% 11L)
  job <- function(w, x) {
    ref <- local_geary(x, w, nsim = 99, seed = 1, threads = 1)
    warned <- character()
    res <- withCallingHandlers(
      tryCatch(local_geary(x, w, nsim = 99, seed = 1, threads = 16), error = function(e) e),
      warning = function(cond) {
        warned <<- c(warned, conditionMessage(cond))
        invokeRestart("muffleWarning")
      })
    list(ref = ref, res = res, warned = warned, after = local_geary(x, w, nsim = 99, seed = 1,
                                                                    threads = 1))
  }
  cases <- list(
    # 15 worker stacks of 64 MB cannot fit in 96 MB: at most one of them starts.
    list(env = "OMP_STACKSIZE=64M", headroom_mb = 96, must_warn = TRUE),
    # The default stacks (8 MB where the stack limit is 8 MB) in 60 MB.
    list(env = character(), headroom_mb = 60, must_warn = FALSE)
  )
  for (case in cases) {
    info <- paste(c(case$env, "default stacks")[1], case$headroom_mb, "MB")
    base <- session_kb(case$env)
    child <- run_child(job, list(w = w, x = x), vm_kb = base + case$headroom_mb * 1024,
                       env = case$env)
    expect_child_ok(child)
    v <- child$value
    if (is.null(v)) next
    expect_true(same_results(v$after, v$ref), info = info)
    if (inherits(v$res, "error")) {
      expect_match(conditionMessage(v$res), "'threads'", info = info)
    } else {
      expect_true(same_results(v$res, v$ref), info = info)
      expect_match(v$warned, "of the 16 threads asked for by 'threads'", all = TRUE,
                   info = info)
    }
    if (case$must_warn) expect_gte(length(v$warned), 1)
  }
})

test_that("a workspace larger than the machine is refused before anything is allocated", {
  skip_on_os("windows")
  skip_under_sanitizer()
  mem_kb <- as.numeric(sub("[^0-9]*([0-9]+).*", "\\1",
                           grep("^MemTotal:", readLines("/proc/meminfo"), value = TRUE)))
  skip_if(mem_kb > 200 * 1024^2, "this machine could hold the workspace")
  two <- list(row_ptr = c(0L, 1L, 2L), col_idx = c(1L, 0L), weights = c(1, 1))
  calls <- lapply(routines, function(r) {
    list(name = r, args = unname(routine_args(r, nperm = .Machine$integer.max,
                                              nthreads = 16L, graph = two)))
  })
  # Under a cap of 2 GB above the session, a missing check shows as a failed allocation
  # (or a different message), never as a run that eats the machine's memory.
  child <- run_child(function(calls) {
    w2 <- as_tarnwick_weights(matrix(c(0, 1, 1, 0), 2))
    msg <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)
    c(user = msg(local_geary(c(1, 2), w2, nsim = .Machine$integer.max, threads = 16)),
      vapply(calls, function(k) {
        msg(do.call(.Call, c(list(k$name), k$args, list(PACKAGE = "tarnwick"))))
      }, ""))
  }, args = list(calls = calls), vm_kb = session_kb() + 2 * 1024^2)
  expect_child_ok(child)
  for (m in child$value) {
    # Two observations are work for one thread, whatever 'threads' asks for.
    expect_match(m, "2147483647 permutations on 1 threads need", fixed = TRUE)
    # One observation in flight per thread, or four or eight where the processor's vector
    # kernel has that many lanes; the least room is the address space under the limit of
    # the session.
    expect_match(m, paste("(16.0|64.0|128.0) GiB of permutation workspace, more than the .* of",
                          "address space left under the process's limit \\(ulimit -v\\)"))
  }
})

test_that("a workspace larger than the address space left under ulimit -v is refused up front", {
  skip_on_os("windows")
  skip_under_sanitizer()
  # 2^17 observations and 2^29 draws on one thread: 4 GiB for one observation in flight,
  # 16 GiB for four, less than the physical memory of many machines but more than the
  # limit of 1 GB above the session leaves. Refused by the check, not by a failed malloc.
  child <- run_child(function() {
    w <- grid_weights(512, 256)
    x <- as.numeric(seq_len(512 * 256) %% 7L)
    msg <- tryCatch({
      local_geary(x, w, nsim = 2^29, threads = 1)
      "no error"
    }, error = conditionMessage)
    list(msg = msg, after = local_geary(x[1:4], grid_weights(2, 2), nsim = 9, threads = 1))
  }, vm_kb = session_kb() + 1024^2)
  expect_child_ok(child)
  skip_if(is.null(child$value), "the child failed")
  expect_match(child$value$msg, "536870912 permutations on 1 threads need", fixed = TRUE)
  expect_match(child$value$msg,
               "more than the .* of address space left under the process's limit \\(ulimit -v\\)")
  expect_s3_class(child$value$after, "tarnwick_result")
})

test_that("over-long ALTREP inputs are read only as far as the call uses them", {
  skip_on_os("windows")
  skip_under_sanitizer()
  # Each case: routine, the arguments with over-long compact sequences, and the same with
  # plain vectors of the values used. Expanded, each sequence would take 8 or 16 GiB.
  child <- run_child(function() {
    L <- as.numeric(1:2^31)                     # 1, 2, 3, ...
    up <- 0L:2147483647L                        # 0, 1, 2, ...
    down <- 4L:-2147483647L                     # 4, 3, 2, 1, 0, -1, ...
    zeros_first <- 0L:-2147483647L              # 0, -1, -2, ...: only observation 1 usable
    path <- list(row_ptr = c(0L, 1L, 3L, 5L, 7L, 8L), col_idx = c(1L, 0L, 2L, 1L, 3L, 2L, 4L, 3L),
                 weights = c(1, 2, 1, 3, 1, 2, 2, 1))
    base <- list(row_ptr = path$row_ptr, col_idx = path$col_idx, weights = path$weights,
                 x = c(3, 1, 4, 1, 5), y = c(2, 7, 1, 8, 2), x_list = list(c(3, 1, 4, 1, 5)),
                 na_flag = integer(5), nperm = 99L, seed = 7, nthreads = 2L, alpha = 0.05,
                 mid_p = FALSE)
    arg_names <- list(
      r_bi_localmoran = c("row_ptr", "col_idx", "weights", "x", "y", "na_flag"),
      r_localgeary = c("row_ptr", "col_idx", "weights", "x", "na_flag"),
      r_localmultigeary = c("row_ptr", "col_idx", "weights", "x_list", "na_flag"),
      r_localg = c("row_ptr", "col_idx", "weights", "x", "na_flag"),
      r_localgstar = c("row_ptr", "col_idx", "weights", "x", "na_flag"))
    run <- function(routine, over) {
      a <- base
      a[names(over)] <- over
      a <- a[c(arg_names[[routine]], "nperm", "seed", "nthreads", "alpha", "mid_p")]
      tryCatch(do.call(.Call, c(list(routine), unname(a), list(PACKAGE = "tarnwick"))),
               error = conditionMessage)
    }
    cases <- list(
      list("r_localmultigeary", list(x_list = list(L, L)), list(x_list = list(L[1:5], L[1:5]))),
      list("r_localg", list(weights = L), list(weights = L[1:8])),
      list("r_bi_localmoran", list(y = L), list(y = L[1:5])),
      list("r_localgeary", list(row_ptr = up, col_idx = c(1L, 0L, 1L, 2L, 3L)),
           list(row_ptr = 0:5, col_idx = c(1L, 0L, 1L, 2L, 3L))),
      # Rows 1, 3 and 5 read entries 1 to 5; rows 2 and 4 are reversed.
      list("r_localgstar", list(row_ptr = c(0L, 5L, 0L, 5L, 0L, 5L), col_idx = down),
           list(row_ptr = c(0L, 5L, 0L, 5L, 0L, 5L), col_idx = down[1:5])),
      list("r_localg", list(na_flag = zeros_first), list(na_flag = zeros_first[1:5])),
      # Settings are read from their first element.
      list("r_localgeary", list(nperm = 99L:2147483647L, seed = L, nthreads = up, alpha = L,
                                mid_p = up),
           list(seed = 1, nthreads = 0L, alpha = 1, mid_p = FALSE))
    )
    got <- lapply(cases, function(k) list(long = run(k[[1]], k[[2]]), plain = run(k[[1]], k[[3]])))
    # The length of x (of na_flag for the multivariate routine) is the number of
    # observations, which must fit an int: refused before any value is read.
    refused <- c(x = run("r_localg", list(x = L)),
                 na_flag = run("r_localmultigeary", list(na_flag = up)))
    list(got = got, refused = refused)
  }, vm_kb = session_kb() + 3 * 1024^2)
  expect_child_ok(child)
  skip_if(is.null(child$value), "the child failed")
  for (k in seq_along(child$value$got)) {
    g <- child$value$got[[k]]
    expect_type(g$plain, "list")
    expect_identical(g$long, g$plain, info = k)
  }
  # By position: x is argument 4 of r_localg, na_flag argument 5 of r_localmultigeary.
  expect_match(child$value$refused[["x"]], "^argument 4 has more observations")
  expect_match(child$value$refused[["na_flag"]], "^argument 5 has more observations")
})
