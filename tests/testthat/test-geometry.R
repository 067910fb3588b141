# Neighbours from grids and from sf geometry against spdep's constructors, their errors,
# and the sf and tidy habits around a result (prefixed columns, mutate, sfdep's arguments).

graph_rows <- function(w) {
  lapply(seq_len(w$n), function(i) {
    k <- seq_len(w$row_ptr[i + 1L] - w$row_ptr[i]) + w$row_ptr[i]
    w$col_idx[k] + 1L
  })
}

expect_same_sets <- function(w, nb) {
  ours <- graph_rows(w)
  theirs <- lapply(unclass(nb), function(v) sort(as.integer(v[v != 0L])))
  expect_identical(lapply(ours, sort), unname(theirs))
}

nc_sf <- function() {
  skip_if_not_installed("sf")
  skip_if_not_installed("spdep")
  sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
}

# Unit squares of an nr x nc grid, numbered row by row from the top left.
square_cells <- function(nr, nc) {
  skip_if_not_installed("sf")
  polys <- list()
  for (r in seq_len(nr)) for (c in seq_len(nc)) {
    x0 <- c - 1
    y0 <- nr - r
    polys[[length(polys) + 1L]] <- sf::st_polygon(list(rbind(
      c(x0, y0), c(x0 + 1, y0), c(x0 + 1, y0 + 1), c(x0, y0 + 1), c(x0, y0))))
  }
  sf::st_sfc(polys)
}

test_that("grid_weights gives cell2nb's neighbours, each row in ascending order", {
  skip_if_not_installed("spdep")
  shapes <- list(c(1, 5), c(5, 1), c(2, 2), c(2, 3), c(3, 2), c(4, 7), c(30, 17))
  for (type in c("queen", "rook")) for (d in shapes) {
    w <- grid_weights(d[1], d[2], type)
    label <- paste(type, d[1], "x", d[2])
    ref <- as_tarnwick_weights(spdep::cell2nb(d[1], d[2], type = type))
    expect_identical(w$row_ptr, ref$row_ptr, label = label)
    expect_identical(w$col_idx, ref$col_idx, label = label)
    expect_identical(w$weights, rep(1, length(w$col_idx)), label = label)
    expect_true(all(vapply(graph_rows(w), function(v) !is.unsorted(v, strictly = TRUE),
                           logical(1))), label = label)
    expect_identical(as_tarnwick_weights(w), w)
  }
})

test_that("grid_weights: a single cell, ids, and the limits of its arguments", {
  one <- grid_weights(1, 1)
  expect_identical(one$row_ptr, c(0L, 0L))
  expect_length(one$col_idx, 0L)
  expect_null(grid_weights(3, 4)$region_id)
  expect_identical(grid_weights(3, 4, ids = TRUE)$region_id, as.character(1:12))
  expect_identical(grid_weights(3, 4, "r"), grid_weights(3, 4, "rook"))
  # An edge cell of a large grid, checked by hand: cell (row 2, column 0) of a 1000-wide
  # queen grid.
  w <- grid_weights(5, 1000)
  i <- 2L * 1000L
  expect_identical(w$col_idx[(w$row_ptr[i + 1L] + 1L):w$row_ptr[i + 2L]],
                   c(1000L, 1001L, 2001L, 3000L, 3001L))

  errors <- list(
    list(quote(grid_weights(0, 3)), "`nrow` must be a single whole number"),
    list(quote(grid_weights(3, 2.5)), "`ncol` must be a single whole number"),
    list(quote(grid_weights(NA, 3)), "`nrow`"),
    list(quote(grid_weights("3", 3)), "`nrow`"),
    list(quote(grid_weights(3, 3, "bishop")), "`type` must be \"queen\" or \"rook\""),
    list(quote(grid_weights(3, 3, NA)), "`type` must be \"queen\" or \"rook\""),
    list(quote(grid_weights(3, 3, ids = NA)), "`ids` must be TRUE or FALSE"),
    # 2.5e9 cells: refused before anything is allocated.
    list(quote(grid_weights(50000, 50000)), "at most 2147483647 fit"),
    list(quote(grid_weights(20000, 20000)), "neighbour entries; at most")
  )
  for (e in errors) expect_error(eval(e[[1]]), e[[2]], fixed = TRUE, label = deparse(e[[1]]))
})

test_that("contiguity_weights of squares is the grid graph; islands have empty rows", {
  skip_if_not_installed("spdep")
  cells <- square_cells(3, 4)
  for (type in c("queen", "rook")) {
    w <- contiguity_weights(cells, type)
    g <- grid_weights(3, 4, type)
    expect_identical(lapply(graph_rows(w), sort), graph_rows(g), label = type)
  }
  far <- sf::st_sfc(sf::st_polygon(list(rbind(c(10, 10), c(11, 10), c(11, 11), c(10, 11),
                                              c(10, 10)))))
  with_island <- sf::st_sf(id = 1:5, geometry = c(square_cells(2, 2), far))
  row.names(with_island) <- c("a", "b", "c", "d", "far")
  w <- contiguity_weights(with_island)
  expect_identical(w$region_id, c("a", "b", "c", "d", "far"))
  expect_identical(diff(w$row_ptr), c(3L, 3L, 3L, 3L, 0L))
  expect_identical(diff(contiguity_weights(with_island, "rook")$row_ptr), c(2L, 2L, 2L, 2L, 0L))
  # A single polygon is one observation without neighbours, for either type.
  for (type in c("queen", "rook")) {
    one <- contiguity_weights(with_island[5, ], type)
    expect_identical(one$row_ptr, c(0L, 0L), label = type)
    expect_identical(one$region_id, "far", label = type)
  }
  expect_identical(as.character(local_g(5, with_island[5, ], nsim = 9, seed = 1)$cluster),
                   "No neighbours")
})

test_that("contiguity_weights agrees with poly2nb on real polygons", {
  nc <- nc_sf()
  row.names(nc) <- nc$NAME
  boston <- sf::st_read(system.file("shapes/boston_tracts.shp", package = "spData"),
                        quiet = TRUE)
  for (type in c("queen", "rook")) {
    w <- contiguity_weights(nc, type)
    expect_same_sets(w, spdep::poly2nb(nc, queen = type == "queen"))
    expect_identical(w$region_id, nc$NAME)
    expect_same_sets(contiguity_weights(boston, type),
                     spdep::poly2nb(boston, queen = type == "queen"))
  }
  # An sf object as weights is its queen contiguity, for the converter and a statistic.
  expect_identical(as_tarnwick_weights(nc), contiguity_weights(nc))
  expect_identical(as_tarnwick_weights(sf::st_geometry(nc))[c("row_ptr", "col_idx")],
                   contiguity_weights(nc)[c("row_ptr", "col_idx")])
  sids <- nc$SID79 / nc$BIR79
  expect_identical(as.data.frame(local_gstar(sids, nc, nsim = 49, seed = 3, threads = 1)),
                   as.data.frame(local_gstar(sids, spdep::poly2nb(nc), nsim = 49, seed = 3,
                                             threads = 1)))
})

test_that("knn_weights agrees with knn2nb(knearneigh()) on points and on polygons", {
  nc <- nc_sf()
  centres <- sf::st_centroid(sf::st_geometry(nc))
  projected <- sf::st_transform(nc, 32119)
  for (k in c(1, 4, 9)) {
    expect_same_sets(knn_weights(nc, k), spdep::knn2nb(spdep::knearneigh(centres, k)))
    expect_same_sets(knn_weights(centres, k), spdep::knn2nb(spdep::knearneigh(centres, k)))
    xy <- sf::st_coordinates(sf::st_centroid(sf::st_geometry(projected)))
    expect_same_sets(knn_weights(projected, k), spdep::knn2nb(spdep::knearneigh(xy, k)))
    expect_same_sets(knn_weights(xy, k), spdep::knn2nb(spdep::knearneigh(xy, k)))
  }
  expect_identical(unique(diff(knn_weights(nc, 4)$row_ptr)), 4L)
})

test_that("distance_weights agrees with dnearneigh; idw weights are 1/d", {
  nc <- nc_sf()
  projected <- sf::st_transform(nc, 32119)                   # metres
  pts <- sf::st_centroid(sf::st_geometry(projected))
  d <- unclass(sf::st_distance(pts))
  for (band in list(c(0, 40000), c(20000, 60000))) {
    w <- distance_weights(projected, band[2], band[1])
    expect_same_sets(w, spdep::dnearneigh(pts, band[1], band[2]))
    rows <- rep(seq_len(w$n), diff(w$row_ptr))
    expect_true(all(d[cbind(rows, w$col_idx + 1L)] >= band[1] &
                    d[cbind(rows, w$col_idx + 1L)] <= band[2]))
    inv <- distance_weights(projected, band[2], band[1], idw = TRUE)
    expect_identical(inv$col_idx, w$col_idx)
    expect_equal(inv$weights, 1 / d[cbind(rows, w$col_idx + 1L)], tolerance = 1e-12)
  }
  # Geographic coordinates: bands and distances in great-circle kilometres.
  centres <- sf::st_centroid(sf::st_geometry(nc))
  w <- distance_weights(nc, 50, idw = TRUE)
  expect_same_sets(w, spdep::dnearneigh(centres, 0, 50))
  rows <- rep(seq_len(w$n), diff(w$row_ptr))
  dkm <- unclass(sf::st_distance(centres)) / 1000
  expect_equal(1 / w$weights, dkm[cbind(rows, w$col_idx + 1L)], tolerance = 1e-9)
  expect_true(all(1 / w$weights <= 50))

  # Bounds with units (as sf's distances carry them) are converted to the distance unit in
  # use: kilometres for longitude/latitude, the CRS's unit when projected.
  # sf loads the units package, whose method of units<- gives numbers their unit.
  with_unit <- function(v, unit) {
    units(v) <- unit
    v
  }
  m <- function(v) with_unit(v, "m")
  expect_identical(distance_weights(nc, m(50000)), distance_weights(nc, 50))
  expect_identical(distance_weights(nc, m(50000), m(10000), idw = TRUE),
                   distance_weights(nc, 50, 10, idw = TRUE))
  expect_identical(distance_weights(projected, with_unit(40, "km")),
                   distance_weights(projected, 40000))
  feet <- sf::st_transform(nc, 2264)                         # US survey feet
  expect_identical(distance_weights(feet, m(40000))$col_idx,
                   distance_weights(feet, 40000 / 0.3048006096)$col_idx)
  expect_error(distance_weights(nc, with_unit(5, "s")),
               "`upper` must be a distance", fixed = TRUE)
  expect_error(distance_weights(sf::st_set_crs(projected, NA), m(40000)),
               "`upper` has units but the coordinates of `x` have none", fixed = TRUE)
})

test_that("the geometry constructors name the argument at fault", {
  nc <- nc_sf()
  with_empty <- nc[1:5, ]
  sf::st_geometry(with_empty)[3] <- sf::st_polygon()
  centres <- sf::st_centroid(sf::st_geometry(nc))
  twins <- c(centres[1:3], centres[1])
  misplaced <- sf::st_set_crs(sf::st_transform(sf::st_geometry(nc), 32119), NA)
  misplaced <- sf::st_set_crs(misplaced, 4267)     # metres declared as degrees
  lines <- sf::st_cast(nc[1:3, ], "MULTILINESTRING")
  errors <- list(
    list(quote(contiguity_weights(centres)),
         paste0("Contiguity of `x` needs polygons.\nx It holds POINT geometries.\n",
                "i For points use knn_weights()")),
    list(quote(contiguity_weights(lines)),
         "Contiguity of `x` needs polygons.\nx It holds MULTILINESTRING"),
    list(quote(contiguity_weights(with_empty)),
         "`x` must have no empty geometry.\nx It has 1 (feature 3)."),
    list(quote(knn_weights(with_empty, 2)), "`x` must have no empty geometry."),
    list(quote(contiguity_weights(nc[0, ])), "`x` must have at least one feature."),
    list(quote(contiguity_weights(nc, "bishop")), "`type` must be \"queen\" or \"rook\""),
    list(quote(contiguity_weights(nc, c("rook", "queen"))), "`type` must be"),
    list(quote(contiguity_weights(data.frame(a = 1))), "`x` must be an sf object or an sfc"),
    list(quote(contiguity_weights(misplaced)),
         "`x` has a geographic (longitude/latitude) CRS but coordinates outside"),
    list(quote(distance_weights(misplaced, 10)), "`x` has a geographic"),
    list(quote(knn_weights(nc, 100)),
         "`k` must be less than the number of features (100).\nx You gave 100."),
    list(quote(knn_weights(nc, 0)), "`k` must be a single whole number of at least 1"),
    list(quote(knn_weights(nc, 2.5)), "`k` must be"),
    list(quote(distance_weights(nc, 10, 10)), "`lower` must be less than `upper`"),
    # spdep's dnearneigh() takes the lower bound first; the message shows the order.
    list(quote(distance_weights(nc, 0, 50)),
         "x You gave lower = 50 and upper = 0.\ni The order is distance_weights(x, upper, lower)."),
    list(quote(distance_weights(nc, -1)), "`upper` must be a single finite distance"),
    list(quote(distance_weights(nc, 10, lower = NA)), "`lower` must be"),
    list(quote(distance_weights(nc, 10, idw = "yes")), "`idw` must be TRUE or FALSE"),
    list(quote(distance_weights(twins, 100, idw = TRUE)),
         "x Feature 1 has a neighbour at distance 0"),
    list(quote(knn_weights(matrix(1:6, 2), 1)),
         "`x` as coordinates must be a numeric matrix of two columns")
  )
  for (e in errors) expect_error(eval(e[[1]]), e[[2]], fixed = TRUE, label = deparse(e[[1]]))
  # Geometry given as 'weights' is named so, not as the statistic's 'x'.
  x <- as.numeric(seq_len(100))
  as_weights <- list(
    list(quote(local_g(x, centres)),
         "Contiguity of `weights` needs polygons.\nx It holds POINT geometries."),
    list(quote(local_g(x[1:5], with_empty)),
         "`weights` must have no empty geometry.\nx It has 1 (feature 3)."),
    list(quote(local_gstar(x, misplaced)), "`weights` has a geographic (longitude/latitude)"),
    list(quote(as_tarnwick_weights(lines)),
         "Contiguity of `weights` needs polygons.\nx It holds MULTILINESTRING")
  )
  for (e in as_weights)
    expect_error(eval(e[[1]]), e[[2]], fixed = TRUE, label = deparse(e[[1]]))
  # Coincident points are fine with binary weights.
  expect_identical(diff(distance_weights(twins, 1)$row_ptr), c(1L, 0L, 0L, 1L))
})

test_that("a result binds to sf under prefixed names, also through dplyr::mutate()", {
  nc <- nc_sf()
  sids <- 1000 * nc$SID79 / nc$BIR79
  w <- contiguity_weights(nc)
  gstar <- local_gstar(sids, w, nsim = 49, seed = 8, threads = 1)
  geary <- local_geary(sids, w, nsim = 49, seed = 8, threads = 1)
  plain <- as.data.frame(gstar)
  pre <- as.data.frame(gstar, prefix = "gstar_")
  expect_identical(names(pre), paste0("gstar_", names(plain)))
  expect_identical(unname(as.list(pre)), unname(as.list(plain)))
  expect_identical(names(as.data.frame(geary, prefix = TRUE)),
                   paste0("geary_", names(as.data.frame(geary))))
  both <- cbind(nc, as.data.frame(gstar, prefix = "gstar_"),
                as.data.frame(geary, prefix = "geary_"))
  expect_s3_class(both, "sf")
  expect_false(anyDuplicated(names(both)) > 0)
  expect_identical(both$geary_statistic, geary$statistic)
  for (bad in list(NA_character_, c("a", "b"), 1))
    expect_error(as.data.frame(gstar, prefix = bad), "`prefix` must be NULL, TRUE or",
                 fixed = TRUE)

  skip_if_not_installed("dplyr")
  out <- dplyr::mutate(nc, sids = 1000 * SID79 / BIR79,
                       as.data.frame(local_gstar(sids, geometry, nsim = 49, seed = 8,
                                                 threads = 1), prefix = "gstar_"))
  expect_s3_class(out, "sf")
  expect_identical(out$gstar_p_value, gstar$p_value)
  expect_identical(out$gstar_cluster, gstar$cluster)
})

test_that("sfdep's arguments and unknown arguments get errors that say what to do", {
  nb <- structure(list(2L, c(1L, 3L), 2L), class = "nb")
  wt <- list(1, c(0.5, 0.5), 1)
  x <- c(1, 2, 3)
  calls <- list(
    list(quote(local_gstar(x, nb = nb, wt = wt)), "local_gstar() is tarnwick's"),
    list(quote(local_g(x, nb, wt)), "in place of sfdep's `nb` and `wt`"),
    list(quote(local_g(x, nb, wt)), "Or call sfdep::local_g() for sfdep's version"),
    list(quote(local_moran(x, nb, conditional = TRUE)), "Or call sfdep::local_moran()"),
    list(quote(local_moran_bv(x, x, nb, wt)), "spdep::nb2listw(nb, glist = wt, style = \"B\")"),
    list(quote(local_geary(x, nb = nb, alternative = "less")), "an sf object (queen contiguity)"),
    # 'alternative' is an argument of its own, checked as one.
    list(quote(local_geary(x, nb, alternative = "lesser")),
         "`alternative` must be one of \"two.sided\", \"greater\", \"less\""),
    list(quote(local_geary_mv(cbind(x, x), nb, wt = wt)), "local_geary_mv() is tarnwick's"),
    list(quote(local_gstar(x, nb, nsimm = 9)), "local_gstar() has no argument `nsimm`")
  )
  for (e in calls) expect_error(eval(e[[1]]), e[[2]], fixed = TRUE, label = deparse(e[[1]]))
  # The hint works as it reads.
  skip_if_not_installed("spdep")
  res <- local_gstar(x, spdep::nb2listw(nb, glist = wt, style = "B"), nsim = 9, seed = 1,
                     threads = 1)
  expect_identical(nrow(res), 3L)
})
