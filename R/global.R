# The global tests: Moran's I and Geary's c with a permutation test under total
# randomisation (one random stream per permutation, in the library) and their analytical
# moments under randomisation. Nothing here is per observation.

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
#'   column).
#' @param nsim Number of permutations, a whole number from 0 (no permutation test) to
#'   `.Machine$integer.max`.
#' @param alternative `"two.sided"` (default), `"greater"` (positive spatial
#'   association: I large, c small) or `"less"` (negative association). Note that
#'   `spdep::moran.test()` defaults to `"greater"`.
#' @param ... Not used: an argument these functions do not take is an error.
#' @return An object of class `"tarnwick_global"`: a list with `statistic` (I or c),
#'   `expectation`, `variance` and `z` (the analytical moments under randomisation),
#'   `p_value` (normal approximation), `p_sim` (permutation p-value; `NA` when
#'   `nsim = 0`), `permutations` (the `nsim` permuted values, in permutation order),
#'   `n` (usable observations), `S0`, `alternative`, `nsim`, `seed`, `mid_p`,
#'   `threads` and `call`. It prints as a short report.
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
                         threads = NULL, ...) {
  check_call_style("global_moran", nsim, ...)
  run_global_test("moran", x, weights, nsim, seed, alternative, mid_p, threads, match.call())
}

#' @rdname global_tests
#' @export
global_geary <- function(x, weights, nsim = 999, seed = NULL,
                         alternative = c("two.sided", "greater", "less"), mid_p = TRUE,
                         threads = NULL, ...) {
  check_call_style("global_geary", nsim, ...)
  run_global_test("geary", x, weights, nsim, seed, alternative, mid_p, threads, match.call())
}

run_global_test <- function(kind, x, weights, nsim, seed, alternative, mid_p, threads,
                            call) {
  alternative <- match_alternative(alternative)
  set <- read_settings(nsim, seed, 0.05, mid_p, "none", threads, FALSE)
  graph <- as_tarnwick_weights(weights)
  col <- numeric_column(x, "x", graph$n)
  ids <- observation_ids(graph, list(x = col))
  excluded <- exclude_nonfinite(list(x = col), ids)
  if (sum(!excluded) < 4L)
    tarnwick_error("A global test needs at least 4 usable values of `x`.",
                   paste0("`x` has ", sum(!excluded), " usable value",
                          if (sum(!excluded) != 1L) "s", "."),
                   "Missing and infinite values are not usable; give more observations.",
                   kind = "values", arg = "x")
  usable <- col[!excluded]
  if (all(usable == usable[1]))
    tarnwick_error("A global test needs values of `x` that vary.",
                   paste0("All ", length(usable), " usable values of `x` are ",
                          format(usable[1]), ": the statistic is 0 / 0."),
                   "Test a variable that takes more than one value.", kind = "values",
                   arg = "x")
  values <- prepare_values(col, excluded, FALSE)
  routine <- if (kind == "moran") "r_global_moran" else "r_global_geary"
  out <- tryCatch(.Call(routine, graph$row_ptr, graph$col_idx, graph$weights, values,
                        as.integer(excluded), set$nperm, set$seed, set$threads,
                        PACKAGE = "tarnwick"),
                  error = identity)
  if (inherits(out, "tarnwick_native_error"))
    native_error(out, c("row_ptr", "col_idx", "weights", "x", "na_flag", "nperm", "seed",
                        "nthreads"))
  if (inherits(out, "error")) tarnwick_error(conditionMessage(out), kind = "library")
  mom <- randomisation_moments(kind, graph, values, excluded)
  if (!is.finite(mom$S0) || mom$S0 == 0)
    tarnwick_error("`weights` has no weight between usable observations.",
                   paste0("Their weights total S0 = ", mom$S0, "."),
                   "Check the weights, and that the observations with neighbours have values.",
                   kind = "weights", arg = "weights")
  stat <- out$statistic
  z <- if (kind == "moran") (stat - mom$expectation) / sqrt(mom$variance)
       else (mom$expectation - stat) / sqrt(mom$variance)
  p_value <- switch(alternative,
                    greater = stats::pnorm(z, lower.tail = FALSE),
                    less = stats::pnorm(z),
                    two.sided = 2 * stats::pnorm(abs(z), lower.tail = FALSE))
  perms <- out$permutations
  p_sim <- NA_real_
  if (set$nperm > 0L) {
    counts <- c(below = sum(perms < stat), tied = sum(perms == stat),
                above = sum(perms > stat))
    # Positive association is the upper tail of I and the lower tail of c.
    side <- if (kind == "moran") alternative
            else switch(alternative, greater = "less", less = "greater", two.sided = "two.sided")
    tail_p <- function(tail) p_from_counts(counts[["below"]], counts[["tied"]],
                                           counts[["above"]], set$nperm, tail, set$mid_p)
    p_sim <- if (side == "two.sided") min(1, 2 * min(tail_p("greater"), tail_p("less")))
             else tail_p(side)
  }
  structure(list(statistic = stat, expectation = mom$expectation, variance = mom$variance,
                 z = z, p_value = p_value, p_sim = p_sim, permutations = perms,
                 n = sum(!excluded), S0 = mom$S0, alternative = alternative,
                 nsim = set$nperm, seed = set$seed, mid_p = set$mid_p,
                 threads = set$threads, kind = kind, call = call),
            class = "tarnwick_global")
}

# The analytical mean and variance of I or c under randomisation, over the usable
# observations and the weights between them.
randomisation_moments <- function(kind, graph, values, excluded) {
  n_all <- graph$n
  row <- rep.int(seq_len(n_all), diff(graph$row_ptr))
  col <- graph$col_idx + 1L
  keep <- col != row & !excluded[row] & !excluded[col]
  row <- row[keep]
  col <- col[keep]
  w <- graph$weights[keep]
  # A double: n^2 and (n - 1)(n - 2)(n - 3) overflow an integer from n = 46,341 on.
  n <- as.double(sum(!excluded))
  z <- values[!excluded] - mean(values[!excluded])
  S0 <- sum(w)
  # w_ij + w_ji over the union of the entries and their transposes.
  key <- (row - 1) * n_all + col
  back <- match((col - 1) * n_all + row, key)
  w_back <- ifelse(is.na(back), 0, w[back])
  # Entries without a transposed entry count once more, with w_ji = 0 and w_ij in its place.
  S1 <- 0.5 * (sum((w + w_back)^2) + sum(w[is.na(back)]^2))
  out_sum <- tabulate_sum(row, w, n_all)
  in_sum <- tabulate_sum(col, w, n_all)
  S2 <- sum(((out_sum + in_sum)[!excluded])^2)
  b2 <- n * sum(z^4) / sum(z^2)^2
  nn <- n * n
  S02 <- S0 * S0
  if (kind == "moran") {
    expectation <- -1 / (n - 1)
    second <- (n * ((nn - 3 * n + 3) * S1 - n * S2 + 3 * S02) -
                 b2 * ((nn - n) * S1 - 2 * n * S2 + 6 * S02)) /
      ((n - 1) * (n - 2) * (n - 3) * S02)
    variance <- second - expectation^2
  } else {
    expectation <- 1
    variance <- ((n - 1) * S1 * (nn - 3 * n + 3 - (n - 1) * b2) -
                   0.25 * (n - 1) * S2 * (nn + 3 * n - 6 - (nn - n + 2) * b2) +
                   S02 * (nn - 3 - (n - 1)^2 * b2)) / (n * (n - 2) * (n - 3) * S02)
  }
  list(expectation = expectation, variance = variance, S0 = S0, S1 = S1, S2 = S2, b2 = b2)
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
  name <- if (x$kind == "moran") "Moran's I" else "Geary's c"
  cat("Global ", name, " (", x$n, " observations, S0 = ", format(x$S0, digits = 6), ")\n",
      sep = "")
  cat("  statistic ", format(x$statistic, digits = 6), ", expectation ",
      format(x$expectation, digits = 6), ", variance ", format(x$variance, digits = 6),
      " (randomisation)\n", sep = "")
  alt <- switch(x$alternative, two.sided = "two-sided",
                greater = "positive association (greater)",
                less = "negative association (less)")
  cat("  alternative: ", alt, "\n", sep = "")
  cat("  z = ", format(x$z, digits = 5), ", p-value (normal) = ",
      format.pval(x$p_value, digits = 4), "\n", sep = "")
  if (x$nsim > 0L)
    cat("  permutation p-value = ", format(x$p_sim, digits = 4), " (", x$nsim,
        " permutations, seed ", format(x$seed, scientific = FALSE), ", ",
        if (x$mid_p) "mid-p" else "ties counted in full", ")\n", sep = "")
  invisible(x)
}
