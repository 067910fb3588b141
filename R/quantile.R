# The local quantile LISA: the local join count of the indicator of a chosen quantile, and
# its multivariate form, the co-location count of several such indicators. Only the
# indicators are made here; the count and its inference are the join count's. Never
# changes the user's values.

#' Local quantile LISA
#'
#' The quantile LISA of Anselin (2019) asks whether the observations in one chosen
#' quantile of a variable (the top fifth, say) have neighbours in that quantile too, more
#' than chance would give. It turns a continuous variable into the binary indicator of the
#' quantile and tests its ones with the local join count ([local_join_count()]); the
#' multivariate form does the same for several variables at once, each in its own chosen
#' quantile, with the co-location count ([local_colocation()]).
#'
#' **The indicator.** With k quantiles of x and the chosen quantile q (1 the lowest, k the
#' highest), the breaks \eqn{b_1 < \dots < b_{k-1}}{b_1, ..., b_(k-1)} are the quantiles of
#' probability \eqn{1/k, \dots, (k-1)/k}{1/k, ..., (k-1)/k} of the usable values, by the
#' rule of [stats::quantile()] `type = 5` (piecewise linear, the i-th smallest of n values
#' at probability \eqn{(i - 0.5) / n}), and with \eqn{b_0 = -\infty}{b_0 = -Inf},
#' \eqn{b_k = \infty}{b_k = Inf},
#' \deqn{x^{(q)}_i = 1 \textrm{ if } b_{q-1} \le x_i < b_q, \textrm{ else } 0.}{x(q)_i =
#'   1 if b_(q-1) <= x_i < b_q, else 0.}
#' Each interval holds its lower break: a value equal to a break belongs to the quantile
#' above it. With many ties a quantile can hold many more or fewer than n / k observations,
#' or none.
#'
#' **The statistic.** `local_quantile_lisa()`: the local join count of the indicator,
#' \eqn{Q_i = x^{(q)}_i \sum_j w_{ij} x^{(q)}_j}{Q_i = x(q)_i sum_j w_ij x(q)_j}, the
#' (weighted) number of neighbours in the quantile of an observation in it.
#' `local_quantile_lisa_mv()`: with a quantile \eqn{q_m} chosen for each variable m, the
#' co-location count of the indicators, \eqn{Q_i = \prod_m x^{(q_m)}_{mi} \sum_j w_{ij}
#' \prod_m x^{(q_m)}_{mj}}{Q_i = prod_m x(q_m)_mi sum_j w_ij prod_m x(q_m)_mj}: at an
#' observation in every chosen quantile, the neighbours that are in every one.
#'
#' **Inference and classes** are those of the join counts (see [join_counts]): the
#' observation's own indicator is held fixed and its neighbours are drawn without
#' replacement from the other usable observations, `nsim` times; by default the test asks
#' whether the count is large (the upper tail, mid-p). "Quantile cluster" is an
#' observation in the quantile with a p-value at most `alpha`; "Not tested" one outside
#' the quantile (for the multivariate form: outside at least one of them), which has no
#' statistic and no p-value; "No neighbours" and "Missing" as for every statistic. The
#' join counts' caveat applies: with few observations in the quantile (large k) or few
#' neighbours no count can be significant, and the call warns with the counts. The counts
#' take few values, so on pure noise the share of tested observations with a p-value at
#' most 0.05 is at most about that level (on a 20 x 20 queen grid, k = 3 to 5: 0.036 to
#' 0.051 with mid-p, 0.019 to 0.031 without).
#'
#' The same results, bit for bit and for the same seed, come from
#' `local_join_count(indicator, weights)` and `local_colocation(indicators, weights)`;
#' `attr(res, "quantiles")` holds k, q and the interval of each variable.
#'
#' **Difference from rgeoda.** `rgeoda::local_quantilelisa()` and
#' `local_multiquantilelisa()` make the same indicators (the same breaks and the same
#' closed lower ends) and the same counts, and draw the neighbours the same way, without
#' replacement. Their p-value is folded: where at most half the N permuted counts reach
#' the observed one it is the upper tail \eqn{(\#\{v \ge o\} + 1) / (N + 1)}{(#(v >= o) +
#' 1) / (N + 1)}, ours with `mid_p = FALSE`; otherwise the lower tail \eqn{(\#\{v < o\} +
#' 1) / (N + 1)}{(#(v < o) + 1) / (N + 1)}, so that rgeoda's "Significant" can also mark an
#' observation with fewer neighbours in the quantile than chance would give (ours asks
#' only whether the count is large, unless `alternative` says otherwise). rgeoda leaves
#' an observation of the quantile none of whose neighbours is in it without a p-value (we
#' give it one, 1 or near it), has the single class "Significant" for a p-value at most
#' its cutoff, and calls an observation without neighbours "Isolated". On a 30 x 30
#' lattice the counts are equal and, where rgeoda reads the upper tail, its p-values
#' agree with ours as closely as two seeds of ours do.
#'
#' @inheritParams join_counts
#' @param x For `local_quantile_lisa()`: a numeric variable, one value per observation (a
#'   data frame of one column; a one-layer `SpatRaster`). For `local_quantile_lisa_mv()`:
#'   two or more numeric variables, as a matrix, a data frame or a list (a multi-layer
#'   `SpatRaster`). Missing and infinite values are missing observations, left out of the
#'   breaks too.
#' @param k The number of quantiles, a whole number from 2 (for the multivariate form, one
#'   per variable or one for all).
#' @param q The chosen quantile, a whole number from 1 (the lowest) to `k` (the highest,
#'   the default), likewise one per variable or one for all.
#' @param checkpoint As for [local_statistics].
#' @return A data frame of class `"tarnwick_result"` as for [local_statistics], with the
#'   count as `statistic`, and the attribute `quantiles`: a data frame with one row per
#'   variable and the columns `k`, `q`, `lower`, `upper` (the interval, lower end
#'   included) and `count` (the usable observations in it).
#' @references
#' Anselin, L. (2019). Quantile local spatial autocorrelation. *Letters in Spatial and
#' Resource Sciences*, 12(2), 155-166.
#'
#' Anselin, L. and Li, X. (2019). Operational local join count statistics for cluster
#' detection. *Journal of Geographical Systems*, 21(2), 189-210.
#' @seealso [join_counts] for the counts and their caveats, [local_statistics] for the
#'   common settings, [tarnwick_result] for printing and mapping the result.
#' @examples
#' w <- grid_weights(10, 10, type = "queen")
#' set.seed(1)
#' x <- rnorm(100)
#' x[c(1:4, 11:14, 21:24)] <- x[c(1:4, 11:14, 21:24)] + 3   # a block of high values
#' res <- local_quantile_lisa(x, w, k = 5, q = 5, nsim = 999, seed = 1, threads = 1)
#' res
#' attr(res, "quantiles")
#' which(res$cluster == "Quantile cluster")
#' # Two variables, each in its top third.
#' y <- x + rnorm(100, sd = 0.5)
#' both <- local_quantile_lisa_mv(cbind(x, y), w, k = 3, q = 3, nsim = 999, seed = 1,
#'                                threads = 1)
#' table(both$cluster)
#' @name quantile_lisa
NULL

#' @rdname quantile_lisa
#' @export
local_quantile_lisa <- function(x, weights, k = 5, q = k, nsim = 999, seed = NULL,
                                alpha = 0.05, mid_p = TRUE, p_adjust = "none", threads = NULL,
                                obs = NULL, backend = "threads", checkpoint = NULL,
                                alternative = c("greater", "less", "two.sided"),
                                levels = c(0.001, 0.01, 0.05), ...) {
  if (inherits(x, "SpatRaster")) return(local_call("quantile_lisa", environment(),
                                                   match.call(), ...))
  check_whole(k, 2, .Machine$integer.max)
  check_whole(q, 1, k)
  x <- quantile_indicator(only_column(x, "x"), k, q, "x")
  quantiles <- attr(x, "quantile")
  attr(x, "quantile") <- NULL
  res <- local_call("quantile_lisa", environment(), match.call(), ...)
  attr(res, "quantiles") <- quantiles
  res
}

#' @rdname quantile_lisa
#' @export
local_quantile_lisa_mv <- function(x, weights, k = 5, q = k, nsim = 999, seed = NULL,
                                   alpha = 0.05, mid_p = TRUE, p_adjust = "none",
                                   threads = NULL, obs = NULL, backend = "threads",
                                   checkpoint = NULL,
                                   alternative = c("greater", "less", "two.sided"),
                                   levels = c(0.001, 0.01, 0.05), ...) {
  if (inherits(x, "SpatRaster")) return(local_call("quantile_lisa_mv", environment(),
                                                   match.call(), ...))
  x <- quantile_indicators(x, k, q)
  quantiles <- attr(x, "quantiles")
  attr(x, "quantiles") <- NULL
  res <- local_call("quantile_lisa_mv", environment(), match.call(), ...)
  attr(res, "quantiles") <- quantiles
  res
}

# The 0/1 indicator of quantile q of k of a numeric vector (names kept, non-finite values
# NA), with the interval and its count as the attribute "quantile".
quantile_indicator <- function(v, k, q, name) {
  if (is.matrix(v) && ncol(v) == 1L) v <- stats::setNames(v[, 1], rownames(v))
  if (!is.numeric(v) || !is.null(dim(v)) || is.object(v))
    tarnwick_error(if (name == "x") "`x` must be a numeric vector for a quantile LISA."
                   else "Every variable of `x` must be numeric for a quantile LISA.",
                   paste0(if (name == "x") "It" else paste0("`", name, "`"), " is ",
                          describe_value(v), "."),
                   if (is.matrix(v) && name == "x")
                     "For several variables use local_quantile_lisa_mv().",
                   kind = "values", arg = sub("[[(].*$", "", name))
  usable <- is.finite(v)
  if (sum(usable) < 2L)
    tarnwick_error(paste0("`x` needs at least 2 usable values for its quantiles."),
                   paste0("`", name, "` has ", sum(usable), "."), kind = "values",
                   arg = sub("[[(].*$", "", name))
  breaks <- c(-Inf, stats::quantile(v[usable], seq_len(k - 1L) / k, type = 5,
                                    names = FALSE), Inf)
  lower <- breaks[q]
  upper <- breaks[q + 1L]
  out <- ifelse(usable, as.double(v >= lower & v < upper), NA_real_)
  names(out) <- names(v)
  attr(out, "quantile") <- data.frame(variable = name, k = as.integer(k), q = as.integer(q),
                                      lower = lower, upper = upper,
                                      count = sum(out == 1, na.rm = TRUE))
  out
}

# The indicators of several variables in the container they came in (a matrix keeps its
# dimnames, a data frame its row names, a list its names), with their intervals.
quantile_indicators <- function(x, k, q) {
  if (is.data.frame(x)) {
    rn <- value_names(x)
    cols <- drop_geometry(x)
  } else if (is.matrix(x)) {
    rn <- rownames(x)
    cols <- lapply(seq_len(ncol(x)), function(m) x[, m])
    names(cols) <- colnames(x) %||% sprintf("V%d", seq_len(ncol(x)))
  } else if (is.list(x)) {
    rn <- NULL
    cols <- as.list(x)
    if (is.null(names(cols))) names(cols) <- sprintf("V%d", seq_along(cols))
  } else {
    tarnwick_error("`x` must be a numeric matrix, a data frame or a list of numeric vectors.",
                   paste0("It is ", describe_value(x), "."),
                   "For one variable use local_quantile_lisa().", kind = "values", arg = "x")
  }
  p <- length(cols)
  if (p < 2L)
    tarnwick_error("`x` must hold at least two variables for a multivariate quantile LISA.",
                   paste0("It holds ", p, "."), "For one variable use local_quantile_lisa().",
                   kind = "values", arg = "x")
  for (arg in c("k", "q")) {
    v <- get(arg)
    if (!is.numeric(v) || !(length(v) %in% c(1L, p)))
      tarnwick_error(paste0("`", arg, "` must be one whole number, or one per variable."),
                     paste0(sub("[.]$", "", describe_given(v)), "; `x` has ", p,
                            " variables."), arg = arg)
  }
  k <- rep_len(k, p)
  q <- rep_len(q, p)
  for (m in seq_len(p)) {
    check_whole(k[m], 2, .Machine$integer.max, arg = "k")
    check_whole(q[m], 1, k[m], arg = "q")
  }
  out <- lapply(seq_len(p), function(m) {
    v <- cols[[m]]
    if (!is.null(rn) && is.null(names(v)) && is.null(dim(v))) names(v) <- rn
    quantile_indicator(v, k[m], q[m], paste0("x[[\"", names(cols)[m], "\"]]"))
  })
  quantiles <- do.call(rbind, lapply(out, attr, "quantile"))
  quantiles$variable <- names(cols)
  out <- lapply(out, function(v) {
    attr(v, "quantile") <- NULL
    v
  })
  names(out) <- names(cols)
  attr(out, "quantiles") <- quantiles
  out
}

# The classes of the quantile LISA: those of the join count, its cluster named for the
# quantile.
classify_quantile <- function(ctx) {
  classes <- classify_join(ctx)
  classes$label[classes$label == "Join cluster"] <- "Quantile cluster"
  classes
}
