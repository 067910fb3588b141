# Package-level documentation and the native library.

#' tarnwick: fast, reproducible local spatial-association statistics
#'
#' Nine local statistics with conditional-permutation inference on all cores: local
#' Moran ([local_moran()]), bivariate local Moran ([local_moran_bv()]), local Geary
#' ([local_geary()]), multivariate local Geary ([local_geary_mv()]), local G
#' ([local_g()]), local G* ([local_gstar()]), and for binary data the local join count,
#' its bivariate form and the co-location count ([local_join_count()]). Each observation
#' draws its permutations from its own random stream, so a result is identical bit for
#' bit for any number of threads and on any machine. Every test is two-sided by default
#' and one-sided with `alternative = "greater"` or `"less"`.
#'
#' Beside them, the families built on the same engine: local Moran of empirical Bayes
#' rates ([local_moran_rate()]); the global tests of Moran's I, Geary's c, G and join
#' counts ([global_moran()], [global_g()], [global_join_count()]) and their correlograms
#' ([correlogram()]); the neighbour match test ([neighbour_match_test()]); and over
#' space-time cubes ([spacetime_cube()]) the space-time G* and local Moran, emerging hot
#' spots and space-time outliers ([emerging_hotspots()], [spacetime_outliers()]) with
#' the Mann-Kendall trend test ([mann_kendall()]).
#'
#' Neighbours are built from sf geometry ([contiguity_weights()], [knn_weights()],
#' [distance_weights()]) or for regular grids ([grid_weights()]), or come from spdep
#' (`listw`, `nb`), Matrix sparse matrices or base matrices; [as_tarnwick_weights()]
#' converts them once for reuse. Results are data frames of class [tarnwick_result] with
#' `print`, `summary` and `plot` (cluster maps with sf geometry) methods; they bind back
#' to sf objects under prefixed column names ([tarnwick_sf]), and
#' [cluster_colors()] gives the class colours to other plotting packages. A terra
#' `SpatRaster` goes in and comes out as a raster with a categorical cluster layer
#' ([tarnwick_rasters]). How every class is decided, and how the definitions differ
#' from spdep's, is described in [local_statistics].
#'
#' @section Options:
#' `tarnwick.threads`: the default number of threads (otherwise all cores, capped by the
#' `OMP_THREAD_LIMIT` environment variable).
#'
#' @examples
#' # Hot and cold spots on a 10 x 10 grid with rook neighbours (binary weights).
#' w <- grid_weights(10, 10, "rook")
#' # cells row by row from the top left: row and column of each
#' r <- rep(1:10, each = 10)
#' c <- rep(1:10, times = 10)
#' x <- r + c + 3 * sin(1:100)
#' res <- local_gstar(x, w, nsim = 199, seed = 1, threads = 1)
#' summary(res)
#' table(res$cluster, res$quadrant)
#'
#' @useDynLib tarnwick, .registration = TRUE
"_PACKAGE"
