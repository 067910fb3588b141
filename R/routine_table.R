# The facts of the local .Call routines that R code needs, in one place: per routine the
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
                         c(high_low, g_rest), names(high_low)),
    # Beside the five: the local join count; x the focal, y the counted 0/1 indicator.
    r_localjc = entry(c("join_count", "join_count_bv", "colocation"), c("x", "y"), "jc",
                      c("jc", inference),
                      c(join_cluster = 1L, not_tested = 2L, missing_four), "join_cluster")
  )
})

# The global tests' routines and their argument counts: one value and the permuted values,
# nothing per observation.
global_routines <- c(r_global_moran = 8L, r_global_geary = 8L)

# The routine that computes a statistic ("moran", "moran_bv", "geary", "geary_mv", "g",
# "gstar").
routine_of <- function(kind) {
  hit <- vapply(routine_table, function(r) kind %in% r$kinds, logical(1))
  names(routine_table)[hit]
}
