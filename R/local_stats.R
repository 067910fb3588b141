# The six user functions: check and coerce the input, choose threads and seed, call the
# registered routine, and shape its list into a result with classes decided here.

#' Local spatial-association statistics with permutation inference
#'
#' Six local statistics, each computed for every observation of a neighbour graph and
#' tested by conditional permutation: the observation's own value is held fixed while
#' its neighbours are replaced `nsim` times by observations drawn at random from all
#' other usable observations.
#'
#' * `local_moran()`: local Moran,
#'   \eqn{I_i = x_i \cdot \mathrm{lag}_i(x)}{I_i = x_i * lag_i(x)}, with the spatial lag
#'   \eqn{\mathrm{lag}_i(x) = \sum_j w_{ij} x_j / \sum_j w_{ij}}{lag_i(x) =
#'   sum_j w_ij x_j / sum_j w_ij}. It equals `local_moran_bv(x, x, ...)`.
#' * `local_moran_bv()`: bivariate local Moran,
#'   \eqn{I_i = x_i \cdot \mathrm{lag}_i(y)}{I_i = x_i * lag_i(y)}.
#' * `local_geary()`: local Geary,
#'   \eqn{c_i = \sum_j w_{ij} (x_i - x_j)^2 / \sum_j w_{ij}}{c_i =
#'   sum_j w_ij (x_i - x_j)^2 / sum_j w_ij}. Small values mean
#'   similarity with the neighbours (positive association), large values dissimilarity.
#' * `local_geary_mv()`: multivariate local Geary, the average of the local Geary values
#'   of the variables (the columns of `x`) on the same neighbours.
#' * `local_g()`: Getis-Ord
#'   \eqn{G_i = \sum_{j \ne i} w_{ij} x_j / \sum_{j \ne i} x_j}{G_i =
#'   sum_(j != i) w_ij x_j / sum_(j != i) x_j} with the weights as given (not row-standardised), the denominator summing over all
#'   other usable observations.
#' * `local_gstar()`: Getis-Ord \eqn{G^*_i}: the mean of \eqn{k_i + 1} terms, the
#'   row-standardised lag of x counted once for each of the \eqn{k_i} neighbours and
#'   \eqn{x_i} itself once, divided by the sum of x over all usable observations.
#'
#' @param x Numeric vector, one value per observation, or a data frame (a tibble, an sf
#'   object) with one numeric column besides an sf geometry. For `local_geary_mv()`: a
#'   numeric matrix, a data frame (an sf geometry column is dropped) or a list of
#'   numeric vectors, one per variable. A terra `SpatRaster` gives a raster result: see
#'   [tarnwick_rasters].
#' @param y Numeric vector: the variable whose spatial lag is taken (bivariate Moran).
#' @param weights The neighbour graph: an spdep `listw` or `nb` object, a Matrix sparse
#'   matrix, a square numeric matrix or a graph prepared by [as_tarnwick_weights()] (see
#'   there for how each is read), or an sf object or sfc column, meaning the queen
#'   contiguity of its geometry ([contiguity_weights()]). Its number of observations must
#'   equal `length(x)`.
#' @param nsim Number of permutations per observation, a whole number from 0 to
#'   `.Machine$integer.max`. With `nsim = 0` no permutation is drawn and every p-value
#'   is 1.
#' @param seed Seed of the permutations. `NULL` (the default) draws one from R's random
#'   number generator, so that [set.seed()] makes the call reproducible; an explicit
#'   whole number gives the same result on every machine and for every thread count.
#'   The seed used is stored in the result (`attr(res, "seed")`).
#' @param alpha Significance level for the cluster classes, a single number in
#'   \[0, 1\]. An observation is significant when its p-value (after `p_adjust`) is at
#'   most `alpha`.
#' @param mid_p `TRUE` (the default) for the mid-p rule, `FALSE` for the rule that
#'   peer packages use. With N = `nsim`, A the permuted values at or above the
#'   observed value, B = N - A those below it and T the ties among them:
#'   * `mid_p = TRUE`: with the mid-rank
#'     \eqn{I = \lfloor B + (T + 2) / 2 \rfloor}{I = floor(B + (T + 2) / 2)},
#'     \eqn{p = \min(I, N + 2 - I) / (N + 1)}{p = min(I, N + 2 - I) / (N + 1)}, the smaller of the two one-sided tails
#'     with ties split in half. Without ties it equals the other rule's value
#'     (Moran, G and G*).
#'   * `mid_p = FALSE`: \eqn{p = (\min(A, B) + 1) / (N + 1)}{p = (min(A, B) + 1) / (N + 1)}
#'     (Moran, G, G*); for the
#'     two Geary statistics the count of the tail on the observed value's side of the
#'     permutation mean, plus one, over N + 1. Ties count on one side only, so an
#'     observation whose permuted values mostly equal its own value (a constant or
#'     binary variable, a neighbourhood of zeros) gets a p-value near 1/(N + 1) and can
#'     be called significant without any evidence.
#' @param p_adjust A method of [stats::p.adjust()] (`"none"`, `"fdr"`, `"BH"`, `"BY"`,
#'   `"holm"`, `"hochberg"`, `"hommel"`, `"bonferroni"`), applied to the p-values of all
#'   tested observations before they are compared with `alpha`.
#' @param threads Number of threads. `NULL` uses `getOption("tarnwick.threads")` or else
#'   all available cores. The count used is at most the `OMP_THREAD_LIMIT` environment
#'   variable and at most 64 (4 per core on machines with more than 16 cores); it is
#'   recorded as `attr(res, "threads")`. Results do not depend on it. A process forked
#'   from one that has already used threads (the workers of [parallel::mclapply()] or of
#'   future's `multicore` plan) runs every statistic on one thread; to spread work over
#'   processes use multisession futures, or `backend = "future"`, which hands chunks of
#'   observations to the workers of the current future plan.
#' @param ... Not used: an argument these functions do not take is an error, and
#'   sfdep's `nb` and `wt` get a hint on how to pass them as `weights`. The tests are
#'   two-sided only: `alternative` is refused with a message that says so.
#' @param scale For the Moran and Geary statistics: if `TRUE` (default) every variable
#'   is standardised to mean 0 and standard deviation 1 (divisor n - 1) over the usable
#'   observations before the statistic is computed (a constant variable is only
#'   centred). With `FALSE` Moran uses the values as given; the Geary statistics, which
#'   do not change when every value is shifted by the same amount, still centre them on
#'   their mean, because the sum of squares they are computed by loses the differences
#'   of values that share a large offset (at an offset of 10^6 the statistic was wrong
#'   in the third digit). So with `FALSE` the quadrants of the "Positive" classes of
#'   `local_geary()` compare the values and their lag with the mean, and a local Geary
#'   value that comes out below 0 only by rounding is shown as 0. Values of large
#'   magnitude (above about 10^154, whose squares overflow) are standardised safely. The
#'   G statistics never scale: they need the original, as a rule positive, values, and
#'   warn (naming `x`) when any usable value is negative.
#' @param obs The observations to test: `NULL` (default) for all, or positions
#'   (whole numbers in 1..n), region ids (character, matched against the ids of
#'   `weights` or else the names of `x`) or one `TRUE`/`FALSE` per observation. The
#'   result has one row per requested observation, in the order given, identical bit for
#'   bit to those rows of the call without `obs` (same seed). Everything that depends on
#'   all observations (scaling, the global sums, the high/low means of G and G*, the
#'   candidates of the permutations) still uses the whole data; the permutations cost
#'   only what the requested observations need. `p_adjust` adjusts over the requested
#'   observations.
#' @param levels The limits of the `significance` bands, increasing numbers in (0, 1]:
#'   by default `c(0.001, 0.01, 0.05)`; `c(0.01, 0.05, 0.1)` for the 99 %, 95 % and 90 %
#'   bands of hot-spot maps. They do not change `cluster` (which uses `alpha`).
#' @param backend `"threads"` (default) runs the call in this R process on `threads`
#'   threads. `"future"` splits the observations into chunks and evaluates each chunk as
#'   a future under the plan set with [future::plan()] (`multisession` on this machine,
#'   `cluster` on other machines, a batch scheduler through the future back-ends); each
#'   chunk runs on `threads` threads of its worker, or with `threads = NULL` on the cores
#'   that the plan gives the worker (one in a `multisession` worker). A future receives
#'   the values and exclusion flags of all observations and the neighbour rows of its
#'   chunk only. The result is identical bit for bit to that of `"threads"`. Needs the
#'   future package.
#'
#' @section Long runs:
#'   A long call can be interrupted (Ctrl-C, or Esc in a GUI) at any time: the
#'   permutations run in blocks of observations, between which the call checks for an
#'   interrupt; it stops within a fraction of a second, frees all its memory and leaves
#'   the session as it was.
#'
#'   Progress is reported through the progressr package when it is loaded and enabled
#'   (`progressr::handlers(global = TRUE)`, or the call wrapped in
#'   `progressr::with_progress()`); nothing is shown otherwise. To report progress, a
#'   long call runs as sequential chunks of observations (the first 2.5 % of them, then
#'   larger chunks if the set-up of a chunk would cost more than 2 % of its time), and
#'   under `backend = "future"` each worker reports as its chunk advances.
#'
#'   `options(tarnwick.chunk_size = k)` sets the number of observations per chunk, for
#'   progress and for futures (by default, one chunk per worker of the plan).
#'
#' @details
#' **Excluded observations.** An observation whose value is missing (`NA`, `NaN`) or
#' infinite (`Inf`, `-Inf`) in `x` or `y` (for `local_geary_mv()`: in any column) is
#' excluded: it gets the class "Missing", no statistic and no p-value, and it is neither
#' anybody's neighbour nor drawn in anybody's permutations. Infinite values give one
#' warning that names the argument, the count and the first observations; the result is
#' that of the same call with `NA` in their place. The data passed in are never
#' modified.
#'
#' **Order of the values.** When `x` or `y` carries names (a data frame: row names that
#' are not automatic) and the weights carry region ids, the names must equal the ids in
#' order; otherwise the call stops and says where they first differ.
#'
#' **Classes.** Every observation gets exactly one class, decided in this order:
#' 1. "Missing": the observation is excluded (above).
#' 2. "No neighbours": none of its neighbours is usable (no entry, or every neighbour
#'    excluded), or their weights sum to exactly 0 (Geary, G and G*).
#' 3. "Undefined": the statistic has no value. For G, the denominator (the sum of all
#'    other values) is 0; for G*, the sum of all values is 0; for every statistic, a
#'    statistic that comes out `NaN`, or that overflows (values of huge magnitude used
#'    as given with `scale = FALSE`; a warning says so). Its p-value is `NA`.
#' 4. Bivariate and univariate Moran: "Undetermined" when x or the lag is exactly 0, so
#'    that no quadrant applies.
#' 5. "Not significant" when the p-value is above `alpha`.
#' 6. Otherwise the direction of the observation's own test:
#'    * Moran: the quadrant of (x, lag): "High-High" (both above 0), "Low-Low", "Low-High"
#'      (x below 0, lag above) or "High-Low";
#'    * local Geary: "Positive" association when the p-value measures the lower tail
#'      (c small against its permutations), split by the quadrant of (x, lag) into
#'      "Positive (High-High)", "Positive (Low-Low)" and "Positive (Other)"; "Negative"
#'      when it measures the upper tail;
#'    * multivariate local Geary: "Positive" (lower tail) or "Negative" (upper tail);
#'    * G and G*: "Hot spot" when the statistic is above its permutation mean, "Cold
#'      spot" when below (exactly at the mean it has no direction and is "Not
#'      significant"). The comparison is with the observation's own reference
#'      distribution, never with the other observations' values.
#'
#' For the Geary statistics the tail is the one that the p-value measures: the side of
#' the permutation mean under `mid_p = FALSE`, the smaller of the two tails under
#' `mid_p = TRUE`, which in strongly skewed reference distributions is the other side.
#' To tell which tail that is, the mid-p rule needs the counts below and above: when any
#' observation is significant, a Geary call draws the same permutations a second time
#' under the plain rule, and so takes up to twice as long as with `mid_p = FALSE`.
#'
#' **Definitions, and how they differ from spdep.**
#' * Moran and Geary always row-standardise: the lag divides by the row's weight total.
#'   With a binary (style "B") `listw` spdep's local Geary is \eqn{k_i} times ours and
#'   spdep's local Moran \eqn{k_i} times ours; the p-values are the same.
#' * Scaling uses the standard deviation with divisor n - 1, so the univariate local
#'   Moran is (n - 1)/n times that of spdep's `localmoran()` (which divides by n).
#' * G* holds the observation's own value fixed in the permutations; spdep's G* on
#'   `include.self()` weights permutes it too.
#' * Each permutation draws \eqn{k_i} distinct observations (spdep draws with
#'   replacement), so the permutation variances are smaller by the factor
#'   \eqn{(m - k_i) / (m - 1)}, m = n - 1 candidates.
#' * G and G* have identical p-values, and so identical classes, for any weights: with
#'   the observation's own value held fixed, both are increasing functions of the same
#'   weighted sum of the neighbour values, so every permutation ranks the same against
#'   either. Under this inference the G* map is the G map; the statistics differ only in
#'   size. (In rare cases a permuted value ties the observed one in one statistic but
#'   not, by rounding, in the other, and a p-value moves by one rank.) spdep's G* differs
#'   because its permutations on `include.self()` weights redraw the observation's own
#'   value as well, which G cannot do.
#'
#' Permutations draw, for each observation, from its own random stream derived from
#' the seed and the observation's position, so the results are identical bit for bit
#' for any number of threads.
#'
#' @return A data frame of class `"tarnwick_result"`, one row per observation (row
#'   names from the region ids of the weights, or the names of `x`), with columns
#'   * `statistic`: the local statistic; `NA` for the classes "Missing", "No neighbours"
#'     and "Undefined".
#'   * `x`, `lag` (Moran only): the value of x and the spatial lag of y as used, that is
#'     after scaling: the coordinates of the Moran scatter plot.
#'   * `p_value`: the pseudo p-value, adjusted by `p_adjust`; this is the value that
#'     the classes compare with `alpha`.
#'   * `p_raw`: the unadjusted pseudo p-value (equal to `p_value` when
#'     `p_adjust = "none"`).
#'   * `z`: the pseudo z-score `(statistic - perm_mean) / sqrt(perm_var)`; `NA` where
#'     the permutation distribution has no spread beyond rounding (a constant variable).
#'   * `perm_mean`, `perm_var`, `perm_skew`, `perm_kurt`: mean, variance (divisor
#'     `nsim - 1`), skewness and excess kurtosis of the permutation distribution.
#'   * `quadrant`: for every tested observation, significant or not: the quadrant of
#'     (x, lag) for Moran ("High-High", "Low-Low", "Low-High", "High-Low"), the side of
#'     the permutation mean for Geary ("Positive": at or below it, "Negative": above)
#'     and for G and G* ("High": above, "Low": below). `NA` where none applies, and for
#'     Geary, G and G* where the permutation distribution has no spread or (G, G*) the
#'     statistic differs from its permutation mean only by rounding: no side is decided
#'     by rounding.
#'   * `cluster`: the class (above), a factor.
#'   * `significance`: the p-value (`p_value`) in bands, an ordered factor from
#'     "p <= 0.001" to "not significant" (see [significance]); `NA` without a test.
#'   * `bin`, `hotspot` (G and G* only): the graded hot and cold spots of hot-spot maps,
#'     an integer from -3 to 3 and its class ("Hot spot (99%)" ... "Cold spot (99%)",
#'     "Not significant"), see [significance].
#'   * `routine_code`: the integer code of the native routine, not cleared by `alpha`
#'     (see the section below). It is kept for comparison with the routines and is not
#'     the class: for G and G* its high and low compare the statistic with the mean of
#'     all observations' statistics, which with binary or distance weights mostly
#'     follows the number of neighbours.
#'
#'   Attributes record `statistic`, `nsim`, `seed`, `alpha`, `mid_p`, `p_adjust`,
#'   `threads` (the count used), `scale` and the `call`; they survive subsetting. See
#'   [tarnwick_result] for the methods.
#'
#' @section Routine codes:
#' \tabular{llll}{
#'   code \tab Moran \tab `local_geary` \tab `local_geary_mv` \cr
#'   0 \tab no quadrant \tab \tab \cr
#'   1 \tab High-High \tab lower tail, High-High \tab lower tail \cr
#'   2 \tab Low-Low \tab lower tail, Low-Low \tab upper tail \cr
#'   3 \tab Low-High \tab lower tail, other \tab missing \cr
#'   4 \tab High-Low \tab upper tail \tab no neighbours \cr
#'   5 \tab missing \tab missing \tab \cr
#'   6 \tab no neighbours (empty row) \tab no neighbours \tab
#' }
#' For `local_g()` and `local_gstar()`: 1 for a statistic at or above the mean of all
#' statistics, 2 below it, 3 missing or undefined, 4 no neighbours. The Geary tails are
#' the side of the permutation mean.
#'
#' @references
#' Anselin, L. (1995). Local indicators of spatial association - LISA. *Geographical
#' Analysis*, 27(2), 93-115.
#'
#' Anselin, L. (2019). A local indicator of multivariate spatial association: extending
#' Geary's c. *Geographical Analysis*, 51(2), 133-150.
#'
#' Getis, A. and Ord, J. K. (1992). The analysis of spatial association by use of
#' distance statistics. *Geographical Analysis*, 24(3), 189-206.
#'
#' Ord, J. K. and Getis, A. (1995). Local spatial autocorrelation statistics:
#' distributional issues and an application. *Geographical Analysis*, 27(4), 286-306.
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
#' res <- local_moran(x, w, nsim = 99, seed = 1, threads = 1)
#' res
#' summary(res)
#'
#' local_moran_bv(x, y, w, nsim = 99, seed = 1, threads = 1)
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
local_moran <- function(x, weights, nsim = 999, seed = NULL, alpha = 0.05, mid_p = TRUE,
                        p_adjust = "none", threads = NULL, scale = TRUE, obs = NULL,
                        backend = "threads", levels = c(0.001, 0.01, 0.05), ...) {
  check_call_style("local_moran", nsim, ...)
  if (inherits(x, "SpatRaster")) return(raster_local("moran", sys.function(), environment()))
  set <- read_settings(nsim, seed, alpha, mid_p, p_adjust, threads, scale)
  set$levels <- check_significance_levels(levels, "levels")
  run_statistic("moran", list(x = x), weights, set, match.call(),
                obs, backend, threads)
}

#' @rdname local_statistics
#' @export
local_moran_bv <- function(x, y, weights, nsim = 999, seed = NULL, alpha = 0.05,
                           mid_p = TRUE, p_adjust = "none", threads = NULL,
                           scale = TRUE, obs = NULL, backend = "threads",
                           levels = c(0.001, 0.01, 0.05), ...) {
  check_call_style("local_moran_bv", nsim, ...)
  if (inherits(x, "SpatRaster")) return(raster_local("moran_bv", sys.function(), environment()))
  set <- read_settings(nsim, seed, alpha, mid_p, p_adjust, threads, scale)
  set$levels <- check_significance_levels(levels, "levels")
  run_statistic("moran_bv", list(x = x, y = y), weights, set, match.call(),
                obs, backend, threads)
}

#' @rdname local_statistics
#' @export
local_geary <- function(x, weights, nsim = 999, seed = NULL, alpha = 0.05, mid_p = TRUE,
                        p_adjust = "none", threads = NULL, scale = TRUE, obs = NULL,
                        backend = "threads", levels = c(0.001, 0.01, 0.05), ...) {
  check_call_style("local_geary", nsim, ...)
  if (inherits(x, "SpatRaster")) return(raster_local("geary", sys.function(), environment()))
  set <- read_settings(nsim, seed, alpha, mid_p, p_adjust, threads, scale)
  set$levels <- check_significance_levels(levels, "levels")
  run_statistic("geary", list(x = x), weights, set, match.call(),
                obs, backend, threads)
}

#' @rdname local_statistics
#' @export
local_geary_mv <- function(x, weights, nsim = 999, seed = NULL, alpha = 0.05,
                           mid_p = TRUE, p_adjust = "none", threads = NULL,
                           scale = TRUE, obs = NULL, backend = "threads",
                           levels = c(0.001, 0.01, 0.05), ...) {
  check_call_style("local_geary_mv", nsim, ...)
  if (inherits(x, "SpatRaster")) return(raster_local("geary_mv", sys.function(), environment()))
  set <- read_settings(nsim, seed, alpha, mid_p, p_adjust, threads, scale)
  set$levels <- check_significance_levels(levels, "levels")
  run_statistic("geary_mv", list(x = x), weights, set, match.call(),
                obs, backend, threads)
}

#' @rdname local_statistics
#' @export
local_g <- function(x, weights, nsim = 999, seed = NULL, alpha = 0.05, mid_p = TRUE,
                    p_adjust = "none", threads = NULL, obs = NULL, backend = "threads",
                    levels = c(0.001, 0.01, 0.05), ...) {
  check_call_style("local_g", nsim, ...)
  if (inherits(x, "SpatRaster")) return(raster_local("g", sys.function(), environment()))
  set <- read_settings(nsim, seed, alpha, mid_p, p_adjust, threads, FALSE)
  set$levels <- check_significance_levels(levels, "levels")
  run_statistic("g", list(x = x), weights, set, match.call(),
                obs, backend, threads)
}

#' @rdname local_statistics
#' @export
local_gstar <- function(x, weights, nsim = 999, seed = NULL, alpha = 0.05, mid_p = TRUE,
                        p_adjust = "none", threads = NULL, obs = NULL, backend = "threads",
                        levels = c(0.001, 0.01, 0.05),
                        ...) {
  check_call_style("local_gstar", nsim, ...)
  if (inherits(x, "SpatRaster")) return(raster_local("gstar", sys.function(), environment()))
  set <- read_settings(nsim, seed, alpha, mid_p, p_adjust, threads, FALSE)
  set$levels <- check_significance_levels(levels, "levels")
  run_statistic("gstar", list(x = x), weights, set, match.call(),
                obs, backend, threads)
}

# ---------------------------------------------------------------------------------------
# The facts about each statistic that only the R layer needs: its printed name, its family
# and its classes. What the routines return (their routine, result names and codes) comes
# from routine_table.

# The routine's codes of a statistic by name; for the Moran statistics also code 0, which
# the routine writes where no quadrant applies.
codes_of <- function(kind) {
  codes <- routine_table[[routine_of(kind)]]$codes
  if (statistic_info[[kind]]$family == "moran") c(undetermined = 0L, codes) else codes
}

# The name of the statistic's own element in the routine's result.
value_of <- function(kind) routine_table[[routine_of(kind)]]$stat

statistic_info <- list(
  moran = list(name = "local Moran", family = "moran",
               classes = c("High-High", "Low-Low", "Low-High", "High-Low", "Not significant")),
  moran_bv = list(name = "bivariate local Moran", family = "moran",
                  classes = c("High-High", "Low-Low", "Low-High", "High-Low",
                              "Not significant")),
  geary = list(name = "local Geary", family = "geary",
               classes = c("Positive (High-High)", "Positive (Low-Low)", "Positive (Other)",
                           "Negative", "Not significant")),
  geary_mv = list(name = "multivariate local Geary", family = "geary_mv",
                  classes = c("Positive", "Negative", "Not significant")),
  g = list(name = "local G", family = "getis_ord",
           classes = c("Hot spot", "Cold spot", "Not significant")),
  gstar = list(name = "local G*", family = "getis_ord",
               classes = c("Hot spot", "Cold spot", "Not significant")),
  join_count = list(name = "local join count", family = "join_count",
                    classes = c("Join cluster", "Not significant", "Not tested")),
  join_count_bv = list(name = "bivariate local join count", family = "join_count",
                       classes = c("Join cluster", "Not significant", "Not tested")),
  colocation = list(name = "local co-location count", family = "join_count",
                    classes = c("Join cluster", "Not significant", "Not tested"))
)

quadrant_levels <- list(
  moran = c("High-High", "Low-Low", "Low-High", "High-Low"),
  geary = c("Positive", "Negative"), geary_mv = c("Positive", "Negative"),
  getis_ord = c("High", "Low"), join_count = c("High", "Low")
)

# The classes of a test, then those of observations without a usable test.
cluster_levels <- function(kind) {
  info <- statistic_info[[kind]]
  c(info$classes, if (info$family == "moran") "Undetermined", "Undefined", "No neighbours",
    "Missing")
}

# The one path of every user function: values in, routine called, result shaped.
run_statistic <- function(kind, inputs, weights, set, call, obs = NULL,
                          backend = "threads", threads = NULL) {
  info <- statistic_info[[kind]]
  set$spread <- spread_settings(backend, threads)
  graph <- as_tarnwick_weights(weights)
  if (info$family == "join_count") inputs <- lapply(inputs, logical_as_double)
  cols <- if (kind %in% c("geary_mv", "colocation")) numeric_columns(inputs$x, graph$n)
          else Map(numeric_column, inputs, names(inputs), graph$n)
  ids <- observation_ids(graph, cols)
  excluded <- exclude_nonfinite(cols, ids)
  if (info$family == "getis_ord") warn_negative(cols[[1]], excluded)
  if (info$family == "join_count") cols <- lapply(cols, binary_values)
  how <- if (info$family == "getis_ord") "ratio" else if (info$family == "join_count") "given"
         else if (set$scale) "standardise" else if (info$family == "moran") "given" else "centre"
  cols <- lapply(cols, prepare_values, excluded = excluded, how = how)
  data <- switch(kind, moran = list(cols$x, cols$x), geary_mv = list(unname(cols)),
                 join_count = list(cols$x, cols$x), colocation = rep(list(colocated(cols)), 2),
                 unname(cols))
  if (kind == "join_count_bv") check_exclusive(data[[1]], data[[2]], excluded)
  if (info$family == "join_count")
    warn_join_count(data[[1]], data[[2]], graph, excluded, set$alpha,
                    if (kind == "colocation") "'x' (all variables 1)"
                    else paste0("'", if (kind == "join_count") "x" else "z", "'"))
  pos <- resolve_obs(obs, graph, ids)
  out <- spread_routine(routine_of(kind), graph, data, excluded, set, pos)
  # The team that ran, as the routine reports it.
  ran <- attr(out, "threads")
  # A subset is shaped among placeholders for the other observations, then picked out.
  if (!is.null(pos)) out <- expand_rows(out, pos, graph$n, codes_of(kind))
  res <- shape_result(kind, out, graph, data, excluded, set, call, ids)
  if (!is.null(pos)) res <- select_rows(res, pos)
  attr(res, "threads") <- ran %||% set$threads
  if (kind == "geary_mv") attr(res, "variables") <- names(cols)
  res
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

# The thread request: `threads`, else getOption("tarnwick.threads"), else the cores this
# process may use. The library decides the team from it (its limits, a forked child, what
# can be started, the work) and reports the team that ran.
resolve_threads <- function(threads) {
  origin <- "threads"
  if (is.null(threads)) {
    threads <- getOption("tarnwick.threads")
    origin <- "getOption(\"tarnwick.threads\")"
  }
  if (is.null(threads)) return(available_cores())
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
      threads < 1 || threads != floor(threads))
    stop("'", origin, "' must be a single whole number of at least 1", call. = FALSE)
  as.integer(min(threads, .Machine$integer.max))
}

# A build that computes other bits than an exact one (flags that change floating-point
# results) stops the package from loading, with the library's message.
.onLoad <- function(libname, pkgname) {
  .Call("r_build_fingerprint", PACKAGE = "tarnwick")
  invisible()
}

# The cores this process may use: parallelly's count (the affinity mask, cgroup quotas,
# Slurm's and R's own settings) when it is installed, else the affinity mask.
available_cores <- function() {
  n <- if (requireNamespace("parallelly", quietly = TRUE)) {
    tryCatch(parallelly::availableCores(), error = function(e) NA_integer_)
  } else {
    affinity_cores()
  }
  if (length(n) != 1L || is.na(n) || n < 1) 1L else as.integer(n)
}

# The CPUs in this process's affinity mask ("Cpus_allowed_list: 0-3,8"), or the machine's.
affinity_cores <- function() {
  line <- tryCatch(grep("^Cpus_allowed_list:", readLines("/proc/self/status"), value = TRUE),
                   error = function(e) character())
  if (length(line) == 1L) {
    parts <- strsplit(trimws(sub("^[^:]*:", "", line)), ",")[[1]]
    ends <- lapply(strsplit(parts, "-"), as.integer)
    n <- sum(vapply(ends, function(e) if (length(e) == 2L) e[2] - e[1] + 1L else 1L, 1L))
    if (!is.na(n) && n >= 1) return(n)
  }
  tryCatch(parallel::detectCores(), error = function(e) NA_integer_)
}

# ---------------------------------------------------------------------------------------
# Data

# One variable as a plain double vector; its names (or a data frame's row names) are
# kept as the attribute "ids" for the check of their order.
numeric_column <- function(v, name, n) {
  ids <- value_names(v)
  if (is.data.frame(v)) {
    v <- drop_geometry(v)
    if (length(v) != 1L)
      stop("'", name, "' is a data frame with ", length(v), " columns; pass one numeric ",
           "column, for example ", name, "$", names(v)[1] %||% "value", call. = FALSE)
    v <- v[[1]]
  }
  if (is.matrix(v) && ncol(v) == 1L) v <- v[, 1]
  if (is.matrix(v) && is.numeric(v) && ncol(v) > 1L)
    stop("'", name, "' is a matrix of ", ncol(v), " columns; pass one variable (",
         name, "[, 1]), or for several variables use local_geary_mv(), or for two ",
         "local_moran_bv(", name, "[, 1], ", name, "[, 2], ...)", call. = FALSE)
  if (is.logical(v) && is.null(dim(v)) && !all(is.na(v))) {
    message("'", name, "' is logical: TRUE and FALSE are used as 1 and 0")
    v <- as.double(v)
  }
  if (!(is.numeric(v) || (is.logical(v) && all(is.na(v)))) || !is.null(dim(v)))
    stop("'", name, "' must be a numeric vector, not ", describe_value(v), call. = FALSE)
  if (length(v) != n)
    stop("'", name, "' has ", length(v), " values but 'weights' describes ", n,
         " observations", call. = FALSE)
  structure(as.double(v), ids = ids, label = name)
}

describe_value <- function(v) {
  if (is.factor(v)) return("a factor")
  if (!is.null(dim(v))) return("a matrix or array")
  if (is.object(v)) return(paste0("an object of class \"", class(v)[1], "\""))
  paste("of type", typeof(v))
}

# Row names "1", "2", ... of a data frame are positions, not names.
value_names <- function(v) {
  if (is.data.frame(v)) {
    rn <- row.names(v)
    return(if (.row_names_info(v) > 0L && !identical(rn, as.character(seq_along(rn)))) rn)
  }
  if (is.matrix(v)) return(rownames(v))
  names(v)
}

# The columns of a data frame without an sf geometry column, as a plain list.
drop_geometry <- function(df) {
  geometry <- attr(df, "sf_column")
  cols <- unclass(df)
  attributes(cols) <- list(names = names(df))
  cols[setdiff(names(cols), geometry)]
}

numeric_columns <- function(x, n) {
  ids <- if (is.matrix(x) || is.data.frame(x)) value_names(x)
  if (is.matrix(x)) {
    if (!is.numeric(x))
      stop("'x' must be a numeric matrix, not of type ", typeof(x), call. = FALSE)
    if (nrow(x) != n)
      stop("'x' has ", nrow(x), " rows but 'weights' describes ", n, " observations",
           call. = FALSE)
    cols <- lapply(seq_len(ncol(x)), function(k) unname(x[, k]))
    names(cols) <- colnames(x) %||% sprintf("V%d", seq_len(ncol(x)))
  } else if (is.data.frame(x)) {
    cols <- drop_geometry(x)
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
    if (is.null(attr(cols[[k]], "ids"))) attr(cols[[k]], "ids") <- ids
  }
  cols
}

# The labels of the observations: the region ids of the weights, else the names of the
# values. Named values must be in the order of the weights.
observation_ids <- function(graph, cols) {
  ids <- graph$region_id
  source <- "the region ids of 'weights'"
  holder <- "the weights"
  for (col in cols) {
    given <- attr(col, "ids")
    name <- attr(col, "label")
    if (is.null(given)) next
    if (is.null(ids)) {
      if (!anyNA(given) && !anyDuplicated(given)) {
        ids <- as.character(given)
        source <- paste0("the names of '", name, "'")
        holder <- paste0("'", name, "'")
      }
      next
    }
    differ <- which(as.character(given) != ids | is.na(given))
    if (length(differ)) {
      k <- differ[1]
      same_set <- !anyNA(given) && !anyDuplicated(given) &&
        setequal(as.character(given), ids)
      where <- paste0("at position ", k, " it has \"", given[k], "\" where ", holder,
                      " ", if (holder == "the weights") "have" else "has", " \"", ids[k], "\"")
      if (same_set)
        stop("'", name, "' is named in another order than ", source, ": ", where,
             ". Put the values in that order, for example v[match(ids, names(v))] with ",
             "ids <- ", if (startsWith(source, "the region")) "as_tarnwick_weights(weights)$region_id"
             else "the names of the first variable", ", or drop the names with unname()",
             call. = FALSE)
      stop("'", name, "' has names that are not ", source, " (", where, ", and the two ",
           "sets of names differ). If the values are in the order of the observations, ",
           "drop the names with unname(); otherwise match them to the ids first",
           call. = FALSE)
    }
  }
  ids
}

# G and G* divide by the sum of all values: with negative values that sum can be near 0
# or negative, and then the size and direction of the statistic mean nothing.
warn_negative <- function(v, excluded) {
  neg <- sum(v[!excluded] < 0)
  if (neg > 0L)
    warning("'", attr(v, "label"), "' has ", neg, " negative value", if (neg > 1L) "s",
            ": local G and G* are defined for values that are all positive (counts, rates, ",
            "amounts); on centred or signed data their hot and cold spots are not ",
            "meaningful", call. = FALSE)
}

# An observation is excluded when any of its values is missing or infinite; infinite
# values are reported once for the whole call.
exclude_nonfinite <- function(cols, ids) {
  n <- length(cols[[1]])
  excluded <- logical(n)
  notes <- character(0)
  for (v in cols) {
    name <- attr(v, "label")
    excluded <- excluded | !is.finite(v)
    inf <- which(is.infinite(v))
    if (length(inf)) {
      shown <- if (is.null(ids)) inf else ids[inf]
      notes <- c(notes, paste0("'", name, "' has ", length(inf), " infinite value",
                               if (length(inf) > 1L) "s", " (observation",
                               if (length(inf) > 1L) "s", " ",
                               paste(utils::head(shown, 5), collapse = ", "),
                               if (length(inf) > 5L) ", ...", ")"))
    }
  }
  if (length(notes))
    warning(paste(notes, collapse = "; "), "; treated as missing", call. = FALSE)
  excluded
}

# A copy of the values as the routine gets them: excluded observations hold 0 (they are
# never read); the others as `how` says:
# * "standardise": by their mean and sd (a constant variable is only centred);
# * "centre": on their mean. Local Geary does not change when every value is shifted,
#   but the routine's sum of squares does: values that share a large offset lose their
#   differences to cancellation, centred values do not;
# * "ratio": for statistics that do not change when every value is multiplied by the
#   same number (G and G*): divided by a power of 2 near the largest magnitude when that
#   is beyond 2^500 or below 2^-500, where the sums overflow or the products vanish. The
#   division is exact, so the statistic has the bits of the same call without overflow;
# * "given": as they are.
# Standardised values far from 1 in magnitude are divided in the same way first, since
# the sd squares them; the standardised values are then the same.
prepare_values <- function(v, excluded, how) {
  v <- as.double(v)
  v[excluded] <- 0
  used <- !excluded
  if (how == "given" || !any(used)) return(v)
  u <- v[used]
  unit <- 1
  big <- max(abs(u))
  if (is.finite(big) && big > 0 && abs(log2(big)) > 500) {
    unit <- 2^floor(log2(big))
    u <- u / unit
  }
  if (how == "standardise") {
    spread <- if (length(u) > 1L) stats::sd(u) else 1
    if (!is.finite(spread) || spread == 0) spread <- 1
    u <- (u - mean(u)) / spread
  } else if (how == "centre") {
    u <- (u - mean(u)) * unit
  }
  v[used] <- u
  v
}

# ---------------------------------------------------------------------------------------
# The call and its result

warn_overflow <- function(name, count, data) {
  values <- unlist(data, use.names = FALSE)
  warning("the ", name, " statistic overflows for ", count, " observation",
          if (count > 1L) "s", ": values of magnitude up to ",
          format(max(abs(values)), digits = 3), " are too large for it as given; they are ",
          "\"Undefined\". With scale = TRUE (the default) the values are standardised first",
          call. = FALSE)
}

# The routine is asked for its codes uncleared (no p-value exceeds an alpha of 1); the
# classes are decided afterwards in R, on the adjusted p-values.
call_routine <- function(routine, graph, data, excluded, set, mid_p = set$mid_p) {
  args <- c(list(graph$row_ptr, graph$col_idx, graph$weights), data,
            list(as.integer(excluded), set$nperm, set$seed, set$threads, 1, mid_p))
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

# Per observation: whether any neighbour entry is usable (another, non-excluded
# observation), whether the weights of the usable entries total exactly 0, and for Geary
# the spatial lag of the variable.
neighbour_summary <- function(graph, excluded, values = NULL) {
  n <- graph$n
  row <- rep.int(seq_len(n), diff(graph$row_ptr))
  col <- graph$col_idx + 1L
  usable <- col != row & !excluded[col]
  has_valid <- tabulate(row[usable], nbins = n) > 0L
  w <- graph$weights[usable]
  zero_total <- logical(n)
  # Positive weights cannot total 0: the row sums are needed only for the lag then.
  if (is.null(values) && all(w > 0))
    return(list(has_valid = has_valid, zero_total = zero_total))
  total <- rowsum(w, row[usable], reorder = TRUE)
  rows <- as.integer(rownames(total))
  zero_total[rows[total[, 1] == 0]] <- TRUE
  # Weights of both signs that nearly cancel: the lag divides by almost nothing.
  near_zero <- logical(n)
  if (any(w < 0)) {
    size <- rowsum(abs(w), row[usable], reorder = TRUE)
    near_zero[rows[total[, 1] != 0 & abs(total[, 1]) <= 1e-8 * size[, 1]]] <- TRUE
  }
  lag <- NULL
  if (!is.null(values)) {
    lag <- rep(NA_real_, n)
    lag[rows] <- rowsum(w * values[col[usable]], row[usable], reorder = TRUE) / total
  }
  list(has_valid = has_valid, zero_total = zero_total, near_zero = near_zero, lag = lag)
}

# The tail of a Geary statistic that its mid-p value measures. The routine's code gives
# the side of the permutation mean; the plain rule's count on that side (from the same
# permutations) gives below + ties, and with it the mid-rank that the mid-p value is
# built from. Where both candidates fit (only for p-values near 1/3 and above) the
# side of the mean is kept.
geary_mid_p_lower <- function(p_mid, p_plain, lower_side, nperm) {
  m <- round(p_mid * (nperm + 1))
  count <- round(p_plain * (nperm + 1)) - 1
  at_or_below <- ifelse(lower_side, count, nperm - count)
  fits <- function(rank) rank >= floor(at_or_below / 2) + 1 & rank <= at_or_below + 1
  low <- fits(m)
  high <- fits(nperm + 2 - m)
  out <- lower_side
  out[low & !high & 2 * m < nperm + 2] <- TRUE
  out[high & !low & 2 * m < nperm + 2] <- FALSE
  out
}

shape_result <- function(kind, out, graph, data, excluded, set, call, ids) {
  info <- statistic_info[[kind]]
  family <- info$family
  codes <- codes_of(kind)
  code <- out$cluster
  statistic <- out[[value_of(kind)]]
  n <- length(code)

  moran <- family == "moran"
  geary <- family %in% c("geary", "geary_mv")
  nbrs <- if (moran || geary) neighbour_summary(graph, excluded)
  missing <- excluded
  no_neighbours <- !missing & if (moran) !nbrs$has_valid else code == codes[["no_neighbours"]]
  # Usable neighbours whose weights total exactly 0 give Geary nothing to compare with:
  # the routine still tests such a row against its own square, which is no evidence.
  if (geary) no_neighbours <- no_neighbours | (!missing & nbrs$zero_total)
  near_zero <- !missing & !no_neighbours & (nbrs$near_zero %||% logical(n))
  if (any(near_zero))
    warning("'weights': the weights of ", sum(near_zero), " observation",
            if (sum(near_zero) > 1L) "s", " (",
            paste(utils::head((ids %||% seq_len(n))[near_zero], 5), collapse = ", "),
            if (sum(near_zero) > 5L) ", ...", ") total about 0 against their size, so ",
            "their spatial lag divides by almost nothing and the ", info$name,
            " statistic is meaningless there; check the weights", call. = FALSE)
  undefined <- !missing & !no_neighbours & is.na(statistic)
  if (family == "getis_ord") undefined <- undefined | (!missing & !no_neighbours &
                                                         code == codes[["undefined"]])
  # Values of huge magnitude used as given: the statistic or its permutation moments
  # overflow; such a statistic has no value.
  overflow <- !missing & !no_neighbours & !undefined &
    (is.infinite(statistic) | is.infinite(out$mean) | is.infinite(out$var))
  overflow <- overflow | (!missing & !no_neighbours & family != "getis_ord" &
                            is.nan(statistic))
  if (any(overflow)) warn_overflow(info$name, sum(overflow), data)
  undefined <- undefined | overflow
  tested <- !missing & !no_neighbours & !undefined
  # The join count tests only the observations whose indicator is 1.
  not_tested <- if (family == "join_count") tested & code == codes[["not_tested"]]
                else logical(n)
  tested <- tested & !not_tested

  p_raw <- out$p_val
  p_raw[!tested] <- NA_real_
  p_value <- if (set$p_adjust == "none") p_raw else stats::p.adjust(p_raw, set$p_adjust)
  significant <- tested & !is.na(p_value) & p_value <= set$alpha
  statistic[!tested] <- NA_real_
  # With non-negative weights local Geary is a sum of non-negative terms: below 0 it is
  # rounding.
  if (geary) {
    negative_rows <- if (!any(graph$weights < 0)) logical(n) else
      tabulate(rep.int(seq_len(n), diff(graph$row_ptr))[graph$weights < 0], n) > 0L
    statistic[tested & !negative_rows & statistic < 0] <- 0
  }
  mean <- out$mean
  # A permutation distribution with no spread beyond rounding (a constant variable) has
  # no z-score, and a statistic that differs from its permutation mean only by rounding
  # lies on no side of it.
  tolerance <- 2^-40 * pmax(abs(statistic), abs(mean))
  no_spread <- tested & !(sqrt(out$var) > tolerance)
  by_rounding <- no_spread | (tested & abs(statistic - mean) <= tolerance)

  quadrant <- rep(NA_character_, n)
  label <- rep("Not significant", n)
  if (moran) {
    quadrant <- quadrant_levels$moran[match(code, codes[c("high_high", "low_low",
                                                          "low_high", "high_low")])]
    quadrant[!tested] <- NA_character_
    quad <- !is.na(quadrant)
    label[tested & !quad] <- "Undetermined"
    label[significant & quad] <- quadrant[significant & quad]
  } else if (family == "join_count") {
    quadrant[tested & statistic > mean] <- "High"
    quadrant[tested & statistic < mean] <- "Low"
    label[significant] <- "Join cluster"
  } else if (family == "getis_ord") {
    quadrant[tested & !by_rounding & statistic > mean] <- "High"
    quadrant[tested & !by_rounding & statistic < mean] <- "Low"
    label[significant & quadrant %in% "High"] <- "Hot spot"
    label[significant & quadrant %in% "Low"] <- "Cold spot"
  } else {
    positive <- c("positive_high_high", "positive_low_low", "positive_other")
    lower_side <- code %in% codes[if (family == "geary") positive else "positive"]
    quadrant[tested] <- ifelse(lower_side[tested], "Positive", "Negative")
    quadrant[no_spread] <- NA_character_
    lower_tail <- lower_side
    if (set$mid_p && any(significant)) {
      # The other rule's p-values of the significant observations only.
      plain <- spread_routine(routine_of(kind), graph, data, excluded,
                              utils::modifyList(set, list(mid_p = FALSE)), which(significant))
      lower_tail[significant] <- geary_mid_p_lower(out$p_val[significant], plain$p_val,
                                                   lower_side[significant], set$nperm)
    }
    if (family == "geary_mv") {
      label[significant] <- ifelse(lower_tail[significant], "Positive", "Negative")
    } else {
      label[significant & !lower_tail] <- "Negative"
      pos <- significant & lower_tail
      sub <- c("Positive (High-High)", "Positive (Low-Low)", "Positive (Other)")
      from_code <- pos & lower_side
      label[from_code] <- sub[match(code[from_code], codes[positive])]
      # A lower tail on the upper side of the mean: the routine's code no longer holds
      # the quadrant, so it comes from the values and their lag.
      recode <- pos & !lower_side
      if (any(recode)) {
        x <- data[[1]]
        lag <- neighbour_summary(graph, excluded, x)$lag
        label[recode] <- ifelse(x[recode] > 0 & lag[recode] > 0, sub[1],
                                ifelse(x[recode] < 0 & lag[recode] < 0, sub[2], sub[3]))
      }
    }
  }
  label[not_tested] <- "Not tested"
  label[undefined] <- "Undefined"
  label[no_neighbours] <- "No neighbours"
  label[missing] <- "Missing"

  res <- data.frame(statistic = statistic, check.names = FALSE)
  if (moran) {
    res$x <- replace(data[[1]], missing, NA_real_)
    res$lag <- replace(out$sp_lag, !tested, NA_real_)
  }
  res$p_value <- p_value
  res$p_raw <- p_raw
  res$z <- ifelse(no_spread, NA_real_, (statistic - mean) / sqrt(out$var))
  res$perm_mean <- mean
  res$perm_var <- out$var
  res$perm_skew <- out$skew
  res$perm_kurt <- out$kurt
  res$quadrant <- factor(quadrant, levels = quadrant_levels[[family]])
  res$cluster <- factor(label, levels = cluster_levels(kind))
  res$significance <- significance_bands(p_value, set$levels %||% c(0.001, 0.01, 0.05))
  if (family == "getis_ord") {
    # Graded hot and cold spots by the side of the class and the p-value's confidence.
    side <- ifelse(quadrant %in% "High", 1, ifelse(quadrant %in% "Low", -1, 0))
    res$bin <- hotspot_bin(p_value, side, tested)
    res$hotspot <- hotspot_classes(res$bin)
  }
  res$routine_code <- code
  # The ids were checked for duplicates already; row.names<- would scan them again.
  if (!is.null(ids)) attr(res, "row.names") <- ids

  structure(res, class = c("tarnwick_result", "data.frame"), statistic = kind,
            statistic_name = info$name, nsim = set$nperm, seed = set$seed,
            alpha = set$alpha, mid_p = set$mid_p, p_adjust = set$p_adjust,
            threads = set$threads, scale = set$scale, call = call)
}
