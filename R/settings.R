# Settings of a call: the checks of the scalar arguments, the seed, the thread count.

read_settings <- function(nsim, seed, alpha, mid_p, p_adjust, threads, scale) {
  check_whole(nsim, 0, .Machine$integer.max,
              fix = "Permutations per observation: 999 is usual, 0 draws none.")
  check_number(alpha, 0, 1)
  check_flag(mid_p)
  check_flag(scale)
  check_choice(p_adjust, stats::p.adjust.methods)
  list(nperm = as.integer(nsim), seed = resolve_seed(seed), alpha = as.double(alpha),
       mid_p = mid_p, p_adjust = p_adjust, threads = resolve_threads(threads),
       scale = scale)
}

# A seed drawn from R's generator has 53 random bits (two draws, since one uniform
# carries only 32), so set.seed() fixes it; an explicit seed is used as given.
resolve_seed <- function(seed) {
  if (is.null(seed)) {
    hi <- floor(stats::runif(1) * 2^21)
    lo <- floor(stats::runif(1) * 2^32)
    return(max(1, hi * 2^32 + lo))
  }
  if (!is_number(seed) || !is.finite(seed) || seed != floor(seed) || abs(seed) >= 2^63)
    tarnwick_error("`seed` must be NULL or a single whole number of magnitude below 2^63.",
                   describe_given(seed), "Leave it NULL to draw one from set.seed()'s stream.",
                   arg = "seed")
  as.double(seed)
}

# The thread count the library will use: the request, at most OMP_THREAD_LIMIT, and at
# most 64 threads (4 per core on machines with more than 16 cores), as the library clamps.
resolve_threads <- function(threads) {
  origin <- "threads"
  if (is.null(threads)) {
    threads <- getOption("tarnwick.threads")
    origin <- "getOption(\"tarnwick.threads\")"
  }
  procs <- available_cores()
  if (is.null(threads)) {
    threads <- procs
  } else {
    check_whole(threads, 1, arg = origin, fix = "Leave it NULL to use the available cores.")
  }
  limit <- suppressWarnings(as.numeric(Sys.getenv("OMP_THREAD_LIMIT", "")))
  if (!is.na(limit) && limit >= 1) threads <- min(threads, floor(limit))
  threads <- min(threads, if (procs > 16) 4 * procs else 64)
  threads <- as.integer(max(1, threads))
  # The library runs a process forked from one that used a team of threads on one thread
  # (the OpenMP runtime's pool does not survive a fork); report what it will use.
  if (thread_state$team_used && Sys.getpid() != thread_state$pid) threads <- 1L
  if (threads > 1L) thread_state$team_used <- TRUE
  threads
}

# Which process loaded the package, and whether it has run a team of threads: a forked
# child inherits both and so can tell that it is one.
thread_state <- new.env(parent = emptyenv())
thread_state$pid <- NA_integer_
thread_state$team_used <- FALSE

.onLoad <- function(libname, pkgname) {
  routine_table <<- .Call("r_routine_table", PACKAGE = "tarnwick")
  thread_state$pid <- Sys.getpid()
  thread_state$team_used <- FALSE
}

available_cores <- function() {
  n <- tryCatch(parallel::detectCores(), error = function(e) NA_integer_)
  if (is.na(n) || n < 1) 1L else as.integer(n)
}

