# G* over a space-time cube, the Mann-Kendall trend test and the emerging hot-spot
# classes. The statistic itself is local_gstar() on the space-time graph: nothing here
# draws a permutation, so the inference, its settings and its bits are those of G*.

#' Local G* over a space-time cube
#'
#' Computes local G* for every location and time step of a [spacetime_cube()], on the
#' space-time neighbour graph of [spacetime_weights()]: location i at step t has as
#' neighbours its spatial neighbours at t and itself and its spatial neighbours at the
#' `k` steps before. The statistic, its conditional-permutation inference and its
#' classes are those of [local_gstar()] on that graph, with all location-times as one
#' set of observations: the sum in the denominator runs over all location-times, and
#' each permutation draws from all other usable location-times.
#'
#' @param cube A [spacetime_cube()].
#' @param k Number of earlier time steps in a neighbourhood, a whole number from 0 to
#'   the number of time steps minus one (default 1). With `k = 0` each step is a
#'   spatial neighbourhood only, yet the permutations still draw from all location-times.
#' @param nsim,seed,alpha,mid_p,p_adjust,threads,backend As for [local_gstar()]; the
#'   results are identical bit for bit for any thread count and under
#'   `backend = "future"`, progress is reported and Ctrl-C stops the call as there.
#'   `p_adjust` adjusts over all tested location-times.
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
#' @details With one time step, or with `k = 0` on a cube of one step, the result is
#'   that of `local_gstar(cube$values, cube$weights, ...)` bit for bit with the same
#'   seed: a location-time's random stream is derived from the seed and its position in
#'   the cube.
#'
#' @return A data frame of class `c("tarnwick_spacetime", "tarnwick_result",
#'   "data.frame")`, one row per location-time in the cube's order (time step by time
#'   step), with the columns `id` (the location-time's position in the cube, as `obs`
#'   takes it), `location`, `time` and then those of [local_gstar()]
#'   (`statistic`, `p_value`, `z`, ..., `cluster`). `plot()` draws small multiples of
#'   the classes, one map per time step ([plot.tarnwick_spacetime()]).
#' @seealso [emerging_hotspots()], which classifies each location's series.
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
local_gstar_spacetime <- function(cube, k = 1, nsim = 999, seed = NULL, alpha = 0.05,
                                  mid_p = TRUE, p_adjust = "none", threads = NULL,
                                  obs = NULL, backend = "threads", ...) {
  check_cube(cube)
  graph <- spacetime_weights(cube, k)
  pos <- cube_positions(obs, cube)
  # The values reach local_gstar() as its `x`: warnings about them name the cube.
  rename <- function(msg) sub("^`x`", paste0("`cube` (values \"", cube$value, "\")"), msg)
  res <- withCallingHandlers(
    local_gstar(cube$values, graph, nsim = nsim, seed = seed, alpha = alpha,
                mid_p = mid_p, p_adjust = p_adjust, threads = threads, obs = pos,
                backend = backend, ...),
    tarnwick_warning = function(w) {
      if (!identical(w$argument, "x")) return()
      tarnwick_warning(rename(conditionMessage(w)), kind = sub("^tarnwick_warning_", "",
                                                               class(w)[1]), arg = "cube")
      invokeRestart("muffleWarning")
    })
  rows <- pos %||% seq_len(length(cube$values))
  n <- cube$n_locations
  front <- data.frame(id = rows, location = cube$locations[(rows - 1L) %% n + 1L],
                      time = cube$times[(rows - 1L) %/% n + 1L])
  body <- as.data.frame(res)
  out <- cbind(front, body[setdiff(names(body), "id")])
  kept <- setdiff(names(attributes(res)), c("names", "row.names", "class"))
  attributes(out)[kept] <- attributes(res)[kept]
  attr(out, "call") <- match.call()
  attr(out, "k") <- as.integer(k)
  attr(out, "cube") <- cube_frame(cube)
  attr(out, "positions") <- pos
  class(out) <- c("tarnwick_spacetime", "tarnwick_result", "data.frame")
  out
}

check_cube <- function(cube, arg = "cube") {
  if (!inherits(cube, "tarnwick_cube"))
    tarnwick_error(paste0("`", arg,
                          "` must be a space-time cube made by spacetime_cube()."),
                   describe_given(cube), kind = "values", arg = arg)
}

# Everything of a cube but its values and graph: what the results need to be mapped.
cube_frame <- function(cube) {
  cube[c("n_locations", "n_times", "locations", "times", "geometry", "template", "value")]
}

cube_positions <- function(obs, cube) {
  if (is.null(obs)) return(NULL)
  total <- length(cube$values)
  if (is.logical(obs)) {
    if (length(obs) != total || anyNA(obs))
      tarnwick_error(paste0("`obs` as TRUE/FALSE needs one value per location-time (",
                            total, "), none NA."),
                     kind = "values", arg = "obs")
    return(which(as.vector(obs)))
  }
  if (!is.numeric(obs) || anyNA(obs) || any(obs != floor(obs) | obs < 1 | obs > total))
    tarnwick_error(paste0("`obs` must give location-times as positions in 1..", total,
                          " (location i at step t is (t - 1) * ", cube$n_locations,
                          " + i) or TRUE/FALSE for each."),
                   kind = "values", arg = "obs")
  as.integer(obs)
}

#' Mann-Kendall trend test
#'
#' The Mann-Kendall test of a monotone trend in a series observed at equally spaced
#' times, with the variance of its statistic corrected for ties.
#'
#' @param x A numeric vector (one series), or a numeric matrix with one series per row.
#'   Missing values (`NA`, `NaN`) are dropped from their series.
#'
#' @details For the n non-missing values \eqn{x_1, \dots, x_n} of a series in time order:
#'   * the statistic \eqn{S = \sum_{i < j} \mathrm{sign}(x_j - x_i)}{S = sum_(i<j)
#'     sign(x_j - x_i)} (exactly equal values count 0);
#'   * its variance under no trend, corrected for ties,
#'     \eqn{\mathrm{Var}(S) = [n(n-1)(2n+5) - \sum_g t_g(t_g-1)(2t_g+5)] / 18}{Var(S) =
#'     (n(n-1)(2n+5) - sum_g t_g(t_g-1)(2t_g+5)) / 18}, where \eqn{t_g} is the size of the
#'     g-th group of equal values;
#'   * Kendall's \eqn{\tau = S / D}{tau = S / D} with
#'     \eqn{D = \sqrt{(n(n-1)/2 - \sum_g t_g(t_g-1)/2) \cdot n(n-1)/2}}{D = sqrt((n(n-1)/2
#'     - sum_g t_g(t_g-1)/2) * n(n-1)/2)} (tau-b: time has no ties);
#'   * the score \eqn{Z = (S - \mathrm{sign}(S)) / \sqrt{\mathrm{Var}(S)}}{Z = (S -
#'     sign(S)) / sqrt(Var(S))} (continuity corrected) and the two-sided p-value
#'     \eqn{2 \Phi(-|Z|)}{2 * pnorm(-|Z|)} of the normal approximation.
#'
#'   A series with fewer than two values, or whose values are all equal, has variance 0:
#'   its `tau`, `z` and `p_value` are `NA`.
#'
#' @return A data frame with one row per series: `statistic` (S), `tau`, `variance`
#'   (the tie-corrected Var(S)), `z`, `p_value` and `n` (the number of values used).
#' @references Mann, H. B. (1945). Nonparametric tests against trend. *Econometrica*,
#'   13(3), 245-259. Kendall, M. G. (1975). *Rank Correlation Methods*, 4th ed. Griffin,
#'   London.
#' @examples
#' mann_kendall(c(1, 3, 2, 4, 4, 6))
#' mann_kendall(rbind(up = 1:10, down = 10:1, flat = rep(1, 10)))
#' @export
mann_kendall <- function(x) {
  single <- is.null(dim(x))
  if (!(is.numeric(x) || (is.logical(x) && all(is.na(x)))) ||
      (!single && length(dim(x)) != 2L))
    tarnwick_error(paste0("`x` must be a numeric vector or a numeric matrix (one series ",
                          "per row), not ", describe_value(x), "."),
                   kind = "values", arg = "x")
  m <- if (single) matrix(as.double(x), nrow = 1L) else
    matrix(as.double(x), nrow = nrow(x), dimnames = list(rownames(x), NULL))
  m[is.nan(m)] <- NA_real_
  nr <- nrow(m)
  len <- ncol(m)
  s <- double(nr)
  for (j in seq_len(len)[-1]) {
    xj <- m[, j]
    for (i in seq_len(j - 1L)) {
      d <- (xj > m[, i]) - (xj < m[, i])
      d[is.na(d)] <- 0
      s <- s + d
    }
  }
  n <- rowSums(!is.na(m))
  # Tie groups: the values of each series sorted, runs of equal values within a series.
  ok <- which(!is.na(m))
  series <- (ok - 1L) %% nr + 1L
  vals <- m[ok]
  o <- order(series, vals)
  series <- series[o]
  vals <- vals[o]
  starts <- c(TRUE, series[-1] != series[-length(series)] | vals[-1] != vals[-length(vals)])
  group <- cumsum(starts)
  t_g <- tabulate(group)
  g_series <- series[starts]
  tie_var <- double(nr)
  tie_pairs <- double(nr)
  if (length(t_g)) {
    tv <- rowsum(t_g * (t_g - 1) * (2 * t_g + 5), g_series, reorder = TRUE)
    tp <- rowsum(t_g * (t_g - 1) / 2, g_series, reorder = TRUE)
    at <- as.integer(rownames(tv))
    tie_var[at] <- tv[, 1]
    tie_pairs[at] <- tp[, 1]
  }
  variance <- (n * (n - 1) * (2 * n + 5) - tie_var) / 18
  pairs <- n * (n - 1) / 2
  usable <- variance > 0
  tau <- ifelse(usable, s / sqrt((pairs - tie_pairs) * pairs), NA_real_)
  z <- ifelse(usable, (s - sign(s)) / sqrt(ifelse(usable, variance, 1)), NA_real_)
  p <- ifelse(usable, 2 * stats::pnorm(-abs(z)), NA_real_)
  out <- data.frame(statistic = s, tau = tau, variance = variance, z = z, p_value = p,
                    n = as.integer(n))
  if (!single && !is.null(rownames(x)) && !anyDuplicated(rownames(x)))
    row.names(out) <- rownames(x)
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
#'   at most 1, default 0.9.
#' @return A data frame with one row per location: `class` (a factor with the levels
#'   of all 17 classes and "Missing", which only [emerging_hotspots()] gives), `trend_statistic` (Mann-Kendall S), `trend_tau`, `trend_p`,
#'   `share_hot` and `share_cold` (the shares of the T time steps at which it was a
#'   significant hot or cold spot) and `n_hot`, `n_cold`.
#' @examples
#' state <- rbind(new = c("Not significant", "Not significant", "Not significant",
#'                        "Hot spot"),
#'                sporadic = c("Hot spot", "Not significant", "Hot spot", "Hot spot"))
#' emerging_classes(state, z = rbind(c(0, 1, 0, 3), c(3, 0, 3, 3)))
#' @export
emerging_classes <- function(state, z, trend_alpha = 0.05, share = 0.9) {
  if (is.factor(state)) state <- matrix(as.character(state), nrow = 1L)
  if (is.null(dim(state))) state <- matrix(state, nrow = 1L)
  if (length(dim(state)) != 2L)
    tarnwick_error(paste0("`state` must be a matrix of one row per location."),
                   kind = "values", arg = "state")
  if (is.null(dim(z))) z <- matrix(z, nrow = 1L)
  if (!is.numeric(z) || !identical(dim(z), dim(state)))
    tarnwick_error(paste0("`z` must be a numeric matrix of the shape of `state` (",
                          nrow(state), " x ", ncol(state), ")."),
                   kind = "values", arg = "z")
  if (!is.numeric(trend_alpha) || length(trend_alpha) != 1L || is.na(trend_alpha) ||
      trend_alpha < 0 || trend_alpha > 1)
    tarnwick_error(paste0("`trend_alpha` must be a single number in [0, 1]."),
                   kind = "argument", arg = "trend_alpha")
  if (!is.numeric(share) || length(share) != 1L || is.na(share) || share <= 0.5 ||
      share > 1)
    tarnwick_error(paste0("`share` must be a single number above 0.5 and at most 1."),
                   kind = "argument", arg = "share")
  s <- matrix(as.character(state), nrow = nrow(state))
  hot <- !is.na(s) & startsWith(s, "Hot")
  cold <- !is.na(s) & startsWith(s, "Cold")
  trend <- mann_kendall(unname(z))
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
#' @param k,nsim,seed,alpha,... The space-time G*: passed to [local_gstar_spacetime()]
#'   (`threads`, `p_adjust`, `mid_p`, `backend` and the others go through `...`).
#'   `alpha` (default 0.05) is the level at which a location-time is a significant hot
#'   or cold spot.
#' @param trend_alpha Level of the trend test: a trend is significant when its
#'   Mann-Kendall p-value is at most `trend_alpha` (default: `alpha`, the result's
#'   `alpha` for a result).
#' @param share Share of the time steps needed for the classes "Intensifying",
#'   "Persistent", "Diminishing" and "Historical": at least `ceiling(share * T)` of the
#'   T time steps of the cube (default 0.9, that is 9 of 10, 18 of 20, 27 of 30 steps).
#'   A number above 0.5 and at most 1.
#'
#' @section Classes:
#' Each location-time is a significant hot spot when its G* class is "Hot spot" (its
#' p-value, after `p_adjust`, at most `alpha` and G* above its permutation mean), a
#' significant cold spot when it is "Cold spot", and neither otherwise (not
#' significant, missing, no neighbours). For a location, with T the number of time
#' steps of the cube, the *final step* the cube's last time step, H and C its numbers of
#' significant hot and cold steps, \eqn{m = \lceil \mathrm{share} \cdot T
#' \rceil}{m = ceiling(share * T)}, and the trend the Mann-Kendall test of its z-scores
#' (`z` of G*, missing steps dropped), significant upward when its p-value is at most
#' `trend_alpha` and S > 0, downward when S < 0. The class is decided by the final step:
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
#' @return For a cube of data frame or sf input: a data frame of class
#'   `c("tarnwick_emerging", "data.frame")`, one row per location in the cube's order
#'   (row names the location ids) with the columns `location`, `class` (a factor of the
#'   17 classes and "Missing"), `trend_statistic` (Mann-Kendall S), `trend_tau`, `trend_p`,
#'   `share_hot`, `share_cold` (shares of the T steps at which the location was a
#'   significant hot or cold spot), `n_hot`, `n_cold` and `final` (the G* class at the
#'   final step). It binds to the sf object of the locations in that order
#'   (`cbind(locations_sf, as.data.frame(res))`); with an sf cube, `plot()` maps it on
#'   the locations' geometry. The space-time G* result is kept as `attr(res, "gstar")`;
#'   `plot(attr(res, "gstar"))` draws its small multiples.
#'
#'   For a raster cube: a SpatRaster on the cube's grid with a categorical layer
#'   `class` (with its colours, so that `terra::plot(res$class)` draws the class map) and
#'   the layers `trend_statistic`, `trend_tau`, `trend_p`, `share_hot` and `share_cold`;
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
emerging_hotspots <- function(x, k = 1, nsim = 999, seed = NULL, alpha = 0.05,
                              trend_alpha = alpha, share = 0.9, ...) {
  if (inherits(x, "tarnwick_spacetime")) {
    given <- c(k = !missing(k), nsim = !missing(nsim), seed = !missing(seed),
               alpha = !missing(alpha))
    if (...length() > 0L) given[[names(list(...))[1] %||% "..."]] <- TRUE
    if (any(given))
      tarnwick_error(paste0("`", names(given)[given][1],
                            "` is a setting of the space-time G*; `x` is a result of ",
                            "local_gstar_spacetime() already."),
                     fix = "Pass the cube to compute G* anew, or leave the setting out.",
                     kind = "argument", arg = names(given)[given][1])
    st <- x
    if (!is.null(attr(st, "positions")))
      tarnwick_error(paste0("`x` is a result for some location-times only (`obs`); the ",
                            "classes need every location at every time step."),
                     kind = "values", arg = "x")
    if (missing(trend_alpha)) trend_alpha <- attr(st, "alpha")
  } else {
    check_cube(x, "x")
    st <- local_gstar_spacetime(x, k = k, nsim = nsim, seed = seed, alpha = alpha, ...)
  }
  cube <- attr(st, "cube")
  n <- cube$n_locations
  steps <- cube$n_times
  state <- matrix(as.character(st$cluster), nrow = n, ncol = steps)
  z <- matrix(st$z, nrow = n, ncol = steps)
  cls <- emerging_classes(state, z, trend_alpha = trend_alpha, share = share)
  # A location without a test at any step (all values missing, no usable neighbours).
  never <- rowSums(matrix(!is.na(st$p_value), nrow = n, ncol = steps)) == 0
  cls$class[never] <- "Missing"
  out <- data.frame(location = cube$locations, cls,
                    final = st$cluster[(steps - 1L) * n + seq_len(n)])
  ids <- as.character(cube$locations)
  if (!anyDuplicated(ids)) attr(out, "row.names") <- ids
  out <- structure(out, class = c("tarnwick_emerging", "data.frame"), gstar = st,
                   trend_alpha = trend_alpha, share = share, call = match.call())
  if (!is.null(cube$template)) return(emerging_raster(out, cube$template))
  out
}

# The classes on the cube's grid: a categorical layer with the class colours, then the
# trend layers.
emerging_raster <- function(res, template) {
  grid <- terra::rast(template, nlyrs = 1)
  cls <- res$class
  present <- levels(cls)
  codes <- as.integer(cls)
  codes[cls == "Missing"] <- NA_integer_  # no data: transparent on a map
  cat_layer <- terra::setValues(grid, codes)
  ids <- seq_along(present)
  cat_layer <- terra::categories(cat_layer, layer = 1,
                                 value = data.frame(value = ids, class = present))
  rgba <- grDevices::col2rgb(emerging_colors(present), alpha = TRUE)
  terra::coltab(cat_layer) <- data.frame(value = ids, red = rgba["red", ],
                                         green = rgba["green", ], blue = rgba["blue", ],
                                         alpha = rgba["alpha", ])
  numbers <- c("trend_statistic", "trend_tau", "trend_p", "share_hot", "share_cold")
  layers <- c(list(cat_layer), lapply(numbers, function(nm) terra::setValues(grid, res[[nm]])))
  out <- terra::rast(layers)
  names(out) <- c("class", numbers)
  attr(out, "table") <- res
  out
}

# Hot classes in reds, cold classes in blues, each from strong (intensifying, persistent)
# to faint (historical); no pattern in light grey.
emerging_palette <- c(
  "New hot spot" = "#fcbba1", "Consecutive hot spot" = "#fc9272",
  "Intensifying hot spot" = "#99000d", "Persistent hot spot" = "#cb181d",
  "Diminishing hot spot" = "#ef3b2c", "Sporadic hot spot" = "#fee0d2",
  "Oscillating hot spot" = "#f768a1", "Historical hot spot" = "#d8b2a0",
  "New cold spot" = "#c6dbef", "Consecutive cold spot" = "#9ecae1",
  "Intensifying cold spot" = "#08306b", "Persistent cold spot" = "#2171b5",
  "Diminishing cold spot" = "#4292c6", "Sporadic cold spot" = "#deebf7",
  "Oscillating cold spot" = "#807dba", "Historical cold spot" = "#a6b5c8",
  "No pattern" = "#ececec", "Missing" = "#636363")

#' @rdname plot.tarnwick_emerging
#' @param classes Class labels, a factor or character vector.
#' @export
emerging_colors <- function(classes = emerging_levels) {
  lv <- if (is.factor(classes)) levels(classes) else as.character(classes)
  cols <- emerging_palette[lv]
  cols[is.na(cols)] <- "#ffffff"
  names(cols) <- lv
  cols
}
