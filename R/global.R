# The global tests of Moran's I, Geary's c and Getis-Ord G: a permutation test under total
# randomisation (one random stream per permutation, in the library, through the call path
# of the local statistics) and the analytical moments under randomisation, one- or
# two-sided. The join-count test (R/joincount.R) shares the path. Nothing here is per
# observation.

#' Global Moran's I and Geary's c
#'
#' The global counterparts of the local statistics: one value for the whole map, with a
#' permutation test and the analytical moments under randomisation.
#'
#' With \eqn{z_i = x_i - \bar x} over the n usable observations, \eqn{S_0 = \sum_i
#' \sum_j w_{ij}} the total of the weights between usable observations (self entries
#' left out),
#' \deqn{I = \frac{n}{S_0} \frac{\sum_i \sum_j w_{ij} z_i z_j}{\sum_i z_i^2}, \qquad
#'   c = \frac{n - 1}{2 S_0} \frac{\sum_i \sum_j w_{ij} (x_i - x_j)^2}{\sum_i z_i^2}.}{
#'   I = (n / S0) sum_ij w_ij z_i z_j / sum_i z_i^2,
#'   c = ((n - 1) / (2 S0)) sum_ij w_ij (x_i - x_j)^2 / sum_i z_i^2.}
#' The weights are used as given (row-standardise them, for example with an spdep
#' `listw` of style "W", for the usual I).
#'
#' **Permutation test.** Total randomisation: in each of the `nsim` permutations the
#' usable values are shuffled over the usable observations and the statistic is computed
#' again on the same graph. Permutation p draws from its own random stream, derived from
#' the seed and p, so the permuted values, and every p-value, are identical for any
#' number of threads. The permutation p-value counts the permuted values against the
#' observed one exactly as the local functions do (see `mid_p` in [local_statistics]):
#' with N = `nsim`,
#' * `"greater"`: \eqn{(\#\{v \ge o\} + 1) / (N + 1)}{(#(v >= o) + 1) / (N + 1)} for I,
#'   \eqn{(\#\{v \le o\} + 1) / (N + 1)}{(#(v <= o) + 1) / (N + 1)} for c (positive
#'   association makes c small);
#' * `"less"`: the other tail;
#' * `"two.sided"`: twice the smaller of the two, at most 1, as for the analytical
#'   p-value beside it and as `spdep::moran.mc()` reports it. (The local functions keep
#'   the smaller of the two tails as their two-sided pseudo p-value, the convention of
#'   local tests; a global test is one test, and its two-sided value counts both tails.)
#'
#' With `mid_p = TRUE` the ties count half.
#'
#' **Analytical moments under randomisation** (Cliff and Ord 1981), with
#' \eqn{S_1 = \frac12 \sum_{ij} (w_{ij} + w_{ji})^2}{S1 = sum_ij (w_ij + w_ji)^2 / 2},
#' \eqn{S_2 = \sum_i (w_{i\cdot} + w_{\cdot i})^2}{S2 = sum_i (w_i. + w_.i)^2} and the
#' kurtosis \eqn{b_2 = n \sum z^4 / (\sum z^2)^2}{b2 = n sum z^4 / (sum z^2)^2}:
#' \deqn{E[I] = -\frac{1}{n - 1}, \quad E[I^2] = \frac{n((n^2 - 3n + 3) S_1 - n S_2 +
#'   3 S_0^2) - b_2((n^2 - n) S_1 - 2 n S_2 + 6 S_0^2)}{(n - 1)(n - 2)(n - 3) S_0^2},}{
#'   E[I] = -1 / (n - 1), E[I^2] = (n((n^2 - 3n + 3) S1 - n S2 + 3 S0^2) - b2((n^2 - n) S1
#'   - 2n S2 + 6 S0^2)) / ((n - 1)(n - 2)(n - 3) S0^2),}
#' \eqn{Var[I] = E[I^2] - E[I]^2}{Var[I] = E[I^2] - E[I]^2}, and \eqn{E[c] = 1},
#' \deqn{Var[c] = \frac{(n - 1) S_1 (n^2 - 3n + 3 - (n - 1) b_2) - \frac14 (n - 1) S_2
#'   (n^2 + 3n - 6 - (n^2 - n + 2) b_2) + S_0^2 (n^2 - 3 - (n - 1)^2 b_2)}{n (n - 2)
#'   (n - 3) S_0^2}.}{Var[c] = ((n - 1) S1 (n^2 - 3n + 3 - (n - 1) b2) - (n - 1) S2 (n^2 +
#'   3n - 6 - (n^2 - n + 2) b2) / 4 + S0^2 (n^2 - 3 - (n - 1)^2 b2)) / (n (n - 2) (n - 3)
#'   S0^2).}
#' The z-value is \eqn{(I - E[I]) / \sqrt{Var[I]}}{(I - E[I]) / sqrt(Var[I])} for Moran
#' and \eqn{(E[c] - c) / \sqrt{Var[c]}}{(E[c] - c) / sqrt(Var[c])} for Geary, so that a
#' positive z means positive association for both; its p-value is from the normal
#' distribution. These are the values of `spdep::moran.test()` and `spdep::geary.test()`
#' with `randomisation = TRUE`.
#'
#' Observations whose value is missing or infinite are left out, as in the local
#' functions: they are neither values nor neighbours, and n counts the others.
#'
#' @inheritParams local_statistics
#' @param x Numeric vector, one value per observation (or a data frame with one numeric
#'   column), or a terra `SpatRaster` of one layer: its cells are the observations, and
#'   `weights` may then be left out (the queen neighbours of the grid) or be `"queen"` or
#'   `"rook"` (see [tarnwick_rasters]); the test is that of the cell values on that graph.
#' @param nsim Number of permutations, a whole number from 0 (no permutation test) to
#'   `.Machine$integer.max`.
#' @param alternative `"two.sided"` (default), `"greater"` (positive spatial
#'   association: I large, c small) or `"less"` (negative association). Note that
#'   `spdep::moran.test()` defaults to `"greater"`.
#' @param adjust.n `TRUE` (default, as spdep): observations without any neighbour
#'   (islands, or observations whose neighbours are all missing) leave n, so that I, c,
#'   their moments and the permuted values are those of `spdep::moran.test()`,
#'   `spdep::geary.test()` and `moran.mc()` with their default `adjust.n = TRUE` (the
#'   kurtosis \eqn{b_2} of Moran's I still counts every usable value, as there; for
#'   Geary's c, as spdep 1.2 computes it, the n left is used in \eqn{n^2}, \eqn{n - 1},
#'   \eqn{n - 2}, \eqn{n - 3} and \eqn{b_2} and the full n in the other terms of the
#'   variance). `FALSE` keeps every
#'   usable observation in n. Without islands the two are the same. The printed report
#'   says how many observations were left out.
#' @param ... Not used: an argument these functions do not take is an error.
#' @return An object of class `"tarnwick_global"`: a list with `statistic` (I or c),
#'   `expectation`, `variance` and `z` (the analytical moments under randomisation),
#'   `p_value` (normal approximation), `p_sim` (permutation p-value; `NA` when
#'   `nsim = 0`), `permutations` (the `nsim` permuted values, in permutation order),
#'   `n` (the n of the statistic: usable observations, less those without neighbours
#'   with `adjust.n`), `islands` (usable observations without neighbours), `adjust.n`,
#'   `S0`, `alternative`, `nsim`, `seed`, `mid_p`, `threads` (the threads that ran, as
#'   the library decided them for the work), `kind` (`"moran"`, `"geary"` or `"g"`) and
#'   `call`. It prints as a
#'   short report; `plot()` and `autoplot()` draw the permutation distribution (see
#'   [global_plots]).
#' @references
#' Cliff, A. D. and Ord, J. K. (1981). *Spatial Processes: Models and Applications*.
#' London: Pion.
#'
#' Moran, P. A. P. (1950). Notes on continuous stochastic phenomena. *Biometrika*,
#' 37(1/2), 17-23.
#'
#' Geary, R. C. (1954). The contiguity ratio and statistical mapping. *The Incorporated
#' Statistician*, 5(3), 115-145.
#' @seealso [local_statistics] for the local statistics; the Moran scatter plot
#'   (`plot(local_moran(...), type = "scatter")`) prints the global I as its slope.
#' @examples
#' n <- 36
#' w <- grid_weights(6, 6, type = "rook")
#' x <- rep(1:6, 6) + rep(1:6, each = 6) + sin(1:n)
#' global_moran(x, w, nsim = 499, seed = 1, threads = 1)
#' global_geary(x, w, nsim = 499, seed = 1, threads = 1, alternative = "greater")
#' @name global_tests
NULL

#' @rdname global_tests
#' @export
global_moran <- function(x, weights, nsim = 999, seed = NULL,
                         alternative = c("two.sided", "greater", "less"), mid_p = TRUE,
                         threads = NULL, adjust.n = TRUE, ...) {
  if (inherits(x, "SpatRaster")) return(raster_global(global_moran, environment(), ...))
  check_call_style("global_moran", nsim, ...)
  run_global_test("moran", x, weights, nsim, seed, alternative, mid_p, threads, match.call(),
                  adjust.n)
}

#' @rdname global_tests
#' @export
global_geary <- function(x, weights, nsim = 999, seed = NULL,
                         alternative = c("two.sided", "greater", "less"), mid_p = TRUE,
                         threads = NULL, adjust.n = TRUE, ...) {
  if (inherits(x, "SpatRaster")) return(raster_global(global_geary, environment(), ...))
  check_call_style("global_geary", nsim, ...)
  run_global_test("geary", x, weights, nsim, seed, alternative, mid_p, threads, match.call(),
                  adjust.n)
}

run_global_test <- function(kind, x, weights, nsim, seed, alternative, mid_p, threads,
                            call, adjust.n = TRUE) {
  g <- global_values(x, weights, nsim, seed, alternative, mid_p, threads, adjust.n)
  usable <- g$col[!g$excluded]
  if (all(usable == usable[1]))
    tarnwick_error("A global test needs values of `x` that vary.",
                   paste0("All ", length(usable), " usable values of `x` are ",
                          format(usable[1]), ": the statistic is 0 / 0."),
                   "Test a variable that takes more than one value.", kind = "values",
                   arg = "x")
  values <- prepare_values(g$col, g$excluded, FALSE)
  graph <- g$graph
  set <- g$set
  rec <- global_of(kind)
  out <- global_routine(rec$routine, graph, list(x = values), g$excluded, set)
  mom <- randomisation_moments(kind, graph, values, g$excluded, adjust.n)
  if (!is.finite(mom$S0) || mom$S0 == 0)
    tarnwick_error("`weights` has no weight between usable observations.",
                   paste0("Their weights total S0 = ", mom$S0, "."),
                   "Check the weights, and that the observations with neighbours have values.",
                   kind = "weights", arg = "weights")
  # Observations without neighbours leave n (as spdep's adjust.n): I and c scale by the
  # ratio of the n in their leading factor, the permuted values alike.
  factor <- rec$n_factor(mom$n, sum(!g$excluded))
  stat <- out$statistic
  perms <- out$permutations
  if (factor != 1) {
    stat <- stat * factor
    perms <- perms * factor
  }
  z <- if (rec$greater == "upper") (stat - mom$expectation) / sqrt(mom$variance)
       else (mom$expectation - stat) / sqrt(mom$variance)
  # Positive association is the upper tail of I and the lower tail of c.
  side <- statistic_tail(rec, g$alternative)
  global_result(kind, stat, perms, mom, z, normal_p(z, g$alternative),
                permutation_p(stat, perms, side, set), g, out, call)
}

# What every global test does first: the alternative, adjust.n and the settings checked,
# the graph read, x as one numeric column, the observations without a usable value left
# out, and at least 4 usable values.
global_values <- function(x, weights, nsim, seed, alternative, mid_p, threads, adjust.n) {
  alternative <- match_alternative(alternative)
  check_flag(adjust.n)
  set <- read_settings(nsim, seed, 0.05, mid_p, "none", threads, FALSE)
  graph <- as_tarnwick_weights(weights)
  col <- numeric_column(x, "x", graph$n)
  ids <- observation_ids(graph, list(x = col))
  excluded <- exclude_nonfinite(list(x = col), ids)
  check_global_count(excluded)
  list(alternative = alternative, adjust.n = adjust.n, set = set, graph = graph, col = col,
       excluded = excluded)
}

# A global routine (R/statistics.R's routine_table lists the local ones): the graph, the
# data arguments, the exclusion flags and the settings, through the one call path, so that
# a refusal of the library names the user's argument.
global_routine <- function(routine, graph, data, excluded, set) {
  call_native(routine, c(list(graph$row_ptr, graph$col_idx, graph$weights), unname(data),
                         list(as.integer(excluded), set$nperm, set$seed, set$threads)),
              c("row_ptr", "col_idx", "weights", names(data), "na_flag", "nperm", "seed",
                "nthreads"))
}

# The result of a global test of `kind`: the statistic, its moments and p-values, the
# settings, and the team that ran (the routine's attribute "threads").
global_result <- function(kind, stat, perms, mom, z, p_value, p_sim, g, out, call) {
  set <- g$set
  structure(list(statistic = stat, expectation = mom$expectation, variance = mom$variance,
                 z = z, p_value = p_value, p_sim = p_sim, permutations = perms,
                 n = as.integer(mom$n), islands = mom$islands, adjust.n = g$adjust.n,
                 S0 = mom$S0, alternative = g$alternative, nsim = set$nperm, seed = set$seed,
                 mid_p = set$mid_p, threads = attr(out, "threads") %||% set$threads,
                 kind = kind, call = call),
            class = "tarnwick_global")
}

# The analytical mean and variance of I or c under randomisation, over the usable
# observations and the weights between them.
# With adjust.n, n counts only the observations with a neighbour (the kurtosis b2 keeps
# every usable value, as spdep's).
randomisation_moments <- function(kind, graph, values, excluded, adjust.n = FALSE) {
  tot <- weight_totals(graph, excluded, adjust.n)
  S0 <- tot$S0
  S1 <- tot$S1
  S2 <- tot$S2
  n <- tot$n
  # Doubles: n^2 and the products of the moments overflow integers from n = 46341.
  n_usable <- as.double(sum(!excluded))
  islands <- as.double(tot$islands)
  z <- values[!excluded] - mean(values[!excluded])
  b2 <- n_usable * sum(z^4) / sum(z^2)^2
  mom <- global_of(kind)$moments(n, n_usable, S0, S1, S2, b2, z)
  list(expectation = mom$expectation, variance = mom$variance, S0 = S0, S1 = S1, S2 = S2,
       b2 = mom$b2 %||% b2, n = n, islands = islands)
}

# The moments of Moran's I under randomisation (the `moments` of its record).
moran_moments <- function(n, N, S0, S1, S2, b2, z) {
  nn <- n * n
  S02 <- S0 * S0
  expectation <- -1 / (n - 1)
  second <- (n * ((nn - 3 * n + 3) * S1 - n * S2 + 3 * S02) -
               b2 * ((nn - n) * S1 - 2 * n * S2 + 6 * S02)) /
    ((n - 1) * (n - 2) * (n - 3) * S02)
  list(expectation = expectation, variance = second - expectation^2)
}

# The moments of Geary's c under randomisation. With observations left out of n, spdep's
# geary.test() keeps the full n (N here) in the terms 3n, n^2 - n and the leading n of
# the divisor, and counts the kurtosis over the n left; its values are kept. Without
# islands N = n and this is the formula.
geary_moments <- function(n, N, S0, S1, S2, b2, z) {
  nn <- n * n
  S02 <- S0 * S0
  if (N != n) b2 <- n * sum(z^4) / sum(z^2)^2
  variance <- ((n - 1) * S1 * (nn - 3 * N + 3 - (n - 1) * b2) -
                 0.25 * (n - 1) * S2 * (nn + 3 * N - 6 - (nn - N + 2) * b2) +
                 S02 * (nn - 3 - (n - 1)^2 * b2)) / (N * (n - 2) * (n - 3) * S02)
  list(expectation = 1, variance = variance, b2 = b2)
}

tabulate_sum <- function(index, w, n) {
  out <- numeric(n)
  if (length(index)) {
    s <- rowsum(w, index, reorder = TRUE)
    out[as.integer(rownames(s))] <- s[, 1]
  }
  out
}

#' @export
print.tarnwick_global <- function(x, ...) {
  rec <- global_of(x$kind)
  cat("Global ", rec$title, " (", x$n, " observations, S0 = ", format(x$S0, digits = 6), ")\n",
      sep = "")
  if (isTRUE(x$islands > 0))
    cat("  ", x$islands, " observation", if (x$islands > 1) "s", " without neighbours ",
        if (isTRUE(x$adjust.n)) "left out of n (adjust.n = TRUE)"
        else "kept in n (adjust.n = FALSE)", "\n", sep = "")
  if (rec$weights_line)
    cat("  the weights as given", if (!is.null(x$style)) paste0(" (", x$style, ")"),
        "\n", sep = "")
  cat("  statistic ", format(x$statistic, digits = 6), ", expectation ",
      format(x$expectation, digits = 6), ", variance ", format(x$variance, digits = 6),
      " (randomisation)\n", sep = "")
  alt <- switch(x$alternative, two.sided = "two-sided",
                greater = paste(rec$words[["greater"]], "(greater)"),
                less = paste(rec$words[["less"]], "(less)"))
  cat("  alternative: ", alt, "\n", sep = "")
  cat("  z = ", format(x$z, digits = 5), ", p-value (normal) = ",
      format.pval(x$p_value, digits = 4), "\n", sep = "")
  if (x$nsim > 0L)
    cat("  permutation p-value = ", format(x$p_sim, digits = 4), " (", x$nsim,
        " permutations, seed ", format(x$seed, scientific = FALSE), ", ",
        if (x$mid_p) "mid-p" else "ties counted in full", ")\n", sep = "")
  invisible(x)
}

#' Global G (Getis and Ord 1992)
#'
#' The general G statistic of Getis and Ord (1992): does the map have concentrations of
#' high values (G large) or of low values (G small)? For non-negative values, with the
#' weights as given (binary weights, as in the paper, or any other),
#' \deqn{G = \frac{\sum_i \sum_{j \ne i} w_{ij} x_i x_j}{\sum_i \sum_{j \ne i} x_i x_j} =
#'   \frac{\sum_i x_i \sum_j w_{ij} x_j}{(\sum_i x_i)^2 - \sum_i x_i^2}.}{G = sum_i sum_(j !=
#'   i) w_ij x_i x_j / sum_i sum_(j != i) x_i x_j = sum_i x_i sum_j w_ij x_j / ((sum x)^2 -
#'   sum x^2).}
#'
#' **Analytical test** (Getis and Ord 1992, with the correction of B1 in their 1993
#' erratum): with \eqn{m_k = \sum_i x_i^k}, the weight totals \eqn{S_0, S_1, S_2} of
#' [global_moran()] and the falling factorial \eqn{n^{(4)} = n (n - 1) (n - 2) (n -
#' 3)}{n(4) = n (n - 1) (n - 2) (n - 3)},
#' \deqn{E[G] = \frac{S_0}{n (n - 1)}, \quad E[G^2] = \frac{B_0 m_2^2 + B_1 m_4 + B_2 m_1^2
#'   m_2 + B_3 m_1 m_3 + B_4 m_1^4}{(m_1^2 - m_2)^2 n^{(4)}},}{E[G] = S0 / (n (n - 1)),
#'   E[G^2] = (B0 m2^2 + B1 m4 + B2 m1^2 m2 + B3 m1 m3 + B4 m1^4) / ((m1^2 - m2)^2 n(4)),}
#' \eqn{B_0 = (n^2 - 3n + 3) S_1 - n S_2 + 3 S_0^2}{B0 = (n^2 - 3n + 3) S1 - n S2 + 3
#' S0^2}, \eqn{B_1 = -((n^2 - n) S_1 - 2 n S_2 + 6 S_0^2)}{B1 = -((n^2 - n) S1 - 2n S2 +
#' 6 S0^2)}, \eqn{B_2 = -(2 n S_1 - (n + 3) S_2 + 6 S_0^2)}{B2 = -(2n S1 - (n + 3) S2 + 6
#' S0^2)}, \eqn{B_3 = 4 (n - 1) S_1 - 2 (n + 1) S_2 + 8 S_0^2}{B3 = 4 (n - 1) S1 - 2 (n +
#' 1) S2 + 8 S0^2}, \eqn{B_4 = S_1 - S_2 + S_0^2}{B4 = S1 - S2 + S0^2}, and
#' \eqn{Var[G] = E[G^2] - E[G]^2}; \eqn{z = (G - E[G]) / \sqrt{Var[G]}}{z = (G - E[G]) /
#' sqrt(Var[G])}, its p-value from the normal distribution. These are the values of
#' `spdep::globalG.test()` (its defaults `adjust.n = TRUE`, `B1correct = TRUE`,
#' `adjust.x = TRUE`: with `adjust.n`, observations without neighbours leave n and their
#' values leave the sums \eqn{m_k}).
#'
#' **Permutation test.** As for [global_moran()], with the same permutations for the
#' same seed: the usable values are shuffled over the usable observations, and the
#' p-value counts the permuted G against the observed one (`"greater"`: concentration of
#' high values).
#'
#' Negative values make G meaningless (its denominator can be near 0): they are accepted
#' with a warning.
#'
#' @inheritParams global_tests
#' @param x Numeric vector of non-negative values, one per observation.
#' @param alternative `"two.sided"` (default), `"greater"` (high values concentrate: G
#'   above its expectation) or `"less"`. `spdep::globalG.test()` defaults to `"greater"`.
#' @return An object of class `"tarnwick_global"` as for [global_moran()], with G as
#'   `statistic`. `plot()` and `autoplot()` draw the permutation distribution.
#' @references
#' Getis, A. and Ord, J. K. (1992). The analysis of spatial association by use of
#' distance statistics. *Geographical Analysis*, 24(3), 189-206.
#'
#' Getis, A. and Ord, J. K. (1993). Erratum. *Geographical Analysis*, 25(3), 276.
#' @seealso [global_tests], [local_g()] for the local form.
#' @examples
#' w <- grid_weights(6, 6, type = "queen")
#' x <- c(rep(10, 9), rep(1, 27)) + (1:36 %% 5)   # high values in one corner rows
#' global_g(x, w, nsim = 499, seed = 1, threads = 1, alternative = "greater")
#' @export
global_g <- function(x, weights, nsim = 999, seed = NULL,
                     alternative = c("two.sided", "greater", "less"), mid_p = TRUE,
                     threads = NULL, adjust.n = TRUE, ...) {
  if (inherits(x, "SpatRaster")) return(raster_global(global_g, environment(), ...))
  check_call_style("global_g", nsim, ...)
  g <- global_values(x, weights, nsim, seed, alternative, mid_p, threads, adjust.n)
  warn_negative(g$col, g$excluded)
  values <- prepare_values(g$col, g$excluded, FALSE)
  out <- global_routine("r_global_g", g$graph, list(x = values), g$excluded, g$set)
  mom <- g_moments(g$graph, values, g$excluded, adjust.n)
  # With adjust.n the values of observations without neighbours leave the denominator
  # too (spdep's adjust.x): a constant factor, the same for every permutation.
  stat <- out$statistic
  perms <- out$permutations
  if (mom$denominator != mom$denominator_all) {
    stat <- stat * (mom$denominator_all / mom$denominator)
    perms <- perms * (mom$denominator_all / mom$denominator)
  }
  z <- (stat - mom$expectation) / sqrt(mom$variance)
  global_result("g", stat, perms, mom, z, normal_p(z, g$alternative),
                permutation_p(stat, perms, g$alternative, g$set), g, out, match.call())
}

check_global_count <- function(excluded) {
  if (sum(!excluded) < 4L)
    tarnwick_error("A global test needs at least 4 usable values of `x`.",
                   paste0("`x` has ", sum(!excluded), " usable value",
                          if (sum(!excluded) != 1L) "s", "."),
                   "Missing and infinite values are not usable; give more observations.",
                   kind = "values", arg = "x")
}

normal_p <- function(z, alternative)
  switch(alternative, greater = stats::pnorm(z, lower.tail = FALSE),
         less = stats::pnorm(z),
         two.sided = 2 * stats::pnorm(abs(z), lower.tail = FALSE))

# The permutation p-value of a global test whose upper tail is "greater": the rule of
# the local functions for one tail, twice the smaller tail (at most 1) for two.
permutation_p <- function(stat, perms, alternative, set) {
  if (set$nperm < 1L) return(rep(NA_real_, length(stat)))
  perms <- matrix(perms, ncol = length(stat))
  vapply(seq_along(stat), function(k) {
    v <- perms[, k]
    o <- stat[k]
    if (is.na(o)) return(NA_real_)
    global_p(sum(v < o), sum(v == o), sum(v > o), alternative, set)
  }, 0)
}

# The permutation p-value of a global test from its counts, by the tails of count_tails():
# one tail, or twice the smaller of the two tails (ties counted in both), at most 1.
global_p <- function(below, tied, above, side, set) {
  tails <- count_tails(below, tied, above, set$nperm, set$mid_p)
  if (side == "two.sided") min(1, 2 * min(tails$greater, tails$less)) else tails[[side]]
}

# The weight totals over the valid entries between usable observations: S0, S1, S2 as in
# randomisation_moments(), the out-degree of each observation, and n (less the
# observations without neighbours with adjust.n).
weight_totals <- function(graph, excluded, adjust.n) {
  n_all <- graph$n
  row <- rep.int(seq_len(n_all), diff(graph$row_ptr))
  col <- graph$col_idx + 1L
  keep <- col != row & !excluded[row] & !excluded[col]
  row <- row[keep]
  col <- col[keep]
  w <- graph$weights[keep]
  key <- (row - 1) * n_all + col
  back <- match((col - 1) * n_all + row, key)
  w_back <- ifelse(is.na(back), 0, w[back])
  S1 <- 0.5 * (sum((w + w_back)^2) + sum(w[is.na(back)]^2))
  S2 <- sum(((tabulate_sum(row, w, n_all) + tabulate_sum(col, w, n_all))[!excluded])^2)
  degree <- tabulate(row, n_all)
  island <- !excluded & degree == 0L
  n_usable <- as.double(sum(!excluded))  # a double: n^2 overflows integers
  list(S0 = sum(w), S1 = S1, S2 = S2, island = island, islands = sum(island),
       n = if (adjust.n) n_usable - sum(island) else n_usable, row = row, col = col, w = w)
}

g_moments <- function(graph, values, excluded, adjust.n) {
  tot <- weight_totals(graph, excluded, adjust.n)
  S0 <- tot$S0
  S1 <- tot$S1
  S2 <- tot$S2
  n <- tot$n
  v <- values[!excluded & !(adjust.n & tot$island)]
  m1 <- sum(v)
  m2 <- sum(v^2)
  m3 <- sum(v^3)
  m4 <- sum(v^4)
  nn <- n * n
  S02 <- S0 * S0
  B0 <- (nn - 3 * n + 3) * S1 - n * S2 + 3 * S02
  B1 <- -((nn - n) * S1 - 2 * n * S2 + 6 * S02)
  B2 <- -(2 * n * S1 - (n + 3) * S2 + 6 * S02)
  B3 <- 4 * (n - 1) * S1 - 2 * (n + 1) * S2 + 8 * S02
  B4 <- S1 - S2 + S02
  expectation <- S0 / (n * (n - 1))
  second <- (B0 * m2^2 + B1 * m4 + B2 * m1^2 * m2 + B3 * m1 * m3 + B4 * m1^4) /
    ((m1^2 - m2)^2 * n * (n - 1) * (n - 2) * (n - 3))
  all <- values[!excluded]
  list(expectation = expectation, variance = second - expectation^2, S0 = S0, n = n,
       islands = tot$islands, denominator = m1^2 - m2,
       denominator_all = sum(all)^2 - sum(all^2))
}

#' Plot the permutation distribution of a global test
#'
#' `plot()` draws the histogram of the permuted values of a global test
#' ([global_moran()], [global_geary()], [global_g()]) with a line at the observed value
#' and one at the analytical expectation; `autoplot()` draws the same with ggplot2. For
#' a join-count test ([global_join_count()]) there is one panel per join type.
#'
#' @param x,object A `"tarnwick_global"` or `"tarnwick_joincount"` result with
#'   permutations (`nsim > 0`).
#' @param main,title Title; by default the statistic and the permutation p-value.
#' @param breaks Histogram breaks, as for [graphics::hist()].
#' @param ... Passed on to [graphics::hist()] (`plot()`) or [ggplot2::geom_histogram()]
#'   (`autoplot()`).
#' @return `plot()` returns `x` invisibly, `autoplot()` a ggplot object.
#' @examples
#' w <- grid_weights(6, 6, type = "rook")
#' x <- rep(1:6, 6) + rep(1:6, each = 6) + sin(1:36)
#' res <- global_moran(x, w, nsim = 499, seed = 1, threads = 1)
#' plot(res)
#' @name global_plots
#' @export
plot.tarnwick_global <- function(x, main = NULL, breaks = "FD", ...) {
  frame <- permutation_frame(x)
  panels <- unique(frame$panel)
  if (length(panels) > 1L) {
    old <- graphics::par(mfrow = grDevices::n2mfrow(length(panels)))
    on.exit(graphics::par(old), add = TRUE)
  }
  for (k in panels) {
    v <- frame$value[frame$panel == k]
    obs <- frame$observed[frame$panel == k][1]
    expected <- frame$expected[frame$panel == k][1]
    lim <- range(c(v, obs, expected), finite = TRUE)
    graphics::hist(v, breaks = breaks, xlim = lim, col = "grey85", border = "white",
                   main = main %||% k, xlab = "permuted values", ...)
    graphics::abline(v = expected, lty = 2, col = "grey40")
    graphics::abline(v = obs, col = "#B2182B", lwd = 2)
    graphics::mtext(sprintf("observed %s", format(obs, digits = 4)), side = 3, line = 0.2,
                    adj = 1, cex = 0.8, col = "#B2182B")
  }
  invisible(x)
}

#' @rdname global_plots
#' @exportS3Method ggplot2::autoplot
autoplot.tarnwick_global <- function(object, title = NULL, ...) {
  need_ggplot2("autoplot()")
  frame <- permutation_frame(object)
  lines <- frame[!duplicated(frame$panel), c("panel", "observed", "expected")]
  plot <- ggplot2::ggplot(frame, ggplot2::aes(x = .data$value)) +
    ggplot2::geom_histogram(bins = 30, fill = "grey75", colour = "white", ...) +
    ggplot2::geom_vline(data = lines, ggplot2::aes(xintercept = .data$expected),
                        linetype = 2, colour = "grey40") +
    ggplot2::geom_vline(data = lines, ggplot2::aes(xintercept = .data$observed),
                        colour = "#B2182B", linewidth = 1) +
    ggplot2::labs(title = title %||% if (length(unique(frame$panel)) == 1L) frame$panel[1],
                  x = "permuted values", y = "count") +
    ggplot2::theme_minimal()
  if (length(unique(frame$panel)) > 1L)
    plot <- plot + ggplot2::facet_wrap(ggplot2::vars(.data$panel), scales = "free")
  plot
}

# One row per permuted value: its panel (the statistic and its permutation p-value), the
# observed value and the analytical expectation beside it.
permutation_frame <- function(x) UseMethod("permutation_frame")

permutation_frame.tarnwick_global <- function(x) {
  if (!isTRUE(x$nsim > 0))
    tarnwick_error("`x` has no permutation distribution to draw.",
                   "It was computed with nsim = 0.", "Run the test with nsim > 0.",
                   kind = "plot", arg = "x")
  name <- global_of(x$kind)$plot_title
  data.frame(panel = sprintf("%s: permutation p = %s", name, format(x$p_sim, digits = 3)),
             value = x$permutations, observed = x$statistic, expected = x$expectation)
}

# The global I that the Moran scatter of a local Moran result prints: global_moran() on
# the same weights and values with its defaults (weights as given, adjust.n = TRUE), from
# the library's observed pass alone (no permutations); `islands`, the usable observations
# without a usable neighbour, leave n. NA with fewer than 4 usable values.
scatter_global_moran <- function(graph, values, excluded, set, islands) {
  n <- sum(!excluded)
  if (n < 4L) return(NA_real_)
  out <- global_routine("r_global_moran", graph, list(x = as.double(values)), excluded,
                        utils::modifyList(set, list(nperm = 0L)))
  out$statistic * (n - islands) / n
}
