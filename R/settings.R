# Settings of a call: the checks of the scalar arguments, the seed, the thread count.

read_settings <- function(nsim, seed, alpha, mid_p, p_adjust, threads, scale) {
  if (!is.numeric(nsim) || length(nsim) != 1L || is.na(nsim) || nsim < 0 ||
      nsim != floor(nsim) || nsim > .Machine$integer.max)
    stop("'nsim' must be a single whole number from 0 to ", .Machine$integer.max,
         call. = FALSE)
  if (!is.numeric(alpha) || length(alpha) != 1L || is.na(alpha) || alpha < 0 || alpha > 1)
    stop("'alpha' must be a single number in [0, 1]", call. = FALSE)
  if (!is.logical(mid_p) || length(mid_p) != 1L || is.na(mid_p))
    stop("'mid_p' must be TRUE or FALSE", call. = FALSE)
  if (!is.logical(scale) || length(scale) != 1L || is.na(scale))
    stop("'scale' must be TRUE or FALSE", call. = FALSE)
  if (!is.character(p_adjust) || length(p_adjust) != 1L ||
      !(p_adjust %in% stats::p.adjust.methods))
    stop("'p_adjust' must be one of \"", paste(stats::p.adjust.methods, collapse = "\", \""),
         "\"", call. = FALSE)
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
  if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed) || seed != floor(seed) ||
      abs(seed) >= 2^63)
    stop("'seed' must be NULL or a single whole number (of magnitude below 2^63)",
         call. = FALSE)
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
  } else if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
             threads < 1 || threads != floor(threads)) {
    stop("'", origin, "' must be a single whole number of at least 1", call. = FALSE)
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
  thread_state$pid <- Sys.getpid()
  thread_state$team_used <- FALSE
}

available_cores <- function() {
  n <- tryCatch(parallel::detectCores(), error = function(e) NA_integer_)
  if (is.na(n) || n < 1) 1L else as.integer(n)
}

