# Package-level documentation and the native library.

#' tarnwick: fast, reproducible local spatial-association statistics
#'
#' Bivariate local Moran ([local_moran_bv()]), local Geary ([local_geary()]),
#' multivariate local Geary ([local_geary_mv()]), local G ([local_g()]) and local G*
#' ([local_gstar()]) with conditional-permutation inference on all cores. Each
#' observation draws its permutations from its own random stream, so a result is
#' identical bit for bit for any number of threads and on any machine.
#'
#' Neighbours come from spdep (`listw`, `nb`), from Matrix sparse matrices or base
#' matrices; [as_tarnwick_weights()] converts them once for reuse. Results are data
#' frames of class [tarnwick_result] with `print`, `summary` and `plot` (cluster maps
#' with sf geometry) methods.
#'
#' @section Options:
#' `tarnwick.threads`: the default number of threads (otherwise all cores, capped by the
#' `OMP_THREAD_LIMIT` environment variable).
#'
#' @keywords internal
#' @useDynLib tarnwick, .registration = TRUE
"_PACKAGE"
