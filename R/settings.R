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

# The thread request: `threads`, else getOption("tarnwick.threads"), else the cores this
# process may use. The library decides the team from it (its limits, a forked child, what
# can be started, the work) and reports the team that ran.
resolve_threads <- function(threads) {
  origin <- "threads"
  if (is.null(threads)) {
    threads <- getOption("tarnwick.threads")
    origin <- "getOption(\"tarnwick.threads\")"
  }
  if (is.null(threads)) return(available_cores())
  check_whole(threads, 1, arg = origin, fix = "Leave it NULL to use the available cores.")
  as.integer(min(threads, .Machine$integer.max))
}

# A build that computes other bits than an exact one (flags that change floating-point
# results) stops the package from loading, with the library's message. The routine table
# is read from the library here (see routine_table in R/statistics.R).
.onLoad <- function(libname, pkgname) {
  .Call("r_build_fingerprint", PACKAGE = "tarnwick")
  routine_table <<- .Call("r_routine_table", PACKAGE = "tarnwick")
  invisible()
}

# The cores this process may use: parallelly's count (the affinity mask, cgroup quotas,
# Slurm's and R's own settings) when it is installed, else the affinity mask.
available_cores <- function() {
  n <- if (requireNamespace("parallelly", quietly = TRUE)) {
    tryCatch(parallelly::availableCores(), error = function(e) NA_integer_)
  } else {
    affinity_cores()
  }
  if (length(n) != 1L || is.na(n) || n < 1) 1L else as.integer(n)
}

# The CPUs in this process's affinity mask ("Cpus_allowed_list: 0-3,8"), or the machine's.
affinity_cores <- function() {
  line <- tryCatch(grep("^Cpus_allowed_list:", readLines("/proc/self/status"), value = TRUE),
                   error = function(e) character())
  if (length(line) == 1L) {
    parts <- strsplit(trimws(sub("^[^:]*:", "", line)), ",")[[1]]
    ends <- lapply(strsplit(parts, "-"), as.integer)
    n <- sum(vapply(ends, function(e) if (length(e) == 2L) e[2] - e[1] + 1L else 1L, 1L))
    if (!is.na(n) && n >= 1) return(n)
  }
  tryCatch(parallel::detectCores(), error = function(e) NA_integer_)
}
