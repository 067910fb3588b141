# The five user functions: check and coerce the input, choose threads and seed, call the
# registered routine, and shape its list into a result. No statistic is computed here.

#' Local spatial-association statistics with permutation inference
#'
#' Five local statistics, each computed for every observation of a neighbour graph and
#' tested by conditional permutation: the observation's own value is held fixed while
#' its neighbours are replaced `nsim` times by observations drawn at random from all
#' other usable observations.
#'
#' * `local_moran_bv()`: bivariate local Moran, \eqn{I_i = x_i \cdot \mathrm{lag}_i(y)},
#'   with the spatial lag \eqn{\mathrm{lag}_i(y) = \sum_j w_{ij} y_j / \sum_j w_{ij}}
#'   (row-standardised whatever the weights are). Use `x = y` for the univariate local
#'   Moran. Quadrants compare \eqn{x_i} and the lag with 0.
#' * `local_geary()`: local Geary,
#'   \eqn{c_i = \sum_j w_{ij} (x_i - x_j)^2 / \sum_j w_{ij}}. Small values mean
#'   similarity with the neighbours (positive association), large values dissimilarity.
#' * `local_geary_mv()`: multivariate local Geary, the average of the local Geary values
#'   of the variables (the columns of `x`) on the same neighbours.
#' * `local_g()`: Getis-Ord \eqn{G_i = \sum_{j \ne i} w_{ij} x_j / \sum_{j \ne i} x_j}
#'   with the weights as given (not row-standardised), the denominator summing over all
#'   other non-missing observations.
#' * `local_gstar()`: Getis-Ord \eqn{G^*_i}: the mean of \eqn{k_i + 1} terms, the
#'   row-standardised lag of x counted once for each of the \eqn{k_i} neighbours and
#'   \eqn{x_i} itself once, divided by the sum of x over all non-missing observations.
#'
#' @param x Numeric vector, one value per observation (for `local_geary_mv()`: a numeric
#'   matrix or data frame, one column per variable, or a list of numeric vectors).
#' @param y Numeric vector: the variable whose spatial lag is taken (bivariate Moran).
#' @param weights The neighbour graph: an spdep `listw` or `nb` object, a Matrix sparse
#'   matrix, a square numeric matrix or a graph prepared by [as_tarnwick_weights()] (see
#'   there for how each is read). Its number of observations must equal `length(x)`.
#' @param nsim Number of permutations per observation, a whole number from 0 to
#'   `.Machine$integer.max`. With `nsim = 0` no permutation is drawn and every p-value
#'   is 1.
#' @param seed Seed of the permutations. `NULL` (the default) draws one from R's random
#'   number generator, so that [set.seed()] makes the call reproducible; an explicit
#'   whole number gives the same result on every machine and for every thread count.
#'   The seed used is stored in the result (`attr(res, "seed")`).
#' @param alpha Significance level for the cluster classes, a single number in
#'   \[0, 1\]. Classes whose p-value (after `p_adjust`) is missing or above `alpha`
#'   become "Not significant".
#' @param mid_p `FALSE` (default) for the pseudo p-value
#'   \eqn{(\min(A, B) + 1) / (nsim + 1)}, with A the permuted values at or above the
#'   observed value and B those below it (for the two Geary statistics, the count of
#'   the tail on the observed value's side of the permutation mean); `TRUE` for the
#'   smaller of the two one-sided mid-p tails, which splits ties in half.
#' @param p_adjust A method of [stats::p.adjust()] (`"none"`, `"fdr"`, `"BH"`, `"BY"`,
#'   `"holm"`, `"hochberg"`, `"hommel"`, `"bonferroni"`), applied to the p-values of all
#'   tested observations before they are compared with `alpha`.
#' @param threads Number of threads. `NULL` uses `getOption("tarnwick.threads")` or else
#'   all available cores, never more than the `OMP_THREAD_LIMIT` environment variable.
#'   Results do not depend on it.
#' @param scale For `local_moran_bv()`, `local_geary()` and `local_geary_mv()`: if
#'   `TRUE` (default) every variable is standardised to mean 0 and standard deviation 1
#'   over the usable observations with finite values before the statistic is computed
#'   (a constant variable is only centred; an infinite value stays infinite). With
#'   `FALSE` the values are used as given. The G statistics never scale: they need the
#'   original, as a rule positive, values.
#'
#' @details Missing values (`NA` or `NaN`) in `x` or `y` (for `local_geary_mv()`: in any
#'   column) exclude the observation: it gets the class "Missing", no statistic and no
#'   p-value, and it is neither anybody's neighbour nor drawn in anybody's permutations.
#'   The data passed in are never modified. Infinite values are not missing and pass
#'   through the arithmetic.
#'
#'   An observation without neighbours gets the class "No neighbours", no statistic and
#'   no p-value; so does an "Undefined" one (G, G*).
#'
#'   Permutations draw, for each observation, from its own random stream derived from
#'   the seed and the observation's position, so the results are identical bit for bit
#'   for any number of threads.
#'
#' @return A data frame of class `"tarnwick_result"`, one row per observation (row
#'   names from the region ids of the weights, or the names of `x`), with columns
#'   \describe{
#'     \item{statistic}{the local statistic; `NA` for an observation that is "Missing",
#'       has "No neighbours" or is "Undefined".}
#'     \item{x, lag}{(bivariate Moran only) the value of x and the spatial lag of y as
#'       used, that is after scaling: the coordinates of the Moran scatter plot (`x` is
#'       `NA` for a "Missing" observation, `lag` wherever `statistic` is `NA`).}
#'     \item{p_value}{the pseudo p-value, adjusted by `p_adjust`; this is the value that
#'       the classes compare with `alpha`.}
#'     \item{p_raw}{the unadjusted pseudo p-value (equal to `p_value` when
#'       `p_adjust = "none"`).}
#'     \item{z}{the pseudo z-score `(statistic - perm_mean) / sqrt(perm_var)`.}
#'     \item{perm_mean, perm_var, perm_skew, perm_kurt}{mean, variance (with divisor
#'       `nsim - 1`), skewness and excess kurtosis of the permutation reference
#'       distribution.}
#'     \item{code}{the integer cluster code (see below).}
#'     \item{cluster}{the cluster class as a factor with readable labels.}
#'   }
#'   Attributes record `statistic`, `nsim`, `seed`, `alpha`, `mid_p`, `p_adjust`,
#'   `threads`, `scale` and the `call`. See [tarnwick_result] for the methods.
#'
#' @section Cluster codes:
#' \tabular{lllll}{
#'   code \tab `local_moran_bv` \tab `local_geary` \tab `local_geary_mv` \tab
#'     `local_g`, `local_gstar` \cr
#'   0 \tab Not significant / Undetermined \tab Not significant \tab Not significant \tab
#'     Not significant \cr
#'   1 \tab High-High \tab Positive (High-High) \tab Positive \tab Hot spot \cr
#'   2 \tab Low-Low \tab Positive (Low-Low) \tab Negative \tab Cold spot \cr
#'   3 \tab Low-High \tab Positive (Other) \tab Missing \tab Missing / Undefined \cr
#'   4 \tab High-Low \tab Negative \tab No neighbours \tab No neighbours \cr
#'   5 \tab Missing \tab Missing \tab \tab \cr
#'   6 \tab No neighbours \tab No neighbours \tab \tab
#' }
#' "Undetermined" (bivariate Moran) marks a value or lag of exactly 0, so that no
#' quadrant applies. "Undefined" (G, G*) marks a zero denominator: for G an observation
#' whose value equals the sum over all usable observations, for G* a sum of 0.
#' "No neighbours" also covers neighbours whose weights sum to exactly 0 (except for
#' bivariate Moran, where such a lag is not divided).
#'
#' @examples
#' # A 6 x 6 grid with rook neighbours, from a base matrix.
#' n <- 36
#' rc <- expand.grid(r = 1:6, c = 1:6)
#' m <- outer(1:n, 1:n, function(i, j)
#'   as.numeric(abs(rc$r[i] - rc$r[j]) + abs(rc$c[i] - rc$c[j]) == 1))
#' w <- as_tarnwick_weights(m)
#' x <- rc$r + rc$c + sin(1:n)
#' y <- rc$r * 2 + cos(1:n)
#'
#' res <- local_moran_bv(x, y, w, nsim = 99, seed = 1, threads = 1)
#' res
#' summary(res)
#'
#' local_geary(x, w, nsim = 99, seed = 1, threads = 1)
#' local_geary_mv(cbind(x, y), w, nsim = 99, seed = 1, threads = 1)
#' local_g(x, w, nsim = 99, seed = 1, threads = 1)
#' local_gstar(x, w, nsim = 99, seed = 1, threads = 1, p_adjust = "fdr")
#'
#' if (requireNamespace("spdep", quietly = TRUE) &&
#'     requireNamespace("sf", quietly = TRUE)) {
#'   nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
#'   lw <- spdep::nb2listw(spdep::poly2nb(nc), style = "W")
#'   sids <- 1000 * nc$SID79 / nc$BIR79
#'   res <- local_gstar(sids, lw, nsim = 199, seed = 42, threads = 1)
#'   plot(res, geometry = nc)
#' }
#' @name local_statistics
NULL

#' @rdname local_statistics
#' @export
local_moran_bv <- function(x, y, weights, nsim = 999, seed = NULL, alpha = 0.05,
                           mid_p = FALSE, p_adjust = "none", threads = NULL,
                           scale = TRUE, obs = NULL, backend = "threads") {
  graph <- as_tarnwick_weights(weights)
  set <- read_settings(nsim, seed, alpha, mid_p, p_adjust, threads, scale)
  xv <- numeric_column(x, "x", graph$n)
  yv <- numeric_column(y, "y", graph$n)
  excluded <- is.na(xv) | is.na(yv)
  xv <- prepare_values(xv, excluded, set$scale)
  yv <- prepare_values(yv, excluded, set$scale)
  run <- spread_call("r_bi_localmoran", graph, list(xv, yv), excluded, set, obs, backend,
                     threads, names(x))
  shape_result("moran_bv", run$out$bimoran, run$out, run$graph, run$excluded, set,
               match.call(), run$value_names,
               extra = list(x = restrict(xv, run$pos), lag = run$out$sp_lag))
}

#' @rdname local_statistics
#' @export
local_geary <- function(x, weights, nsim = 999, seed = NULL, alpha = 0.05, mid_p = FALSE,
                        p_adjust = "none", threads = NULL, scale = TRUE, obs = NULL,
                        backend = "threads") {
  graph <- as_tarnwick_weights(weights)
  set <- read_settings(nsim, seed, alpha, mid_p, p_adjust, threads, scale)
  xv <- numeric_column(x, "x", graph$n)
  excluded <- is.na(xv)
  xv <- prepare_values(xv, excluded, set$scale)
  run <- spread_call("r_localgeary", graph, list(xv), excluded, set, obs, backend, threads,
                     names(x))
  shape_result("geary", run$out$geary, run$out, run$graph, run$excluded, set, match.call(),
               run$value_names)
}

#' @rdname local_statistics
#' @export
local_geary_mv <- function(x, weights, nsim = 999, seed = NULL, alpha = 0.05,
                           mid_p = FALSE, p_adjust = "none", threads = NULL,
                           scale = TRUE, obs = NULL, backend = "threads") {
  graph <- as_tarnwick_weights(weights)
  set <- read_settings(nsim, seed, alpha, mid_p, p_adjust, threads, scale)
  cols <- numeric_columns(x, graph$n)
  excluded <- Reduce(`|`, lapply(cols, is.na), logical(graph$n))
  cols <- lapply(cols, prepare_values, excluded = excluded, scale = set$scale)
  run <- spread_call("r_localmultigeary", graph, list(unname(cols)), excluded, set, obs,
                     backend, threads, if (is.data.frame(x)) row.names(x) else rownames(x))
  res <- shape_result("geary_mv", run$out$geary, run$out, run$graph, run$excluded, set,
                      match.call(), run$value_names)
  attr(res, "variables") <- names(cols)
  res
}

#' @rdname local_statistics
#' @export
local_g <- function(x, weights, nsim = 999, seed = NULL, alpha = 0.05, mid_p = FALSE,
                    p_adjust = "none", threads = NULL, obs = NULL, backend = "threads") {
  getis_ord("r_localg", "g", "g_val", x, weights, nsim, seed, alpha, mid_p, p_adjust,
            threads, match.call(), obs, backend)
}

#' @rdname local_statistics
#' @export
local_gstar <- function(x, weights, nsim = 999, seed = NULL, alpha = 0.05, mid_p = FALSE,
                        p_adjust = "none", threads = NULL, obs = NULL, backend = "threads") {
  getis_ord("r_localgstar", "gstar", "gstar_val", x, weights, nsim, seed, alpha, mid_p,
            p_adjust, threads, match.call(), obs, backend)
}

# Local G and G* take the same input (one unscaled variable) and differ only in routine.
getis_ord <- function(routine, statistic, element, x, weights, nsim, seed, alpha, mid_p,
                      p_adjust, threads, call, obs, backend) {
  graph <- as_tarnwick_weights(weights)
  set <- read_settings(nsim, seed, alpha, mid_p, p_adjust, threads, FALSE)
  xv <- numeric_column(x, "x", graph$n)
  excluded <- is.na(xv)
  xv <- prepare_values(xv, excluded, FALSE)
  run <- spread_call(routine, graph, list(xv), excluded, set, obs, backend, threads, names(x))
  shape_result(statistic, run$out[[element]], run$out, run$graph, run$excluded, set, call,
               run$value_names)
}

# ---------------------------------------------------------------------------------------
# Settings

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

resolve_threads <- function(threads) {
  origin <- "threads"
  if (is.null(threads)) {
    threads <- getOption("tarnwick.threads")
    origin <- "getOption(\"tarnwick.threads\")"
  }
  if (is.null(threads)) {
    threads <- available_cores()
  } else if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
             threads < 1 || threads != floor(threads)) {
    stop("'", origin, "' must be a single whole number of at least 1", call. = FALSE)
  }
  limit <- suppressWarnings(as.numeric(Sys.getenv("OMP_THREAD_LIMIT", "")))
  if (!is.na(limit) && limit >= 1) threads <- min(threads, floor(limit))
  as.integer(min(threads, .Machine$integer.max))
}

available_cores <- function() {
  n <- tryCatch(parallel::detectCores(), error = function(e) NA_integer_)
  if (is.na(n) || n < 1) 1L else as.integer(n)
}

# ---------------------------------------------------------------------------------------
# Data

numeric_column <- function(v, name, n) {
  if (is.matrix(v) && ncol(v) == 1L) v <- v[, 1]
  if (is.factor(v) || !(is.numeric(v) || (is.logical(v) && all(is.na(v)))) ||
      !is.null(dim(v)))
    stop("'", name, "' must be a numeric vector, not ",
         if (is.factor(v)) "a factor" else if (!is.null(dim(v))) "a matrix or array"
         else paste("of type", typeof(v)), call. = FALSE)
  if (length(v) != n)
    stop("'", name, "' has ", length(v), " values but 'weights' describes ", n,
         " observations", call. = FALSE)
  as.double(v)
}

numeric_columns <- function(x, n) {
  if (is.matrix(x)) {
    if (!is.numeric(x))
      stop("'x' must be a numeric matrix, not of type ", typeof(x), call. = FALSE)
    cols <- lapply(seq_len(ncol(x)), function(k) x[, k])
    names(cols) <- colnames(x) %||% sprintf("V%d", seq_len(ncol(x)))
  } else if (is.list(x)) {
    cols <- as.list(x)
    if (is.null(names(cols))) names(cols) <- sprintf("V%d", seq_along(cols))
  } else if (is.numeric(x)) {
    cols <- list(x = x)
  } else {
    stop("'x' must be a numeric matrix, a data frame or a list of numeric vectors",
         call. = FALSE)
  }
  if (length(cols) == 0L) stop("'x' must hold at least one variable", call. = FALSE)
  for (k in seq_along(cols)) {
    label <- paste0("x[[\"", names(cols)[k], "\"]]")
    cols[[k]] <- numeric_column(cols[[k]], label, n)
  }
  if (is.matrix(x) && nrow(x) != n)
    stop("'x' has ", nrow(x), " rows but 'weights' describes ", n, " observations",
         call. = FALSE)
  cols
}

# A copy of the values as the routine gets them: excluded observations hold 0 (they are
# never read), and with scaling the other values are standardised by the mean and
# standard deviation of their finite values.
prepare_values <- function(v, excluded, scale) {
  v[excluded] <- 0
  if (scale) {
    finite <- !excluded & is.finite(v)
    if (any(finite)) {
      centre <- mean(v[finite])
      spread <- if (sum(finite) > 1L) stats::sd(v[finite]) else 0
      if (!is.finite(spread) || spread == 0) spread <- 1
      v[!excluded] <- (v[!excluded] - centre) / spread
    }
  }
  v
}

# ---------------------------------------------------------------------------------------
# The call and its result

call_routine <- function(routine, graph, data, excluded, set) {
  args <- c(list(graph$row_ptr, graph$col_idx, graph$weights), data,
            list(as.integer(excluded), set$nperm, set$seed, set$threads,
                 # The routine is asked for every code; the classes are decided afterwards
                 # on the adjusted p-values.
                 NA_real_, set$mid_p))
  tryCatch(
    do.call(.Call, c(list(routine), args, list(PACKAGE = "tarnwick"))),
    error = function(e) {
      # A graph the routine refuses is the user's 'weights'; any other error (the
      # allocation failure of a huge nsim) reaches the user unchanged.
      msg <- conditionMessage(e)
      if (grepl("^'(col_idx|row_ptr)': ", msg))
        msg <- paste0("'weights': ", sub("^'(col_idx|row_ptr)': ", "", msg))
      stop(msg, call. = FALSE)
    })
}

# Codes that a p-value above alpha turns into "Not significant", and the labels.
statistic_info <- list(
  moran_bv = list(name = "bivariate local Moran", tested = 1:4,
                  labels = c("High-High", "Low-Low", "Low-High", "High-Low",
                             "Missing", "No neighbours")),
  geary = list(name = "local Geary", tested = 1:4,
               labels = c("Positive (High-High)", "Positive (Low-Low)",
                          "Positive (Other)", "Negative", "Missing", "No neighbours")),
  geary_mv = list(name = "multivariate local Geary", tested = 1:2,
                  labels = c("Positive", "Negative", "Missing", "No neighbours")),
  g = list(name = "local G", tested = 1:2,
           labels = c("Hot spot", "Cold spot", "Missing", "No neighbours")),
  gstar = list(name = "local G*", tested = 1:2,
               labels = c("Hot spot", "Cold spot", "Missing", "No neighbours"))
)

cluster_levels <- function(kind) {
  info <- statistic_info[[kind]]
  lv <- c(info$labels[info$tested], "Not significant")
  if (kind == "moran_bv") lv <- c(lv, "Undetermined")
  if (kind %in% c("g", "gstar")) lv <- c(lv, "Undefined")
  c(lv, "No neighbours", "Missing")
}

shape_result <- function(kind, statistic, out, graph, excluded, set, call, value_names,
                         extra = NULL) {
  info <- statistic_info[[kind]]
  p_raw <- out$p_val
  p_value <- if (set$p_adjust == "none") p_raw else stats::p.adjust(p_raw, set$p_adjust)
  code <- out$cluster
  unblanked <- code
  cleared <- code %in% info$tested & (is.na(p_value) | p_value > set$alpha)
  code[cleared] <- 0L

  label <- character(length(code))
  label[code > 0L] <- info$labels[code[code > 0L]]
  label[code == 0L] <- "Not significant"
  if (kind == "moran_bv") label[code == 0L & unblanked == 0L] <- "Undetermined"
  if (kind %in% c("g", "gstar")) label[code == 3L & !excluded] <- "Undefined"

  # The routine writes 0 as the value of an observation it cannot compute; the user
  # sees NA there.
  placeholder <- label %in% c("Missing", "No neighbours", "Undefined")
  statistic[placeholder] <- NA_real_
  if (!is.null(extra$x)) extra$x[label == "Missing"] <- NA_real_
  if (!is.null(extra$lag)) extra$lag[placeholder] <- NA_real_

  sd_perm <- sqrt(out$var)
  res <- data.frame(statistic = statistic, check.names = FALSE)
  if (length(extra)) res <- cbind(res, as.data.frame(extra))
  res$p_value <- p_value
  res$p_raw <- p_raw
  res$z <- (statistic - out$mean) / sd_perm
  res$perm_mean <- out$mean
  res$perm_var <- out$var
  res$perm_skew <- out$skew
  res$perm_kurt <- out$kurt
  res$code <- code
  res$cluster <- factor(label, levels = cluster_levels(kind))

  ids <- graph$region_id
  if (is.null(ids) && !is.null(value_names) && !anyNA(value_names) &&
      !anyDuplicated(value_names) && length(value_names) == nrow(res))
    ids <- value_names
  # Both sources of ids were checked for duplicates already; row.names<- would scan again.
  if (!is.null(ids)) attr(res, "row.names") <- ids

  structure(res, class = c("tarnwick_result", "data.frame"), statistic = kind,
            statistic_name = info$name, nsim = set$nperm, seed = set$seed,
            alpha = set$alpha, mid_p = set$mid_p, p_adjust = set$p_adjust,
            threads = set$threads, scale = set$scale, call = call)
}
