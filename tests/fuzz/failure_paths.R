# Failure paths under an address-space limit (run by tools/check.d/failure_paths.sh with
# `ulimit -v` set a little above this process's size at start): a workspace that cannot
# be allocated must end the call with the library's message, leave nothing behind when
# repeated (on any thread count), and leave the session usable; so must a failure of R's
# checked allocator part-way through a pass. Writes "PASSED FAILED".
#
#   Rscript tests/fuzz/failure_paths.R LIMIT_KB COUNTS_FILE workspace
#   Rscript tests/fuzz/failure_paths.R LIMIT_KB COUNTS_FILE calloc ROUTINE
# Each part runs in a fresh session, so that one part's scattered address space does not
# decide whether the next one finds room for its ballast.
args <- commandArgs(trailingOnly = TRUE)
limit_kb <- as.numeric(args[1])
counts_file <- args[2]
part <- args[3]
suppressPackageStartupMessages(library(tarnwick))

passed <- 0L
failed <- 0L
check <- function(ok, what) {
  if (isTRUE(ok)) {
    passed <<- passed + 1L
    cat("ok:", what, "\n")
  } else {
    failed <<- failed + 1L
    cat("FAILED:", what, "\n")
  }
}

vm_kb <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmSize:", s, value = TRUE)))
}

# A ring: every observation has its two neighbours on the ring.
ring <- function(n) {
  i <- seq_len(n) - 1L
  list(row_ptr = as.integer(seq(0, 2 * n, by = 2)),
       col_idx = as.integer(rbind((i - 1L) %% n, (i + 1L) %% n)),
       weights = rep(0.5, 2 * n))
}

# The data arguments of each routine from one variable x (and y for the two-variable ones).
routine_data <- function(routine, x, y = rev(x)) {
  data <- tarnwick:::routine_table[[routine]]$data
  if (identical(data, "x_list")) list(list(x, y)) else list(x, y)[seq_along(data)]
}

routine_call <- function(routine, g, x, nperm, nthreads, data = routine_data(routine, x)) {
  n <- length(g$row_ptr) - 1L
  args <- c(list(g$row_ptr, g$col_idx, g$weights), data,
            list(integer(n), as.integer(nperm), 7, as.integer(nthreads), 0.05, FALSE))
  do.call(.Call, c(list(routine), args, list(PACKAGE = "tarnwick")))
}

error_of <- function(expr) tryCatch({ expr; NA_character_ }, error = conditionMessage)

routines <- names(tarnwick:::routine_table)
alloc_msg <- "Memory allocation failed in OpenMP parallel region."

# A workspace that cannot be allocated, for every routine.
workspace_part <- function() {
  # A reference result, taken before any failure.
  small <- ring(50)
  small_x <- sin(seq_len(50))
  before <- lapply(routines, routine_call, g = small, x = small_x, nperm = 99, nthreads = 4)

  # 10^8 permutations need 800 MB per thread, more than the limit
  # leaves. Every routine must raise the library's message; repeating the call must not
  # grow the process. A leaked index list of 400,000 observations would add 1.6 MB per call
  # (40 MB over 25 calls); the allowance of 12 MB covers one more OpenMP thread's stack.
  n <- 400000L
  g <- ring(n)
  x <- cos(seq_len(n))
  for (r in routines) {
    first <- error_of(routine_call(r, g, x, 1e8, 4))
    check(identical(first, alloc_msg), sprintf("%s with 10^8 permutations: %s", r, first))
    for (t in 1:4) error_of(routine_call(r, g, x, 1e8, t))
    # The result vectors of a failed call are garbage until R collects them.
    invisible(gc())
    vm0 <- vm_kb()
    msgs <- vapply(1:25, function(k) error_of(routine_call(r, g, x, 1e8, 1 + k %% 4)), "")
    invisible(gc())
    growth <- vm_kb() - vm0
    check(all(msgs == alloc_msg) && growth < 12288,
          sprintf("%s: 25 more failing calls, all with the message, address space grew %.0f kB",
                  r, growth))
  }
  user_msg <- error_of(local_g(x, structure(c(list(n = n), g, list(region_id = NULL, source = "")),
                                            class = "tarnwick_weights"),
                               nsim = 1e8, seed = 1, threads = 2))
  check(identical(user_msg, alloc_msg),
        sprintf("local_g with nsim = 10^8 reports the library's message unchanged: %s", user_msg))

  # The session is still usable, with the results of before.
  after <- lapply(routines, routine_call, g = small, x = small_x, nperm = 99, nthreads = 4)
  check(identical(before, after),
        "after the failures every routine returns the results of before")
}

calloc_msg <- "'R_Calloc' could not allocate memory"
# f() with kb of ballast held; NULL when the ballast itself cannot be had.
with_ballast <- function(kb, f) {
  ballast <- tryCatch(raw(max(0, kb) * 1024), error = function(e) NULL)
  if (is.null(ballast)) return(NULL)
  on.exit({ rm(ballast); invisible(gc()) })
  f()
}
# R's checked allocator failing inside routine r. Ballast (never touched, so it costs
# address space only) takes up the limit; scanning its size in steps of 4 MB finds sizes
# at which the result vectors can still be had but part of the scratch (an index list of
# 16 MB, squares of 32 MB) cannot. There the call must fail with R's own message, and ten
# more calls must not grow the process (a leaked index list would add 16 MB each).
calloc_part <- function(r) {
  n2 <- 4000000L
  g2 <- list(row_ptr = integer(n2 + 1L), col_idx = integer(0), weights = double(0))
  x2 <- rep(1, n2)
  data2 <- routine_data(r, x2, x2)
  invisible(gc())
  top_kb <- limit_kb - vm_kb()
  # Every distinct failure of R's allocator seen on the way down, by its first ballast size:
  # the later ones fail after earlier scratch of the same call was taken.
  found <- list()
  for (kb in seq(top_kb, top_kb - 500 * 1024, by = -4096)) {
    m <- with_ballast(kb, function() error_of(routine_call(r, g2, x2, 0, 1, data2)))
    if (is.null(m)) next  # no room even for the ballast
    if (is.na(m)) break  # room for everything
    if (startsWith(m, calloc_msg) && is.null(found[[m]])) found[[m]] <- kb
  }
  check(length(found) > 0,
        sprintf("%s: ballast makes R's allocator fail inside the call (%d distinct failures)",
                r, length(found)))
  for (m in names(found)) {
    res <- with_ballast(found[[m]], function() {
      # The result vectors of a failed call are garbage until R collects them.
      invisible(gc())
      vm0 <- vm_kb()
      msgs <- vapply(1:10, function(k) error_of(routine_call(r, g2, x2, 0, 1, data2)), "")
      invisible(gc())
      list(msgs = msgs, growth = vm_kb() - vm0)
    })
    if (is.null(res)) res <- list(msgs = "the ballast could no longer be had", growth = NA)
    inside <- !is.na(res$msgs) & (startsWith(res$msgs, calloc_msg) | res$msgs == alloc_msg)
    check(all(inside) && isTRUE(res$growth < 4096),
          sprintf("%s, %s: %s; address space grew %.0f kB over 10 calls", r, m,
                  paste(unique(res$msgs), collapse = " | "), res$growth))
  }
  after <- routine_call(r, ring(50), sin(seq_len(50)), 99, 2)
  check(is.list(after) && length(after$p_val) == 50L,
        sprintf("%s: a valid call succeeds after the failures", r))
}

if (part == "workspace") workspace_part() else calloc_part(args[4])

writeLines(paste(passed, failed), counts_file)
cat(sprintf("failure paths, %s: %d passed, %d failed\n", paste(args[-(1:2)], collapse = " "),
            passed, failed))
