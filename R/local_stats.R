# The six user functions and their help: each checks its settings and hands its record's
# key to run_statistic() (R/statistics.R); never holds knowledge of a statistic itself.

#' Local spatial-association statistics with permutation inference
#'
#' Six local statistics, each computed for every observation of a neighbour graph and
#' tested by conditional permutation: the observation's own value is held fixed while
#' its neighbours are replaced `nsim` times by observations drawn at random from all
#' other usable observations. G*, whose statistic contains the own value, draws the own
#' value too by default (`inference`).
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
#'   sum_(j != i) w_ij x_j / sum_(j != i) x_j} with the weights as given (not
#'   row-standardised), the denominator summing over all other usable observations.
#' * `local_gstar()`: Getis-Ord \eqn{G^*_i}: the mean of \eqn{k_i + 1} terms, the
#'   row-standardised lag of x counted once for each of the \eqn{k_i} neighbours and
#'   \eqn{x_i} itself once, divided by the sum of x over all usable observations.
#'
#' For a binary (0/1) variable use the local join count ([local_join_count()]): G and G*
#' test zeros and ones alike and make "cold spots" of zeros among zeros, while the join
#' count tests only the ones against the right reference distribution. For rates with
#' small denominators see [local_moran_rate()]; for one value for the whole map,
#' [global_moran()] and [global_geary()].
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
#'   observed value, B = N - A those below it and T the ties among them, the two-sided
#'   p-value (`p_value`, `p_raw`) is twice the smaller tail, at most 1:
#'   * `mid_p = TRUE`: with the mid-rank
#'     \eqn{I = \lfloor B + (T + 2) / 2 \rfloor}{I = floor(B + (T + 2) / 2)},
#'     \eqn{p = \min(1, 2 \min(I, N + 2 - I) / (N + 1))}{p = min(1, 2 min(I, N + 2 - I) /
#'     (N + 1))}, ties split in half between the tails. Without ties it equals the other
#'     rule's value.
#'   * `mid_p = FALSE`: \eqn{p = \min(1, 2 (\min(A, B) + 1) / (N + 1))}{p = min(1,
#'     2 (min(A, B) + 1) / (N + 1))}. Ties count on one side only, so an observation
#'     whose permuted values mostly equal its own value (a constant or binary variable,
#'     a neighbourhood of zeros) gets a p-value near 2/(N + 1) and can be called
#'     significant without any evidence.
#'
#'   On pure noise about 5 % of the observations then have a p-value at most 0.05 (the
#'   smaller tail alone, which the column `p_folded` keeps, gives about 10 %). The
#'   smallest two-sided p-value of N draws is 2 / (N + 1).
#' @param p_adjust A method of [stats::p.adjust()] (`"none"`, `"fdr"`, `"BH"`, `"BY"`,
#'   `"holm"`, `"hochberg"`, `"hommel"`, `"bonferroni"`), applied to the p-values of all
#'   tested observations before they are compared with `alpha`. What each assumes of
#'   the tests, which for neighbouring observations share most of their data and are
#'   positively dependent: `"bonferroni"` and `"holm"` control the family-wise error
#'   under any dependence; `"hochberg"` and `"hommel"` need positive dependence of a
#'   kind (PRDS) that local statistics are not proven to have; `"BH"` (`"fdr"`) controls
#'   the false discovery rate under independence or that positive dependence; `"BY"`
#'   controls it under any dependence, at the price of a threshold smaller by
#'   \eqn{1 + 1/2 + \ldots + 1/m}. A pseudo p-value is never below 1 / (N + 1) (two-sided
#'   2 / (N + 1)), so with m tested observations a family-wise method can reject nothing
#'   when that exceeds alpha / m, and BH nothing alone (only together with many as
#'   strong): the call then warns and says the `nsim` that makes it possible (for
#'   two-sided Bonferroni, N + 1 at least 2 m / alpha).
#' @param inference `local_gstar()`: `"drawn"` (the default) permutes the observation's
#'   own value too: each permutation draws \eqn{k_i + 1} distinct observations without
#'   replacement from all usable ones, the observation itself included, the first
#'   weighted as the observation's own term and the others as its neighbours, in order.
#'   This tests what G* measures (a high value at the observation counts), is exact
#'   under random labelling for any `nsim`, and its permutation mean and variance are
#'   those of Getis and Ord (1995). `"held"` holds the own value fixed, as the other
#'   statistics do, so that it cancels from the test: the p-values are those of G, and
#'   a single high value is no hot spot at its own cell (only at its neighbours).
#'   `"analytical"` draws nothing: the p-value is the normal one of the Getis-Ord z
#'   (`z_analytical`) under `alternative`, and the classes follow it (hot where
#'   z > 0). `local_g()`: `"held"` (the default) or `"analytical"`. spdep's
#'   `localG_perm()` on `include.self()` weights also redraws the own slot, but with
#'   replacement and from the other values only.
#' @param threads Number of threads asked for. `NULL` uses `getOption("tarnwick.threads")`
#'   or else the cores this process may use (`parallelly::availableCores()` when parallelly
#'   is installed, else the CPU affinity mask). The library runs at most the
#'   `OMP_THREAD_LIMIT` environment variable and at most 64 threads (4 per core on machines
#'   with more than 16 cores), no more than the work is worth (a small problem runs on one
#'   thread) and no more than the system lets it start; the team that ran is recorded as
#'   `attr(res, "threads")`. Results do not depend on it. A process forked
#'   from one that has already used threads (the workers of [parallel::mclapply()] or of
#'   future's `multicore` plan) runs every statistic on one thread; to spread work over
#'   processes use multisession futures, or `backend = "future"`, which hands chunks of
#'   observations to the workers of the current future plan.
#' @param ... Not used: an argument these functions do not take is an error, and
#'   sfdep's `nb` and `wt` get a hint on how to pass them as `weights`.
#' @param alternative `"two.sided"` (default), `"greater"` or `"less"`, as spdep and base
#'   R name them. `"greater"` asks for positive association (Moran: \eqn{I_i} large;
#'   Geary: \eqn{c_i} small, similar neighbours) or, for G and G*, "is this a hot spot?";
#'   `"less"` for negative association or a cold spot. The one-sided p-value counts the
#'   same permutations as the two-sided one (so `alternative` never changes the draws):
#'   with N = `nsim`, A the permuted values at or above the observed value, B = N - A and
#'   T the ties, the upper tail is \eqn{(A + 1) / (N + 1)}{(A + 1) / (N + 1)} and the lower
#'   \eqn{(B + T + 1) / (N + 1)}{(B + T + 1) / (N + 1)}; with `mid_p = TRUE` the ties count
#'   half: \eqn{(N + 2 - I) / (N + 1)} and \eqn{I / (N + 1)}; twice the smaller one (at
#'   most 1) is the two-sided mid-p value. None is below \eqn{1 / (N + 1)}. The counts come from the
#'   library, never from rounded p-values. A significant observation's class is then on
#'   the side the test asks about (for Geary, "greater" gives the "Positive" classes).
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
#' @param output `NULL` (default: the result is returned), or a file that the result is
#'   written to as it is computed, chunk by chunk, so that the caller's memory does not
#'   grow with the number of observations: a GeoPackage (`.gpkg`, needs sf) for vector
#'   data, whose layer (named after the file) the call's light handle reads back (see
#'   [tarnwick_output]), or a GeoTIFF (`.tif`, needs terra) for a raster, written block
#'   by block in 8-byte floats, whose `SpatRaster` the call returns. The file is the same
#'   for any chunking, thread count and `backend`, and a call resumed from `checkpoint`
#'   writes the same file. Not with `p_adjust`, which needs every p-value at once.
#' @param overwrite With `output`: whether an existing file of that name is replaced
#'   (`FALSE`, the default, refuses it).
#' @param levels The limits of the `significance` bands, increasing numbers in (0, 1]:
#'   by default `c(0.001, 0.01, 0.05)`; `c(0.01, 0.05, 0.1)` for the 99 %, 95 % and 90 %
#'   bands of hot-spot maps. They do not change `cluster` (which uses `alpha`).
#' @param backend `"threads"` (default) runs the call in this R process on `threads`
#'   threads. `"future"` splits the observations into chunks and evaluates each chunk as
#'   a future under the plan set with [future::plan()] (`multisession` on this machine,
#'   `cluster` on other machines, a batch scheduler through future.batchtools); each
#'   chunk runs on `threads` threads of its worker, or with `threads = NULL` on the cores
#'   that the plan gives the worker (one in a `multisession` worker), and
#'   `attr(res, "threads")` is then the largest team a worker used (`attr(res,
#'   "workers")` lists each chunk's threads, node, process, peak memory and time). The
#'   values, exclusion flags and neighbour graph are written once, as binary files, to a
#'   folder of `getOption("tarnwick.spill_dir")` (default [tempdir()]; on a cluster, a
#'   folder on storage that every worker can read); a future carries only that folder's
#'   name and its chunk's observations, and its worker reads the values and the rows of
#'   its chunk, so `future.globals.maxSize` never needs raising. Chunks are collected as
#'   they finish: a failed chunk stops the call at once with an error naming the chunk
#'   and the worker's message, and the outstanding chunks are cancelled (scheduler jobs
#'   killed; other workers stop within a block of observations once the call's folder is
#'   gone), as on an interrupt. The result is identical bit for bit to that of
#'   `"threads"`. Needs the future package. On Slurm, `backend = slurm_array()` runs
#'   the chunks as one job array instead (see [slurm_array()]). With no
#'   `tarnwick.chunk_size`, the chunks are one per slot (worker) of the plan, but no more
#'   than gives each about 5 x 10^8 random draws; where a plan counts queue places rather
#'   than slots (future.batchtools), one per 5 x 10^8 draws.
#'
#'   The call's folder names the calling process and its host. Killed (so that it cannot
#'   remove its folder), the caller leaves the folder behind: its workers on the same host
#'   stop within a block, and the next call on the host removes it. A worker of the plan
#'   that has died (killed, crashed) makes every future sent to it fail: such a worker on
#'   this host is found before any work, and the error says how to start the workers
#'   again (`future::plan(future::sequential)`, then the plan). Under `multisession` in a
#'   terminal, Ctrl-C reaches the workers too (they share the terminal's process group):
#'   a worker computing a chunk ignores it, and the caller stops the chunk through its
#'   folder, so the workers serve the next call. An interrupt that reaches a worker while
#'   it receives or returns a future (outside the chunk's computation) can still leave it
#'   waiting for ever; if a call after a Ctrl-C waits without progress, start the
#'   workers again as above.
#' @param checkpoint With `backend = "future"` or [slurm_array()]: `NULL` (default), or
#'   a folder where each finished chunk's result is kept as it arrives (by the worker
#'   that computed it, so that a caller that dies loses none), named by a hash of the values, the
#'   weights and the settings. The same call again (say after a job was cancelled or the
#'   session ended) reads the kept chunks and computes only the missing ones; the result
#'   is identical to that of an uninterrupted call. The folder may be deleted afterwards.
#'   The folder is checked before any work (created, mode 0700, when missing; a folder
#'   that cannot be written is an error up front); a chunk that cannot be kept later only
#'   gives a warning. Each chunk file carries the call's key (which includes the build's
#'   fingerprint), its observations, the build and a hash of its contents, all verified
#'   before it is read; a file that does not verify (damaged, of another build or call, a
#'   link, another user's) is computed again, with a warning naming it. Chunks are
#'   written into new files of mode 0600 that are renamed into place, never through a
#'   link. The folder must be private to you: anyone who can write to it can plant a
#'   chunk file in the format, and a hash guards against damage, not against forgery.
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
#'      distribution, never with the other observations' values. Under
#'      `inference = "analytical"`: by the sign of `z_analytical`.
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
#' * G* draws its own value in the permutations by default, without replacement and
#'   from all usable values; spdep's G* on `include.self()` weights draws it with
#'   replacement from the others. With `inference = "held"` it is held fixed.
#' * Each permutation draws \eqn{k_i} distinct observations (spdep draws with
#'   replacement), so the permutation variances are smaller by the factor
#'   \eqn{(m - k_i) / (m - 1)}, m = n - 1 candidates.
#' * With `inference = "held"`, G and G* have identical p-values, and so identical
#'   classes, for any weights: with the observation's own value held fixed, both are
#'   increasing functions of the same weighted sum of the neighbour values, so every
#'   permutation ranks the same against either. Under that inference the G* map is the
#'   G map; the statistics differ only in size. (In rare cases a permuted value ties the
#'   observed one in one statistic but not, by rounding, in the other, and a p-value
#'   moves by one rank.) This is why G* draws its own value by default.
#' * The analytical z of G and G* (`z_analytical`) is that of Getis and Ord (1995), as
#'   `spdep::localG()` computes it: for G* the own value enters the sums with weight 1
#'   and each neighbour with \eqn{w_{ij} k_i / W_i}{w_ij k_i / W_i} (row-standardised,
#'   scaled to the own weight; z does not change under a common factor, so this equals
#'   spdep's z on `include.self()` weights of style "W" or "B"), with the mean and
#'   variance of all usable values; for G the neighbours with their weights as given and
#'   the mean and variance of the other usable values.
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
#'   * `p_folded`: the routine's own pseudo p-value: the smaller tail, not doubled (for
#'     the Geary statistics with `mid_p = FALSE`, the tail on the side of the
#'     permutation mean), as spdep's "Pr(folded) Sim"; `NA` under
#'     `inference = "analytical"`. It is not a two-sided p-value: on noise about 10 %
#'     of the observations have `p_folded <= 0.05`.
#'   * `z`: the pseudo z-score `(statistic - perm_mean) / sqrt(perm_var)`; `NA` where
#'     the permutation distribution has no spread beyond rounding (a constant variable).
#'     It is a description of where the statistic lies in its reference distribution,
#'     not a test: where that distribution is skewed (few neighbours, skewed values) z
#'     and the p-value can disagree (a z of 2.6 with a p-value of 0.06, say, or the
#'     reverse). The classes, bands and bins follow the p-value only.
#'   * `z_analytical`, `p_analytical` (G and G* only): the analytical z of Getis and Ord
#'     (1995) (see the definitions below) and its normal p-value under `alternative`,
#'     whatever the inference; the test itself under `inference = "analytical"`.
#'   * `perm_mean`, `perm_var`, `perm_skew`, `perm_kurt`: mean, variance (divisor
#'     `nsim - 1`), skewness and excess kurtosis of the permutation distribution; `NA`
#'     where `nsim` does not define them (the mean with `nsim = 0`, the others with
#'     `nsim < 2`).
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
#'   `threads` (the count used), `scale`, `inference` (G and G*), `alternative` and the
#'   `call`; they survive subsetting. See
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
#' @seealso [join_counts] for 0/1 data, [local_moran_rate()] for rates, [global_tests] for
#'   the whole map, [tarnwick_result] for printing, plotting and binding the result,
#'   [explore()] for the linked interactive view, [contiguity_weights()] and
#'   [as_tarnwick_weights()] for the weights, [tarnwick_rasters] for rasters,
#'   [local_gstar_spacetime()] for space-time data.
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
                        backend = "threads", checkpoint = NULL, output = NULL,
                        overwrite = FALSE, levels = c(0.001, 0.01, 0.05),
                        alternative = c("two.sided", "greater", "less"), ...) {
  local_call("moran", environment(), match.call(), ...)
}

#' @rdname local_statistics
#' @export
local_moran_bv <- function(x, y, weights, nsim = 999, seed = NULL, alpha = 0.05,
                           mid_p = TRUE, p_adjust = "none", threads = NULL,
                           scale = TRUE, obs = NULL, backend = "threads", checkpoint = NULL,
                           output = NULL, overwrite = FALSE,
                           levels = c(0.001, 0.01, 0.05),
                           alternative = c("two.sided", "greater", "less"), ...) {
  local_call("moran_bv", environment(), match.call(), ...)
}

#' @rdname local_statistics
#' @export
local_geary <- function(x, weights, nsim = 999, seed = NULL, alpha = 0.05, mid_p = TRUE,
                        p_adjust = "none", threads = NULL, scale = TRUE, obs = NULL,
                        backend = "threads", checkpoint = NULL, output = NULL,
                        overwrite = FALSE, levels = c(0.001, 0.01, 0.05),
                        alternative = c("two.sided", "greater", "less"), ...) {
  local_call("geary", environment(), match.call(), ...)
}

#' @rdname local_statistics
#' @export
local_geary_mv <- function(x, weights, nsim = 999, seed = NULL, alpha = 0.05,
                           mid_p = TRUE, p_adjust = "none", threads = NULL,
                           scale = TRUE, obs = NULL, backend = "threads", checkpoint = NULL,
                           output = NULL, overwrite = FALSE,
                           levels = c(0.001, 0.01, 0.05),
                           alternative = c("two.sided", "greater", "less"), ...) {
  local_call("geary_mv", environment(), match.call(), ...)
}

#' @rdname local_statistics
#' @export
local_g <- function(x, weights, nsim = 999, seed = NULL, alpha = 0.05, mid_p = TRUE,
                    p_adjust = "none", threads = NULL, obs = NULL, backend = "threads",
                    checkpoint = NULL, output = NULL, overwrite = FALSE,
                    levels = c(0.001, 0.01, 0.05),
                    alternative = c("two.sided", "greater", "less"),
                    inference = c("held", "analytical"), ...) {
  local_call("g", environment(), match.call(), ...)
}

#' @rdname local_statistics
#' @export
local_gstar <- function(x, weights, nsim = 999, seed = NULL, alpha = 0.05, mid_p = TRUE,
                        p_adjust = "none", threads = NULL, obs = NULL, backend = "threads",
                        checkpoint = NULL, output = NULL, overwrite = FALSE,
                        levels = c(0.001, 0.01, 0.05),
                        alternative = c("two.sided", "greater", "less"),
                        inference = c("drawn", "held", "analytical"), ...) {
  local_call("gstar", environment(), match.call(), ...)
}
