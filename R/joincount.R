# Local join counts for binary data: the user functions, the checks of their 0/1 inputs and
# the caveat of too few ones. The statistic's record is in R/statistics.R.

#' Local join counts for binary data
#'
#' Local join counts (Anselin and Li 2019) ask, for a binary variable (presence or absence,
#' above or below a threshold, a land-use class), whether the ones cluster: at an
#' observation with \eqn{x_i = 1}, how many of its neighbours are ones too, and is that
#' more than chance would give?
#'
#' * `local_join_count(x, weights)`: univariate, \eqn{BB_i = x_i \sum_j w_{ij} x_j}{BB_i =
#'   x_i sum_j w_ij x_j}.
#' * `local_join_count_bv(x, z, weights)`: bivariate, \eqn{x_i \sum_j w_{ij} z_j}{x_i
#'   sum_j w_ij z_j}: ones of x surrounded by ones of z, where x and z are never both 1 at
#'   one place (two exclusive classes; for overlapping ones use the co-location form).
#' * `local_colocation(x, weights)`: co-location of two or more binary variables (the
#'   columns of `x`): at an observation where all are 1, the weighted count of neighbours
#'   where all are 1, \eqn{\prod_m x_{mi} \sum_j w_{ij} \prod_m x_{mj}}{prod_m x_mi sum_j
#'   w_ij prod_m x_mj}.
#'
#' The weights are used as given: with binary weights (an `nb` object, or a `listw` of
#' style "B", as in the paper) the statistic is the number of neighbours that are ones.
#'
#' **Inference.** Conditional permutation as for the other local statistics: the
#' observation's own value is held fixed and its \eqn{k_i} neighbours are replaced by
#' \eqn{k_i} distinct observations drawn from all other usable ones, `nsim` times. The
#' test asks whether the count is large: the p-value is the upper tail, \eqn{(\#\{v \ge
#' o\} + 1) / (N + 1)}{(#(v >= o) + 1) / (N + 1)}, or with `mid_p = TRUE` (the default)
#' with ties counted half, \eqn{(N + 2 - I) / (N + 1)}, \eqn{I = \lfloor B + (T + 2) / 2
#' \rfloor}{I = floor(B + (T + 2) / 2)}; counts tie often, so the rule matters here.
#'
#' **Classes.** "Join cluster" where the p-value is at most `alpha`; "Not significant";
#' "Not tested" where \eqn{x_i = 0} (for the co-location form: not all variables are 1),
#' which has no statistic and no p-value; and "No neighbours" and "Missing" as for the
#' other statistics.
#'
#' **Caveats** (Anselin and Li 2019). The test is meant for the rarer value: when more than
#' half of the observations are ones, recode so that the ones are the rare class. With few
#' ones, or few neighbours, even a neighbourhood of ones only is not unlikely under
#' permutation and no count can be significant; the functions then warn and give the
#' counts. The bound is exact for binary weights: the chance that all of an observation's
#' \eqn{k} neighbours are drawn from the ones (hypergeometric, without replacement) exceeds
#' `alpha`.
#'
#' **Local G on binary data.** Local G and G* on a 0/1 variable make "cold spots" of zeros
#' among zeros and test zeros and ones alike; the join count tests only the ones, against
#' the right reference distribution. Use it for binary data.
#'
#' **Difference from spdep.** `spdep::local_joincount_uni()` draws the neighbours with
#' replacement, leaves observations none of whose neighbours is a one without a p-value,
#' and labels the upper tail "less" (its column `Pr(z < E(BBi))` is small for large
#' counts). Its p-value is the mid-p rule above (rank of the observed value among the
#' permuted ones, ties averaged). The counts are the same.
#'
#' @inheritParams local_statistics
#' @param x For `local_join_count()` and `local_join_count_bv()`: a binary variable, one
#'   value per observation: 0/1 numbers or `TRUE`/`FALSE` (a data frame of one such
#'   column; a one-layer `SpatRaster`). For `local_colocation()`: two or more binary
#'   variables, as a matrix, a data frame or a list (a multi-layer `SpatRaster`).
#' @param z For `local_join_count_bv()`: the second binary variable, never 1 where `x` is 1.
#' @param alternative `"greater"` (default): the test asks whether the count is large;
#'   `"less"` whether it is small (ones that avoid each other), `"two.sided"` the smaller
#'   of the two tails. From the counts of the same draws (see [local_statistics]).
#' @return A data frame of class `"tarnwick_result"` as for [local_statistics], with the
#'   count as `statistic`.
#' @references
#' Anselin, L. and Li, X. (2019). Operational local join count statistics for cluster
#' detection. *Journal of Geographical Systems*, 21(2), 189-210.
#' @seealso [local_statistics] for the statistics of continuous values, [significance] for
#'   the bands, [tarnwick_result] for printing and plotting the result.
#' @examples
#' w <- grid_weights(8, 8, type = "rook")
#' x <- as.numeric(outer(1:8, 1:8, function(r, c) r <= 3 & c <= 3))  # a block of ones
#' x[c(40, 62)] <- 1
#' res <- local_join_count(x, w, nsim = 999, seed = 1, threads = 1)
#' table(res$cluster)
#' @name join_counts
NULL

#' @rdname join_counts
#' @export
local_join_count <- function(x, weights, nsim = 999, seed = NULL, alpha = 0.05,
                             mid_p = TRUE, p_adjust = "none", threads = NULL, obs = NULL,
                             backend = "threads",
                             alternative = c("greater", "less", "two.sided"),
                             levels = c(0.001, 0.01, 0.05), ...) {
  local_call("join_count", environment(), match.call(), ...)
}

#' @rdname join_counts
#' @export
local_join_count_bv <- function(x, z, weights, nsim = 999, seed = NULL, alpha = 0.05,
                                mid_p = TRUE, p_adjust = "none", threads = NULL, obs = NULL,
                                backend = "threads",
                                alternative = c("greater", "less", "two.sided"),
                                levels = c(0.001, 0.01, 0.05), ...) {
  local_call("join_count_bv", environment(), match.call(), ...)
}

#' @rdname join_counts
#' @export
local_colocation <- function(x, weights, nsim = 999, seed = NULL, alpha = 0.05,
                             mid_p = TRUE, p_adjust = "none", threads = NULL, obs = NULL,
                             backend = "threads",
                             alternative = c("greater", "less", "two.sided"),
                             levels = c(0.001, 0.01, 0.05), ...) {
  local_call("colocation", environment(), match.call(), ...)
}

# A binary variable as 0/1 doubles (logical accepted); NA stays NA (an excluded
# observation). Anything else is an error naming the variable and the values.
binary_values <- function(v) {
  name <- attr(v, "label") %||% "x"
  other <- unique(v[!is.na(v) & v != 0 & v != 1])
  if (length(other))
    tarnwick_error(paste0("`", name, "` must be binary (0/1 or TRUE/FALSE) for a join count."),
                   paste0("It has ", length(other), " other value",
                          if (length(other) > 1L) "s", ": ",
                          paste(signif(utils::head(other, 4), 4), collapse = ", "),
                          if (length(other) > 4L) ", ...", "."),
                   "Recode it, for example as.numeric(v == level) for one class.",
                   kind = "values", arg = sub("[[(].*$", "", name))
  v
}

# TRUE/FALSE as 1/0, in a vector, a matrix, or the columns of a data frame or list.
logical_as_double <- function(v) {
  if (is.logical(v)) {
    storage.mode(v) <- "double"
    return(v)
  }
  if (is.list(v)) for (k in seq_along(v)) if (is.logical(v[[k]])) v[[k]] <- as.double(v[[k]])
  v
}

# The bivariate form needs exclusive classes.
check_exclusive <- function(x, z, excluded) {
  both <- which(!excluded & x == 1 & z == 1)
  if (length(both))
    tarnwick_error("The bivariate join count needs classes that never meet at one place.",
                   paste0("`x` and `z` are both 1 at observation", if (length(both) > 1L) "s",
                          " ", paste(utils::head(both, 5), collapse = ", "),
                          if (length(both) > 5L) ", ...", " (", length(both), " in all)."),
                   "For overlapping classes use local_colocation().", kind = "values",
                   arg = "z")
}

# The product of the columns: 1 where all are 1.
colocated <- function(cols) {
  if (length(cols) < 2L)
    tarnwick_error("`x` must hold at least two binary variables for a co-location count.",
                   paste0("It holds ", length(cols), "."),
                   "For one variable, use local_join_count().", kind = "values", arg = "x")
  Reduce(`*`, cols)
}

# The caveats: more ones than zeros, and observations whose count cannot be significant
# because even all neighbours being ones is not unlikely enough (exact for binary weights:
# the hypergeometric chance of drawing only ones, with k distinct neighbours from the m
# other usable observations, of which the ones are all the ones but i's own).
warn_join_count <- function(focal, counted, graph, excluded, alpha, name) {
  usable <- !excluded
  n <- sum(usable)
  ones <- sum(counted[usable] == 1)
  tested <- which(usable & focal == 1)
  row <- rep.int(seq_len(graph$n), diff(graph$row_ptr))
  col <- graph$col_idx + 1L
  valid <- col != row & usable[col]
  k <- tabulate(row[valid], nbins = graph$n)[tested]
  tested <- tested[k > 0]
  k <- k[k > 0]
  if (!length(tested)) return(invisible())
  others <- ones - (counted[tested] == 1)
  reach <- pmin(k, others)
  best <- ifelse(reach > 0, stats::dhyper(reach, others, n - 1 - others, k), 1)
  hopeless <- sum(best > alpha)
  notes <- character(0)
  if (hopeless)
    notes <- c(notes, paste0("For ", hopeless, " of the ", length(tested),
                             " tested observations no count can be significant at alpha = ",
                             alpha, " (too few ones or too few neighbours: even a ",
                             "neighbourhood of ones only is that likely by chance)."))
  frequent <- ones > n / 2
  if (frequent)
    notes <- c(notes, paste0("The ones are the more frequent value; the test is meant for ",
                             "the rarer one."))
  if (length(notes))
    tarnwick_warning(paste0(name, " has ", ones, if (ones == 1L) " one" else " ones",
                            " among ", n, " usable observations."),
                     notes,
                     if (frequent) "Recode so that the rarer value is 1, for example 1 - x.",
                     kind = "values", arg = sub("^`([^`]+)`.*$", "\\1", name))
  invisible()
}
