# Higher-order neighbours (lags of a graph, cumulative or not) as a weights constructor,
# and the correlograms of Moran's I and Geary's c by lag order or by distance band, each
# point a global test of R/global.R. Never changes the weights it is given.

#' Higher-order neighbours
#'
#' The neighbours of lag order k of a graph are the observations k steps away from an
#' observation along the graph, and no fewer: the neighbours of its neighbours that are
#' neither itself nor its first-order neighbours, for k = 2. `cumulative = TRUE` gives
#' all the neighbours of orders 1 to k together. The sets are those of `spdep::nblag()`
#' and `spdep::nblag_cumul()`.
#'
#' The steps follow the graph's entries (from an observation to those it lists), so on
#' an asymmetric graph (k nearest neighbours) the lags are directed as the graph is. Only
#' the pattern of the graph counts, not its weights; the result has binary weights
#' (restyle it, for example with `style = "W"` in [correlogram()], for other weights).
#' Diagonal entries are ignored.
#'
#' @param x Neighbours: anything [as_tarnwick_weights()] reads.
#' @param order The lag order, a whole number of at least 1.
#' @param cumulative `FALSE` (default): the neighbours of exactly that order; `TRUE`: of
#'   every order up to it.
#' @return A [tarnwick_weights][as_tarnwick_weights] object with binary weights, each
#'   observation's neighbours in ascending order.
#' @seealso [correlogram()], which tests Moran's I or Geary's c at each order.
#' @examples
#' w <- grid_weights(5, 5, type = "rook")
#' second <- lag_weights(w, 2)
#' second
#' # the second-order neighbours of the centre cell (zero-based cell numbers)
#' with(second, col_idx[(row_ptr[13] + 1):row_ptr[14]])
#' lag_weights(w, 2, cumulative = TRUE)
#' @export
lag_weights <- function(x, order, cumulative = FALSE) {
  graph <- as_tarnwick_weights(x)
  check_whole(order, 1)
  check_flag(cumulative)
  steps <- graph_lags(graph, as.integer(order))
  keep <- if (cumulative) steps$step <= order else steps$step == order
  from <- steps$from[keep]
  to <- steps$to[keep]
  o <- order(from, to)
  from <- from[o]
  to <- to[o]
  new_tarnwick_weights(c(0L, cumsum(tabulate(from, nbins = graph$n))), to - 1L,
                       rep(1, length(to)), region_id = graph$region_id,
                       source = sprintf("%s neighbours of order %d of %s",
                                        if (cumulative) "cumulative" else "lag", order,
                                        graph$source))
}

# Every (from, to) pair at its shortest number of steps (1 .. max_order) along the
# entries of the graph, found by widening the frontier of each observation at once.
graph_lags <- function(graph, max_order) {
  n <- graph$n
  row <- rep.int(seq_len(n), diff(graph$row_ptr))
  col <- graph$col_idx + 1L
  off <- row != col
  row <- row[off]
  col <- col[off]
  # The neighbours of each observation, as the ranges of the sorted entry list.
  start <- c(0L, cumsum(tabulate(row, nbins = n)))
  seen_key <- (row - 1) * n + col
  frontier_from <- row
  frontier_to <- col
  from <- row
  to <- col
  step <- rep(1L, length(row))
  self_key <- (seq_len(n) - 1) * n + seq_len(n)
  seen <- c(seen_key, self_key)
  for (k in seq_len(max_order - 1L) + 1L) {
    if (!length(frontier_to)) break
    deg <- start[frontier_to + 1L] - start[frontier_to]
    nf <- rep.int(frontier_from, deg)
    idx <- sequence(deg, start[frontier_to] + 1L)
    nt <- col[idx]
    key <- (nf - 1) * n + nt
    fresh <- !duplicated(key) & !(key %in% seen)
    frontier_from <- nf[fresh]
    frontier_to <- nt[fresh]
    seen <- c(seen, key[fresh])
    from <- c(from, frontier_from)
    to <- c(to, frontier_to)
    step <- c(step, rep(k, length(frontier_to)))
  }
  list(from = from, to = to, step = step)
}

# A graph's pattern with the weights of a style, as spdep's nb2listw() styles: "B"
# binary, "W" each row summing to 1, "C" binary scaled so that the weights total n.
# Diagonal entries are dropped.
restyle_weights <- function(graph, style) {
  row <- rep.int(seq_len(graph$n), diff(graph$row_ptr))
  off <- graph$col_idx + 1L != row
  row_ptr <- c(0L, cumsum(tabulate(row[off], nbins = graph$n)))
  col <- graph$col_idx[off]
  deg <- diff(row_ptr)
  w <- switch(style,
              B = rep(1, length(col)),
              W = 1 / rep.int(deg, deg),
              C = rep(graph$n / length(col), length(col)))
  new_tarnwick_weights(row_ptr, col, w, region_id = graph$region_id,
                       source = paste0(graph$source, ", style ", style))
}

#' Correlograms of Moran's I and Geary's c
#'
#' Spatial autocorrelation as it fades with distance: Moran's I or Geary's c, with its
#' test, at each lag order of a neighbour graph (the neighbours of order 1, 2, ...; see
#' [lag_weights()]) or in each distance band between given limits.
#'
#' At each lag (or band) the neighbours of that lag get the weights of `style` and the
#' global test of [global_moran()] or [global_geary()] runs on them: the statistic, its
#' expectation and variance under randomisation, z and its normal p-value, and with
#' `nsim > 0` a permutation p-value (each lag from the same seed). By lag order with
#' `style = "W"` these are the values of `spdep::sp.correlogram(nb, x, order, method =
#' "I")` (`"C"` for Geary's c); observations without neighbours at a lag leave n there
#' (`adjust.n`, as spdep).
#'
#' @inheritParams global_tests
#' @param x Numeric vector, one value per observation.
#' @param weights Neighbours for the lag orders: anything [as_tarnwick_weights()] reads
#'   (only the pattern counts). Not used with `bands`.
#' @param order Highest lag order, a whole number of at least 1.
#' @param bands Instead of lag orders: increasing distance limits \eqn{d_0 < d_1 < \dots}{d0
#'   < d1 < ...}; band k holds the pairs at distances in \eqn{(d_{k-1}, d_k]}{(d_(k-1),
#'   d_k]} (from \eqn{d_0} itself when it is 0), as [distance_weights()] makes them.
#' @param geometry With `bands`: the features (sf, sfc or a two-column coordinate matrix).
#' @param statistic `"moran"` (default) or `"geary"`.
#' @param cumulative For lag orders: `TRUE` to use the neighbours of every order up to
#'   each one.
#' @param style Weights at each lag: `"W"` (default, rows summing to 1), `"B"` (binary)
#'   or `"C"` (binary scaled to total n), as in spdep.
#' @param nsim Permutations per lag (default 0: the analytical test only).
#' @return An object of class `"tarnwick_correlogram"`: a data frame, one row per lag
#'   (or band), with `lag` (or `lower`, `upper`), `neighbours` (mean count),
#'   `statistic`, `expectation`, `variance`, `z`, `p_value`, `p_sim` and `n`. `plot()`
#'   and `autoplot()` draw the statistic by lag with bars of two standard deviations
#'   about the expectation.
#' @references
#' Cliff, A. D. and Ord, J. K. (1981). *Spatial Processes: Models and Applications*.
#' London: Pion.
#' @seealso [global_tests], [lag_weights()].
#' @examples
#' w <- grid_weights(10, 10, type = "rook")
#' x <- rep(1:10, 10) + rep(1:10, each = 10) + sin(1:100)
#' (cg <- correlogram(x, w, order = 4))
#' plot(cg)
#' @export
correlogram <- function(x, weights = NULL, order = 5, bands = NULL, geometry = NULL,
                        statistic = c("moran", "geary"), cumulative = FALSE, style = "W",
                        nsim = 0, seed = NULL,
                        alternative = c("two.sided", "greater", "less"), threads = NULL,
                        adjust.n = TRUE) {
  if (identical(statistic, c("moran", "geary"))) statistic <- "moran"
  statistic <- check_choice(statistic, c("moran", "geary"), arg = "statistic")
  style <- check_choice(style, c("W", "B", "C"), arg = "style")
  test <- get(global_of(statistic)$fun, mode = "function")
  if (is.null(seed)) seed <- floor(stats::runif(1, 0, 2^31))
  run <- function(w) test(x, w, nsim = nsim, seed = seed, alternative = alternative,
                          threads = threads, adjust.n = adjust.n)
  if (is.null(bands)) {
    graph <- as_tarnwick_weights(weights)
    check_whole(order, 1)
    check_flag(cumulative)
    steps <- graph_lags(graph, as.integer(order))
    lags <- lapply(seq_len(order), function(k) {
      keep <- if (cumulative) steps$step <= k else steps$step == k
      from <- steps$from[keep]
      to <- steps$to[keep]
      o <- order(from, to)
      restyle_weights(new_tarnwick_weights(c(0L, cumsum(tabulate(from, nbins = graph$n))),
                                           to[o] - 1L, rep(1, length(to)),
                                           region_id = graph$region_id), style)
    })
    first <- data.frame(lag = seq_len(order))
  } else {
    if (!is.numeric(bands) || length(bands) < 2L || anyNA(bands) || any(bands < 0) ||
        is.unsorted(bands, strictly = TRUE))
      tarnwick_error("`bands` must be at least two increasing distances of at least 0.",
                     describe_given(bands), "For example c(0, 10, 20, 40).", arg = "bands")
    lags <- lapply(seq_len(length(bands) - 1L), function(k)
      restyle_weights(distance_weights(geometry, upper = bands[k + 1L], lower = bands[k]),
                      style))
    first <- data.frame(lower = utils::head(bands, -1L), upper = bands[-1L])
  }
  for (k in seq_along(lags)) {
    if (!length(lags[[k]]$col_idx))
      tarnwick_error(paste0("Lag ", k, " has no neighbours."),
                     fix = "Use a lower `order` or other `bands`.", kind = "weights",
                     arg = if (is.null(bands)) "order" else "bands")
  }
  tests <- lapply(lags, run)
  pick <- function(name) vapply(tests, function(t) as.double(t[[name]]), 0)
  out <- cbind(first, neighbours = vapply(lags, function(w) length(w$col_idx) / w$n, 0),
               statistic = pick("statistic"), expectation = pick("expectation"),
               variance = pick("variance"), z = pick("z"), p_value = pick("p_value"),
               p_sim = pick("p_sim"), n = pick("n"))
  structure(out, class = c("tarnwick_correlogram", "data.frame"), statistic = statistic,
            style = style, nsim = tests[[1]]$nsim, alternative = tests[[1]]$alternative,
            cumulative = cumulative)
}

#' @export
print.tarnwick_correlogram <- function(x, digits = 4, ...) {
  name <- global_of(attr(x, "statistic"))$title
  cat("Correlogram of ", name, " (style ", attr(x, "style"), ", alternative ",
      attr(x, "alternative"), if (isTRUE(attr(x, "cumulative"))) ", cumulative lags",
      ")\n", sep = "")
  tab <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  if (attr(x, "nsim") == 0) tab$p_sim <- NULL
  print(format(tab, digits = digits), row.names = FALSE)
  invisible(x)
}

correlogram_frame <- function(x) {
  lag <- if (!is.null(x$lag)) x$lag else (x$lower + x$upper) / 2
  sd <- sqrt(x$variance)
  data.frame(lag = lag, statistic = x$statistic, expectation = x$expectation,
             low = x$expectation - 2 * sd, high = x$expectation + 2 * sd)
}

#' @rdname correlogram
#' @param main,title Title of the plot.
#' @param ... `plot()`: passed on to [graphics::plot()]; `autoplot()`: to the points.
#' @export
plot.tarnwick_correlogram <- function(x, main = NULL, ...) {
  f <- correlogram_frame(x)
  name <- global_of(attr(x, "statistic"))$title
  graphics::plot(f$lag, f$statistic, ylim = range(c(f$statistic, f$low, f$high), finite = TRUE),
                 type = "b", pch = 19, xlab = if (is.null(x$lag)) "distance" else "lag order",
                 ylab = name, main = main %||% paste("Correlogram of", name), ...)
  graphics::arrows(f$lag, f$low, f$lag, f$high, angle = 90, code = 3, length = 0.04,
                   col = "grey50")
  graphics::lines(f$lag, f$expectation, lty = 2, col = "grey40")
  invisible(x)
}

#' @rdname correlogram
#' @param object A `"tarnwick_correlogram"`.
#' @exportS3Method ggplot2::autoplot
autoplot.tarnwick_correlogram <- function(object, title = NULL, ...) {
  need_ggplot2("autoplot()")
  f <- correlogram_frame(object)
  name <- global_of(attr(object, "statistic"))$title
  ggplot2::ggplot(f, ggplot2::aes(x = .data$lag)) +
    ggplot2::geom_errorbar(ggplot2::aes(ymin = .data$low, ymax = .data$high), width = 0.1,
                           colour = "grey50") +
    ggplot2::geom_line(ggplot2::aes(y = .data$expectation), linetype = 2, colour = "grey40") +
    ggplot2::geom_line(ggplot2::aes(y = .data$statistic)) +
    ggplot2::geom_point(ggplot2::aes(y = .data$statistic), size = 2, ...) +
    ggplot2::labs(title = title %||% paste("Correlogram of", name),
                  x = if (is.null(object$lag)) "distance" else "lag order", y = name) +
    ggplot2::theme_minimal()
}
