# One record per statistic: everything the R layer knows about it. The user functions,
# the result's classes, the p-values and their tails, the methods and plots, rasters,
# space-time steps and backends read these records and never test which statistic they
# hold; the global tests have records of their own (global_records, below).
#
# Adding a statistic: add its native routine (a policy on the engine, registered in the
# library's routine table, which routine_table() reads), add a record below (the helpers
# moran_record(), getis_ord_record() and join_count_record() fill the fields a family
# shares), a user function whose body is local_call(), and test both. A record holds
# (fields without a default are required):
#   name          the name printed in titles and warnings ("local Moran")
#   fun           the user function, whose body is local_call() ("local_moran")
#   routine       the registered .Call routine; its arguments, result elements and codes
#                 come from the library's own table (routine_table())
#   family        a label for statistics that share their rules ("moran", "geary", ...);
#                 no code reads it: every rule a family shares is a field below
#   inputs        the data arguments of the user function, as the routine takes them
#                 after the graph: "x", c("x", "y"), or "columns" (several variables in
#                 x, passed as one list)
#   shape         function(cols) of the checked, prepared variables (named by `inputs`,
#                 or one per column) to the routine's data arguments
#   scales        whether the user's `scale` applies
#   unscaled      how prepare_values() treats the values when they are not standardised:
#                 "given", "centre" (a statistic that does not change under a shift) or
#                 "ratio" (one that does not change under a common factor; always used)
#   positive      whether the statistic is meant for positive values (a warning otherwise)
#   neighbours    how "No neighbours" is decided: "graph" (no usable neighbour entry) or
#                 "code" (the routine's no_neighbours code); with zero_total = TRUE also
#                 usable neighbours whose weights total exactly 0
#   undefined     whether the routine's "undefined" code marks an undefined statistic
#                 (besides a statistic that is NaN)
#   nan_overflow  whether a NaN statistic can only come from values too large for it (a
#                 warning says so); FALSE where NaN has a cause of its own
#   non_negative  whether the statistic is a sum of non-negative terms (a value below 0
#                 is rounding, shown as 0, in rows without negative weights)
#   not_tested    whether the routine's not_tested code marks observations it does not
#                 test (class "Not tested")
#   coerce        NULL or function(input) applied to each data argument as the user gave it
#   values        NULL or function(column) applied to each checked variable (its checks)
#   check         NULL or function(data, graph, excluded, set) run on the routine's data
#                 before the call (errors and caveats that need all of it)
#   derive        NULL or function(data, graph, excluded, set) giving the routine's data
#                 from the shaped data, on the whole graph before any subset or chunk (what
#                 a statistic needs from rows other than the tested ones: LOSH's residuals)
#   quadrants     the levels of the result's `quadrant` column
#   classes       the classes of a significant test, in level order
#   extra         classes of tested observations without a direction ("Undetermined")
#   classify      function(ctx) giving each observation's quadrant and class (see
#                 classes.R for the context and the shared rules)
#   columns       extra columns of the result frame ("x", "lag"), see result_frame()
#   alternatives  the `alternative`s the user function takes, its default first
#   graded        whether the result has the graded hot and cold spots of hot-spot maps
#                 (`bin` and `hotspot`, from the side of the quadrant and the p-value)
#   global_codes  whether the routine's codes depend on every observation's statistic
#                 (then a subset or a chunk gets them from a whole observed pass)
#   plot          the scatter plot of plot() and autoplot() (type "scatter"): "moran" (x
#                 against the lag, the Moran scatter plot) or "p_value" (the statistic
#                 against its p-value)
#   scatter_moran whether the Moran scatter plot also prints the global Moran's I of the
#                 weights as given (attribute "global_moran"; the univariate Moran only)
#   inferences    NULL, or the routine of each `inference` the user function takes, named,
#                 its default first ("analytical" runs no permutations)
#   inference_notes  NULL, or words for the settings line of a result, named by inference
#                 ("own value drawn"); an inference without a note prints nothing
#   z_star        NULL, or whether the analytical z is G*'s (TRUE) or G's (FALSE): the
#                 result then carries `z_analytical` and `p_analytical`
#   greater       the tail of the permutations that `alternative = "greater"` asks about:
#                 "upper" (the statistic large: Moran's I, G, a join count) or "lower" (the
#                 statistic small: Geary's c, whose small values are positive association)
#   folded        the rule of the routine's own p-value: "smaller_tail" (doubled, it is
#                 the two-sided p-value, so no counts of the draws are needed),
#                 "side_of_mean" (Geary) or "upper_tail" (the join count); see
#                 src/tail_rules.h
#   side_classes  NULL, or the class of a significant test by its quadrant, named by
#                 quadrant (used where results are classified again after an adjustment
#                 over several calls, as the space-time steps are); NULL where the class
#                 needs more than the quadrant (Geary)
#   palette       the colours of the record's classes (and its extra ones), named by
#                 class; a class shared by several records has one colour in all of them
#                 (cluster_palette, below, gathers them)
statistic_record <- function(name, fun = NULL, routine, family, inputs, shape, scales, unscaled,
                             positive = FALSE, neighbours, zero_total = FALSE,
                             undefined = FALSE, nan_overflow = TRUE, non_negative = FALSE,
                             not_tested = FALSE, coerce = NULL, values = NULL, check = NULL,
                             derive = NULL, quadrants, classes, extra = character(0), classify,
                             columns = character(0),
                             alternatives = c("two.sided", "greater", "less"),
                             graded = FALSE, global_codes = FALSE, plot = "p_value",
                             scatter_moran = FALSE, inferences = NULL,
                             inference_notes = NULL, z_star = NULL, greater = "upper",
                             folded, side_classes = NULL, palette) {
  list(name = name, fun = fun, routine = routine, family = family, inputs = inputs,
       shape = shape,
       scales = scales, unscaled = unscaled, positive = positive, neighbours = neighbours,
       zero_total = zero_total, undefined = undefined, nan_overflow = nan_overflow,
       non_negative = non_negative, not_tested = not_tested, coerce = coerce,
       values = values, check = check, derive = derive, quadrants = quadrants,
       classes = classes, extra = extra, classify = classify, columns = columns,
       alternatives = alternatives, graded = graded,
       global_codes = global_codes, plot = plot, inferences = inferences, z_star = z_star,
       scatter_moran = scatter_moran, inference_notes = inference_notes,
       greater = match.arg(greater, c("upper", "lower")),
       folded = match.arg(folded, c("smaller_tail", "side_of_mean", "upper_tail")),
       side_classes = side_classes, palette = palette)
}

moran_quadrants <- c("High-High", "Low-Low", "Low-High", "High-Low")

# The Moran statistics: the routine's quadrant code is the class.
moran_record <- function(name, fun, inputs, shape, scatter_moran = FALSE) {
  statistic_record(name = name, fun = fun, routine = "r_bi_localmoran", family = "moran",
                   inputs = inputs, shape = shape, scales = TRUE, unscaled = "given",
                   neighbours = "graph",
                   quadrants = moran_quadrants, classes = moran_quadrants,
                   extra = "Undetermined", classify = classify_quadrant,
                   columns = c("x", "lag"), plot = "moran", scatter_moran = scatter_moran,
                   folded = "smaller_tail",
                   side_classes = stats::setNames(moran_quadrants, moran_quadrants),
                   palette = c("High-High" = "#d7191c", "Low-Low" = "#2c7bb6",
                               "Low-High" = "#abd9e9", "High-Low" = "#f4a582",
                               "Undetermined" = "#fff2ae"))
}

# G and G*: hot and cold spots against the observation's own permutation mean (or, under
# the analytical inference, by the sign of the z).
getis_ord_record <- function(name, fun, inferences, z_star, inference_notes = NULL) {
  statistic_record(name = name, fun = fun, routine = inferences[[1]], family = "getis_ord",
                   inputs = "x", inferences = inferences, z_star = z_star,
                   inference_notes = inference_notes, folded = "smaller_tail",
                   side_classes = c(High = "Hot spot", Low = "Cold spot"),
                   # The graded hot and cold spots: reds and blues from strong to faint.
                   palette = c("Hot spot" = "#d7191c", "Cold spot" = "#2c7bb6",
                               "Hot spot (99%)" = "#b2182b", "Hot spot (95%)" = "#ef8a62",
                               "Hot spot (90%)" = "#fddbc7", "Cold spot (90%)" = "#d1e5f0",
                               "Cold spot (95%)" = "#67a9cf", "Cold spot (99%)" = "#2166ac"),
                   shape = function(cols) list(cols$x), scales = FALSE, unscaled = "ratio",
                   positive = TRUE, neighbours = "code", undefined = TRUE,
                   nan_overflow = FALSE, quadrants = c("High", "Low"),
                   classes = c("Hot spot", "Cold spot"), classify = classify_hot_cold,
                   graded = TRUE, global_codes = TRUE)
}

# Join counts of binary data: the count of neighbours that are 1 around a focal 1, tested
# only where the focal indicator is 1 (R/joincount.R holds the checks and the caveat).
join_count_record <- function(name, fun, inputs, shape, counted, check_first = NULL) {
  statistic_record(
    name = name, fun = fun, routine = "r_localjc", family = "join_count", inputs = inputs,
    shape = shape, scales = FALSE, unscaled = "given", neighbours = "code",
    not_tested = TRUE, coerce = logical_as_double, values = binary_values,
    check = function(data, graph, excluded, set) {
      if (!is.null(check_first)) check_first(data[[1]], data[[2]], excluded)
      warn_join_count(data[[1]], data[[2]], graph, excluded, set$alpha, counted)
    },
    quadrants = c("High", "Low"), classes = "Join cluster", extra = "Not tested",
    classify = classify_join, alternatives = c("greater", "less", "two.sided"),
    folded = "upper_tail",
    # A cluster of ones is red; untested zeros pale sand, of another hue than the grey of
    # "Not significant".
    palette = c("Join cluster" = "#d7191c", "Not tested" = "#f6e8c3"))
}

statistic_records <- list(
  moran = moran_record("local Moran", "local_moran", "x", function(cols) list(cols$x, cols$x),
                       scatter_moran = TRUE),
  moran_bv = moran_record("bivariate local Moran", "local_moran_bv", c("x", "y"),
                          function(cols) list(cols$x, cols$y)),
  geary = statistic_record(
    name = "local Geary", fun = "local_geary", routine = "r_localgeary", family = "geary",
    inputs = "x",
    shape = function(cols) list(cols$x), scales = TRUE, unscaled = "centre",
    neighbours = "code", zero_total = TRUE, non_negative = TRUE,
    quadrants = c("Positive", "Negative"),
    classes = c("Positive (High-High)", "Positive (Low-Low)", "Positive (Other)",
                "Negative"),
    classify = classify_geary, greater = "lower", folded = "side_of_mean",
    palette = c("Positive (High-High)" = "#d7191c", "Positive (Low-Low)" = "#2c7bb6",
                "Positive (Other)" = "#c2a5cf", "Negative" = "#1a9850")),
  geary_mv = statistic_record(
    name = "multivariate local Geary", fun = "local_geary_mv", routine = "r_localmultigeary",
    family = "geary_mv",
    inputs = "columns", shape = function(cols) list(unname(cols)), scales = TRUE,
    unscaled = "centre", neighbours = "code", zero_total = TRUE, non_negative = TRUE,
    quadrants = c("Positive", "Negative"),
    classes = c("Positive", "Negative"), classify = classify_geary_mv, greater = "lower",
    folded = "side_of_mean",
    # Similar neighbours in purple: no high or low to take red for.
    palette = c("Positive" = "#762a83", "Negative" = "#1a9850")),
  g = getis_ord_record("local G", "local_g", c(held = "r_localg", analytical = "r_localg"),
                       z_star = FALSE),
  gstar = getis_ord_record("local G*", "local_gstar",
                           c(drawn = "r_localgstar_drawn", held = "r_localgstar",
                             analytical = "r_localgstar"), z_star = TRUE,
                           inference_notes = c(drawn = "own value drawn",
                                               held = "own value held")),
  join_count = join_count_record("local join count", "local_join_count", "x",
                                 function(cols) list(cols$x, cols$x), "`x`"),
  join_count_bv = join_count_record("bivariate local join count", "local_join_count_bv",
                                    c("x", "z"),
                                    function(cols) list(cols$x, cols$z), "`z`",
                                    check_exclusive),
  colocation = join_count_record("local co-location count", "local_colocation", "columns",
                                 function(cols) rep(list(colocated(cols)), 2),
                                 "`x` (all variables 1)")
)

statistic_of <- function(kind) statistic_records[[kind]]

# ---------------------------------------------------------------------------------------
# The global tests: one record each, read by R/global.R and R/correlogram.R. A record holds:
#   title         the statistic's name in reports ("Moran's I")
#   plot_title    its name on the plot of its permutations (by default the title)
#   fun           the user function ("global_moran")
#   routine       the registered .Call routine: the observed value and its permutations
#   greater       as for the local statistics: "upper" or "lower", the tail that
#                 `alternative = "greater"` asks about; the z of the normal test points
#                 the same way (positive z is evidence for "greater")
#   moments       NULL, or function(n, N, S0, S1, S2, b2, z) giving the analytical
#                 `expectation` and `variance` under randomisation (n the observations
#                 counted, N the usable ones, z the centred values); global_g() has its
#                 own moments
#   n_factor      NULL, or function(n, N): the factor of the statistic and its permutations
#                 when observations without neighbours leave n (adjust.n)
#   weights_line  whether the report says that the weights were used as given
#   words         the words of the report for "greater" and "less"
global_record <- function(title, fun, routine, greater = "upper", plot_title = title,
                          moments = NULL, n_factor = NULL, weights_line = FALSE,
                          words = c(greater = "positive association",
                                    less = "negative association")) {
  list(title = title, plot_title = plot_title, fun = fun, routine = routine,
       greater = match.arg(greater, c("upper", "lower")), moments = moments,
       n_factor = n_factor, weights_line = weights_line, words = words)
}

global_records <- list(
  moran = global_record("Moran's I", "global_moran", "r_global_moran",
                        moments = moran_moments, n_factor = function(n, N) n / N,
                        weights_line = TRUE),
  geary = global_record("Geary's c", "global_geary", "r_global_geary", greater = "lower",
                        moments = geary_moments, n_factor = function(n, N) (n - 1) / (N - 1)),
  g = global_record("G (Getis-Ord)", "global_g", "r_global_g", plot_title = "Getis-Ord G",
                    words = c(greater = "high values concentrate",
                              less = "low values concentrate"))
)

global_of <- function(kind) global_records[[kind]]

# The quantile LISA: the local join count of the indicator of a chosen quantile (and, over
# several variables, the co-location count of their indicators), made by the user
# functions in R/quantile.R before this path; the routine and its inference are the join
# count's.
quantile_lisa_record <- function(name, fun, inputs, shape) {
  statistic_record(
    name = name, fun = fun, routine = "r_localjc", family = "join_count", inputs = inputs,
    shape = shape, scales = FALSE, unscaled = "given", neighbours = "code",
    not_tested = TRUE,
    check = function(data, graph, excluded, set)
      warn_join_count(data[[1]], data[[2]], graph, excluded, set$alpha,
                      "`x` in its chosen quantile",
                      c(none = "Many tied values can leave a quantile empty: choose another `q`.",
                        frequent = "Choose a quantile that holds fewer of them (a larger `k`).")),
    quadrants = c("High", "Low"), classes = "Quantile cluster", extra = "Not tested",
    classify = classify_quantile, alternatives = c("greater", "less", "two.sided"),
    folded = "upper_tail",
    # Observations of the chosen quantile among their own: dark orange.
    palette = c("Quantile cluster" = "#d95f02", "Not tested" = "#f6e8c3"))
}
statistic_records$quantile_lisa <- quantile_lisa_record(
  "quantile LISA", "local_quantile_lisa", "x", function(cols) list(cols$x, cols$x))
statistic_records$quantile_lisa_mv <- quantile_lisa_record(
  "multivariate quantile LISA", "local_quantile_lisa_mv", "columns",
  function(cols) rep(list(Reduce(`*`, cols)), 2))

# LOSH (R/losh.R): the values and the exponent give the residuals on the whole graph, which
# the routine reads with their flags; H is a ratio of sums of non-negative residuals, tested
# on its upper tail by default.
statistic_records$losh <- statistic_record(
  name = "LOSH", fun = "local_losh", routine = "r_losh", family = "losh", inputs = "x",
  shape = losh_shape, derive = losh_residuals, scales = FALSE, unscaled = "given",
  neighbours = "code", zero_total = TRUE, undefined = TRUE, nan_overflow = FALSE,
  non_negative = TRUE,
  quadrants = c("High", "Low"), classes = c("High variance", "Low variance"),
  classify = classify_losh, alternatives = c("greater", "less", "two.sided"),
  folded = "upper_tail",
  # Volatile neighbourhoods orange, uniform ones teal (not the red and blue of levels).
  palette = c("High variance" = "#e66101", "Low variance" = "#018571"))

# The colours of every class the package draws: the records' own, then those of the
# observations that any statistic can have. Observations without a test are the quietest
# tones: no value at all is left blank, no neighbour a pale grey-violet, so that neither
# stands out over the classes.
cluster_palette <- local({
  own <- do.call(c, unname(lapply(statistic_records, `[[`, "palette")))
  own <- own[!duplicated(names(own))]
  c(own, "Not significant" = "#d9d9d9", "Undefined" = "#dfc27d",
    "No neighbours" = "#e7e1ef", "Missing" = "#ffffff")
})

# The record of a statistic under the user's `inference` (NULL: its default): the routine
# of that inference, and the inference itself as `rec$inference`.
with_inference <- function(rec, inference = NULL) {
  if (is.null(rec$inferences)) return(rec)
  choices <- names(rec$inferences)
  inference <- if (is.null(inference) || identical(inference, choices)) choices[1]
               else check_choice(inference, choices, arg = "inference")
  rec$routine <- rec$inferences[[inference]]
  rec$inference <- inference
  rec
}

# The classes of a test, then those of observations without a usable test.
cluster_levels <- function(rec) {
  c(rec$classes, "Not significant", rec$extra, "Undefined", "No neighbours", "Missing")
}

# The routine's codes of a statistic, by name.
codes_of <- function(rec) routine_table[[rec$routine]]$codes

# The name of the statistic's own element in the routine's result.
value_of <- function(rec) routine_table[[rec$routine]]$stat

# ---------------------------------------------------------------------------------------
# The one path of every user function: values in, routine called, result shaped.

# The body of a user function: `env` is its frame, `call` its call and `...` its dots.
# Its settings are checked, a raster goes to the raster path, and the record's statistic
# runs on its data arguments.
local_call <- function(kind, env, call, ...) {
  rec <- statistic_of(kind)
  arg <- function(name, absent = NULL)
    if (exists(name, envir = env, inherits = FALSE)) get(name, envir = env) else absent
  check_call_style(rec$fun, arg("nsim"), ...)
  if (inherits(arg("x"), "SpatRaster"))
    return(raster_local(kind, sys.function(sys.parent()), env))
  set <- read_settings(arg("nsim"), arg("seed"), arg("alpha"), arg("mid_p"), arg("p_adjust"),
                       arg("threads"), arg("scale", FALSE))
  set$levels <- check_significance_levels(arg("levels"), "levels")
  set$alternative <- match_alternative(arg("alternative"), rec$alternatives)
  inputs <- mget(if (identical(rec$inputs, "columns")) "x" else rec$inputs, envir = env)
  run_statistic(kind, inputs, arg("weights"), set, call, arg("obs"), arg("backend"),
                arg("threads"), arg("checkpoint"), inference = arg("inference"),
                output = check_output(arg("output"), arg("overwrite", FALSE)))
}

# `inference`: NULL (the statistic's default) or one of the record's inferences.
run_statistic <- function(kind, inputs, weights, set, call, obs = NULL,
                          backend = "threads", threads = NULL, checkpoint = NULL,
                          inference = NULL, output = NULL) {
  rec <- with_inference(statistic_of(kind), inference)
  set$inference <- rec$inference
  # The analytical inference draws nothing: the routine gives the statistic and codes.
  if (identical(rec$inference, "analytical")) set$nperm <- 0L
  set$spread <- spread_settings(backend, threads, checkpoint)
  graph <- as_tarnwick_weights(weights)
  if (!is.null(rec$coerce)) inputs <- lapply(inputs, rec$coerce)
  cols <- if (identical(rec$inputs, "columns")) numeric_columns(inputs$x, graph$n)
          else Map(numeric_column, inputs, names(inputs), graph$n)
  ids <- observation_ids(graph, cols)
  excluded <- exclude_nonfinite(cols, ids)
  if (rec$positive) warn_negative(cols[[1]], excluded)
  if (!is.null(rec$values)) cols <- lapply(cols, rec$values)
  how <- if (set$scale && rec$scales) "standardise" else rec$unscaled
  cols <- lapply(cols, prepare_values, excluded = excluded, how = how)
  data <- rec$shape(cols)
  if (!is.null(rec$check)) rec$check(data, graph, excluded, set)
  if (!is.null(rec$derive)) data <- rec$derive(data, graph, excluded, set)
  pos <- resolve_obs(obs, graph, ids)
  # A result that goes to a file: chunk by chunk, never held whole (R/output.R).
  if (!is.null(output))
    return(output_result(rec, kind, graph, data, excluded, set, call, ids, pos, cols, output))
  # A test that reads the counts of the draws runs the subset form, which returns them.
  counted <- needs_counts(rec, set)
  out <- spread_routine(rec, graph, data, excluded, set,
                        if (counted && is.null(pos)) seq_len(graph$n) else pos)
  out$p_folded <- out$p_val
  if (!identical(set$inference, "analytical"))
    out$p_val <- p_of_alternative(out, rec, set)
  if (!is.null(rec$z_star)) out <- with_analytical_z(out, rec, graph, data, excluded, set, pos)
  # The team that ran, as the routine reports it.
  ran <- attr(out, "threads")
  workers <- attr(out, "workers")
  # A subset is shaped among placeholders for the other observations, then picked out.
  if (!is.null(pos)) out <- expand_rows(out, pos, graph$n, codes_of(rec))
  res <- shape_result(rec, kind, out, graph, data, excluded, set, call, ids)
  if (!is.null(pos)) res <- select_rows(res, pos)
  attr(res, "threads") <- ran %||% set$threads
  if (!is.null(workers)) attr(res, "workers") <- workers
  if (identical(rec$inputs, "columns")) attr(res, "variables") <- names(cols)
  if (rec$scatter_moran && is.null(pos))
    attr(res, "global_moran") <- scatter_global_moran(graph, data[[1]], excluded, set,
                                                      sum(res$cluster %in% "No neighbours"))
  res
}

# The analytical z of G or G* (rec$z_star) at the positions `pos` (NULL: all) and its
# normal p-value under the call's alternative; under the analytical inference these are
# the test (and no permutation p-value is folded).
with_analytical_z <- function(out, rec, graph, data, excluded, set, pos = NULL) {
  targets <- if (!is.null(pos)) sort(pos)
  alternative <- match(set$alternative %||% "two.sided", alternatives) - 1L
  # The library's z and its normal p-value under the alternative ("greater": a hot spot).
  zp <- call_native("r_localg_z",
                    list(graph$row_ptr, graph$col_idx, graph$weights, data[[1]],
                         as.integer(excluded), rec$z_star, set$threads,
                         if (!is.null(targets)) as.integer(targets), alternative),
                    c("row_ptr", "col_idx", "weights", "x", "na_flag", "star", "nthreads",
                      "obs", "alternative"))
  keep <- if (!is.null(pos)) match(pos, targets) else seq_along(zp$z)
  z <- zp$z[keep]
  out$z_analytical <- z
  out$p_analytical <- zp$p[keep]
  if (identical(set$inference, "analytical")) {
    out$p_val <- out$p_analytical
    out$p_folded <- rep(NA_real_, length(z))
  }
  out
}

# The routine is asked for its codes uncleared (no p-value exceeds an alpha of 1); the
# classes are decided afterwards in R, on the adjusted p-values.
call_routine <- function(routine, graph, data, excluded, set, mid_p = set$mid_p, obs = NULL) {
  # With obs (sorted positions), the routine's subset form: results for those rows only.
  facts <- routine_table[[routine]]
  if (!is.null(obs)) facts <- facts$subset
  if (!is.null(obs)) routine <- facts$routine
  args <- c(list(graph$row_ptr, graph$col_idx, graph$weights), data,
            list(as.integer(excluded), set$nperm, set$seed, set$threads, 1, mid_p),
            if (!is.null(obs)) list(as.integer(obs)))
  call_native(routine, args, facts$args)
}

# Every .Call of a statistic, local or global: the library's refusal as the user's error
# (native_error(), `arg_names` the routine's arguments in order), and R's own errors inside
# the routine (an allocation R refuses) with their text as it is.
call_native <- function(routine, args, arg_names) {
  out <- tryCatch(do.call(.Call, c(list(routine), args, list(PACKAGE = "tarnwick"))),
                  error = identity)
  if (!inherits(out, "error")) return(out)
  if (inherits(out, "tarnwick_native_error")) native_error(out, arg_names)
  tarnwick_error(conditionMessage(out), kind = "library")
}

# The library's error, by kind and argument position, as the user's: the position names
# the routine's argument (`args`, the routine's in order), and that the user's (the graph
# is `weights`, the settings have their R names). The library's text is kept as it is.
native_error <- function(e, args) {
  arg <- if (e$argument >= 1L) args[e$argument]
  user_arg <- if (length(arg) && !is.na(arg))
    switch(arg, row_ptr = , col_idx = , weights = "weights", x_list = , na_flag = "x",
           nperm = "nsim", nthreads = "threads", arg)
  text <- conditionMessage(e)
  switch(e$kind,
         graph = weights_error(paste0(toupper(substring(text, 1, 1)), substring(text, 2), ".")),
         memory = tarnwick_error(text, kind = "memory"),
         workspace = tarnwick_error(
           "`nsim` permutations on `threads` threads need more memory than the process has.",
           paste0(toupper(substring(text, 1, 1)), substring(text, 2), "."),
           "Use a smaller `nsim` or fewer `threads`.", kind = "memory", arg = "nsim"),
         tarnwick_error(paste0("The library refused `", user_arg %||% "an argument", "`."),
                        paste0(toupper(substring(text, 1, 1)), substring(text, 2), "."),
                        kind = "argument", arg = user_arg))
}

# ---------------------------------------------------------------------------------------
# The routines

# The facts of the local .Call routines that R code needs, per routine: its arguments in
# order (`args`, the data arguments `data`), the name of the statistic's element (`stat`),
# the names of its result elements in order (`result`), its cluster codes by name
# (`codes`), the codes that a p-value above alpha clears (`clearable`) and its subset form
# (`subset`: the routine with "_obs", which takes `obs` last and returns the elements for
# those observations, then the tail counts n_below, n_tied, n_above). Read from the
# library's own routine table when the package loads (.onLoad()), so there is no copy to
# keep in step.
routine_table <- NULL

# The global tests' routines and their argument counts: one value and the permuted values,
# nothing per observation.
global_routines <- c(r_global_moran = 8L, r_global_geary = 8L, r_global_g = 8L,
                     r_global_joins = 9L)
