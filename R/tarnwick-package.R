# Package-level documentation and the native library.

#' tarnwick: fast, reproducible local spatial-association statistics
#'
#' Local Moran ([local_moran()]), bivariate local Moran ([local_moran_bv()]), local
#' Geary ([local_geary()]), multivariate local Geary ([local_geary_mv()]), local G
#' ([local_g()]) and local G* ([local_gstar()]) with conditional-permutation inference
#' on all cores. Each observation draws its permutations from its own random stream, so
#' a result is identical bit for bit for any number of threads and on any machine.
#'
#' Neighbours come from spdep (`listw`, `nb`), from Matrix sparse matrices or base
#' matrices; [as_tarnwick_weights()] converts them once for reuse. Results are data
#' frames of class [tarnwick_result] with `print`, `summary` and `plot` (cluster maps
#' with sf geometry) methods; [cluster_colors()] gives the class colours to other
#' plotting packages. How every class is decided, and how the definitions differ from
#' spdep's, is described in [local_statistics].
#'
#' @section Options:
#' `tarnwick.threads`: the default number of threads (otherwise all cores, capped by the
#' `OMP_THREAD_LIMIT` environment variable).
#'
#' @examples
#' # Hot and cold spots on a 10 x 10 grid with rook neighbours (binary weights).
#' rc <- expand.grid(r = 1:10, c = 1:10)
#' m <- outer(1:100, 1:100, function(i, j)
#'   as.numeric(abs(rc$r[i] - rc$r[j]) + abs(rc$c[i] - rc$c[j]) == 1))
#' x <- rc$r + rc$c + 3 * sin(1:100)
#' res <- local_gstar(x, m, nsim = 199, seed = 1, threads = 1)
#' summary(res)
#' table(res$cluster, res$quadrant)
#'
#' @keywords internal
#' @useDynLib tarnwick, .registration = TRUE
"_PACKAGE"
