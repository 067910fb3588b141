# The local neighbour match test: the overlap of each observation's nearest neighbours in
# attribute space and in geographic space, with its hypergeometric probability, and its
# map. The attribute neighbours from the library's k-d tree; never changes its inputs.

#' Local neighbour match test
#'
#' Do observations that are alike (close in the space of one or several variables) lie
#' close together on the map? For each observation i, the test (Anselin and Li 2020)
#' takes its k nearest neighbours in attribute space and its k nearest neighbours in
#' geographic space and counts how many are in both, the cardinality \eqn{v_i}
#' (\eqn{0 \le v_i \le k}{0 <= v_i <= k}).
#'
#' If the attribute neighbours were k observations drawn at random from the \eqn{n - 1}
#' others, \eqn{v_i} would be hypergeometric: the chance of exactly v common neighbours is
#' \deqn{P(v) = \binom{k}{v} \binom{n - 1 - k}{k - v} \Big/ \binom{n - 1}{k},}{P(v) =
#'   choose(k, v) choose(n - 1 - k, k - v) / choose(n - 1, k),}
#' the `probability` of the literature (and of GeoDa's and rgeoda's test); `p_value` is
#' the chance of v or more, \eqn{\sum_{u \ge v} P(u)}{sum_(u >= v) P(u)}, the upper tail
#' that a test for too large an overlap reads. An observation with \eqn{v_i = 0} has no
#' evidence and gets probability and p-value `NA` (as in GeoDa).
#'
#' The variables are standardised first (`scale = TRUE`; mean 0, standard deviation 1)
#' and attribute distance is Euclidean; geographic neighbours are the k nearest features
#' of [knn_weights()] (centroids for polygons; great-circle distances for longitude and
#' latitude). Ties in attribute distance go to the observation listed first. The
#' attribute neighbours come from a k-d tree, compiled: exactly the neighbours that a
#' comparison of all pairs finds (squared differences summed over the variables in
#' order), in about \eqn{n \log n}{n log n} for a few variables (10^5 observations of two
#' variables take well under a second). The geographic neighbours are the sets of
#' [knn_weights()], on the plane from the same tree (ties to the lower index, as there),
#' on longitude and latitude from its great-circle search. (Where two distances differ by
#' rounding only, as for coordinates rounded to a grid of decimals, spdep's search, which
#' knn_weights() uses, may take the other one.)
#'
#' @param x Numeric variables: a vector, matrix or data frame, one row per observation,
#'   without missing values.
#' @param geometry The features: sf, sfc, or a two-column coordinate matrix.
#' @param k Number of nearest neighbours in both spaces, a whole number from 1 to
#'   \eqn{n - 2}.
#' @param scale Standardise each variable first.
#' @param threads Threads for the attribute search (as for [local_statistics]); the
#'   neighbours are the same for any number.
#' @return A data frame of class `"tarnwick_match"`, one row per observation, with
#'   `cardinality`, `probability` and `p_value`; its attributes hold `k`. `plot(res,
#'   geometry)` maps the cardinality (darker for more common neighbours), with the
#'   observations of p-value at most `alpha` outlined.
#' @references
#' Anselin, L. and Li, X. (2020). Tobler's law in a multivariate world. *Geographical
#' Analysis*, 52(4), 494-510.
#' @examples
#' set.seed(1)
#' pts <- cbind(rep(1:10, 10), rep(1:10, each = 10))
#' x <- cbind(pts[, 1] + rnorm(100, sd = 0.5), rnorm(100))
#' res <- neighbour_match_test(x, pts, k = 4)
#' head(res)
#' table(res$cardinality)
#' @export
neighbour_match_test <- function(x, geometry, k = 6, scale = TRUE, threads = NULL) {
  if (is.data.frame(x)) x <- as.matrix(x)
  if (!is.matrix(x)) x <- matrix(x, ncol = 1L)
  if (!is.numeric(x) || anyNA(x) || !all(is.finite(x)))
    tarnwick_error("`x` must hold finite numbers only.",
                   "Missing or infinite values have no attribute neighbours.",
                   "Drop those observations from `x` and `geometry` first.",
                   kind = "values", arg = "x")
  n <- nrow(x)
  check_whole(k, 1, max(1, n - 2))
  check_flag(scale)
  if (scale) {
    centre <- colMeans(x)
    spread <- apply(x, 2L, stats::sd)
    spread[!is.finite(spread) | spread == 0] <- 1
    x <- sweep(sweep(x, 2L, centre), 2L, spread, "/")
  }
  spatial <- geographic_knn(geometry, k, threads)
  if (nrow(spatial$nb) != n)
    tarnwick_error("`geometry` must have one feature per row of `x`.",
                   paste0("It has ", nrow(spatial$nb), "; `x` has ", n, " rows."),
                   kind = "values", arg = "geometry")
  attribute <- attribute_knn(x, as.integer(k), threads)
  geo <- spatial$nb
  # The common neighbours: pairs (i, j) as keys n (i - 1) + j, exact in doubles.
  keys <- function(nb) (as.double(row(nb)) - 1) * n + nb
  v <- as.integer(rowSums(matrix(keys(attribute) %in% keys(geo), n, k)))
  N <- n - 1
  probability <- stats::dhyper(v, k, N - k, k)
  p_value <- stats::phyper(v - 1, k, N - k, k, lower.tail = FALSE)
  probability[v == 0] <- NA_real_
  p_value[v == 0] <- NA_real_
  structure(data.frame(cardinality = v, probability = probability, p_value = p_value,
                       row.names = spatial$ids),
            class = c("tarnwick_match", "data.frame"), k = as.integer(k))
}

# The k nearest rows of each row of x (Euclidean, itself excluded, ties to the lower
# index), from the library's k-d tree: the rows a search of all pairs finds over the
# squared differences summed column by column.
attribute_knn <- function(x, k, threads = NULL) {
  storage.mode(x) <- "double"
  .Call("r_attribute_knn", x, as.integer(k), resolve_threads(threads),
        PACKAGE = "tarnwick") + 1L
}

# The k nearest features of each feature, as knn_weights() finds them (the same sets): on
# the plane (coordinates, or sf without longitude and latitude) from the library's k-d
# tree, ties to the lower index as there; on longitude and latitude from knn_weights()'s
# great-circle search. A matrix of 1-based rows and the features' ids.
geographic_knn <- function(geometry, k, threads) {
  pts <- feature_points(geometry)
  if (inherits(pts, "sfc") && isTRUE(sf::st_is_longlat(pts))) {
    spatial <- knn_weights(geometry, k)
    return(list(nb = matrix(spatial$col_idx + 1L, ncol = k, byrow = TRUE),
                ids = spatial$region_id))
  }
  xy <- if (is.matrix(pts)) pts else sf::st_coordinates(pts)[, 1:2, drop = FALSE]
  if (k >= nrow(xy))
    tarnwick_error(paste0("`k` must be less than the number of features (", nrow(xy), ")."),
                   describe_given(k), arg = "k")
  list(nb = attribute_knn(unname(xy), as.integer(k), threads), ids = feature_ids(geometry))
}

#' @rdname neighbour_match_test
#' @param alpha For `plot()`: outline the observations with p-value at most this.
#' @param main Title.
#' @param ... Passed on to the plot of the geometry.
#' @export
plot.tarnwick_match <- function(x, geometry, alpha = 0.05, main = NULL, ...) {
  k <- attr(x, "k")
  cols <- grDevices::colorRampPalette(c("#F7F7F7", "#2166AC"))(k + 1L)
  fill <- cols[x$cardinality + 1L]
  sig <- !is.na(x$p_value) & x$p_value <= alpha
  geom <- if (is.matrix(geometry)) NULL else sf::st_geometry(geometry)
  title <- main %||% sprintf("Neighbour match (k = %d): common neighbours", k)
  if (is.null(geom) || inherits(geom, "sfc_POINT")) {
    xy <- if (is.null(geom)) geometry else sf::st_coordinates(geom)
    graphics::plot(xy[, 1:2], pch = 21, bg = fill, col = ifelse(sig, "black", "grey60"),
                   lwd = ifelse(sig, 2, 1), asp = points_aspect(geometry), xlab = "",
                   ylab = "", main = title, ...)
  } else {
    plot(geom, col = fill, border = "grey70", main = title, ...)
    if (any(sig)) plot(geom[sig], col = NA, border = "black", lwd = 2, add = TRUE)
  }
  # The legend in one row under the map, clear of its features.
  bottom <- if (is.null(geom)) min(xy[, 2]) else sf::st_bbox(geom)[["ymin"]]
  graphics::legend(mean(graphics::par("usr")[1:2]), bottom, xjust = 0.5, yjust = 1,
                   legend = c(seq_len(k + 1L) - 1L, paste("p <=", alpha)),
                   fill = c(cols, NA), border = c(rep("grey60", k + 1L), "black"),
                   title = "common neighbours", bty = "n", cex = 0.8, horiz = TRUE,
                   # Each column as wide as its own label (R 4.2 and later).
                   text.width = if (getRversion() >= "4.2.0") NA, xpd = NA)
  invisible(x)
}
