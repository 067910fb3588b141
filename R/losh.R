# LOSH, local spatial heteroskedasticity: the user function, the exponent it passes on, the
# residuals the routine reads and its classes. The statistic's record is at the end of
# R/statistics.R.

#' Local spatial heteroskedasticity (LOSH)
#'
#' Where is the variable locally volatile? LOSH (Ord and Getis 2012) compares the spread of
#' the values around each observation's local mean with the spread over the whole map: a
#' value of \eqn{H_i} above 1 marks a neighbourhood more heterogeneous than the average
#' one, below 1 a more homogeneous one. It complements local G and local Moran, which look
#' at the level of the values: a boundary between a high and a low region has unremarkable
#' levels but high local variance.
#'
#' For each observation the local mean of its neighbours and its residual from it,
#' \deqn{\bar{x}_i = \frac{\sum_j w_{ij} x_j}{\sum_j w_{ij}}, \qquad e_i = |x_i -
#' \bar{x}_i|^a,}{xbar_i = sum_j w_ij x_j / sum_j w_ij,   e_i = |x_i - xbar_i|^a,}
#' and the statistic, the weighted mean of the neighbours' residuals over the mean residual
#' \eqn{\bar{e}} of all observations,
#' \deqn{H_i = \frac{\sum_j w_{ij} e_j}{\bar{e} \sum_j w_{ij}}.}{H_i = sum_j w_ij e_j /
#' (ebar sum_j w_ij).}
#' With `a = 2` (the default) \eqn{e_i} is a squared residual and \eqn{H_i} a local
#' variance ratio; `a = 1` gives absolute deviations, less sensitive to outliers. The
#' statistic does not change when the values are shifted or multiplied by a constant, so
#' `x` is used as given.
#'
#' **Inference.** Conditional permutation with the residuals held fixed: the residuals
#' \eqn{e_j} are computed once, and for each observation its \eqn{k_i} neighbours'
#' residuals are replaced by \eqn{k_i} distinct residuals drawn from all other
#' observations', `nsim` times, \eqn{\bar{e}} unchanged. The default `alternative =
#' "greater"` asks whether the local variance is large: the p-value is the upper tail,
#' \eqn{(\#\{v \ge o\} + 1) / (N + 1)}{(#(v >= o) + 1) / (N + 1)} (with `mid_p = TRUE`
#' ties counted half); `"less"` asks whether it is small, `"two.sided"` takes the smaller
#' tail, doubled. The draws of an observation depend on the seed and the observation only,
#' so results are identical for any `threads`, `obs`, backend and chunking.
#'
#' **Classes.** "High variance" where the p-value is at most `alpha` and \eqn{H_i} is
#' above the mean of its permutations, "Low variance" where it is below (only the
#' two-sided and `"less"` tests find these); "Not significant"; "Undefined" where every
#' residual is 0 (a constant variable); "No neighbours" where an observation has no usable
#' neighbour (its local mean, and so its residual, does not exist; such observations are
#' left out of \eqn{\bar{e}} and of the draws) or none of its neighbours has a residual;
#' "Missing" for values that are `NA` or not finite.
#'
#' **Difference from spdep.** `spdep::LOSH()` gives the same \eqn{H_i} (and its
#' `x_bar_i` and `ei`) on weights without islands; with an island its residual is `NaN`
#' and so is every \eqn{H_i}, where here the island is "No neighbours" and the others are
#' computed. `spdep::LOSH.mc()` permutes the values instead of the residuals: for each
#' observation it shuffles all other values, recomputes every local mean, residual and
#' \eqn{\bar{e}}, and takes \eqn{H_i} of that map, which costs a whole LOSH per draw. Both
#' tests ask whether \eqn{H_i} is large and their p-values agree in distribution (on the
#' North Carolina counties, 499 draws each, their rank correlation with ours is 0.98,
#' against 0.996 between two seeds of ours); they are not equal draw for draw. Its p-value is the
#' number of permuted values
#' above the observed one (ties counted half) over `nsim + 1`, at least `1 / (nsim + 1)`;
#' here the observed value counts among the draws, as for the other statistics. Neither package's
#' analytical \eqn{\chi^2}
#' approximation (`var_hi` in spdep) is offered here.
#'
#' Self-neighbours are never used: the local mean is that of the neighbours. Ord and
#' Getis's local mean includes the observation itself; `spdep::LOSH()` with
#' `spdep::include.self()` weights computes that form, which this function does not.
#'
#' @inheritParams local_statistics
#' @param x A numeric variable, one value per observation (a data frame of one column; a
#'   one-layer `SpatRaster`).
#' @param a The exponent of the residuals, a single number above 0: 2 (default) for
#'   squared residuals, 1 for absolute ones.
#' @param alternative `"greater"` (default): the test asks whether the local variance is
#'   large; `"less"` whether it is small; `"two.sided"` the smaller tail, doubled.
#' @return A data frame of class `"tarnwick_result"` as for [local_statistics], with
#'   \eqn{H_i} as `statistic` and the exponent as the attribute `"a"`.
#' @references
#' Ord, J. K. and Getis, A. (2012). Local spatial heteroscedasticity (LOSH). *The Annals
#' of Regional Science*, 48(2), 529-539.
#'
#' Xu, M., Mei, C.-L. and Yan, N. (2014). A note on the null distribution of the local
#' spatial heteroscedasticity (LOSH) statistic. *The Annals of Regional Science*, 52(3),
#' 697-710.
#' @seealso [local_statistics] for the statistics of the level of a variable,
#'   [significance] for the bands, [tarnwick_result] for printing and plotting the result.
#' @examples
#' # An 8 x 8 grid: a smooth surface with a 3 x 3 patch of noise in one corner.
#' w <- grid_weights(8, 8, type = "queen")
#' rc <- expand.grid(r = 1:8, c = 1:8)
#' x <- rc$r + rc$c
#' patch <- rc$r <= 3 & rc$c <= 3
#' x[patch] <- x[patch] + c(6, -5, 7, -6, 5, -7, 6, -5, 7)
#' res <- local_losh(x, w, nsim = 999, seed = 1, threads = 1)
#' head(res[, c("statistic", "p_value", "cluster")])
#' table(res$cluster, patch)
#' @export
local_losh <- function(x, weights, a = 2, nsim = 999, seed = NULL, alpha = 0.05,
                       mid_p = TRUE, p_adjust = "none", threads = NULL, obs = NULL,
                       backend = "threads", checkpoint = NULL,
                       levels = c(0.001, 0.01, 0.05),
                       alternative = c("greater", "less", "two.sided"), ...) {
  if (!is_number(a) || !is.finite(a) || a <= 0)
    tarnwick_error("`a` must be a single finite number above 0.", describe_given(a),
                   "Use 2 for squared residuals, 1 for absolute ones.", arg = "a")
  # The exponent reaches the routine through the record's shape, as its second column.
  old <- losh_exponent$a
  losh_exponent$a <- a
  on.exit(losh_exponent$a <- old, add = TRUE)
  res <- local_call("losh", environment(), match.call(), ...)
  if (is.data.frame(res)) attr(res, "a") <- a
  res
}

# The exponent of the call in progress (2 outside one).
losh_exponent <- new.env(parent = emptyenv())
losh_exponent$a <- 2

# The values and the exponent at every observation, from which losh_residuals() makes the
# routine's data.
losh_shape <- function(cols) list(cols$x, rep(as.double(losh_exponent$a), length(cols$x)))

# The routine's data: each observation's residual and whether it has one, from the whole
# graph (a chunk of observations then needs its own rows only).
losh_residuals <- function(data, graph, excluded, set) {
  r <- .Call("r_losh_residuals", graph$row_ptr, graph$col_idx, graph$weights, data[[1]],
             data[[2]], as.integer(excluded), set$threads %||% 1L, PACKAGE = "tarnwick")
  list(r$e, r$has)
}

# High or low local variance against the observation's own permutation mean.
classify_losh <- function(ctx) {
  n <- length(ctx$code)
  quadrant <- rep(NA_character_, n)
  sided <- ctx$tested & !ctx$by_rounding
  quadrant[sided & ctx$statistic > ctx$out$mean] <- "High"
  quadrant[sided & ctx$statistic < ctx$out$mean] <- "Low"
  label <- rep("Not significant", n)
  label[ctx$significant & quadrant %in% "High"] <- "High variance"
  label[ctx$significant & quadrant %in% "Low"] <- "Low variance"
  list(quadrant = quadrant, label = label)
}
