# print, plot and autoplot of the space-time results: the class maps of emerging hot spots
# and of space-time outliers, and the small multiples of the per-step classes. Reads the
# results only; base graphics, ggplot2 for autoplot().

#' Maps of space-time results
#'
#' `plot()` of an [emerging_hotspots()] result draws the class map: hot-spot classes in
#' reds, cold-spot classes in blues (strong for intensifying and persistent, faint for
#' sporadic and historical), "No pattern" in light grey. `plot()` of a
#' [local_gstar_spacetime()] result draws small multiples: one map of the G* classes
#' (hot spot, cold spot, not significant, ...) per time step.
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
  panels <- length(steps) + isTRUE(legend)
  nc <- ceiling(sqrt(panels))
  nr <- ceiling(panels / nc)
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  graphics::par(mfrow = c(nr, nc), oma = c(0, 0, if (is.null(main)) 0 else 2, 0))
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
  if (isTRUE(legend)) {
    drawn <- shown[rep((steps - 1L) * n, each = n) + seq_len(n)]
    # Raster cells without data are not drawn, so they are not in the legend either.
    if (!is.null(cube$template) && is.null(geometry)) drawn <- drawn[drawn != "Missing"]
    class_legend(drawn, cols, cex = 1)
  }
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
  graphics::par(cex.main = title_size(main, 1.2 * max(1, (side$cex %||% 1) / 0.9)))
  draw_locations(geom, cube, cols[as.character(x$class)], main, border, lwd, cex,
                 background, ...)
  if (isTRUE(legend)) class_legend(x$class, cols, cex = side$cex, columns = side$columns)
  invisible(x)
}

#' @rdname plot.tarnwick_emerging
#' @param object A result of [emerging_hotspots()] or [spacetime_outliers()].
#' @exportS3Method ggplot2::autoplot
autoplot.tarnwick_emerging <- function(object, geometry = NULL, palette = NULL, ...) {
  class_autoplot(object, attr(attr(object, "gstar"), "cube"), geometry,
                 class_palette(emerging_colors(object$class), palette),
                 "Emerging hot spots", ...)
}

#' @rdname plot.tarnwick_emerging
#' @exportS3Method ggplot2::autoplot
autoplot.tarnwick_outliers <- function(object, geometry = NULL, palette = NULL, ...) {
  class_autoplot(object, attr(attr(object, "moran"), "cube"), geometry,
                 class_palette(outlier_colors(object$class), palette),
                 "Space-time clusters and outliers", ...)
}

# The class map with ggplot2: polygons or points by geom_sf, with the counts in the legend.
class_autoplot <- function(object, cube, geometry, cols, title, ...) {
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
  ggplot2::ggplot(frame) +
    ggplot2::geom_sf(ggplot2::aes(fill = .data$class), colour = "grey40", linewidth = 0.2,
                     ...) +
    ggplot2::scale_fill_manual(values = cols, limits = shown,
                               labels = sprintf("%s (%d)", shown, counts[shown]),
                               name = NULL, drop = TRUE) +
    ggplot2::labs(title = paste0(title, " (", cube$n_times, " time steps)")) +
    ggplot2::theme_void()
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
    graphics::plot.window(e[1:2], e[3:4], asp = 1)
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

class_legend <- function(classes, cols, cex = 0.8, columns = 1L) {
  counts <- table(classes)
  counts <- counts[counts > 0]
  graphics::par(mar = c(0, 0, if (columns > 1L) 0 else 2, 0))
  graphics::plot.new()
  if (!length(counts)) return(invisible())
  graphics::legend(if (columns > 1L) "top" else "left",
                   legend = legend_labels(counts), fill = cols[names(counts)],
                   border = "grey40", bty = "n", cex = cex, ncol = columns)
}

# The size of a title that fits the device's width, at most `cex`.
title_size <- function(main, cex) {
  width <- graphics::par("din")[1]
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
    return(list(cex = cex, columns = 1L))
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
  list(cex = cex, columns = columns)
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
