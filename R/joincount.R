# Join counts of categorical data: the local user functions (join count, bivariate join
# count, co-location), the checks of their 0/1 inputs and the caveat of too few ones, and
# the global join-count test. The local statistics' records are in R/statistics.R.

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
#' **Co-location, and spdep's co-location test.** `local_colocation()` is the
#' multivariate local join count of Anselin and Li (2019): at an observation where every
#' variable is 1, the count of neighbours where every variable is 1, tested by
#' conditional permutation of the joint indicator (the product of the variables) as for
#' the univariate count. spdep's `local_joincount_bv(x, z)` switches to this form when x
#' and z are both 1 somewhere and gives the same counts, but two things differ: its
#' default alternative is two-sided, and its `alternative = "greater"` reports the lower
#' tail (as its univariate form does), so its p-values for clustering are its `"less"`.
#' With the tails matched, its p-values agree with ours as closely as two seeds of ours
#' do (rank correlation 0.93 against 0.94 on a 20 x 20 lattice); compared tail for
#' tail as labelled they are reversed. Use `local_join_count_bv()` for two exclusive
#' classes, `local_colocation()` for classes that overlap.
#'
#' **Difference from spdep.** `spdep::local_joincount_uni()` draws the neighbours with
#' replacement, leaves observations none of whose neighbours is a one without a p-value,
#' and labels the upper tail "less" (its column `Pr(z < E(BBi))` is small for large
#' counts). Its p-value is the mid-p rule above (rank of the observed value among the
#' permuted ones, ties averaged). The counts are the same.
#'
#' **Difference from rgeoda.** `rgeoda::local_joincount()`, `local_bijoincount()` and
#' `local_multijoincount()` give the same counts and draw the neighbours the same way,
#' without replacement. Their p-value is folded: the upper tail \eqn{(\#\{v \ge o\} + 1) /
#' (N + 1)}{(#(v >= o) + 1) / (N + 1)} (ours with `mid_p = FALSE`) where at most half the
#' permuted counts reach the observed one, else the lower tail \eqn{(\#\{v < o\} + 1) /
#' (N + 1)}{(#(v < o) + 1) / (N + 1)}; they give no p-value where no neighbour is a one,
#' and their bivariate form takes only two complementary classes (z = 1 - x). Where they
#' read the upper tail their p-values equal ours within the noise of the draws.
#'
#' @inheritParams local_statistics
#' @param x For `local_join_count()` and `local_join_count_bv()`: a binary variable, one
#'   value per observation: 0/1 numbers or `TRUE`/`FALSE` (a data frame of one such
#'   column; a one-layer `SpatRaster`). For `local_colocation()`: two or more binary
#'   variables, as a matrix, a data frame or a list (a multi-layer `SpatRaster`).
#' @param chosen For `local_join_count()` with a factor or character `x`: the level
#'   counted as 1, every other level 0 (as `chosen` in spdep's local join counts). A
#'   factor without it is an error that lists its levels.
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
                             levels = c(0.001, 0.01, 0.05), chosen = NULL, ...) {
  if (is.data.frame(x) && ncol(x) == 1L && (is.factor(x[[1]]) || is.character(x[[1]])))
    x <- x[[1]]
  if (!inherits(x, "SpatRaster")) x <- chosen_indicator(x, chosen)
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
                          first_few(signif(other, 4), 4), "."),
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
                   paste0("`x` and `z` are both 1 at ", numbered("observation", both), " (",
                          length(both), " in all)."),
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
# `fixes`: the advice for no ones and for ones more frequent than zeros.
warn_join_count <- function(
    focal, counted, graph, excluded, alpha, name,
    fixes = c(none = "Is the variable coded with 1 for the class of interest?",
              frequent = "Recode so that the rarer value is 1, for example 1 - x.")) {
  usable <- !excluded
  n <- sum(usable)
  ones <- sum(counted[usable] == 1)
  tested <- which(usable & focal == 1)
  row <- rep.int(seq_len(graph$n), diff(graph$row_ptr))
  col <- graph$col_idx + 1L
  valid <- col != row & usable[col]
  if (ones == 0L)
    tarnwick_warning(paste0(name, " has no ones among ", n, " usable observations."),
                     "No observation is tested: every one is \"Not tested\".",
                     fixes[["none"]],
                     kind = "values", arg = sub("^`([^`]+)`.*$", "\\1", name))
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
                     if (frequent) fixes[["frequent"]],
                     kind = "values", arg = sub("^`([^`]+)`.*$", "\\1", name))
  invisible()
}

# ---------------------------------------------------------------------------------------
# A factor (or character vector) with its chosen level, and the global join counts.

# A factor or character `x` with `chosen` as the 0/1 indicator of that level (NA stays NA);
# other input unchanged. A factor without `chosen` is an error that lists its levels.
chosen_indicator <- function(x, chosen, arg = "x", required = TRUE) {
  categorical <- is.factor(x) || is.character(x)
  if (is.null(chosen)) {
    if (categorical && required)
      tarnwick_error(paste0("A factor `", arg, "` needs `chosen`, the level to count as 1."),
                     paste0("Its levels are ", level_list(x), "."),
                     paste0("For example chosen = \"", level_names(x)[1], "\"."),
                     kind = "values", arg = "chosen")
    return(x)
  }
  if (!categorical)
    tarnwick_error(paste0("`chosen` needs a factor or character `", arg, "`."),
                   paste0("`", arg, "` is ", describe_value(x), "."),
                   "Leave `chosen` out for 0/1 data.", arg = "chosen")
  if (!is.character(chosen) && !is.factor(chosen) || length(chosen) != 1L ||
      is.na(chosen) || !(as.character(chosen) %in% level_names(x)))
    tarnwick_error("`chosen` must be one of the levels of `x`.",
                   paste0(sub("[.]$", "", describe_given(chosen)), "; the levels are ",
                          level_list(x), "."), arg = "chosen")
  out <- as.double(as.character(x) == as.character(chosen))
  names(out) <- names(x)
  out
}

level_names <- function(x) if (is.factor(x)) levels(x) else sort(unique(x[!is.na(x)]))
level_list <- function(x) {
  lv <- level_names(x)
  first_few(paste0("\"", lv, "\""), 6)
}

#' Global join counts
#'
#' The join-count statistics of Moran (1948) and Cliff and Ord (1981) for categorical
#' maps: how many pairs of neighbours share a class, and is that more than chance would
#' give?
#'
#' For a binary variable (0/1, `TRUE`/`FALSE`, or a factor with one `chosen` level, as
#' black B = 1 and white W = 0), with the weights \eqn{w_{ij}} as given (binary weights,
#' as an `nb` object gives them, count joins),
#' \deqn{BB = \frac12 \sum_i \sum_j w_{ij} x_i x_j, \quad BW = \frac12 \sum_i \sum_j
#'   w_{ij} (x_i - x_j)^2, \quad WW = \frac12 \sum_i \sum_j w_{ij} (1 - x_i)(1 - x_j).}{BB
#'   = sum_ij w_ij x_i x_j / 2, BW = sum_ij w_ij (x_i - x_j)^2 / 2, WW = sum_ij w_ij (1 -
#'   x_i)(1 - x_j) / 2.}
#' For a factor of K levels, the like joins of each level r (`"r:r"`), the unlike joins
#' of each pair of levels r, s (`"s:r"`, half the weight of the entries between an r and
#' an s in either direction) and `"Jtot"`, all the unlike joins.
#'
#' **Analytical test** (sampling without replacement, "nonfree", the default of spdep):
#' the class counts are fixed and the classes placed at random. With \eqn{n_r} the
#' observations of class r, the falling factorials \eqn{n^{(k)} = n (n - 1) \cdots (n -
#' k + 1)}{n(k) = n (n - 1) ... (n - k + 1)} and \eqn{S_0, S_1, S_2} as for
#' [global_moran()], a join count J is a sum over pairs of neighbours, and
#' \deqn{E[J] = \frac{S_0}{2} P_2, \quad E[J^2] = \frac{S_1}{4} P_2 + \frac{S_2 - 2
#'   S_1}{4} P_3 + \frac{S_0^2 + S_1 - S_2}{4} P_4,}{E[J] = S0 P2 / 2, E[J^2] = S1 P2 / 4 +
#'   (S2 - 2 S1) P3 / 4 + (S0^2 + S1 - S2) P4 / 4,}
#' where \eqn{P_2} is the chance that one pair of observations makes the join, \eqn{P_3}
#' that two pairs sharing one observation both do and \eqn{P_4} that two disjoint pairs
#' both do: for like joins of r, \eqn{n_r^{(k)} / n^{(k)}}{n_r(k) / n(k)}, k = 2, 3, 4;
#' for unlike joins of r and s, \eqn{2 n_r n_s / n^{(2)}}{2 n_r n_s / n(2)}, \eqn{n_r n_s
#' (n_r + n_s - 2) / n^{(3)}}{n_r n_s (n_r + n_s - 2) / n(3)} and \eqn{4 n_r^{(2)}
#' n_s^{(2)} / n^{(4)}}{4 n_r(2) n_s(2) / n(4)}. \eqn{Var[J] = E[J^2] - E[J]^2}, \eqn{z =
#' (J - E[J]) / \sqrt{Var[J]}}{z = (J - E[J]) / sqrt(Var[J])}, the p-value from the
#' normal distribution. These are the values of `spdep::joincount.test()` (like joins)
#' and `spdep::joincount.multi()` (all joins).
#'
#' **Permutation test.** As for [global_moran()]: the classes are shuffled over the
#' usable observations `nsim` times (the same permutations as the other global tests for
#' the same seed, identical for any number of threads), every join count is computed on
#' each, and the p-value counts the permuted counts against the observed one, as
#' `spdep::joincount.mc()` does for the like joins. Clustering shows as many like joins
#' and few unlike joins: `alternative = "greater"` asks whether a count is large,
#' `"less"` whether it is small.
#'
#' Observations whose value is missing are left out, as neighbours too. With `adjust.n
#' = TRUE` (default, as spdep) observations without neighbours leave n and the class
#' counts. **Difference from spdep:** on a graph with such observations, spdep 1.2's
#' `joincount.test()` and `joincount.multi()` take n without them but count the classes
#' over all observations (so the counts do not add up to n), and `joincount.multi()`
#' gives Jtot its own moments; here the classes are counted over the same n. Without
#' observations lacking neighbours the values are spdep's.
#'
#' @inheritParams global_tests
#' @param x A binary variable (0/1 numbers or `TRUE`/`FALSE`), or a factor or character
#'   vector of classes, one per observation; or a terra `SpatRaster` of one layer (a
#'   categorical layer gives the classes by its labels), with `weights` left out for the
#'   queen neighbours of the grid, as for [global_moran()].
#' @param chosen For a factor or character `x`: one level, counted as B = 1 against all
#'   others (W = 0), as `chosen` in spdep's local join counts. Without it, the joins of
#'   every pair of levels.
#' @param alternative `"greater"` (default, as spdep), `"less"` or `"two.sided"`, for
#'   every join count alike.
#' @return An object of class `"tarnwick_joincount"`: a list with `joins` (a data frame,
#'   one row per join type: `joins`, `expected`, `variance`, `z`, `p_value` (normal),
#'   `p_sim` (permutation)), `permutations` (a matrix, one row per permutation, one
#'   column per join type), `counts` (the observations of each class), `n`, `islands`,
#'   and the settings. It prints as a table; `plot()` and `autoplot()` draw the
#'   permutation distribution of each count (see [global_plots]).
#' @references
#' Cliff, A. D. and Ord, J. K. (1981). *Spatial Processes: Models and Applications*.
#' London: Pion.
#'
#' Moran, P. A. P. (1948). The interpretation of statistical maps. *Journal of the Royal
#' Statistical Society B*, 10(2), 243-251.
#' @seealso [local_join_count()] for the local form.
#' @examples
#' w <- grid_weights(6, 6, type = "rook")
#' x <- as.numeric(rep(1:6, 6) <= 3)   # two halves
#' global_join_count(x, w, nsim = 499, seed = 1, threads = 1)
#' land <- factor(c("urban", "farm", "forest")[1 + (rep(1:6, each = 6) > 2) +
#'                                                (rep(1:6, each = 6) > 4)])
#' global_join_count(land, w, nsim = 499, seed = 1, threads = 1)
#' global_join_count(land, w, chosen = "forest", nsim = 0)
#' @export
global_join_count <- function(x, weights, nsim = 999, seed = NULL, chosen = NULL,
                              alternative = c("greater", "less", "two.sided"), mid_p = TRUE,
                              threads = NULL, adjust.n = TRUE, ...) {
  if (inherits(x, "SpatRaster")) return(raster_global(global_join_count, environment(), ...))
  check_call_style("global_join_count", nsim, ...)
  alternative <- match_alternative(alternative, c("greater", "less", "two.sided"))
  check_flag(adjust.n)
  set <- read_settings(nsim, seed, 0.05, mid_p, "none", threads, FALSE)
  graph <- as_tarnwick_weights(weights)
  if (is.data.frame(x) && ncol(x) == 1L) x <- x[[1]]
  x <- chosen_indicator(x, chosen, required = FALSE)
  if (is.data.frame(x) && ncol(x) == 1L) x <- x[[1]]
  if (is.factor(x) || is.character(x)) {
    x <- factor(x)
    lv <- levels(x)
    codes <- as.integer(x) - 1L
    binary <- FALSE
  } else {
    col <- binary_values(structure(numeric_column(logical_as_double(x), "x", graph$n),
                                   label = "x"))
    codes <- as.integer(col)
    lv <- c("W", "B")
    binary <- TRUE
  }
  if (length(codes) != graph$n)
    tarnwick_error("`x` must have one value per observation of `weights`.",
                   paste0("It has ", length(codes), " values; `weights` describes ",
                          graph$n, "."), kind = "values", arg = "x")
  excluded <- is.na(codes)
  check_global_count(excluded)
  codes[excluded] <- 0L
  K <- length(lv)
  # The library keeps a K x K table per permutation: at most 2^26 cells (512 MB).
  if (K > 256L || as.double(K) * K * max(1L, set$nperm) > 2^26)
    tarnwick_error(paste0("`x` has too many levels for ", set$nperm, " permutations."),
                   paste0("It has ", K, " levels; the joins of every pair take ", K, " x ", K,
                          " cells per permutation."),
                   "Merge rare levels, pick one with `chosen`, or use a smaller `nsim`.",
                   kind = "values", arg = "x")
  tot <- weight_totals(graph, excluded, adjust.n)
  if (!is.finite(tot$S0) || tot$S0 == 0)
    tarnwick_error("`weights` has no weight between usable observations.",
                   paste0("Their weights total S0 = ", tot$S0, "."), kind = "weights",
                   arg = "weights")
  out <- global_routine("r_global_joins", graph, list(x = codes, levels = K), excluded, set)
  types <- join_types(lv, binary)
  observed <- join_values(matrix(out$table, nrow = 1), types, K)[1, ]
  perms <- join_values(matrix(out$permutations, ncol = K * K, byrow = TRUE), types, K)
  counted <- !excluded & !(adjust.n & tot$island)
  counts <- as.double(tabulate(codes[counted] + 1L, nbins = K))  # products overflow integers
  names(counts) <- lv
  mom <- join_moments(types, counts, tot)
  z <- (observed - mom$expectation) / sqrt(mom$variance)
  joins <- data.frame(joins = observed, expected = mom$expectation,
                      variance = mom$variance, z = z, p_value = normal_p(z, alternative),
                      p_sim = permutation_p(observed, perms, alternative, set),
                      row.names = types$name)
  colnames(perms) <- types$name
  structure(list(joins = joins, permutations = perms[seq_len(set$nperm), , drop = FALSE],
                 counts = counts, binary = binary, chosen = chosen, n = sum(counted),
                 islands = tot$islands, adjust.n = adjust.n, S0 = tot$S0,
                 alternative = alternative, nsim = set$nperm, seed = set$seed,
                 mid_p = set$mid_p, threads = attr(out, "threads") %||% set$threads,
                 call = match.call()),
            class = "tarnwick_joincount")
}

# The join types: like joins of each level, unlike joins of each pair (the later level
# first, as spdep names them), and for more than two levels their total.
join_types <- function(lv, binary) {
  K <- length(lv)
  if (binary)
    return(list(name = c("BB", "BW", "WW"), a = c(2L, 2L, 1L), b = c(2L, 1L, 1L),
                total = FALSE))
  pairs <- if (K > 1L) utils::combn(K, 2L) else matrix(integer(0), 2L, 0L)
  list(name = c(paste0(lv, ":", lv), paste0(lv[pairs[2, ]], ":", lv[pairs[1, ]]),
                if (K > 2L) "Jtot"),
       a = c(seq_len(K), pairs[2, ]), b = c(seq_len(K), pairs[1, ]), total = K > 2L)
}

# Join counts from tables (one row per table, K * K cells, cell (a, b) at (a - 1) * K + b):
# half the weight of a like cell, half the two cells of an unlike pair; Jtot their sum.
join_values <- function(tables, types, K) {
  cell <- function(a, b) tables[, (a - 1L) * K + b]
  out <- vapply(seq_along(types$a), function(t) {
    a <- types$a[t]
    b <- types$b[t]
    if (a == b) 0.5 * cell(a, a) else 0.5 * (cell(a, b) + cell(b, a))
  }, numeric(nrow(tables)))
  out <- matrix(out, nrow = nrow(tables), ncol = length(types$a))
  if (types$total) {
    unlike <- which(types$a != types$b)
    out <- cbind(out, rowSums(out[, unlike, drop = FALSE]))
  }
  out
}

# The moments of each join count under sampling without replacement (see the help).
join_moments <- function(types, counts, tot) {
  n <- sum(counts)
  ff <- function(v, k) {
    out <- rep(1, length(v))
    for (q in seq_len(k) - 1L) out <- out * (v - q)
    out
  }
  probs <- function(a, b) {
    na <- counts[a]
    nb <- counts[b]
    if (a == b) return(c(ff(na, 2), ff(na, 3), ff(na, 4)) / c(ff(n, 2), ff(n, 3), ff(n, 4)))
    c(2 * na * nb / ff(n, 2), na * nb * (na + nb - 2) / ff(n, 3),
      4 * ff(na, 2) * ff(nb, 2) / ff(n, 4))
  }
  P <- lapply(seq_along(types$a), function(t) probs(types$a[t], types$b[t]))
  if (types$total) {
    match2 <- sum(ff(counts, 2)) / ff(n, 2)
    both <- (sum(ff(counts, 4)) + sum(ff(counts, 2))^2 - sum(ff(counts, 2)^2)) / ff(n, 4)
    P <- c(P, list(c(1 - match2, sum(counts * ff(n - counts, 2)) / ff(n, 3),
                     1 - 2 * match2 + both)))
  }
  P <- do.call(rbind, P)
  S0 <- tot$S0
  expectation <- S0 / 2 * P[, 1]
  second <- tot$S1 / 4 * P[, 1] + (tot$S2 - 2 * tot$S1) / 4 * P[, 2] +
    (S0^2 + tot$S1 - tot$S2) / 4 * P[, 3]
  list(expectation = unname(expectation), variance = unname(second - expectation^2))
}

#' @export
print.tarnwick_joincount <- function(x, digits = 4, ...) {
  what <- if (x$binary) {
    if (is.null(x$chosen)) "B = 1, W = 0" else paste0("B = \"", x$chosen, "\", W = the others")
  } else paste0(length(x$counts), " classes")
  cat("Global join counts (", x$n, " observations, ", what, ", S0 = ",
      format(x$S0, digits = 6), ")\n", sep = "")
  cat("  class counts: ", paste0(names(x$counts), " ", x$counts, collapse = ", "), "\n",
      sep = "")
  if (isTRUE(x$islands > 0))
    cat("  ", x$islands, " observation", if (x$islands > 1) "s", " without neighbours ",
        if (isTRUE(x$adjust.n)) "left out (adjust.n = TRUE)" else "kept (adjust.n = FALSE)",
        "\n", sep = "")
  cat("  alternative: ", x$alternative, "; normal p-values under sampling without ",
      "replacement", if (x$nsim > 0) paste0(", permutation p-values from ", x$nsim,
                                            " permutations (seed ",
                                            format(x$seed, scientific = FALSE), ")"),
      "\n", sep = "")
  tab <- x$joins
  if (x$nsim == 0) tab$p_sim <- NULL
  print(format(tab, digits = digits), quote = FALSE)
  invisible(x)
}

#' @export
plot.tarnwick_joincount <- function(x, main = NULL, breaks = "FD", ...)
  plot.tarnwick_global(x, main = main, breaks = breaks, ...)

#' @exportS3Method ggplot2::autoplot
autoplot.tarnwick_joincount <- function(object, title = NULL, ...)
  autoplot.tarnwick_global(object, title = title, ...)

permutation_frame.tarnwick_joincount <- function(x) {
  if (!isTRUE(x$nsim > 0))
    tarnwick_error("`x` has no permutation distribution to draw.",
                   "It was computed with nsim = 0.", "Run the test with nsim > 0.",
                   kind = "plot", arg = "x")
  types <- rownames(x$joins)
  panel <- sprintf("%s: permutation p = %s", types, format(x$joins$p_sim, digits = 3))
  data.frame(panel = factor(rep(panel, each = x$nsim), levels = panel),
             value = as.vector(x$permutations),
             observed = rep(x$joins$joins, each = x$nsim),
             expected = rep(x$joins$expected, each = x$nsim))
}
