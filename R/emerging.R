# G* and local Moran over a space-time cube, the Mann-Kendall trend test, the emerging
# hot-spot classes and the space-time outlier classes. The statistics are local_gstar()
# and local_moran() on the space-time graph: nothing here draws a permutation, so the
# inference, its settings and its bits are theirs.

#' Local G* over a space-time cube
#'
#' Computes local G* for every location and time step of a [spacetime_cube()], on the
#' space-time neighbour graph of [spacetime_weights()]: location i at step t has as
#' neighbours its spatial neighbours at t and itself and its spatial neighbours at the
#' `k` steps before. The statistic, its conditional-permutation inference and its
#' classes are those of [local_gstar()] on that graph; `window` says which location-times
#' the sums and the permutations of step t draw from.
#'
#' @param cube A [spacetime_cube()].
#' @param k Number of earlier time steps in a neighbourhood, a whole number from 0 to
#'   the number of time steps minus one (default 1).
#' @param window The location-times that a step's test compares with (the pool of its
#'   permutations and the sum of G*'s denominator):
#'   * `"neighbourhood"` (default): for step t, the steps t - k .. t of its neighbourhood
#'     (fewer at the first steps). A trend that the whole cube shares (every place
#'     getting cleaner, or busier, year by year) moves the pool with the step, so it
#'     does not make early steps hot and late ones cold everywhere; a place that departs
#'     from its own time is found. The recommended choice.
#'   * `"cube"`: all location-times of the cube. A location-time is compared with the
#'     whole period: use it to ask "when and where was it high against all years", and
#'     expect a cube-wide trend to show up as hot early or late steps everywhere.
#'   * `"step"`: the time step t alone, with its spatial neighbours only (the earlier
#'     steps of the neighbourhood are not used, as with `k = 0`; a `k` above 0 is
#'     ignored with a warning). Each step is a map of its own.
#'
#'   Each step (or the cube) is one pool. Every location-time's random stream is derived
#'   from the seed, its step and its position in the pool, so the results are identical
#'   for any thread count, chunking, backend and `obs`.
#' @param inference How each location-time is tested, as in [local_gstar()]: `"drawn"`
#'   (default; the own value is drawn into the permutations with its neighbours, so a
#'   location-time far above its window is a hot spot at its own cell), `"held"` (the own
#'   value held fixed, as the routine's original inference) or `"analytical"` (the
#'   normal p-value of the Getis-Ord z, no permutations).
#' @param nsim,seed,alpha,mid_p,p_adjust,threads,backend As for [local_gstar()]; the
#'   results are identical bit for bit for any thread count and under
#'   `backend = "future"`, progress is reported and Ctrl-C stops the call as there.
#'   `p_adjust` adjusts over all tested location-times, whatever the window.
#' @param obs The location-times to test: `NULL` (default) for all, or positions in the
#'   cube's order (`(t - 1) * n_locations + i` for location i at step t), or one
#'   `TRUE`/`FALSE` per location-time in that order (a logical matrix of locations by
#'   time steps is taken column by column, which is that order). Rows are identical bit
#'   for bit to those of the call without `obs`.
#' @param ... Further arguments of [local_gstar()], such as `alternative` (one-sided
#'   tests: `"greater"` for hot spots only, `"less"` for cold spots only) and `levels`, the
#'   bands of the `significance` column. The result carries the columns of [local_gstar()]: also
#'   `significance`, and the graded hot- and cold-spot classes `hotspot` with their `bin`
#'   (-3 to 3), per location-time.
#'
#' @details With `window = "cube"` the call is `local_gstar()` on the space-time graph
#'   of all location-times. With the other windows, step t is `local_gstar()` on the
#'   graph of its window's steps (the slab t - k .. t, or step t alone), testing step t's
#'   location-times only, with the seed of step t: the seed itself at step 1, and
#'   `seed + (t - 1) * 2^32` (taken modulo 2^64) after it. So with one time step, or with
#'   `k = 0` and the window `"neighbourhood"` or `"step"` at step 1, the result is that of
#'   `local_gstar(cube$values, cube$weights, ...)` bit for bit with the same seed.
#'
#' @return A data frame of class `c("tarnwick_spacetime", "tarnwick_result",
#'   "data.frame")`, one row per location-time in the cube's order (time step by time
#'   step), with the columns `id` (the location-time's position in the cube, as `obs`
#'   takes it), `location`, `time` and then those of [local_gstar()]
#'   (`statistic`, `p_value`, `z`, ..., `cluster`). `plot()` draws small multiples of
#'   the classes, one map per time step ([plot.tarnwick_spacetime()]).
#' @seealso [emerging_hotspots()], which classifies each location's series;
#'   [local_moran_spacetime()] and [spacetime_outliers()] for clusters and outliers.
#' @examples
#' d <- expand.grid(site = paste0("s", 1:6), year = 2001:2004)
#' d$count <- c(3, 4, 2, 5, 3, 4,  3, 5, 2, 6, 4, 4,  2, 6, 3, 8, 4, 5,  3, 7, 2, 9, 5, 4)
#' line <- matrix(0, 6, 6)
#' line[cbind(1:5, 2:6)] <- 1
#' line[cbind(2:6, 1:5)] <- 1
#' cube <- spacetime_cube(d, "site", "year", "count", weights = line)
#' st <- local_gstar_spacetime(cube, k = 1, nsim = 199, seed = 1, threads = 1)
#' head(st)
#' @export
local_gstar_spacetime <- function(cube, k = 1,
                                  window = c("neighbourhood", "cube", "step"),
                                  inference = c("drawn", "held", "analytical"), nsim = 999,
                                  seed = NULL, alpha = 0.05,
                                  mid_p = TRUE, p_adjust = "none", threads = NULL,
                                  obs = NULL, backend = "threads", ...) {
  spacetime_statistic("gstar", cube, k, window, inference, nsim, seed, alpha, mid_p,
                      p_adjust, threads, obs, backend, match.call(), ...)
}

#' Local Moran over a space-time cube
#'
#' Local Moran of every location and time step of a [spacetime_cube()] on the space-time
#' neighbour graph of [spacetime_weights()], with the windows of
#' [local_gstar_spacetime()]: the values are standardised over the window's
#' location-times (so "High" and "Low" are relative to the window: with the default, to
#' the steps t - k .. t) and the permutations draw from them. [spacetime_outliers()]
#' classifies each location by the types of its significant steps.
#'
#' @inheritParams local_gstar_spacetime
#' @param ... Further arguments of [local_moran()], such as `levels`.
#' @return As [local_gstar_spacetime()], with the columns of [local_moran()]: `cluster`
#'   is "High-High", "Low-Low", "Low-High", "High-Low" where significant.
#' @examples
#' d <- expand.grid(site = paste0("s", 1:6), year = 2001:2004)
#' d$count <- c(3, 4, 2, 5, 3, 4,  3, 5, 2, 6, 4, 4,  2, 6, 3, 8, 4, 5,  3, 7, 2, 9, 5, 4)
#' line <- matrix(0, 6, 6)
#' line[cbind(1:5, 2:6)] <- 1
#' line[cbind(2:6, 1:5)] <- 1
#' cube <- spacetime_cube(d, "site", "year", "count", weights = line)
#' head(local_moran_spacetime(cube, nsim = 199, seed = 1, threads = 1))
#' @export
local_moran_spacetime <- function(cube, k = 1, window = c("neighbourhood", "cube", "step"),
                                  nsim = 999, seed = NULL, alpha = 0.05, mid_p = TRUE,
                                  p_adjust = "none", threads = NULL, obs = NULL,
                                  backend = "threads", ...) {
  spacetime_statistic("moran", cube, k, window, NULL, nsim, seed, alpha, mid_p,
                      p_adjust, threads, obs, backend, match.call(), ...)
}

# The one path of the space-time statistics: the window's graphs, one call of the local
# statistic per step (or one for the cube), the rows in the cube's order.
spacetime_statistic <- function(kind, cube, k, window, inference, nsim, seed, alpha, mid_p,
                                p_adjust, threads, obs, backend, call, ...) {
  check_cube(cube)
  window <- match_window(window)
  k <- check_lags(k, cube$n_times)
  if (window == "step" && k > 0L)
    tarnwick_warning(paste0("`window = \"step\"` tests each time step with its spatial ",
                            "neighbours only; `k = ", k, "` is not used."),
                     kind = "argument", arg = "k")
  check_choice(p_adjust, stats::p.adjust.methods)
  pos <- cube_positions(obs, cube)
  # One seed for all steps, drawn once (from set.seed()'s stream) when not given.
  seed <- resolve_seed(seed)
  fun <- get(statistic_of(kind)$fun, mode = "function")
  extra <- list(...)
  if (!is.null(inference)) extra$inference <- inference
  # The values reach the local function as its `x`: warnings about them name the cube.
  rename <- function(msg) sub("^`x`", paste0("`cube` (values \"", cube$value, "\")"), msg)
  # One warning of each kind, however many steps give it.
  warned <- character(0)
  quiet_x <- function(expr) withCallingHandlers(expr, tarnwick_warning = function(w) {
    if (!identical(w$argument, "x")) return()
    if (!class(w)[1] %in% warned)
      tarnwick_warning(rename(conditionMessage(w)), kind = sub("^tarnwick_warning_", "",
                                                               class(w)[1]), arg = "cube")
    warned <<- c(warned, class(w)[1])
    invokeRestart("muffleWarning")
  })
  run <- function(values, graph, rows, step_seed, adjust)
    quiet_x(do.call(fun, c(list(values, graph, nsim = nsim, seed = step_seed, alpha = alpha,
                                mid_p = mid_p, p_adjust = adjust, threads = threads,
                                obs = rows, backend = backend), extra)))
  n <- cube$n_locations
  rows <- pos %||% seq_len(length(cube$values))
  if (window == "cube") {
    res <- run(cube$values, spacetime_weights(cube, k), pos, seed, p_adjust)
    body <- as.data.frame(res)
  } else {
    body <- by_step(cube, if (window == "step") 0L else k, rows, seed, run)
    res <- body$first
    body <- body$frame
    if (p_adjust != "none")
      body <- readjust(body, kind, p_adjust, alpha, extra$levels %||% c(0.001, 0.01, 0.05))
  }
  front <- data.frame(id = rows, location = cube$locations[(rows - 1L) %% n + 1L],
                      time = cube$times[(rows - 1L) %/% n + 1L])
  out <- cbind(front, body[setdiff(names(body), "id")])
  out <- keep_attributes(out, res)
  attr(out, "seed") <- seed
  attr(out, "p_adjust") <- p_adjust
  attr(out, "call") <- call
  attr(out, "k") <- k
  attr(out, "window") <- window
  attr(out, "cube") <- cube_frame(cube)
  attr(out, "positions") <- pos
  class(out) <- c("tarnwick_spacetime", "tarnwick_result", "data.frame")
  out
}

match_window <- function(window) {
  if (identical(window, c("neighbourhood", "cube", "step"))) return("neighbourhood")
  if (identical(window, "neighborhood")) return("neighbourhood")
  check_choice(window, c("neighbourhood", "cube", "step"))
  window
}

# The seed of step t: the seed at step 1, then shifted by 2^32 a step. Streams of one
# step are seed + i * gamma for odd gamma, so two steps share a stream only if their
# positions differ by a multiple of 2^32, which no pool has.
step_seed <- function(seed, t) {
  s <- seed + (t - 1) * 2^32
  if (s >= 2^63) s <- s - 2^64
  s
}

# Each step with the rows asked for: the graph of its slab (the steps t - lags .. t; one
# graph per slab length), its values, its rows as positions in the slab. Progress counts
# steps; the calls of the steps report none of their own.
by_step <- function(cube, lags, rows, seed, run) {
  n <- cube$n_locations
  step_of <- (rows - 1L) %/% n + 1L
  steps <- sort(unique(step_of))
  graphs <- list()
  parts <- vector("list", length(steps))
  progress <- if (progress_wanted() && length(steps) > 1L)
    progressr::progressor(steps = length(steps))
  first <- NULL
  for (q in seq_along(steps)) {
    t <- steps[q]
    from <- max(1L, t - lags)
    len <- t - from + 1L
    if (length(graphs) < len || is.null(graphs[[len]]))
      graphs[[len]] <- build_spacetime_graph(cube$weights, len, min(lags, len - 1L))
    values <- cube$values[seq.int((from - 1L) * n + 1L, t * n)]
    want <- rows[step_of == t]
    res <- local({
      if (!is.null(progress)) {
        old <- options(progressr.enable = FALSE)
        on.exit(options(old))
      }
      run(values, graphs[[len]], want - (from - 1L) * n, step_seed(seed, t), "none")
    })
    if (is.null(first)) first <- res
    parts[[q]] <- as.data.frame(res)
    if (!is.null(progress)) progress()
  }
  frame <- do.call(rbind, parts)
  # Back to the order asked for.
  frame <- frame[order(order(step_of, seq_along(rows))), , drop = FALSE]
  row.names(frame) <- NULL
  list(frame = frame, first = first)
}

# The classes of rows whose p-values are adjusted over all of them (the steps were
# computed unadjusted): the same rules as a single call.
readjust <- function(frame, kind, method, alpha, levels) {
  tested <- !is.na(frame$p_raw)
  frame$p_value <- stats::p.adjust(replace(frame$p_raw, !tested, NA_real_), method)
  significant <- tested & frame$p_value <= alpha
  rec <- statistic_of(kind)
  lab <- as.character(frame$cluster)
  open <- lab %in% c(rec$classes, "Not significant")
  q <- as.character(frame$quadrant)
  new <- rep("Not significant", length(lab))
  # A significant test takes the class of its quadrant.
  sided <- significant & q %in% names(rec$side_classes)
  new[sided] <- unname(rec$side_classes[q[sided]])
  lab[open] <- new[open]
  frame$cluster <- factor(lab, levels = levels(frame$cluster))
  frame$significance <- significance_bands(frame$p_value, levels)
  if (!is.null(frame$bin)) {
    side <- (q %in% "High") - (q %in% "Low")
    frame$bin <- hotspot_bin(frame$p_value, side, tested)
    frame$hotspot <- hotspot_classes(frame$bin)
  }
  frame
}

check_cube <- function(cube, arg = "cube") {
  check_class(cube, "tarnwick_cube", "a space-time cube made by spacetime_cube()", arg,
              kind = "values")
}

# The cube a result was computed on: the results are mapped on it, and the trend of its
# values and the overlap of its neighbourhoods are read from it.
cube_frame <- function(cube) cube

cube_positions <- function(obs, cube) {
  if (is.null(obs)) return(NULL)
  total <- length(cube$values)
  if (is.logical(obs)) {
    if (length(obs) != total || anyNA(obs))
      tarnwick_error(paste0("`obs` as TRUE/FALSE needs one value per location-time (",
                            total, "), none NA."), describe_given(obs),
                     kind = "values", arg = "obs")
    return(which(as.vector(obs)))
  }
  if (!is.numeric(obs) || anyNA(obs) || any(obs != floor(obs) | obs < 1 | obs > total))
    tarnwick_error(paste0("`obs` must give location-times as positions in 1..", total,
                          " or TRUE/FALSE for each."), describe_given(obs),
                   paste0("Location i at step t is position (t - 1) * ", cube$n_locations,
                          " + i."), kind = "values", arg = "obs")
  as.integer(obs)
}

#' Mann-Kendall trend test
#'
#' The Mann-Kendall test of a monotone trend in a series observed at equally spaced
#' times, with the variance of its statistic corrected for ties and, if asked, for the
#' serial correlation of the series.
#'
#' @param x A numeric vector (one series), or a numeric matrix with one series per row.
#'   Missing values (`NA`, `NaN`) are dropped from their series.
#' @param correction `"none"` (default) for the test of independent values, or
#'   `"hamed_rao"` for the variance corrected for serial correlation by the effective
#'   sample size of Hamed and Rao (1998).
#' @param lag_correlation With `correction = "hamed_rao"`: `NULL` (default) to estimate
#'   the serial correlation from each series, or the correlations of the series at lags
#'   1, 2, ..., L when they are known (as for the z-scores of [emerging_hotspots()], whose
#'   neighbourhoods overlap): a vector for all series or a matrix with one row per
#'   series. Lags beyond L count as uncorrelated.
#'
#' @details For the n non-missing values \eqn{x_1, \dots, x_n} of a series in time order:
#'   * the statistic \eqn{S = \sum_{i < j} \mathrm{sign}(x_j - x_i)}{S = sum_(i<j)
#'     sign(x_j - x_i)} (exactly equal values count 0), computed in compiled code in
#'     \eqn{O(n \log n)}{O(n log n)} from the inversions of a merge sort (a series of
#'     10^5 values takes milliseconds);
#'   * its variance under no trend, corrected for ties,
#'     \eqn{\mathrm{Var}(S) = [n(n-1)(2n+5) - \sum_g t_g(t_g-1)(2t_g+5)] / 18}{Var(S) =
#'     (n(n-1)(2n+5) - sum_g t_g(t_g-1)(2t_g+5)) / 18}, where \eqn{t_g} is the size of the
#'     g-th group of equal values;
#'   * Kendall's \eqn{\tau = S / D}{tau = S / D} with
#'     \eqn{D = \sqrt{(n(n-1)/2 - \sum_g t_g(t_g-1)/2) \cdot n(n-1)/2}}{D = sqrt((n(n-1)/2
#'     - sum_g t_g(t_g-1)/2) * n(n-1)/2)} (tau-b: time has no ties);
#'   * the score \eqn{Z = (S - \mathrm{sign}(S)) / \sqrt{f \cdot \mathrm{Var}(S)}}{Z = (S -
#'     sign(S)) / sqrt(f * Var(S))} (continuity corrected) and the two-sided p-value
#'     \eqn{2 \Phi(-|Z|)}{2 * pnorm(-|Z|)} of the normal approximation, where f is the
#'     variance factor: 1 without correction.
#'
#'   With `correction = "hamed_rao"`, \eqn{f = 1 + \frac{2}{n(n-1)(n-2)}
#'   \sum_{l=1}^{n-1} (n-l)(n-l-1)(n-l-2) \rho_l}{f = 1 + 2 / (n(n-1)(n-2)) *
#'   sum_l (n-l)(n-l-1)(n-l-2) rho_l}, with \eqn{\rho_l} the lag-l autocorrelation of the
#'   ranks. Estimated (`lag_correlation = NULL`), as Hamed and Rao and the `modifiedmk`
#'   package do: the series less its Sen slope (the median of the pairwise slopes) is
#'   ranked, and only the autocorrelations beyond \eqn{\pm 1.96 / \sqrt{n}}{+-1.96 /
#'   sqrt(n)} are kept. This estimate needs the \eqn{n(n-1)/2} pairwise slopes and
#'   is meant for series of up to some thousands of values; on short series it rarely
#'   detects a correlation (at n = 10 only those beyond 0.62). Known correlations r of
#'   normal scores are turned into those of ranks, \eqn{\rho = (6/\pi) \arcsin(r/2)}{rho
#'   = (6 / pi) asin(r / 2)}. A factor below 1 (negative correlation) is kept, but not
#'   below 1/n. On short series the estimated correction can do harm: the
#'   autocorrelations of few values are biased downwards, and those kept lower the
#'   variance, so on pure-noise z-series of 10 to 20 steps it finds more trends than the
#'   uncorrected test.
#'
#'   A series with fewer than two values, or whose values are all equal, has variance 0:
#'   its `tau`, `z` and `p_value` are `NA`. With n values no p-value is below that of
#'   \eqn{|S| = n(n-1)/2}: 0.089 at n = 4, 0.028 at n = 5 without correction.
#'
#' @return A data frame with one row per series: `statistic` (S), `tau`, `variance`
#'   (the tie-corrected Var(S)), `variance_factor` (f), `z`, `p_value` and `n` (the
#'   number of values used).
#' @references Mann, H. B. (1945). Nonparametric tests against trend. *Econometrica*,
#'   13(3), 245-259. Kendall, M. G. (1975). *Rank Correlation Methods*, 4th ed. Griffin,
#'   London. Hamed, K. H. and Rao, A. R. (1998). A modified Mann-Kendall trend test for
#'   autocorrelated data. *Journal of Hydrology*, 204, 182-196.
#' @examples
#' mann_kendall(c(1, 3, 2, 4, 4, 6))
#' mann_kendall(rbind(up = 1:10, down = 10:1, flat = rep(1, 10)))
#' # A series whose neighbouring values share half their terms (lag-1 correlation 0.5).
#' set.seed(1)
#' e <- rnorm(31)
#' ma <- e[-1] + e[-31]
#' mann_kendall(ma, correction = "hamed_rao", lag_correlation = 0.5)
#' @export
mann_kendall <- function(x, correction = c("none", "hamed_rao"), lag_correlation = NULL) {
  single <- is.null(dim(x))
  if (!(is.numeric(x) || (is.logical(x) && all(is.na(x)))) ||
      (!single && length(dim(x)) != 2L))
    tarnwick_error("`x` must be a numeric vector or a numeric matrix (one series per row).",
                   describe_given(x), kind = "values", arg = "x")
  correction <- if (identical(correction, c("none", "hamed_rao"))) "none" else correction
  check_choice(correction, c("none", "hamed_rao"))
  m <- if (single) matrix(as.double(x), nrow = 1L) else
    matrix(as.double(x), nrow = nrow(x), dimnames = list(rownames(x), NULL))
  m[is.nan(m)] <- NA_real_
  sums <- call_native("r_mann_kendall", list(m), "x")
  s <- sums$statistic
  n <- as.double(sums$n)
  variance <- (n * (n - 1) * (2 * n + 5) - sums$tie_var) / 18
  pairs <- n * (n - 1) / 2
  factor <- rep(1, nrow(m))
  if (correction == "hamed_rao") {
    rho <- if (is.null(lag_correlation)) estimated_rank_correlation(m)
           else known_rank_correlation(lag_correlation, nrow(m))
    factor <- hamed_rao_factor(rho, n)
  }
  usable <- variance > 0
  tau <- ifelse(usable, s / sqrt((pairs - sums$tie_pairs) * pairs), NA_real_)
  z <- ifelse(usable, (s - sign(s)) / sqrt(ifelse(usable, variance * factor, 1)), NA_real_)
  p <- ifelse(usable, 2 * stats::pnorm(-abs(z)), NA_real_)
  out <- data.frame(statistic = s, tau = tau, variance = variance, variance_factor = factor,
                    z = z, p_value = p, n = sums$n)
  if (!single && !is.null(rownames(x)) && !anyDuplicated(rownames(x)))
    row.names(out) <- rownames(x)
  out
}

# Hamed and Rao's variance factor from rank correlations rho (one row per series, lags
# 1..L) and the series' lengths.
hamed_rao_factor <- function(rho, n) {
  f <- rep(1, length(n))
  for (l in seq_len(ncol(rho))) {
    w <- (n - l) * (n - l - 1) * (n - l - 2)
    use <- n > l + 2 & !is.na(rho[, l])
    f[use] <- f[use] + 2 * w[use] * rho[use, l] / (n[use] * (n[use] - 1) * (n[use] - 2))
  }
  # A factor at or below 0 (a strong negative correlation estimated on few values) would
  # leave no variance: it is raised to 1 / n.
  pmax(f, 1 / n)
}

known_rank_correlation <- function(r, rows) {
  if (!is.numeric(r) || anyNA(r) || any(abs(r) > 1))
    tarnwick_error("`lag_correlation` must hold correlations in [-1, 1].",
                   describe_given(r), arg = "lag_correlation")
  r <- if (is.null(dim(r))) matrix(r, nrow = rows, ncol = length(r), byrow = TRUE) else r
  if (nrow(r) != rows)
    tarnwick_error(paste0("`lag_correlation` as a matrix needs one row per series (", rows,
                          ")."), paste0("It has ", nrow(r), " rows."), arg = "lag_correlation")
  6 / pi * asin(r / 2)
}

# The significant autocorrelations of the ranks of each series less its Sen slope, lags
# 1..n-1 (0 where not significant), as Hamed and Rao estimate them.
estimated_rank_correlation <- function(m) {
  len <- ncol(m)
  out <- matrix(0, nrow(m), max(len - 1L, 1L))
  if (len < 3L) return(out)
  pairs <- which(upper.tri(diag(len)), arr.ind = TRUE)
  gap <- pairs[, 2] - pairs[, 1]
  for (r in seq_len(nrow(m))) {
    x <- m[r, ]
    at <- which(!is.na(x))
    k <- length(at)
    if (k < 3L) next
    slope <- stats::median((x[pairs[, 2]] - x[pairs[, 1]]) / gap, na.rm = TRUE)
    y <- rank(x[at] - slope * at)
    y <- y - mean(y)
    denom <- sum(y * y)
    if (denom == 0) next
    lim <- stats::qnorm(0.975) / sqrt(k)
    for (l in seq_len(k - 1L)) {
      rl <- sum(y[seq_len(k - l)] * y[seq.int(l + 1L, k)]) / denom
      if (abs(rl) > lim) out[r, l] <- rl
    }
  }
  out
}

# ---------------------------------------------------------------------------------------
# Emerging hot-spot classes

emerging_levels <- c(
  paste(c("New", "Consecutive", "Intensifying", "Persistent", "Diminishing", "Sporadic",
          "Oscillating", "Historical"), "hot spot"),
  paste(c("New", "Consecutive", "Intensifying", "Persistent", "Diminishing", "Sporadic",
          "Oscillating", "Historical"), "cold spot"),
  "No pattern", "Missing")

#' Emerging hot-spot classes of significance series
#'
#' Classifies each location by the series of its per-time hot- and cold-spot results
#' and the trend of its G* z-scores, with the decision rules documented in
#' [emerging_hotspots()]. [emerging_hotspots()] calls it; it is exported for series that
#' come from elsewhere.
#'
#' @param state A matrix with one row per location and one column per time step, in
#'   time order, holding `"Hot spot"`, `"Cold spot"` or anything else (not significant,
#'   missing); or a factor or character matrix of the classes of [local_gstar()].
#' @param z A numeric matrix of the same shape: the z-scores whose trend is tested
#'   (missing values are dropped from the trend test).
#' @param trend_alpha Significance level of the trend test (default 0.05).
#' @param share Share of the time steps that a location must have been a significant
#'   hot (or cold) spot at to be "Intensifying", "Persistent", "Diminishing" or
#'   "Historical": at least `ceiling(share * T)` of the T steps; a number above 0.5 and
#'   at most 1, default 0.9. With 8 steps the default needs all 8.
#' @param correction,lag_correlation The trend test: passed to [mann_kendall()] (default
#'   `"none"`, the test of independent z-scores).
#' @return A data frame with one row per location: `class` (a factor with the levels
#'   of all 17 classes and "Missing", which only [emerging_hotspots()] gives),
#'   `trend_statistic` (Mann-Kendall S), `trend_tau`, `trend_p`,
#'   `share_hot` and `share_cold` (the shares of the T time steps at which it was a
#'   significant hot or cold spot) and `n_hot`, `n_cold`.
#' @examples
#' state <- rbind(new = c("Not significant", "Not significant", "Not significant",
#'                        "Hot spot"),
#'                sporadic = c("Hot spot", "Not significant", "Hot spot", "Hot spot"))
#' emerging_classes(state, z = rbind(c(0, 1, 0, 3), c(3, 0, 3, 3)))
#' @export
emerging_classes <- function(state, z, trend_alpha = 0.05, share = 0.9,
                             correction = c("none", "hamed_rao"), lag_correlation = NULL) {
  if (is.factor(state)) state <- matrix(as.character(state), nrow = 1L)
  if (is.null(dim(state))) state <- matrix(state, nrow = 1L)
  if (length(dim(state)) != 2L)
    tarnwick_error("`state` must be a matrix of one row per location.",
                   describe_given(state), kind = "values", arg = "state")
  if (is.null(dim(z))) z <- matrix(z, nrow = 1L)
  if (!is.numeric(z) || !identical(dim(z), dim(state)))
    tarnwick_error(paste0("`z` must be a numeric matrix of the shape of `state` (",
                          nrow(state), " x ", ncol(state), ")."),
                   paste0("It is ", describe_value(z), "."), kind = "values", arg = "z")
  check_number(trend_alpha, 0, 1)
  if (!is_number(share) || share <= 0.5 || share > 1)
    tarnwick_error("`share` must be a single number above 0.5 and at most 1.",
                   describe_given(share), arg = "share")
  s <- matrix(as.character(state), nrow = nrow(state))
  hot <- !is.na(s) & startsWith(s, "Hot")
  cold <- !is.na(s) & startsWith(s, "Cold")
  trend <- mann_kendall(unname(z), correction, lag_correlation)
  up <- !is.na(trend$p_value) & trend$p_value <= trend_alpha & trend$statistic > 0
  down <- !is.na(trend$p_value) & trend$p_value <= trend_alpha & trend$statistic < 0
  steps <- ncol(s)
  need <- ceiling(share * steps - 1e-9)
  cls <- rep("No pattern", nrow(s))
  for (side in c("hot", "cold")) {
    this <- if (side == "hot") hot else cold
    other <- if (side == "hot") cold else hot
    rising <- if (side == "hot") up else down
    falling <- if (side == "hot") down else up
    name <- function(what) paste(what, if (side == "hot") "hot spot" else "cold spot")
    count <- rowSums(this)
    final <- this[, steps]
    # The start of the last run of steps of this side (steps + 1 when the last is not).
    run_start <- steps + 1L - trailing_run(this)
    before_run <- rowSums(this & col(this) < run_start) > 0L
    other_before <- rowSums(other & col(other) < steps) > 0L
    mostly <- count >= need
    cls[final & mostly & rising] <- name("Intensifying")
    cls[final & mostly & falling] <- name("Diminishing")
    cls[final & mostly & !rising & !falling] <- name("Persistent")
    few <- final & !mostly
    cls[few & other_before] <- name("Oscillating")
    cls[few & !other_before & count == 1L] <- name("New")
    cls[few & !other_before & count >= 2L & !before_run] <- name("Consecutive")
    cls[few & !other_before & count >= 2L & before_run] <- name("Sporadic")
    neither <- !hot[, steps] & !cold[, steps]
    cls[neither & mostly] <- name("Historical")
  }
  data.frame(class = factor(cls, levels = emerging_levels),
             trend_statistic = trend$statistic, trend_tau = trend$tau,
             trend_p = trend$p_value, share_hot = rowSums(hot) / steps,
             share_cold = rowSums(cold) / steps, n_hot = as.integer(rowSums(hot)),
             n_cold = as.integer(rowSums(cold)))
}

# Per row, the length of the run of TRUE that ends at the last column.
trailing_run <- function(m) {
  run <- integer(nrow(m))
  alive <- rep(TRUE, nrow(m))
  for (j in rev(seq_len(ncol(m)))) {
    alive <- alive & m[, j]
    run <- run + alive
    if (!any(alive)) break
  }
  run
}

#' Emerging hot spots
#'
#' Emerging hot-spot analysis of a space-time cube: local G* of every location-time on
#' the space-time neighbour graph ([local_gstar_spacetime()]), the Mann-Kendall trend
#' test ([mann_kendall()]) of each location's series of G* z-scores, and one class per
#' location from its series of significant hot and cold spots and that trend.
#'
#' @param x A [spacetime_cube()], or the result of [local_gstar_spacetime()] on all
#'   location-times (then the G* arguments `k`, `nsim`, `seed`, `alpha` and `...` are
#'   not taken: the result's own settings hold).
#' @param k,window,inference,nsim,seed,alpha,... The space-time G*: passed to
#'   [local_gstar_spacetime()] (`threads`, `p_adjust`, `mid_p`, `backend` and the others
#'   go through `...`). `window` (default `"neighbourhood"`, the steps t - k .. t) is the
#'   pool each step is compared with: see there. `alpha` (default 0.05) is the level at
#'   which a location-time is a significant hot or cold spot.
#' @param trend_alpha Level of the trend test: a trend is significant when its
#'   Mann-Kendall p-value is at most `trend_alpha` (default: `alpha`, the result's
#'   `alpha` for a result).
#' @param share Share of the time steps needed for the classes "Intensifying",
#'   "Persistent", "Diminishing" and "Historical": at least `ceiling(share * T)` of the
#'   T time steps of the cube (default 0.9, that is 9 of 10, 18 of 20, 27 of 30 steps;
#'   but all 8 of 8 and all 9 of 9, which a warning says). A number above 0.5 and at
#'   most 1.
#' @param trend_correction How the trend test of the z-scores allows for their serial
#'   correlation. A location's neighbourhoods at steps t and t + 1 share k steps of
#'   values, so its z-scores are correlated even on pure noise, and the test of
#'   independent values finds a trend in about one location in eight at 0.05.
#'   * `"overlap"` (default): the Hamed-Rao variance factor of [mann_kendall()] with the
#'     correlations that the overlap of the neighbourhoods gives under no association
#'     (computed from the graph for each location, lags 1..k); with pure noise the share
#'     of trends at 0.05 is then about 0.05.
#'   * `"hamed_rao"`: the factor estimated from each location's series (it also allows
#'     for serial correlation of the values themselves, but on short series it rarely
#'     detects any), for the z-scores and for the values.
#'   * `"none"`: the test of independent values.
#'
#'   The trend of the values themselves (`value_trend_*`) is the Mann-Kendall test of
#'   each location's series of values, without correction unless `"hamed_rao"`.
#'
#' @section Classes:
#' Each location-time is a significant hot spot when its G* class is "Hot spot" (its
#' p-value, after `p_adjust`, at most `alpha` and G* above its permutation mean), a
#' significant cold spot when it is "Cold spot", and neither otherwise (not
#' significant, missing, no neighbours). For a location, with T the number of time
#' steps of the cube, the *final step* the cube's last time step, H and C its numbers of
#' significant hot and cold steps, \eqn{m = \lceil \mathrm{share} \cdot T
#' \rceil}{m = ceiling(share * T)}, and the trend the Mann-Kendall test of its z-scores
#' (`z` of G*, `z_analytical` under the analytical inference; missing steps dropped, and
#' the first k steps too, whose neighbourhoods lack the steps before the cube; the
#' variance corrected by `trend_correction`), significant upward when its p-value is at
#' most `trend_alpha` and S > 0, downward when S < 0. The class is decided by the final
#' step:
#'
#' *The final step is a hot spot:*
#' * H at least m: "Intensifying hot spot" if the trend is significant upward,
#'   "Diminishing hot spot" if it is significant downward, "Persistent hot spot"
#'   otherwise.
#' * H below m, and a cold spot at some earlier step: "Oscillating hot spot".
#' * H below m, no earlier cold spot, and the final step the only hot step: "New hot
#'   spot".
#' * H below m, no earlier cold spot, and the hot steps one uninterrupted run of at least
#'   two steps that ends at the final step: "Consecutive hot spot".
#' * H below m, no earlier cold spot, and a hot step before the last run of hot steps
#'   (hot on and off): "Sporadic hot spot".
#'
#' *The final step is a cold spot:* the same rules with hot and cold exchanged and the
#' trend reversed: "Intensifying cold spot" if the trend is significant downward (the
#' z-scores fall, the cold spot grows colder), "Diminishing cold spot" if it is
#' significant upward, and "Persistent", "Oscillating", "New", "Consecutive" and
#' "Sporadic cold spot" as above.
#'
#' *The final step is neither:* "Historical hot spot" if H is at least m, "Historical
#' cold spot" if C is at least m (share above 0.5: never both), "No pattern" otherwise.
#'
#' A location that has no G* test at any step (all its values missing, or no usable
#' neighbours) is "Missing" (`emerging_hotspots()` only; on a raster its cell is `NA`).
#'
#' The shares count every time step of the cube: a missing value at a location is a
#' step at which it is no significant spot. The rules follow the definitions of the
#' emerging hot-spot analysis of ESRI's ArcGIS Pro documentation ("How Emerging Hot Spot
#' Analysis works"), with these readings where those definitions overlap or leave a
#' case open: a final hot spot with an earlier cold spot is "Oscillating", whether or
#' not it was hot before (the definitions of "New" and "Consecutive" would also allow
#' it); "Persistent" needs the final step to be hot, like "Intensifying" and
#' "Diminishing" (with the final step not significant the location is "Historical");
#' "Historical" needs the final step to be neither hot nor cold (a location hot at
#' least m times whose final step is a cold spot is an "Oscillating cold spot");
#' and the trend test is that of the location's own z-series at `trend_alpha`, with no
#' test of the trend of the whole cube.
#'
#' @section Rules a cube cannot meet:
#' A cube of one or two steps gives no classes (`NA`, with a warning): a share and a
#' trend of one or two points mean nothing. With `share = 0.9`, 8 or 9 steps need a
#' significant spot at every step for "Persistent", "Intensifying", "Diminishing" and
#' "Historical" (a warning says so); a smaller `share` allows a step without. With few
#' steps no trend can reach `trend_alpha` (the Mann-Kendall p-value of a perfectly
#' monotone series of n values is 0.089 at n = 4 and 0.028 at n = 5, larger still with
#' the correction): a warning says that no location can then be "Intensifying" or
#' "Diminishing".
#'
#' @section Compared with sfdep:
#' sfdep's `emerging_hotspot_analysis()` classifies with the same class names and finds
#' the same planted blocks (see the tests). Its results differ where its choices differ:
#' its default significance threshold is 0.01 (here `alpha = 0.05`), its G* comes from
#' its own permutations on weights that include the location itself, and its
#' Mann-Kendall test of the z-scores assumes independent values. On pure-noise cubes (a
#' 20 x 20 grid, 20 steps, k = 1, sfdep 0.2.5) about one location in six had a "trend"
#' at 0.05 there and about a third got a class; here about one in twenty has a trend
#' (`trend_correction = "overlap"`) and about one in twenty a class. It has no window
#' (a cube-wide trend shows up in its classes) and no trend of the values.
#'
#' @return For a cube of data frame or sf input: a data frame of class
#'   `c("tarnwick_emerging", "data.frame")`, one row per location in the cube's order
#'   (row names the location ids) with the columns `location`, `class` (a factor of the
#'   17 classes and "Missing"; `NA` on a cube of fewer than 3 steps), `trend_statistic`
#'   (Mann-Kendall S of the z-scores), `trend_tau`, `trend_p`, `value_trend_statistic`,
#'   `value_trend_tau`, `value_trend_p` (the same for the values), `share_hot`,
#'   `share_cold` (shares of the T steps at which the location was a significant hot or
#'   cold spot), `n_hot`, `n_cold` and `final` (the G* class at the
#'   final step). It binds to the sf object of the locations in that order
#'   (`cbind(locations_sf, as.data.frame(res))`); with an sf cube, `plot()` maps it on
#'   the locations' geometry. The space-time G* result is kept as `attr(res, "gstar")`;
#'   `plot(attr(res, "gstar"))` draws its small multiples.
#'
#'   For a raster cube: a SpatRaster on the cube's grid with a categorical layer
#'   `class` (with its colours, so that `terra::plot(res$class)` draws the class map) and
#'   the layers `trend_statistic`, `trend_tau`, `trend_p`, `value_trend_statistic`,
#'   `value_trend_tau`, `value_trend_p`, `share_hot` and `share_cold`;
#'   the per-location table is `attr(res, "table")` (terra keeps it until the raster is
#'   modified).
#' @references
#' ESRI. How Emerging Hot Spot Analysis works. ArcGIS Pro tool reference, Space Time
#' Pattern Mining toolbox.
#'
#' Getis, A. and Ord, J. K. (1992). The analysis of spatial association by use of
#' distance statistics. *Geographical Analysis*, 24(3), 189-206.
#'
#' Mann, H. B. (1945). Nonparametric tests against trend. *Econometrica*, 13(3),
#' 245-259.
#' @seealso [emerging_classes()] for the rules on series from elsewhere;
#'   [plot.tarnwick_emerging()].
#' @examples
#' set.seed(1)
#' d <- expand.grid(site = 1:25, year = 2001:2010)
#' grid <- grid_weights(5, 5)
#' # a block of sites whose counts grow
#' d$count <- rpois(nrow(d), 10) + ifelse(d$site %in% c(7, 8, 12, 13),
#'                                         3 * (d$year - 2000), 0)
#' cube <- spacetime_cube(d, "site", "year", "count", weights = grid)
#' eh <- emerging_hotspots(cube, nsim = 199, seed = 1, threads = 1)
#' eh
#' table(eh$class)
#' @export
emerging_hotspots <- function(x, k = 1, window = c("neighbourhood", "cube", "step"),
                              inference = c("drawn", "held", "analytical"), nsim = 999,
                              seed = NULL, alpha = 0.05,
                              trend_alpha = alpha, share = 0.9,
                              trend_correction = c("overlap", "hamed_rao", "none"), ...) {
  trend_correction <- if (identical(trend_correction, c("overlap", "hamed_rao", "none")))
    "overlap" else trend_correction
  check_choice(trend_correction, c("overlap", "hamed_rao", "none"))
  if (inherits(x, "tarnwick_spacetime")) {
    given <- c(k = !missing(k), window = !missing(window), inference = !missing(inference),
               nsim = !missing(nsim), seed = !missing(seed), alpha = !missing(alpha))
    if (...length() > 0L) given[[names(list(...))[1] %||% "..."]] <- TRUE
    if (any(given))
      tarnwick_error(paste0("`", names(given)[given][1],
                            "` is a setting of the space-time G*; `x` is a result of ",
                            "local_gstar_spacetime() already."),
                     fix = "Pass the cube to compute G* anew, or leave the setting out.",
                     kind = "argument", arg = names(given)[given][1])
    st <- x
    if (missing(trend_alpha)) trend_alpha <- attr(st, "alpha")
  } else {
    check_cube(x, "x")
    refuse_obs(...)
    st <- local_gstar_spacetime(x, k = k, window = window, inference = inference,
                                nsim = nsim, seed = seed, alpha = alpha, ...)
  }
  refuse_positions(st)
  cube <- attr(st, "cube")
  n <- cube$n_locations
  steps <- cube$n_times
  check_number(share, 0.5, 1, arg = "share")
  check_number(trend_alpha, 0, 1, arg = "trend_alpha")
  lags <- if (identical(attr(st, "window"), "step")) 0L else attr(st, "k")
  lag_cor <- if (trend_correction == "overlap" && lags > 0L)
    overlap_correlation(cube$weights, lags, own = !identical(attr(st, "inference"), "held"))
  trend_steps <- if (lags > 0L && steps - lags >= 3L) steps - lags else steps
  short <- warn_short_cube(steps, trend_steps, share, trend_alpha, lag_cor)
  state <- matrix(as.character(st$cluster), nrow = n, ncol = steps)
  z <- matrix(if (identical(attr(st, "inference"), "analytical")) st$z_analytical else st$z,
              nrow = n, ncol = steps)
  # The first steps have only part of a neighbourhood (no steps before them), so their
  # z-scores are smaller for the same departure: the trend is that of the steps with a
  # full neighbourhood.
  if (lags > 0L && steps - lags >= 3L) z[, seq_len(lags)] <- NA_real_
  correction <- if (trend_correction == "none") "none" else "hamed_rao"
  cls <- emerging_classes(state, z, trend_alpha = trend_alpha, share = share,
                          correction = if (trend_correction == "overlap" && is.null(lag_cor))
                            "none" else correction,
                          lag_correlation = lag_cor)
  values <- mann_kendall(matrix(cube$values, nrow = n, ncol = steps),
                         if (trend_correction == "hamed_rao") "hamed_rao" else "none")
  # A location without a test at any step (all values missing, no usable neighbours).
  never <- rowSums(matrix(!is.na(st$p_value), nrow = n, ncol = steps)) == 0
  cls$class[never] <- "Missing"
  if (short) cls$class[!never] <- NA
  out <- data.frame(location = cube$locations, cls[1:4], value_trend_statistic =
                      values$statistic, value_trend_tau = values$tau,
                    value_trend_p = values$p_value, cls[-(1:4)],
                    final = st$cluster[(steps - 1L) * n + seq_len(n)])
  ids <- as.character(cube$locations)
  if (!anyDuplicated(ids)) attr(out, "row.names") <- ids
  out <- structure(out, class = c("tarnwick_emerging", "data.frame"), gstar = st,
                   trend_alpha = trend_alpha, share = share,
                   trend_correction = trend_correction, call = match.call())
  if (!is.null(cube$template)) return(emerging_raster(out, cube$template))
  out
}

# The classes need every location at every step: no `obs`, no result of some rows.
refuse_obs <- function(...) {
  if ("obs" %in% names(list(...)))
    tarnwick_error("`obs` cannot be given here.",
                   "The classes need every location at every time step.",
                   fix = "Test some location-times with local_gstar_spacetime(obs = ).",
                   kind = "argument", arg = "obs")
}

refuse_positions <- function(st) {
  if (!is.null(attr(st, "positions")))
    tarnwick_error("`x` must be a result for every location at every time step.",
                   "It is a result for some location-times only (`obs`).",
                   "Compute the space-time G* without `obs`.", kind = "values", arg = "x")
}

# Warnings where the classes' rules cannot be met on a cube of `steps` time steps; TRUE
# when the cube is too short for any class (one or two steps).
warn_short_cube <- function(steps, trend_steps, share, trend_alpha, lag_cor) {
  if (steps < 3L) {
    tarnwick_warning(paste0("The cube has ", steps, " time step", if (steps > 1L) "s",
                            "; the emerging classes need at least 3 (a trend and a share ",
                            "of one or two steps mean nothing): every class is NA."),
                     fix = "The per-step G* is attr(res, \"gstar\").", kind = "values",
                     arg = "x")
    return(TRUE)
  }
  need <- ceiling(share * steps - 1e-9)
  if (need == steps && share < 1)
    tarnwick_warning(paste0("`share = ", share, "` of ", steps, " time steps needs all ",
                            steps, ": \"Persistent\", \"Intensifying\", \"Diminishing\" ",
                            "and \"Historical\" need a significant spot at every step."),
                     fix = "A smaller share (for example 0.8) allows one step without.",
                     kind = "argument", arg = "share")
  # The smallest p-value of a trend: every pair of steps rising.
  best <- mann_kendall(seq_len(trend_steps), if (is.null(lag_cor)) "none" else "hamed_rao",
                       if (!is.null(lag_cor)) apply(lag_cor, 2, max))$p_value
  if (best > trend_alpha)
    tarnwick_warning(paste0("With ", steps, " time steps (", trend_steps, " in the trend ",
                            "test) no trend test reaches ",
                            "`trend_alpha = ", trend_alpha, "` (the smallest p-value is ",
                            signif(best, 2), "): no location is \"Intensifying\" or ",
                            "\"Diminishing\"."), kind = "values", arg = "trend_alpha")
  FALSE
}

# The correlation, under no association (values independent and alike), of a location's
# G* at step t and at step t + l for l = 1..lags: the space-time neighbourhoods of the two
# share the steps between, so their z-scores are correlated. From the coefficients of
# each value in G* (the own value 1, a neighbour j k_i w_ij / W_i) on the rows of a full
# neighbourhood; one row per location, one column per lag.
overlap_correlation <- function(w, lags, own = TRUE) {
  n <- w$n
  g <- build_spacetime_graph(w, 2L * lags + 1L, lags)
  rows <- function(t) (t - 1L) * n + seq_len(n)
  coefficients <- function(t) {
    r <- rows(t)
    len <- g$row_ptr[r + 1L] - g$row_ptr[r]
    at <- sequence(len, g$row_ptr[r] + 1L)
    loc <- rep.int(seq_len(n), len)
    wt <- g$weights[at]
    total <- rowsum(wt, loc, reorder = TRUE)[, 1][as.character(loc)]
    coef <- len[loc] * wt / total
    col <- g$col_idx[at] + 1L
    if (own) {
      loc <- c(loc, seq_len(n))
      col <- c(col, r)
      coef <- c(coef, rep(1, n))
    }
    data.frame(key = (loc - 1) * length(g$row_ptr) + col, loc = loc, coef = coef)
  }
  base <- coefficients(lags + 1L)
  norm_base <- sqrt(rowsum(base$coef^2, base$loc, reorder = TRUE)[, 1])
  out <- matrix(0, n, lags)
  for (l in seq_len(lags)) {
    later <- coefficients(lags + 1L + l)
    norm_later <- sqrt(rowsum(later$coef^2, later$loc, reorder = TRUE)[, 1])
    hit <- match(later$key, base$key)
    both <- !is.na(hit)
    cross <- rowsum(later$coef[both] * base$coef[hit[both]], later$loc[both],
                    reorder = TRUE)
    out[as.integer(rownames(cross)), l] <- cross[, 1]
    out[, l] <- out[, l] / (norm_base[as.character(seq_len(n))] *
                              norm_later[as.character(seq_len(n))])
  }
  out[!is.finite(out)] <- 0
  out
}

# The classes on the cube's grid: a categorical layer with the class colours, then the
# number layers.
emerging_raster <- function(res, template) {
  class_raster(res, template, emerging_colors(res$class),
               c("trend_statistic", "trend_tau", "trend_p", "value_trend_statistic",
                 "value_trend_tau", "value_trend_p", "share_hot", "share_cold"))
}

class_raster <- function(res, template, colours, numbers) {
  grid <- terra::rast(template, nlyrs = 1)
  cls <- res$class
  present <- levels(cls)
  codes <- as.integer(cls)
  codes[cls %in% "Missing"] <- NA_integer_  # no data: transparent on a map
  cat_layer <- category_layer(terra::setValues(grid, codes), "class", present,
                              colours[present])
  layers <- c(list(cat_layer), lapply(numbers, function(nm) terra::setValues(grid, res[[nm]])))
  out <- terra::rast(layers)
  names(out) <- c("class", numbers)
  attr(out, "table") <- res
  out
}

# Hot classes in warm tones, cold classes in cool ones. Within each side the strong
# classes are dark (intensifying, persistent) and the others differ in hue as well as in
# lightness, so that no two pale tones are alike: new in yellow or teal, sporadic in pale
# pink or pale blue, oscillating in magenta or purple, historical in brown or slate; no
# pattern in light grey.
emerging_palette <- c(
  "New hot spot" = "#fed976", "Consecutive hot spot" = "#f16913",
  "Intensifying hot spot" = "#67000d", "Persistent hot spot" = "#cb181d",
  "Diminishing hot spot" = "#fc9272", "Sporadic hot spot" = "#fcc5c0",
  "Oscillating hot spot" = "#c51b7d", "Historical hot spot" = "#bf812d",
  "New cold spot" = "#99d8c9", "Consecutive cold spot" = "#02818a",
  "Intensifying cold spot" = "#08306b", "Persistent cold spot" = "#2171b5",
  "Diminishing cold spot" = "#6baed6", "Sporadic cold spot" = "#c6dbef",
  "Oscillating cold spot" = "#6a51a3", "Historical cold spot" = "#737f8c",
  "No pattern" = "#ececec", "Missing" = "#ffffff")

#' @rdname plot.tarnwick_emerging
#' @param classes Class labels, a factor or character vector.
#' @export
emerging_colors <- function(classes = emerging_levels) palette_colors(classes, emerging_palette)

# The colours of `classes` (a factor's levels, or the labels) in `palette`; white for a
# class it does not have.
palette_colors <- function(classes, palette) {
  lv <- if (is.factor(classes)) levels(classes) else as.character(classes)
  cols <- palette[lv]
  cols[is.na(cols)] <- "#ffffff"
  names(cols) <- lv
  cols
}

# ---------------------------------------------------------------------------------------
# Space-time clusters and outliers

outlier_levels <- c("Never significant", "Only High-High cluster", "Only High-Low outlier",
                    "Only Low-High outlier", "Only Low-Low cluster", "Multiple types",
                    "Missing")

#' Space-time clusters and outliers
#'
#' Classifies each location of a space-time cube by the types of local Moran clusters and
#' outliers at its significant time steps ([local_moran_spacetime()], on the space-time
#' neighbour graph and window of the emerging hot-spot analysis).
#'
#' @param x A [spacetime_cube()], or the result of [local_moran_spacetime()] on all
#'   location-times (then `k`, `window`, `nsim`, `seed`, `alpha` and `...` are not
#'   taken).
#' @param k,window,nsim,seed,alpha,... Passed to [local_moran_spacetime()].
#'
#' @section Classes:
#' With Q the set of types (High-High, High-Low, Low-High, Low-Low) of a location's
#' significant steps: "Never significant" when Q is empty, "Only High-High cluster",
#' "Only High-Low outlier", "Only Low-High outlier" or "Only Low-Low cluster" when it has
#' one type, "Multiple types" when it has two or more; "Missing" for a location never
#' tested. High and Low are relative to the window's mean (the steps t - k .. t by
#' default), a High-Low outlier a high value among low neighbours.
#'
#' @return For a cube of data frame or sf input: a data frame of class
#'   `c("tarnwick_outliers", "data.frame")`, one row per location, with `location`,
#'   `class`, `n_high_high`, `n_high_low`, `n_low_high`, `n_low_low` (the significant
#'   steps of each type) and `final` (the class at the final step); the local Moran result
#'   is `attr(res, "moran")`. `plot()` maps the classes, `autoplot()` draws them with
#'   ggplot2. For a raster cube: a SpatRaster with a categorical layer `class` and the
#'   four count layers.
#' @examples
#' set.seed(1)
#' d <- expand.grid(site = 1:25, year = 2001:2008)
#' d$count <- rpois(nrow(d), 10) + ifelse(d$site %in% c(7, 8, 12, 13), 8, 0)
#' cube <- spacetime_cube(d, "site", "year", "count", weights = grid_weights(5, 5))
#' out <- spacetime_outliers(cube, nsim = 199, seed = 1, threads = 1)
#' table(out$class)
#' @export
spacetime_outliers <- function(x, k = 1, window = c("neighbourhood", "cube", "step"),
                               nsim = 999, seed = NULL, alpha = 0.05, ...) {
  if (inherits(x, "tarnwick_spacetime")) {
    if (!identical(attr(x, "statistic"), "moran"))
      tarnwick_error("`x` must be a cube or a result of local_moran_spacetime().",
                     paste0("It is a result of local_", attr(x, "statistic"),
                            "_spacetime()."), kind = "values", arg = "x")
    st <- x
  } else {
    check_cube(x, "x")
    refuse_obs(...)
    st <- local_moran_spacetime(x, k = k, window = window, nsim = nsim, seed = seed,
                                alpha = alpha, ...)
  }
  refuse_positions(st)
  cube <- attr(st, "cube")
  n <- cube$n_locations
  steps <- cube$n_times
  lab <- matrix(as.character(st$cluster), nrow = n, ncol = steps)
  types <- c(high_high = "High-High", high_low = "High-Low", low_high = "Low-High",
             low_low = "Low-Low")
  counts <- vapply(types, function(ty) as.integer(rowSums(lab == ty)), integer(n))
  counts <- matrix(counts, nrow = n)
  kinds <- rowSums(counts > 0)
  only <- c("Only High-High cluster", "Only High-Low outlier", "Only Low-High outlier",
            "Only Low-Low cluster")
  cls <- rep("Never significant", n)
  one <- kinds == 1L
  cls[one] <- only[max.col(counts[one, , drop = FALSE] > 0, ties.method = "first")]
  cls[kinds >= 2L] <- "Multiple types"
  never <- rowSums(matrix(!is.na(st$p_value), nrow = n, ncol = steps)) == 0
  cls[never] <- "Missing"
  out <- data.frame(location = cube$locations, class = factor(cls, levels = outlier_levels),
                    n_high_high = counts[, 1], n_high_low = counts[, 2],
                    n_low_high = counts[, 3], n_low_low = counts[, 4],
                    final = st$cluster[(steps - 1L) * n + seq_len(n)])
  ids <- as.character(cube$locations)
  if (!anyDuplicated(ids)) attr(out, "row.names") <- ids
  out <- structure(out, class = c("tarnwick_outliers", "data.frame"), moran = st,
                   call = match.call())
  if (!is.null(cube$template))
    return(class_raster(out, cube$template, outlier_colors(out$class),
                        c("n_high_high", "n_high_low", "n_low_high", "n_low_low")))
  out
}

# Clusters in the colours of local Moran's classes, outliers in light ones, mixtures in
# purple.
outlier_palette <- c("Never significant" = "#ececec", "Only High-High cluster" = "#d7191c",
                     "Only High-Low outlier" = "#fdae61", "Only Low-High outlier" = "#abd9e9",
                     "Only Low-Low cluster" = "#2c7bb6", "Multiple types" = "#8e6bb5",
                     "Missing" = "#ffffff")

#' @rdname plot.tarnwick_emerging
#' @export
outlier_colors <- function(classes = outlier_levels) palette_colors(classes, outlier_palette)
