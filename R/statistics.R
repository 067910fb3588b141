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
               classes = c("Hot spot", "Cold spot", "Not significant"))
)

quadrant_levels <- list(
  moran = c("High-High", "Low-Low", "Low-High", "High-Low"),
  geary = c("Positive", "Negative"), geary_mv = c("Positive", "Negative"),
  getis_ord = c("High", "Low")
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
  cols <- if (kind == "geary_mv") numeric_columns(inputs$x, graph$n)
          else Map(numeric_column, inputs, names(inputs), graph$n)
  ids <- observation_ids(graph, cols)
  excluded <- exclude_nonfinite(cols, ids)
  if (info$family == "getis_ord") warn_negative(cols[[1]], excluded)
  scale <- set$scale && info$family != "getis_ord"
  cols <- lapply(cols, prepare_values, excluded = excluded, scale = scale)
  data <- switch(kind, moran = list(cols$x, cols$x), geary_mv = list(unname(cols)),
                 unname(cols))
  pos <- resolve_obs(obs, graph, ids)
  out <- spread_routine(routine_of(kind), graph, data, excluded, set, pos)
  # A subset is shaped among placeholders for the other observations, then picked out.
  if (!is.null(pos)) out <- expand_rows(out, pos, graph$n, codes_of(kind))
  res <- shape_result(kind, out, graph, data, excluded, set, call, ids)
  if (!is.null(pos)) res <- select_rows(res, pos)
  if (kind == "geary_mv") attr(res, "variables") <- names(cols)
  res
}


# ---------------------------------------------------------------------------------------
# The call and its result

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

# The facts of the five .Call routines that R code needs, in one place: per routine the
# statistics it computes, its arguments in order, the names of its result elements in
# order, its cluster codes by name and the codes that a p-value above alpha clears. They
# mirror the routine table and the code enums of the native library (src/routines.cpp,
# src/codes.h).

routine_table <- local({
  graph <- c("row_ptr", "col_idx", "weights")
  settings <- c("na_flag", "nperm", "seed", "nthreads", "alpha", "mid_p")
  inference <- c("p_val", "mean", "var", "skew", "kurt", "cluster")
  quadrants <- c(high_high = 1L, low_low = 2L, low_high = 3L, high_low = 4L)
  geary <- c(positive_high_high = 1L, positive_low_low = 2L, positive_other = 3L,
             negative = 4L)
  missing_six <- c(missing = 5L, no_neighbours = 6L)
  missing_four <- c(missing = 3L, no_neighbours = 4L)
  high_low <- c(high = 1L, low = 2L)
  # Code 3 of local G and G*: an excluded observation or a zero denominator.
  g_rest <- c(undefined = 3L, missing = 3L, no_neighbours = 4L)
  entry <- function(kinds, data, stat, result, codes, clearable) {
    list(kinds = kinds, args = c(graph, data, settings), data = data,
         stat = stat, result = result, codes = codes, clearable = unname(codes[clearable]))
  }
  list(
    r_bi_localmoran = entry(c("moran", "moran_bv"), c("x", "y"), "bimoran",
                            c("bimoran", "sp_lag", "p_val", "cluster", "mean", "var",
                              "skew", "kurt"),
                            c(quadrants, missing_six), names(quadrants)),
    r_localgeary = entry("geary", "x", "geary", c("geary", inference),
                         c(geary, missing_six), names(geary)),
    r_localmultigeary = entry("geary_mv", "x_list", "geary", c("geary", inference),
                              c(positive = 1L, negative = 2L, missing_four),
                              c("positive", "negative")),
    r_localg = entry("g", "x", "g_val", c("g_val", inference), c(high_low, g_rest),
                     names(high_low)),
    r_localgstar = entry("gstar", "x", "gstar_val", c("gstar_val", inference),
                         c(high_low, g_rest), names(high_low))
  )
})

# The routine that computes a statistic ("moran", "moran_bv", "geary", "geary_mv", "g",
# "gstar").
routine_of <- function(kind) {
  hit <- vapply(routine_table, function(r) kind %in% r$kinds, logical(1))
  names(routine_table)[hit]
}
