# Neighbour graphs built from sf geometry and coordinates (contiguity, k nearest, distance
# bands, kernels; through sf and spdep) and from regular grids (built here, vectorised).

#' Neighbours of a regular grid
#'
#' Builds the neighbour graph of an `nrow` by `ncol` grid of cells with binary weights,
#' directly in the compressed-row form that the statistics take.
#'
#' @param nrow,ncol Number of rows and columns of the grid, whole numbers of at least 1.
#' @param type `"queen"` (default; the eight cells around a cell) or `"rook"` (the four
#'   cells that share an edge with it).
#' @param ids `FALSE` (default) for no region ids, `TRUE` for the cell numbers
#'   (`"1"`, `"2"`, ...) as ids. Ids cost memory on large grids.
#'
#' @details Cells are numbered row by row from the top left, as terra numbers the cells
#'   of a raster and as `spdep::cell2nb(nrow, ncol)` numbers its observations; the
#'   neighbour sets are those of `spdep::cell2nb(nrow, ncol, type)`. The neighbours of a
#'   cell are listed in ascending order of their cell numbers. The graph is built without
#'   a loop over cells, so a grid of 10^6 cells takes a fraction of a second; a grid of
#'   10^8 cells needs about the memory of the graph itself (12 bytes per neighbour entry
#'   and 4 per cell). A queen grid can have up to about 2.7 * 10^8 cells (2^31 - 1
#'   entries).
#'
#' @return A [tarnwick_weights][as_tarnwick_weights] object.
#' @seealso [contiguity_weights()], [knn_weights()] and [distance_weights()] for
#'   geometry; a raster given to a statistic uses this graph.
#' @examples
#' w <- grid_weights(3, 4)
#' w
#' # neighbours of the top-left cell (zero-based cell indices)
#' w$col_idx[(w$row_ptr[1] + 1):w$row_ptr[2]]
#' grid_weights(1000, 1000, "rook")
#' @export
grid_weights <- function(nrow, ncol, type = c("queen", "rook"), ids = FALSE) {
  nrow <- grid_extent(nrow, "nrow")
  ncol <- grid_extent(ncol, "ncol")
  type <- neighbour_type(type)
  check_flag(ids)
  # Offsets (row, column) in ascending order of the neighbour's cell number.
  off <- if (type == "queen") {
    list(dr = c(-1L, -1L, -1L, 0L, 0L, 1L, 1L, 1L), dc = c(-1L, 0L, 1L, -1L, 1L, -1L, 0L, 1L))
  } else {
    list(dr = c(-1L, 0L, 0L, 1L), dc = c(0L, -1L, 1L, 0L))
  }
  n <- as.double(nrow) * ncol
  # Neighbours of a cell along one axis: 2 inside, 1 at an end, 0 on an axis of one cell.
  along <- function(len) {
    k <- rep(2L, len)
    k[c(1L, len)] <- 1L
    if (len == 1L) k <- 0L
    k
  }
  kr <- along(nrow)
  kc <- along(ncol)
  # Entry counts in doubles: sum over cells of (kr + 1) * (kc + 1) - 1, or of kr + kc.
  m <- if (type == "queen") sum(kr + 1) * sum(kc + 1) - n else sum(kr) * ncol + sum(kc) * nrow
  if (n > .Machine$integer.max || m > .Machine$integer.max)
    tarnwick_error(paste0("A ", nrow, " x ", ncol, " grid is too large for one graph."),
                   paste0("It has ", format(m, big.mark = ","), " neighbour entries; at most ",
                          .Machine$integer.max, " fit."),
                   "Split the grid into tiles.", kind = "weights")
  n <- as.integer(n)
  card <- if (type == "queen") {
    (rep(kr, each = ncol) + 1L) * (rep.int(kc, nrow) + 1L) - 1L
  } else {
    rep(kr, each = ncol) + rep.int(kc, nrow)
  }
  row_ptr <- c(0L, cumsum(card))
  rm(card)

  # A grid row's entries are those of its kind of row (top, inner, bottom, or the only
  # one) shifted by the row's first cell number, so a few row templates build them all.
  template <- function(drs) {
    nbr <- matrix(NA_integer_, length(off$dr), ncol)
    for (k in which(off$dr %in% drs)) {
      cc <- seq.int(0L, ncol - 1L) + off$dc[k]
      ok <- cc >= 0L & cc < ncol
      nbr[k, ok] <- off$dr[k] * ncol + cc[ok]
    }
    # Column-major order: cell by cell, each cell's neighbours in ascending order.
    nbr[!is.na(nbr)]
  }
  col_idx <- integer(m)
  put_rows <- function(tpl, rows) {
    # Blocks of rows keep the temporary vectors small at any grid size.
    per_block <- max(1L, 2^22 %/% max(1L, length(tpl)))
    for (b in seq(1L, length(rows), by = per_block)) {
      r <- rows[b:min(length(rows), b + per_block - 1L)]
      start <- row_ptr[r[1] * ncol + 1L]
      if (length(tpl))
        col_idx[seq.int(start + 1L, length.out = length(tpl) * length(r))] <<-
          rep.int(tpl, length(r)) + rep(r * ncol, each = length(tpl))
    }
  }
  if (nrow == 1L) {
    put_rows(template(0L), 0L)
  } else {
    put_rows(template(0:1), 0L)
    if (nrow > 2L) put_rows(template(-1:1), seq.int(1L, nrow - 2L))
    put_rows(template(-1:0), nrow - 1L)
  }
  structure(list(n = n, row_ptr = row_ptr, col_idx = col_idx, weights = rep(1, m),
                 region_id = if (ids) as.character(seq_len(n)),
                 source = sprintf("%d x %d grid (%s, binary weights)", nrow, ncol, type)),
            class = "tarnwick_weights")
}

# "queen" or "rook", abbreviations allowed; match.arg() would name its own 'arg'.
neighbour_type <- function(type) {
  choices <- c("queen", "rook")
  if (identical(type, choices)) return("queen")
  check_choice(type, choices, partial = TRUE)
}

grid_extent <- function(v, name) {
  check_whole(v, 1, .Machine$integer.max, arg = name)
  as.integer(v)
}

#' Neighbours from sf geometry
#'
#' Neighbour graphs of the features of an sf object (or an sfc geometry column), with the
#' neighbour sets of spdep's constructors, returned ready for the statistics.
#'
#' * `contiguity_weights()`: polygons that touch. `"queen"` needs one shared point,
#'   `"rook"` a shared edge; the sets are those of `spdep::poly2nb(x, queen = type ==
#'   "queen")`. Binary weights.
#' * `knn_weights()`: the `k` nearest features of each feature, as
#'   `spdep::knn2nb(spdep::knearneigh(x, k))` finds them. Binary weights; the graph is not
#'   symmetric in general.
#' * `distance_weights()`: all features at a distance in \[`lower`, `upper`\], as
#'   `spdep::dnearneigh(x, lower, upper)`. Binary weights, or with `idw = TRUE` the
#'   inverse distance 1/d.
#'
#' Points are used as they are; other geometries (polygons) through their centroids
#' ([sf::st_centroid()]). With geographic coordinates (longitude and latitude) distances
#' are great-circle distances in kilometres, as spdep computes them; with projected
#' coordinates they are in the units of the coordinate reference system. A matrix of
#' coordinates is taken as planar: for longitude and latitude pass an sf object.
#'
#' `as_tarnwick_weights()` of an sf or sfc object is `contiguity_weights(x, "queen")`, so
#' any statistic takes an sf object as its `weights` and uses the queen contiguity of
#' its geometry; the errors about that geometry then name `weights`.
#'
#' @param x An sf object or an sfc geometry column, one feature per observation (for
#'   `knn_weights()` and `distance_weights()` also a two-column matrix of coordinates).
#' @param type `"queen"` (default) or `"rook"`.
#' @param k Number of neighbours, a whole number from 1 to the number of features minus 1.
#' @param upper,lower Largest and smallest distance of a neighbour, with `0 <= lower <
#'   upper` (inclusive bounds): plain numbers in the distance unit (kilometres for
#'   longitude/latitude, else the unit of the CRS), or distances with units (as
#'   [sf::st_distance()] returns them), which are converted to it.
#' @param idw `FALSE` (default) for binary weights, `TRUE` for weights 1/d.
#' @param ... Unused.
#'
#' @details Region ids come from the row names of `x` (for a matrix, its row names). The
#'   constructors stop with an error naming the argument when `x` has no features or an
#'   empty geometry, when `contiguity_weights()` gets points or lines, when `k` is not
#'   below the number of features, when `idw = TRUE` meets two features at distance 0,
#'   and when `x` claims geographic coordinates that lie outside the range of degrees
#'   (usually projected coordinates with a wrong CRS).
#'
#'   Needs the sf and spdep packages.
#'
#' @return A [tarnwick_weights][as_tarnwick_weights] object.
#' @seealso [grid_weights()] for grids, [as_tarnwick_weights()] for spdep and matrix input,
#'   the article "Choosing and checking neighbours" (`vignette("neighbours", package =
#'   "tarnwick")`).
#' @examplesIf requireNamespace("sf", quietly = TRUE) && requireNamespace("spdep", quietly = TRUE)
#' nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
#' row.names(nc) <- nc$NAME
#' contiguity_weights(nc)
#' contiguity_weights(nc, "rook")
#' knn_weights(nc, k = 5)
#' distance_weights(nc, upper = 50, idw = TRUE)   # kilometres: nc is longitude/latitude
#' # an sf object as weights means queen contiguity
#' res <- local_gstar(nc$SID79 / nc$BIR79, nc, nsim = 199, seed = 1, threads = 1)
#' @export
contiguity_weights <- function(x, type = c("queen", "rook")) {
  contiguity_of(x, neighbour_type(type), "x")
}

# `arg`: the user's name for x (`weights` when a statistic is given geometry).
contiguity_of <- function(x, type, arg) {
  geom <- checked_geometry(x, arg)
  kind <- as.character(unique(sf::st_geometry_type(geom)))
  if (!all(kind %in% c("POLYGON", "MULTIPOLYGON"))) {
    hint <- if (any(kind %in% c("POINT", "MULTIPOINT")))
      "For points use knn_weights() or distance_weights()."
    tarnwick_error(paste0("Contiguity of `", arg, "` needs polygons."),
                   paste0("It holds ", paste(setdiff(kind, c("POLYGON", "MULTIPOLYGON")),
                                             collapse = ", "), " geometries."),
                   hint, kind = "geometry", arg = arg)
  }
  # poly2nb fails on a single polygon, which has no neighbours anyway.
  nb <- if (length(geom) == 1L) list(0L) else spdep::poly2nb(geom, queen = type == "queen")
  nb_to_weights(nb, NULL, feature_ids(x),
                sprintf("%s contiguity of %d polygons (binary weights)", type, length(geom)))
}

#' @rdname contiguity_weights
#' @export
knn_weights <- function(x, k) {
  pts <- feature_points(x)
  n <- if (is.matrix(pts)) nrow(pts) else length(pts)
  nb <- nearest_neighbours(pts, k, n)
  nb_to_weights(nb, NULL, feature_ids(x),
                sprintf("%d nearest neighbours of %d features (binary weights)", k, n))
}

#' @rdname contiguity_weights
#' @export
distance_weights <- function(x, upper, lower = 0, idw = FALSE) {
  pts <- feature_points(x)
  upper <- band_bound(upper, "upper", pts)
  lower <- band_bound(lower, "lower", pts)
  if (lower >= upper)
    tarnwick_error("`lower` must be less than `upper`.",
                   paste0("You gave lower = ", lower, " and upper = ", upper, "."),
                   "The order is distance_weights(x, upper, lower).", arg = "lower")
  check_flag(idw)
  nb <- spdep::dnearneigh(pts, d1 = lower, d2 = upper)
  wts <- NULL
  if (idw) {
    wts <- 1 / entry_distances(nb, pts)
    if (any(is.infinite(wts))) {
      i <- findInterval(which(is.infinite(wts))[1] - 1L, c(0L, cumsum(lengths(nb))))
      tarnwick_error("`idw = TRUE` needs neighbours at distances above 0.",
                     paste0("Feature ", i, " has a neighbour at distance 0, whose weight ",
                            "1/d is infinite."),
                     "Use lower > 0 or binary weights.", kind = "geometry", arg = "idw")
    }
  }
  n <- if (is.matrix(pts)) nrow(pts) else length(pts)
  nb_to_weights(nb, wts, feature_ids(x),
                sprintf("distance band [%g, %g] of %d features (%s)", lower, upper, n,
                        if (idw) "weights 1/d" else "binary weights"))
}

#' @rdname contiguity_weights
#' @export
as_tarnwick_weights.sf <- function(x, ...) geometry_as_weights(x)

#' @rdname contiguity_weights
#' @export
as_tarnwick_weights.sfc <- function(x, ...) geometry_as_weights(x)

# Queen contiguity of geometry given as a statistic's `weights`: its errors name that
# argument, not the `x` of the statistic.
geometry_as_weights <- function(x) contiguity_of(x, "queen", "weights")

# ---------------------------------------------------------------------------------------
# Helpers of the constructors


# The geometry of x after the checks every constructor shares: sf or sfc, at least one
# feature, none empty, and coordinates that fit the CRS.
checked_geometry <- function(x, arg = "x") {
  check_class(x, c("sf", "sfc"), "an sf object or an sfc geometry column", arg = arg,
              kind = "geometry")
  need_packages(c("sf", "spdep"), "Building neighbours from geometry")
  geom <- sf::st_geometry(x)
  refuse <- function(problem, given = NULL, fix = NULL)
    tarnwick_error(paste0("`", arg, "` ", problem), given, fix, kind = "geometry", arg = arg)
  if (length(geom) == 0L) refuse("must have at least one feature.", "It has none.")
  empty <- which(sf::st_is_empty(geom))
  if (length(empty))
    refuse("must have no empty geometry.",
           paste0("It has ", length(empty), " (", numbered("feature", empty), ")."),
           "Drop them first.")
  # sf warns when a geographic CRS meets coordinates outside the range of degrees.
  withCallingHandlers(sf::st_is_longlat(geom), warning = function(w) {
    refuse(paste0("has a geographic (longitude/latitude) CRS but coordinates outside ",
                  "the range of degrees."),
           conditionMessage(w),
           "Are they projected? Set the right CRS with sf::st_set_crs().")
  })
  geom
}

# Points of the features for the distance-based constructors: points as given, other
# geometries through their centroids; or a coordinate matrix.
# The k nearest neighbours of the n points, k checked against their number.
nearest_neighbours <- function(pts, k, n) {
  check_whole(k, 1)
  if (k >= n)
    tarnwick_error(paste0("`k` must be less than the number of features (", n, ")."),
                   describe_given(k), arg = "k")
  spdep::knn2nb(spdep::knearneigh(pts, k = as.integer(k)))
}

feature_points <- function(x) {
  if (is.matrix(x) || is.data.frame(x) && !inherits(x, "sf")) {
    need_packages("spdep", "building neighbours from coordinates")
    x <- as.matrix(x)
    if (!is.numeric(x) || ncol(x) != 2L || nrow(x) == 0L || !all(is.finite(x)))
      tarnwick_error(paste0("`x` as coordinates must be a numeric matrix of two columns of ",
                            "finite values with at least one row."),
                     paste0("It is ", describe_value(x), "."), kind = "geometry", arg = "x")
    return(x)
  }
  geom <- checked_geometry(x)
  if (!inherits(geom, "sfc_POINT")) {
    geom <- suppressWarnings(sf::st_centroid(geom))
    if (any(sf::st_is_empty(geom)))
      tarnwick_error("`x` must have a centroid for every feature.",
                     "Some features have none.", kind = "geometry", arg = "x")
  }
  geom
}

# A bound of the distance band as a plain number in the unit of the distances: kilometres
# for longitude/latitude, else the unit of the CRS. Bounds with units are converted.
band_bound <- function(v, name, pts) {
  if (inherits(v, "units")) {
    unit <- if (inherits(pts, "sfc") && !is.na(sf::st_crs(pts))) {
      if (isTRUE(sf::st_is_longlat(pts))) "km" else sf::st_crs(pts)$ud_unit
    }
    if (is.null(unit))
      tarnwick_error(paste0("`", name, "` has units but the coordinates of `x` have none."),
                     fix = "Give a plain number in the units of the coordinates.",
                     arg = name)
    if (!is.character(unit)) unit <- units(unit)
    # The units package's method of base's units<- converts (sf depends on it).
    v <- tryCatch({
      units(v) <- unit
      as.numeric(v)
    }, error = function(e)
      tarnwick_error(paste0("`", name, "` must be a distance."), conditionMessage(e),
                     arg = name))
  }
  if (!is_number(v) || !is.finite(v) || v < 0)
    tarnwick_error(paste0("`", name, "` must be a single finite distance of at least 0."),
                   describe_given(v), arg = name)
  as.numeric(v)
}

# Distance of every neighbour entry, in the order of the listed neighbours, in the units
# that spdep's distance bands use: great-circle kilometres for geographic coordinates.
entry_distances <- function(nb, pts) {
  len <- lengths(nb)
  to <- unlist(nb, use.names = FALSE)
  from <- rep.int(seq_along(nb), len)[to != 0L]
  to <- to[to != 0L]
  if (inherits(pts, "sfc") && isTRUE(sf::st_is_longlat(pts))) {
    d <- sf::st_distance(pts[from], pts[to], by_element = TRUE)
    return(as.double(d) / 1000)
  }
  xy <- if (is.matrix(pts)) pts else sf::st_coordinates(pts)
  sqrt((xy[from, 1] - xy[to, 1])^2 + (xy[from, 2] - xy[to, 2])^2)
}

feature_ids <- function(x) {
  if (inherits(x, "sf") || is.data.frame(x)) return(row.names(x))
  if (is.matrix(x)) return(rownames(x))
  names(x)
}

# An spdep neighbour list (one-based, an island as a single 0) to the compressed-row
# graph, with binary weights or the given weights in the order of the listed neighbours.
nb_to_weights <- function(nb, weights, region_id, source) {
  len <- lengths(nb)
  col <- unlist(nb, use.names = FALSE)
  if (is.null(col)) col <- integer(0)
  island <- len == 1L
  island[island] <- col[cumsum(len)[island]] == 0L
  len[island] <- 0L
  col <- as.integer(col[col != 0L]) - 1L
  new_tarnwick_weights(c(0L, cumsum(len)), col, weights %||% rep(1, length(col)),
                       region_id = region_id, source = source)
}

#' Kernel weights
#'
#' Weights that fall off with distance through a kernel function: each feature's
#' neighbours are the features within its bandwidth h, weighted by \eqn{K(d_{ij} /
#' h)}{K(d_ij / h)}. With a fixed bandwidth h is the same for every feature; with an
#' adaptive one, \eqn{h_i} is the distance to feature i's k-th nearest neighbour and its
#' neighbours are those k, so dense areas get narrow kernels and sparse areas wide ones.
#'
#' With \eqn{z = d / h} (\eqn{0 \le z \le 1}{0 <= z <= 1}), the kernels are those of
#' Anselin and Morrison's notes (as in sfdep): uniform \eqn{1/2}, triangular \eqn{1 -
#' z}, Epanechnikov \eqn{\frac34 (1 - z^2)}{3/4 (1 - z^2)}, quartic (bisquare)
#' \eqn{\frac{15}{16} (1 - z^2)^2}{15/16 (1 - z^2)^2} and Gaussian
#' \eqn{e^{-z^2/2} / \sqrt{2\pi}}{exp(-z^2 / 2) / sqrt(2 pi)} (cut at the bandwidth). A
#' neighbour exactly at the bandwidth is kept with its weight (0 for the triangular,
#' Epanechnikov and quartic kernels). The weights are used as they are: row-standardise
#' them for a lag that is a weighted mean.
#'
#' Distances are those of [distance_weights()] (kilometres for longitude/latitude).
#' The fixed and adaptive weights equal `sfdep::st_kernel_weights()` on the distance-band
#' and the k-nearest-neighbour graphs, except for its Gaussian kernel, which is
#' \eqn{\sqrt{2\pi} e^{-z^2/2}}{sqrt(2 pi) exp(-z^2 / 2)}: 2 pi times the density used
#' here, a constant factor that row standardisation removes.
#'
#' @param x Features: an sf object, an sfc geometry column or a two-column coordinate
#'   matrix (other geometries through their centroids).
#' @param bandwidth Fixed bandwidth (a distance, with units or in the units of the
#'   coordinates). By default the largest distance from a feature to its nearest
#'   neighbour, so that every feature has a neighbour.
#' @param k For `adaptive = TRUE`: the number of nearest neighbours whose farthest sets
#'   each feature's bandwidth.
#' @param kernel `"gaussian"` (default), `"uniform"`, `"triangular"`, `"epanechnikov"`
#'   or `"quartic"`.
#' @param adaptive `FALSE` (default) for a fixed bandwidth, `TRUE` for adaptive ones.
#' @return A [tarnwick_weights][as_tarnwick_weights] object.
#' @references
#' Anselin, L. and Morrison, G. (2020). *Distance-band spatial weights*, GeoDa workbook
#' notes.
#' @examples
#' pts <- cbind(c(0, 1, 2, 4, 7), c(0, 0, 1, 1, 0))
#' w <- kernel_weights(pts, bandwidth = 3, kernel = "triangular")
#' w$weights
#' kernel_weights(pts, k = 1, adaptive = TRUE)
#' @export
kernel_weights <- function(x, bandwidth = NULL, k = NULL,
                           kernel = c("gaussian", "uniform", "triangular", "epanechnikov",
                                      "quartic"),
                           adaptive = FALSE) {
  if (identical(kernel, eval(formals(kernel_weights)$kernel))) kernel <- "gaussian"
  kernel <- check_choice(kernel, c("gaussian", "uniform", "triangular", "epanechnikov",
                                   "quartic"), arg = "kernel")
  check_flag(adaptive)
  pts <- feature_points(x)
  n <- if (is.matrix(pts)) nrow(pts) else length(pts)
  if (adaptive) {
    if (is.null(k))
      tarnwick_error("`adaptive = TRUE` needs `k`, the neighbours that set each bandwidth.",
                     arg = "k")
    nb <- nearest_neighbours(pts, k, n)
    d <- entry_distances(nb, pts)
    h <- rep(tapply(d, rep.int(seq_len(n), lengths(nb)), max), lengths(nb))
    what <- sprintf("adaptive %s kernel over %d nearest neighbours", kernel, k)
  } else {
    if (is.null(bandwidth)) {
      nn <- spdep::knn2nb(spdep::knearneigh(pts, k = 1L))
      bandwidth <- max(entry_distances(nn, pts))
    }
    bandwidth <- band_bound(bandwidth, "bandwidth", pts)
    if (bandwidth <= 0)
      tarnwick_error("`bandwidth` must be above 0.", describe_given(bandwidth),
                     arg = "bandwidth")
    nb <- spdep::dnearneigh(pts, d1 = 0, d2 = bandwidth)
    d <- entry_distances(nb, pts)
    h <- rep(bandwidth, length(d))
    what <- sprintf("%s kernel, bandwidth %g", kernel, bandwidth)
  }
  z <- d / h
  w <- switch(kernel,
              uniform = rep(0.5, length(z)),
              triangular = 1 - z,
              epanechnikov = 0.75 * (1 - z^2),
              quartic = 15 / 16 * (1 - z^2)^2,
              gaussian = exp(-z^2 / 2) / sqrt(2 * pi))
  nb_to_weights(nb, w, feature_ids(x), sprintf("%s of %d features", what, n))
}

#' Plot a neighbour graph over its geometry
#'
#' Draws the features (polygons with their borders, or points) and a segment from each
#' feature's centroid to each of its neighbours', so that a weights object can be
#' checked by eye: islands stand out as points without segments, and long links as
#' long segments.
#'
#' @param x A [tarnwick_weights][as_tarnwick_weights] object.
#' @param geometry The features, in the same order: sf, sfc or a two-column coordinate
#'   matrix.
#' @param col Colour of the links.
#' @param lwd Width of the links.
#' @param border Colour of the polygon borders.
#' @param main Title.
#' @param ... Passed on to the plot of the geometry.
#' @return `x`, invisibly.
#' @examples
#' if (requireNamespace("sf", quietly = TRUE) && requireNamespace("spdep", quietly = TRUE)) {
#'   nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
#'   plot(knn_weights(nc, k = 3), nc)
#' }
#' @export
plot.tarnwick_weights <- function(x, geometry, col = "#B2182B", lwd = 0.6, border = "grey60",
                                  main = NULL, ...) {
  pts <- feature_points(geometry)
  xy <- if (is.matrix(pts)) pts else sf::st_coordinates(pts)[, 1:2, drop = FALSE]
  if (nrow(xy) != x$n)
    tarnwick_error("`geometry` must have one feature per observation of `x`.",
                   paste0("It has ", nrow(xy), "; `x` describes ", x$n, "."),
                   kind = "geometry", arg = "geometry")
  if (!is.matrix(geometry) && !inherits(sf::st_geometry(geometry), "sfc_POINT")) {
    plot(sf::st_geometry(geometry), border = border, main = main %||% x$source, ...)
  } else {
    graphics::plot(xy, type = "n", asp = points_aspect(geometry), xlab = "", ylab = "",
                   main = main %||% x$source, ...)
  }
  row <- rep.int(seq_len(x$n), diff(x$row_ptr))
  col_i <- x$col_idx + 1L
  off <- row != col_i
  graphics::segments(xy[row[off], 1], xy[row[off], 2], xy[col_i[off], 1], xy[col_i[off], 2],
                     col = col, lwd = lwd)
  graphics::points(xy, pch = 19, cex = 0.4)
  invisible(x)
}
