# ggplot2 support: autoplot() of a result, the class-colour scales and the data shape
# that geom_sf() and geom_raster() take. ggplot2 is only suggested: nothing here may
# call it before checking that it is installed.

#' Cluster maps and plots with ggplot2
#'
#' `autoplot()` draws a result with ggplot2: the cluster map when `geometry` is given
#' (polygons or points of an sf object, or the cells of a terra `SpatRaster`), otherwise
#' the Moran scatter plot for the Moran statistics and the p-value plot (statistic
#' against its pseudo p-value, log scale, a line at `alpha`) for the others; `type =
#' "significance"` maps the bands of the p-values.
#' `scale_fill_tarnwick()` and `scale_colour_tarnwick()` colour the classes as
#' [plot()][plot.tarnwick_result] and [cluster_colors()] do, in any ggplot. `fortify()`
#' (which `ggplot(res)` calls) gives the data behind the plots: one row per observation
#' with its region `id` (or the result's own `id` column), an sf object when `geometry`
#' is sf, and the cell centres `x` and `y` when it is a raster, so that `geom_sf()` and
#' `geom_raster()` take it as it is. For the `SpatRaster` that a statistic returns for a raster
#' input,
#' `terra::as.data.frame(res, xy = TRUE)` gives the same columns, with `cluster` as a
#' factor of the classes.
#'
#' ggplot2 is optional (Suggests): the functions stop with a message that says how to
#' install it when it is missing.
#'
#' @param object,model A `tarnwick_result`.
#' @param geometry Optional: an sf data frame or an sfc column with one feature per
#'   observation, in the same order, or a `SpatRaster` whose cells are the observations
#'   (in terra's cell order, as for a raster given to a statistic).
#' @param type The types of [plot()][plot.tarnwick_result]: `"map"` (the default with
#'   `geometry`), `"scatter"` (the default without: the Moran scatter plot for
#'   [local_moran()] and [local_moran_bv()], the p-value plot for the others),
#'   `"significance"` (the map of the p-value bands, see [significance]) or `"p_value"`
#'   (the p-value plot of any statistic); an abbreviation names the first type it
#'   begins.
#' @param palette Colours that replace the defaults for some classes, named by class, as
#'   in [cluster_colors()].
#' @param counts Whether the legend gives the number of observations of each class drawn.
#' @param data Not used (part of the generic).
#' @param ... `autoplot()`: passed on to the layer (`geom_sf()`, `geom_raster()` or
#'   `geom_point()`); the scales: passed on to [ggplot2::scale_fill_manual()] (`name`,
#'   `labels`, `drop`, ...); `fortify()`: not used.
#' @param aesthetics The aesthetics the scale applies to.
#'
#' @details In a map, the legend lists the classes drawn, in the order of the result's
#'   classes. "Missing" cells of a raster are left out of a raster map, as a raster
#'   result leaves them transparent: no-data cells mostly frame the study area.
#'
#' @return `autoplot()` a ggplot object; the scales a ggplot2 scale; `fortify()` a data
#'   frame (an sf object with sf geometry).
#' @seealso [plot.tarnwick_result()] for the same plots in base graphics,
#'   [cluster_colors()], [explore()] for the linked interactive view.
#' @examplesIf all(sapply(c("ggplot2", "sf", "spdep"), requireNamespace, quietly = TRUE))
#' library(ggplot2)
#' nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
#' res <- local_gstar(1000 * nc$SID79 / nc$BIR79, contiguity_weights(nc),
#'                    nsim = 199, seed = 1, threads = 1)
#' autoplot(res, geometry = nc)
#' autoplot(res)                        # statistic against p-value
#'
#' # The same map by hand: fortify() gives an sf object with the result's columns.
#' ggplot(fortify(res, geometry = nc)) +
#'   geom_sf(aes(fill = cluster)) +
#'   scale_fill_tarnwick()
#' @name tarnwick_ggplot
NULL

#' @rdname tarnwick_ggplot
#' @usage
#' \method{autoplot}{tarnwick_result}(object, geometry = NULL, type = NULL,
#'   palette = NULL, counts = TRUE, ...)
#' @exportS3Method ggplot2::autoplot
autoplot.tarnwick_result <- function(object, geometry = NULL, type = NULL, palette = NULL,
                                     counts = TRUE, ...) {
  need_ggplot2("autoplot()")
  type <- match_plot_type(type, geometry, object)
  if (!is.factor(object$cluster))
    tarnwick_error("`object` has no `cluster` column to colour by.", kind = "plot",
                   arg = "object")
  check_flag(counts)
  title <- result_title(object)
  # The settings in lines that a narrow figure (a tall raster beside its legend) keeps whole.
  subtitle <- paste(strwrap(settings_line(object, short = TRUE), width = 55), collapse = "\n")
  switch(type,
         map = cluster_map(object, geometry, palette, counts, title, subtitle, ...),
         # The bands of the p-values in the classes' place, with their own colours.
         significance = {
           object$cluster <- significance_classes(object)
           cluster_map(object, geometry, significance_colors(object$cluster, palette), counts,
                       paste0(title, ": significance"), subtitle, scale_name = "Significance",
                       ...)
         },
         moran = moran_scatter(object, palette, counts, title, subtitle, ...),
         p_value = p_value_plot(object, palette, counts, title, subtitle, ...))
}

#' @rdname tarnwick_ggplot
#' @usage \method{fortify}{tarnwick_result}(model, data, geometry = NULL, ...)
#' @exportS3Method ggplot2::fortify
fortify.tarnwick_result <- function(model, data, geometry = NULL, ...) {
  plot_frame(model, geometry)
}

#' @rdname tarnwick_ggplot
#' @export
scale_fill_tarnwick <- function(..., palette = NULL, aesthetics = "fill") {
  need_ggplot2("scale_fill_tarnwick()")
  class_scale(aesthetics, palette, ...)
}

#' @rdname tarnwick_ggplot
#' @export
scale_colour_tarnwick <- function(..., palette = NULL, aesthetics = "colour") {
  need_ggplot2("scale_colour_tarnwick()")
  class_scale(aesthetics, palette, ...)
}

# ---------------------------------------------------------------------------------------
# Helpers

need_ggplot2 <- function(what) {
  need_packages("ggplot2", what)
}

# A manual scale over every class the package knows, so that one scale serves every
# statistic; the limits are the classes in the data, in the order of their levels.
class_scale <- function(aesthetics, palette, ..., counts = NULL) {
  known <- factor(character(0), levels = names(cluster_palette))
  values <- cluster_colors(known)
  if (!is.null(palette)) {
    if (!is.character(palette) || anyNA(palette) || is.null(names(palette)) ||
        any(names(palette) == ""))
      tarnwick_error("`palette` must be a character vector of colours named by class.",
                     describe_given(palette), kind = "plot", arg = "palette")
    values[names(palette)] <- palette
  }
  args <- list(...)
  if (is.null(args$name)) args$name <- "Class"
  if (!is.null(counts) && is.null(args$labels))
    args$labels <- function(breaks) paste0(breaks, " (", counts[breaks], ")")
  # A class the palette does not know is drawn white, as cluster_colors() gives it.
  do.call(ggplot2::scale_fill_manual,
          c(list(values = values, aesthetics = aesthetics, na.value = "#ffffff",
                 limits = function(x) x), args))
}

# One row per observation, with its id; the geometry attached when given.
plot_frame <- function(x, geometry = NULL) {
  frame <- as.data.frame(x)
  # A result that has its own id column (space-time results) keeps it.
  if (!("id" %in% names(frame)))
    frame <- cbind(data.frame(id = row.names(frame), stringsAsFactors = FALSE), frame)
  row.names(frame) <- NULL
  if (is.null(geometry)) return(frame)
  if (inherits(geometry, "SpatRaster")) {
    need_packages("terra", "a raster map")
    if (terra::ncell(geometry) != nrow(frame))
      tarnwick_error("`geometry` must have one cell per observation of the result.",
                     paste0("It is a raster of ", terra::ncell(geometry), " cells; the result ",
                            "has ", nrow(frame), " observations."),
                     "Give the raster the statistic ran on.", kind = "plot", arg = "geometry")
    xy <- terra::xyFromCell(geometry, seq_len(terra::ncell(geometry)))
    return(cbind(frame, x_ = xy[, 1], y_ = xy[, 2]))
  }
  if (!inherits(geometry, c("sf", "sfc")))
    tarnwick_error("`geometry` must be an sf data frame, an sfc geometry column or a SpatRaster.",
                   describe_given(geometry), kind = "plot", arg = "geometry")
  need_packages("sf", "a map of sf geometry")
  geom <- sf::st_geometry(geometry)
  if (length(geom) != nrow(frame))
    tarnwick_error("`geometry` must have one feature per observation of the result.",
                   paste0("It has ", length(geom), " features; the result has ", nrow(frame),
                          " observations."), kind = "plot", arg = "geometry")
  sf::st_sf(frame, geometry = geom)
}

# The aspect (y units per x unit) at which a raster's cells are drawn true to shape: 1 for
# projected coordinates; for longitude and latitude, a degree of longitude is cos(latitude)
# times as long as a degree of latitude, taken at the raster's mid latitude.
raster_aspect <- function(r) {
  if (!isTRUE(terra::is.lonlat(r))) return(1)
  e <- as.vector(terra::ext(r))
  1 / cos(mean(e[c("ymin", "ymax")]) * pi / 180)
}

class_counts <- function(cl) {
  tab <- table(cl)
  stats::setNames(as.vector(tab), names(tab))
}

cluster_map <- function(x, geometry, palette, counts, title, subtitle, ...,
                        scale_name = "Class") {
  if (is.null(geometry))
    tarnwick_error("A map needs `geometry` (an sf or sfc object, or a SpatRaster).",
                   "You gave none.", kind = "plot", arg = "geometry")
  frame <- plot_frame(x, geometry)
  if (inherits(geometry, "SpatRaster")) {
    # x and y are the cell centres; the raster's own names are free for the result.
    frame <- frame[frame$cluster != "Missing" | is.na(frame$cluster), , drop = FALSE]
    names(frame)[names(frame) == "x_"] <- ".x"
    names(frame)[names(frame) == "y_"] <- ".y"
    plot <- ggplot2::ggplot(frame) +
      ggplot2::geom_raster(ggplot2::aes(x = .data$.x, y = .data$.y, fill = .data$cluster),
                           ...) +
      ggplot2::coord_fixed(ratio = raster_aspect(geometry), expand = FALSE) +
      ggplot2::labs(x = NULL, y = NULL)
  } else {
    layer_args <- utils::modifyList(list(colour = "grey40", linewidth = 0.2), list(...))
    plot <- ggplot2::ggplot(frame) +
      do.call(ggplot2::geom_sf, c(list(mapping = ggplot2::aes(fill = .data$cluster)),
                                  layer_args))
  }
  plot + class_scale("fill", palette, name = scale_name,
                     counts = if (counts) class_counts(frame$cluster)) +
    ggplot2::labs(title = title, subtitle = subtitle) +
    ggplot2::theme_minimal()
}

# The Moran scatter plot of a result whose record has it, with its `x` and `lag` columns
# (match_plot_type() chooses it).
moran_scatter <- function(x, palette, counts, title, subtitle, ...) {
  frame <- plot_frame(x)
  frame <- frame[is.finite(frame$x) & is.finite(frame$lag), , drop = FALSE]
  if (!nrow(frame))
    tarnwick_error("`object` has no observation to draw.", "None has a finite x and lag.",
                   kind = "plot", arg = "object")
  slope <- sum(frame$x * frame$lag) / sum(frame$x^2)
  scaled <- isTRUE(attr(x, "scale"))
  plot <- ggplot2::ggplot(frame, ggplot2::aes(x = .data$x, y = .data$lag)) +
    ggplot2::geom_hline(yintercept = 0, linetype = 2, colour = "grey50") +
    ggplot2::geom_vline(xintercept = 0, linetype = 2, colour = "grey50")
  if (is.finite(slope) && nrow(frame) > 1L)
    plot <- plot + ggplot2::geom_abline(intercept = 0, slope = slope, colour = "grey20")
  plot + ggplot2::geom_point(ggplot2::aes(fill = .data$cluster), shape = 21,
                             colour = "grey30", size = 2, ...) +
    class_scale("fill", palette, counts = if (counts) class_counts(frame$cluster)) +
    ggplot2::labs(title = title, subtitle = subtitle,
                  x = if (scaled) "x (standardised)" else "x",
                  y = if (scaled) "spatial lag (standardised)" else "spatial lag") +
    ggplot2::theme_minimal()
}

p_value_plot <- function(x, palette, counts, title, subtitle, ...) {
  lacking <- setdiff(c("statistic", "p_value"), names(x))
  if (length(lacking))
    tarnwick_error(paste0("The p-value plot of `object` needs the column",
                          if (length(lacking) > 1L) "s", " ",
                          paste0("`", lacking, "`", collapse = " and "), "."),
                   paste0("It has ", paste0("`", names(x), "`", collapse = ", "), "."),
                   kind = "plot", arg = "object")
  frame <- plot_frame(x)
  frame <- frame[is.finite(frame$statistic) & !is.na(frame$p_value) & frame$p_value > 0, ,
                 drop = FALSE]
  if (!nrow(frame))
    tarnwick_error("`object` has no observation to draw.",
                   "None has a statistic and a p-value.", kind = "plot", arg = "object")
  adjusted <- attr(x, "p_adjust")
  alpha <- attr(x, "alpha")
  plot <- ggplot2::ggplot(frame, ggplot2::aes(x = .data$statistic, y = .data$p_value))
  if (!is.null(alpha) && alpha > 0)
    plot <- plot + ggplot2::geom_hline(yintercept = alpha, linetype = 2, colour = "grey40")
  plot + ggplot2::geom_point(ggplot2::aes(fill = .data$cluster), shape = 21,
                             colour = "grey30", size = 2, ...) +
    ggplot2::scale_y_log10() +
    class_scale("fill", palette, counts = if (counts) class_counts(frame$cluster)) +
    ggplot2::labs(title = title, subtitle = subtitle, x = result_title(x),
                  y = if (is.null(adjusted) || identical(adjusted, "none"))
                    "pseudo p-value" else paste0("p-value (", adjusted, ")")) +
    ggplot2::theme_minimal()
}

# The pronoun of ggplot2's data masks, bound when the aesthetics are evaluated.
utils::globalVariables(".data")
