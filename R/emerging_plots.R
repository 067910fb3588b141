# print, plot and autoplot of the space-time results: the class maps of emerging hot spots
# and of space-time outliers, and the small multiples of the per-step classes. Reads the
# results only; base graphics, ggplot2 for autoplot().

#' Maps of space-time results
#'
#' `plot()` of an [emerging_hotspots()] result draws the class map: hot-spot classes in
#' warm tones, cold-spot classes in cool ones (dark for intensifying and persistent; the
#' other classes differ in hue as well as lightness, so that the pale ones stay apart), "No
#' pattern" in light grey. `plot()` of a
#' [local_gstar_spacetime()] result draws small multiples: one map of the G* classes
#' (hot spot, cold spot, not significant, ...) per time step, as many columns as give the
#' largest panels on the device and the legend in a strip below them; the points of a
#' significant class are drawn larger, so that the panels read without a background map.
#' `autoplot()` draws the same maps with ggplot2 (small multiples as facets, one per step).
#' Rasters and longitude/latitude geometry are drawn true to shape (a degree of longitude
#' shortened by the cosine of the mid latitude).
#'
#' @param x A result of [emerging_hotspots()] (`"tarnwick_emerging"`) or of
#'   [local_gstar_spacetime()] (`"tarnwick_spacetime"`).
#' @param geometry The geometry of the locations in the cube's order (an sf object or
#'   sfc column); by default that of an sf cube. A raster cube draws its grid.
#' @param classes For small multiples, the classes drawn: `"cluster"` (default; hot spot,
#'   cold spot, not significant, ...) or `"hotspot"`, the graded classes of G* ("Hot spot
#'   (99%)" ... "Cold spot (99%)", bins 3 to -3), untested location-times in the colour of
#'   "Missing".
#' @param times For small multiples, the time steps to draw (positions 1..T, or values
#'   of the cube's times); default all, at most 24.
#' @param main Title (for small multiples, drawn above the panels).
#' @param legend `TRUE` (default) to draw the legend of the classes drawn, with counts.
#' @param palette Colours by class name, replacing the defaults of those classes.
#' @param border,lwd Polygon borders.
#' @param cex Size of points for point locations.
#' @param background Optional geometry drawn first, in grey outline (an sf object or
#'   sfc column): the region around point locations, for example.
#' @param ... Passed to the plot of the geometry.
#' @return `x`, invisibly. `emerging_colors()` returns the colours of the classes,
#'   named by class.
#' @examples
#' if (requireNamespace("sf", quietly = TRUE) &&
#'     requireNamespace("spdep", quietly = TRUE)) {
#'   nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
#'   long <- rbind(data.frame(county = nc$NAME, period = 1L, rate = nc$SID74 / nc$BIR74),
#'                 data.frame(county = nc$NAME, period = 2L, rate = nc$SID79 / nc$BIR79))
#'   cube <- spacetime_cube(long, "county", "period", "rate",
#'                          weights = contiguity_weights(nc))
#'   st <- local_gstar_spacetime(cube, nsim = 199, seed = 1, threads = 1)
#'   plot(st, geometry = nc)
#'   eh <- emerging_hotspots(st)
#'   plot(eh, geometry = nc)
#' }
#' @export
plot.tarnwick_emerging <- function(x, geometry = NULL, main = NULL, legend = TRUE,
                                   palette = NULL, border = "grey40", lwd = 0.4, cex = 1,
                                   background = NULL, ...) {
  cube <- attr(attr(x, "gstar"), "cube")
  class_map(x, cube, class_palette(emerging_colors(x$class), palette),
            main %||% paste0("Emerging hot spots (", cube$n_times, " time steps)"), geometry,
            legend, border, lwd, cex, background, ...)
}

#' @rdname plot.tarnwick_emerging
#' @export
plot.tarnwick_spacetime <- function(x, geometry = NULL, times = NULL, classes = "cluster",
                                    main = NULL,
                                    legend = TRUE, palette = NULL, border = "grey40",
                                    lwd = 0.3, cex = 0.6, background = NULL, ...) {
  cube <- attr(x, "cube")
  if (!is.null(attr(x, "positions")))
    tarnwick_error("`x` must hold every location at every time step for small multiples.",
                   "It holds some location-times only (`obs`).", kind = "values", arg = "x")
  steps <- pick_times(times, cube)
  n <- cube$n_locations
  geom <- location_geometry(geometry, cube, n)
  check_choice(classes, c("cluster", "hotspot"))
  if (is.null(x[[classes]]))
    tarnwick_error(paste0("`classes` must name a column of `x`."), describe_given(classes),
                   kind = "plot", arg = "classes")
  shown <- x[[classes]]
  if (classes == "hotspot") {
    shown <- factor(ifelse(is.na(shown), "Missing", as.character(shown)),
                    levels = c(levels(shown), "Missing"))
    cols <- class_palette(c(graded_palette[levels(shown)[-nlevels(shown)]],
                            Missing = cluster_colors(factor("Missing"))[["Missing"]]), palette)
  } else {
    cols <- class_palette(cluster_colors(shown), palette)
  }
  drawn <- shown[rep((steps - 1L) * n, each = n) + seq_len(n)]
  # Raster cells without data are not drawn, so they are not in the legend either.
  if (!is.null(cube$template) && is.null(geometry)) drawn <- drawn[drawn != "Missing"]
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  panel_layout(length(steps), map_shape(geom, cube, background),
               if (isTRUE(legend)) sum(table(drawn) > 0) else 0L, !is.null(main))
  # Points of a significant class drawn larger than the others, so that the hot and cold
  # spots stand out in small panels without a background map.
  quiet <- c("Not significant", "Missing", "No neighbours", "Undefined", "Undetermined")
  for (t in steps) {
    rows <- (t - 1L) * n + seq_len(n)
    label <- as.character(shown[rows])
    size <- cex * ifelse(label %in% quiet, 0.8, 1.4)
    draw_locations(geom, cube, cols[label], format_time(cube$times[t]), border, lwd, size,
                   background, ...)
  }
  if (isTRUE(legend)) class_legend(drawn, cols, cex = 1, columns = legend_columns(
    sum(table(drawn) > 0)), where = "top")
  if (!is.null(main)) graphics::mtext(main, outer = TRUE, cex = 1.2, font = 2)
  invisible(x)
}

#' @rdname plot.tarnwick_emerging
#' @export
plot.tarnwick_outliers <- function(x, geometry = NULL, main = NULL, legend = TRUE,
                                   palette = NULL, border = "grey40", lwd = 0.4, cex = 1,
                                   background = NULL, ...) {
  cube <- attr(attr(x, "moran"), "cube")
  class_map(x, cube, class_palette(outlier_colors(x$class), palette),
            main %||% paste0("Space-time clusters and outliers (", cube$n_times,
                             " time steps)"), geometry, legend, border, lwd, cex, background,
            ...)
}

# The map of one class per location (emerging hot spots, space-time outliers) in the
# colours `cols`, with its legend beside it; returns `x` invisibly.
class_map <- function(x, cube, cols, main, geometry, legend, border, lwd, cex, background,
                      ...) {
  geom <- location_geometry(geometry, cube, nrow(x))
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  side <- if (isTRUE(legend)) legend_layout(x$class) else NULL
  graphics::par(cex.main = title_size(main, 1.2 * max(1, (side$cex %||% 1) / 0.9),
                                      side$map_width))
  draw_locations(geom, cube, cols[as.character(x$class)], main, border, lwd, cex,
                 background, ...)
  if (isTRUE(legend)) class_legend(x$class, cols, cex = side$cex, columns = side$columns)
  invisible(x)
}

#' @rdname plot.tarnwick_emerging
#' @param ncol For `autoplot()` of small multiples, the number of columns of facets; by
#'   default those that give the largest panels on a landscape page of 4:3.
#' @param object A result of [emerging_hotspots()], [spacetime_outliers()] (the class map)
#'   or of [local_gstar_spacetime()] or [local_moran_spacetime()] (small multiples, one
#'   facet per time step).
#' @exportS3Method ggplot2::autoplot
autoplot.tarnwick_emerging <- function(object, geometry = NULL, palette = NULL,
                                       background = NULL, ...) {
  class_autoplot(object, attr(attr(object, "gstar"), "cube"), geometry,
                 class_palette(emerging_colors(object$class), palette),
                 "Emerging hot spots", background, ...)
}

#' @rdname plot.tarnwick_emerging
#' @exportS3Method ggplot2::autoplot
autoplot.tarnwick_outliers <- function(object, geometry = NULL, palette = NULL,
                                       background = NULL, ...) {
  class_autoplot(object, attr(attr(object, "moran"), "cube"), geometry,
                 class_palette(outlier_colors(object$class), palette),
                 "Space-time clusters and outliers", background, ...)
}

# The class map with ggplot2: polygons or points by geom_sf, with the counts in the legend.
class_autoplot <- function(object, cube, geometry, cols, title, background = NULL, ...) {
  need_ggplot2("autoplot()")
  need_packages("sf", "a map")
  geom <- location_geometry(geometry, cube, nrow(object))
  if (is.null(geom))
    tarnwick_error("`geometry` is needed to draw a raster cube's classes with ggplot2.",
                   "You gave none.", "plot() draws the raster's grid.", kind = "plot",
                   arg = "geometry")
  counts <- table(object$class)
  shown <- names(counts)[counts > 0]
  frame <- sf::st_sf(class = object$class, geometry = geom)
  ggplot2::ggplot(frame) + background_layer(background, geom) +
    class_layer(geom, 2.6, ...) +
    ggplot2::scale_fill_manual(values = cols, limits = shown,
                               labels = sprintf("%s (%d)", shown, counts[shown]),
                               name = NULL, drop = TRUE) +
    ggplot2::labs(title = paste0(title, " (", cube$n_times, " time steps)")) +
    ggplot2::theme_void()
}

# The classes as a ggplot2 layer: polygons filled, points as filled circles (a point's
# fill shows only with a shape that has one).
class_layer <- function(geom, size, ..., sized = FALSE) {
  points <- all(as.character(sf::st_geometry_type(geom)) %in% c("POINT", "MULTIPOINT"))
  args <- if (points) list(shape = 21, colour = "grey30", stroke = 0.3)
          else list(colour = "grey40", linewidth = 0.2)
  if (points && !sized) args$size <- size
  mapping <- if (points && sized) ggplot2::aes(fill = .data$class, size = .data$.size)
             else ggplot2::aes(fill = .data$class)
  list(do.call(ggplot2::geom_sf, c(list(mapping = mapping),
                                   utils::modifyList(args, list(...)))),
       if (points && sized) ggplot2::scale_size_identity())
}

# The region around point locations, in grey outline under the classes.
background_layer <- function(background, geom) {
  if (is.null(background)) return(NULL)
  if (!inherits(background, c("sf", "sfc")))
    tarnwick_error("`background` must be an sf object or an sfc column.", kind = "plot",
                   arg = "background")
  back <- sf::st_geometry(background)
  if (!is.na(sf::st_crs(geom)) && !is.na(sf::st_crs(back)))
    back <- sf::st_transform(back, sf::st_crs(geom))
  ggplot2::geom_sf(data = sf::st_sf(geometry = back), fill = NA, colour = "grey60",
                   linewidth = 0.3, inherit.aes = FALSE)
}

#' @rdname plot.tarnwick_emerging
#' @exportS3Method ggplot2::autoplot
autoplot.tarnwick_spacetime <- function(object, geometry = NULL, times = NULL,
                                        classes = "cluster", palette = NULL,
                                        background = NULL, ncol = NULL, ...) {
  need_ggplot2("autoplot()")
  cube <- attr(object, "cube")
  if (!is.null(attr(object, "positions")))
    tarnwick_error(paste0("`object` holds some location-times only (`obs`); small ",
                          "multiples need every location at every time step."),
                   kind = "values", arg = "object")
  steps <- pick_times(times, cube)
  if (!is.character(classes) || length(classes) != 1L ||
      !classes %in% c("cluster", "hotspot") || is.null(object[[classes]]))
    tarnwick_error("`classes` must be \"cluster\" or \"hotspot\" (a column of `object`).",
                   kind = "plot", arg = "classes")
  n <- cube$n_locations
  shown <- object[[classes]]
  if (classes == "hotspot") {
    shown <- factor(ifelse(is.na(shown), "Missing", as.character(shown)),
                    levels = c(levels(shown), "Missing"))
    cols <- c(graded_palette[levels(shown)[-nlevels(shown)]],
              Missing = cluster_colors(factor("Missing"))[["Missing"]])
  } else {
    cols <- cluster_colors(shown)
  }
  cols <- class_palette(cols, palette)
  rows <- rep((steps - 1L) * n, each = n) + seq_len(n)
  label <- factor(format_time(cube$times[steps]), levels = format_time(cube$times[steps]))
  step <- rep(label, each = n)
  geom <- location_geometry(geometry, cube, n)
  if (is.null(geom)) {
    # A raster cube: its cells at their centres, true to shape, no-data cells left out.
    need_packages("terra", "a raster map")
    xy <- terra::xyFromCell(cube$template, seq_len(n))
    frame <- data.frame(.x = xy[rep(seq_len(n), length(steps)), 1],
                        .y = xy[rep(seq_len(n), length(steps)), 2],
                        class = shown[rows], step = step)
    frame <- frame[frame$class != "Missing", , drop = FALSE]
    layer <- list(ggplot2::geom_raster(ggplot2::aes(x = .data$.x, y = .data$.y,
                                                    fill = .data$class), ...),
                  ggplot2::coord_fixed(ratio = raster_aspect(cube$template), expand = FALSE))
  } else {
    need_packages("sf", "a map")
    # As in plot(): the points of a significant class larger, so that the panels read
    # without a background map.
    quiet <- c("Not significant", "Missing", "No neighbours", "Undefined", "Undetermined")
    frame <- sf::st_sf(class = shown[rows], step = step,
                       .size = ifelse(as.character(shown[rows]) %in% quiet, 1.2, 2.2),
                       geometry = geom[rep(seq_len(n), length(steps))])
    layer <- list(background_layer(background, geom),
                  class_layer(geom, 1.6, ..., sized = TRUE))
  }
  # Columns that give the largest panels for a map of this shape on a landscape page of
  # 4:3, unless `ncol` says otherwise.
  ncol <- ncol %||% facet_columns(length(steps), map_shape(geom, cube, background))
  counts <- table(frame$class)
  present <- names(counts)[counts > 0]
  ggplot2::ggplot(frame) + layer +
    ggplot2::facet_wrap(ggplot2::vars(.data$step), ncol = ncol) +
    ggplot2::scale_fill_manual(values = cols, limits = present,
                               labels = sprintf("%s (%d)", present, counts[present]),
                               name = NULL) +
    ggplot2::labs(title = paste0(if (identical(attr(object, "statistic"), "moran"))
                                   "Space-time local Moran" else "Space-time G*",
                                 " (", length(steps), " of ", cube$n_times,
                                 " time steps)")) +
    ggplot2::theme_void() +
    ggplot2::theme(legend.position = "bottom", strip.text = ggplot2::element_text(
      face = "bold", margin = ggplot2::margin(2, 0, 2, 0)))
}

#' @export
print.tarnwick_emerging <- function(x, n = 6, ...) {
  cube <- attr(attr(x, "gstar"), "cube")
  cat("Emerging hot spots: ", nrow(x), " locations, ", cube$n_times, " time steps (",
      format_time(cube$times[1]), " to ", format_time(cube$times[cube$n_times]), ")\n",
      sep = "")
  st <- attr(x, "gstar")
  cat("Space-time G*: k = ", attr(st, "k"), ", window ", attr(st, "window"), ", nsim = ",
      attr(st, "nsim"), ", alpha = ",
      attr(st, "alpha"), ", seed = ", format(attr(st, "seed"), scientific = FALSE),
      "; trend test at ", attr(x, "trend_alpha"), ", share ", attr(x, "share"), "\n\n",
      sep = "")
  counts <- table(x$class)
  counts <- counts[counts > 0]
  print(data.frame(class = names(counts), locations = as.vector(counts)),
        row.names = FALSE)
  cat("\n")
  print(utils::head(as.data.frame(x), n), ...)
  if (nrow(x) > n) cat("... ", nrow(x) - n, " more locations\n", sep = "")
  invisible(x)
}

#' @export
as.data.frame.tarnwick_emerging <- function(x, ...) {
  out <- x
  attributes(out) <- attributes(out)[c("names", "row.names")]
  class(out) <- "data.frame"
  out
}

#' @export
print.tarnwick_outliers <- function(x, n = 6, ...) {
  st <- attr(x, "moran")
  cube <- attr(st, "cube")
  cat("Space-time clusters and outliers: ", nrow(x), " locations, ", cube$n_times,
      " time steps; local Moran k = ", attr(st, "k"), ", window ", attr(st, "window"),
      ", nsim = ", attr(st, "nsim"), ", alpha = ", attr(st, "alpha"), "\n\n", sep = "")
  counts <- table(x$class)
  counts <- counts[counts > 0]
  print(data.frame(class = names(counts), locations = as.vector(counts)), row.names = FALSE)
  cat("\n")
  if (n > 0) {
    print(utils::head(as.data.frame.tarnwick_emerging(x), n), ...)
    if (nrow(x) > n) cat("... ", nrow(x) - n, " more locations\n", sep = "")
  }
  invisible(x)
}

#' @export
as.data.frame.tarnwick_outliers <- function(x, ...) as.data.frame.tarnwick_emerging(x, ...)

#' @export
`[.tarnwick_emerging` <- function(x, i, j, drop) {
  out <- NextMethod()
  if (!is.data.frame(out)) return(out)
  out <- keep_attributes(out, x)
  class(out) <- class(x)
  out
}

# ---------------------------------------------------------------------------------------
# Helpers

# The graded hot- and cold-spot classes: reds and blues from strong to faint.
graded_palette <- c("Hot spot (99%)" = "#b2182b", "Hot spot (95%)" = "#ef8a62",
                    "Hot spot (90%)" = "#fddbc7", "Not significant" = "#d9d9d9",
                    "Cold spot (90%)" = "#d1e5f0", "Cold spot (95%)" = "#67a9cf",
                    "Cold spot (99%)" = "#2166ac")

class_palette <- function(cols, palette) {
  if (is.null(palette)) return(cols)
  if (!is.character(palette) || is.null(names(palette)) || anyNA(palette))
    tarnwick_error("`palette` must be a character vector of colours named by class.",
                   describe_given(palette), kind = "plot", arg = "palette")
  unknown <- setdiff(names(palette), names(cols))
  if (length(unknown))
    tarnwick_error("`palette` must name classes that the result has.",
                   paste0("It names ", paste(unknown, collapse = ", "), "."),
                   kind = "plot", arg = "palette")
  cols[names(palette)] <- palette
  cols
}

location_geometry <- function(geometry, cube, n) {
  if (!is.null(geometry)) {
    if (!inherits(geometry, c("sf", "sfc")))
      tarnwick_error("`geometry` must be an sf object or an sfc column.",
                     describe_given(geometry), kind = "plot", arg = "geometry")
    geometry <- sf::st_geometry(geometry)
    if (length(geometry) != n)
      tarnwick_error("`geometry` must have one feature per location.",
                     paste0("It has ", length(geometry), " features for ", n, " locations."),
                     kind = "plot", arg = "geometry")
    return(geometry)
  }
  if (!is.null(cube$geometry) || !is.null(cube$template)) return(cube$geometry)
  tarnwick_error("`geometry` is needed to map a cube that was not built from sf data or a raster.",
                 "You gave none.", "Pass the sf object or sfc column of the locations.",
                 kind = "plot", arg = "geometry")
}

pick_times <- function(times, cube) {
  if (is.null(times)) {
    steps <- seq_len(cube$n_times)
    if (length(steps) > 24L)
      tarnwick_error("`times` must choose at most 24 time steps to draw.",
                     paste0("The cube has ", length(steps), "; you gave none."),
                     kind = "plot", arg = "times")
    return(steps)
  }
  steps <- if (is.numeric(times) && !inherits(times, c("Date", "POSIXct")))
    times else match(format_time(times), format_time(cube$times))
  if (anyNA(steps) || any(steps < 1 | steps > cube$n_times | steps != floor(steps)))
    tarnwick_error(paste0("`times` must give time steps of the cube, as positions 1..",
                          cube$n_times, " or as its time values."), describe_given(times),
                   kind = "plot", arg = "times")
  as.integer(steps)
}

facet_columns <- function(panels, shape, page = c(4, 3)) {
  side <- vapply(seq_len(panels), function(columns)
    min(page[1] / columns, page[2] / ceiling(panels / columns) / shape), numeric(1))
  which(side >= max(side) - 1e-9)[1]
}

# The aspect (y units per x unit) at which points are drawn true to shape: for longitude
# and latitude, 1 / cos(mid latitude); 1 for projected coordinates and plain matrices.
points_aspect <- function(geometry) {
  if (is.matrix(geometry) || !inherits(geometry, c("sf", "sfc")) ||
      !isTRUE(sf::st_is_longlat(geometry))) return(1)
  box <- as.numeric(sf::st_bbox(geometry))
  1 / cos(mean(box[c(2, 4)]) * pi / 180)
}

# The height of a map over its width as drawn: a raster's extent at its aspect, or the
# bounding box of the geometry and its background (longitude shortened at the mid
# latitude, as sf draws it).
map_shape <- function(geom, cube, background) {
  if (!is.null(cube$template) && is.null(geom)) {
    e <- as.vector(terra::ext(cube$template))
    return(raster_aspect(cube$template) * (e[4] - e[3]) / (e[2] - e[1]))
  }
  box <- map_box(if (is.null(background)) geom else c(sf::st_geometry(geom),
                                                       sf::st_transform(
                                                         sf::st_geometry(background),
                                                         sf::st_crs(geom))))
  w <- box[["xmax"]] - box[["xmin"]]
  h <- box[["ymax"]] - box[["ymin"]]
  if (isTRUE(sf::st_is_longlat(geom))) w <- w * cos(mean(box[c(2, 4)]) * pi / 180)
  if (!is.finite(w) || !is.finite(h) || w <= 0 || h <= 0) 1 else h / w
}

# Small multiples: as many columns as give the largest panels for a map of this shape on
# the device, the steps in reading order, and the legend in a strip of its own below them,
# so that no panel is given up to it.
panel_layout <- function(panels, shape, classes, titled) {
  size <- graphics::par("din")
  line <- graphics::par("csi")
  strip <- if (classes) ceiling(classes / legend_columns(classes)) * 1.3 * line + 0.3 * line
           else 0
  high <- size[2] - strip - if (titled) 2 * line else 0
  best <- 1L
  fit <- -Inf
  for (columns in seq_len(panels)) {
    rows <- ceiling(panels / columns)
    # A panel's map, under its title line, in the cell's width or height.
    side <- min(size[1] / columns, (high / rows - 1.6 * line) / shape)
    if (side > fit + 1e-9) {
      fit <- side
      best <- columns
    }
  }
  rows <- ceiling(panels / best)
  cells <- c(seq_len(panels), rep(0L, rows * best - panels))
  m <- matrix(cells, rows, best, byrow = TRUE)
  if (classes) m <- rbind(m, panels + 1L)
  graphics::layout(m, heights = if (classes) c(rep(1, rows), graphics::lcm(2.54 * strip))
                                else rep(1, rows))
  graphics::par(oma = c(0, 0, if (titled) 2 else 0, 0))
  invisible(best)
}

# One map: polygons filled, points as dots, or the raster's cells as an image.
draw_locations <- function(geom, cube, cols, main, border, lwd, cex, background, ...) {
  if (!is.null(cube$template) && is.null(geom)) {
    tpl <- cube$template
    # No-data cells mostly frame the study area: transparent, as on the class rasters.
    cols[names(cols) == "Missing"] <- "transparent"
    img <- grDevices::as.raster(matrix(cols, nrow = terra::nrow(tpl), ncol = terra::ncol(tpl),
                                       byrow = TRUE))
    e <- as.vector(terra::ext(tpl))
    graphics::par(mar = c(1, 1, 2, 1))
    graphics::plot.new()
    # Cells true to shape: longitude shortened by the cosine of the mid latitude.
    graphics::plot.window(e[1:2], e[3:4], asp = raster_aspect(tpl))
    graphics::rasterImage(img, e[1], e[3], e[2], e[4], interpolate = FALSE)
    graphics::title(main)
    return(invisible())
  }
  need_packages("sf", "a map")
  lines <- if (is.null(main)) 0 else length(strsplit(main, "\n", fixed = TRUE)[[1]])
  graphics::par(mar = c(0.5, 0.5, 1 + 1.5 * lines, 0.5))
  points <- all(as.character(sf::st_geometry_type(geom)) %in% c("POINT", "MULTIPOINT"))
  add <- !is.null(background)
  if (add) {
    if (!inherits(background, c("sf", "sfc")))
      tarnwick_error(paste0("`background` must be an sf object or an sfc column."),
                     kind = "plot", arg = "background")
    back <- sf::st_geometry(background)
    if (!is.na(sf::st_crs(geom)) && !is.na(sf::st_crs(back)))
      back <- sf::st_transform(back, sf::st_crs(geom))
    plot(back, col = NA, border = "grey60", lwd = 0.6, main = main)
  }
  if (points) {
    plot(geom, pch = 21, bg = cols, col = "grey30", cex = cex, main = if (!add) main,
         add = add, ...)
  } else {
    plot(geom, col = cols, border = border, lwd = lwd, main = if (!add) main, add = add, ...)
  }
}

class_legend <- function(classes, cols, cex = 0.8, columns = 1L,
                         where = if (columns > 1L) "top" else "left") {
  counts <- table(classes)
  counts <- counts[counts > 0]
  graphics::par(mar = c(0, 0, if (where == "top") 0 else 2, 0))
  graphics::plot.new()
  if (!length(counts)) return(invisible())
  graphics::legend(where,
                   legend = legend_labels(counts), fill = cols[names(counts)],
                   border = "grey40", bty = "n", cex = cex, ncol = columns)
}

# The size of a title that fits the width of the map (the device's width, less a legend
# beside the map), at most `cex`.
title_size <- function(main, cex, width = NULL) {
  width <- width %||% graphics::par("din")[1]
  lines <- strsplit(main, "\n", fixed = TRUE)[[1]]
  while (cex > 0.6 &&
         max(graphics::strwidth(lines, units = "inches", cex = cex, font = 2)) > 0.95 * width)
    cex <- cex - 0.05
  cex
}

legend_labels <- function(counts) sprintf("%s (%d)", names(counts), as.vector(counts))

# The map and its legend on the device: the legend beside the map, as wide as its longest
# label needs, or below it in two columns when beside it would take more than 40 % of the
# width (a small device); the labels at a size readable on the device.
legend_layout <- function(classes) {
  counts <- table(classes)
  counts <- counts[counts > 0]
  labels <- legend_labels(counts)
  size <- graphics::par("din")
  cex <- max(0.75, min(1.5, 0.12 * min(size)))
  wide <- max(graphics::strwidth(labels, units = "inches", cex = cex), 1) + 0.7 * cex + 0.2
  if (wide <= 0.4 * size[1]) {
    graphics::layout(matrix(1:2, 1), widths = c(1, graphics::lcm(2.54 * wide)))
    return(list(cex = cex, columns = 1L, map_width = size[1] - wide))
  }
  columns <- if (length(labels) > 3L) 2L else 1L
  # Below the map: the labels shrink until the columns fit the width.
  fits <- function(cex, columns)
    columns * (max(graphics::strwidth(labels, units = "inches", cex = cex)) + 0.7 * cex +
                 0.2) <= 0.95 * size[1]
  while (cex > 0.5 && !fits(cex, columns)) cex <- cex - 0.05
  if (!fits(cex, columns)) columns <- 1L
  rows <- ceiling(length(labels) / columns)
  high <- rows * graphics::strheight("M", units = "inches", cex = cex) * 1.8 + 0.3
  graphics::layout(matrix(1:2, 2), heights = c(1, graphics::lcm(2.54 * high)))
  list(cex = cex, columns = columns, map_width = size[1])
}

#' @export
print.tarnwick_spacetime <- function(x, n = 6, digits = 4, ...) {
  cube <- attr(x, "cube")
  cat("<tarnwick_spacetime> local G* on ", cube$n_locations, " locations x ",
      cube$n_times, " time steps, k = ", attr(x, "k"), "; ",
      format(nrow(x), big.mark = ","), " location-times\n", sep = "")
  cat("  ", attr(x, "nsim"), " permutations, seed ",
      format(attr(x, "seed"), scientific = FALSE), ", alpha ", attr(x, "alpha"), ", ",
      attr(x, "threads"), " thread", if (!identical(attr(x, "threads"), 1L)) "s", "\n",
      sep = "")
  counts <- table(x$cluster)
  counts <- counts[counts > 0]
  if (length(counts))
    cat("  clusters: ", paste0(names(counts), " ", counts, collapse = ", "), "\n", sep = "")
  key <- intersect(c("location", "time", "statistic", "p_value", "z", "cluster"), names(x))
  shown <- utils::head(as.data.frame(x)[key], n)
  if (nrow(shown)) {
    cat("\n")
    print(shown, digits = digits, ...)
  }
  if (nrow(x) > n) cat("... ", format(nrow(x) - n, big.mark = ","), " more rows\n", sep = "")
  invisible(x)
}
