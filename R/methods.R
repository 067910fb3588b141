# print, summary, plot and as.data.frame of a result. Reads the result only; draws with
# base graphics, and with sf's plot method when geometry is given.

#' Results of the local statistics
#'
#' [local_moran()], [local_moran_bv()], [local_geary()], [local_geary_mv()], [local_g()]
#' and [local_gstar()] return a data frame of class
#' `c("tarnwick_result", "data.frame")`, one row per observation; its columns are
#' described under *Value* in [local_statistics]. These are its methods. Subsetting with
#' `[` keeps the class and the settings as long as the result is a data frame.
#'
#' @param x,object A `tarnwick_result`.
#' @param n Number of rows to print.
#' @param digits Significant digits for printing.
#' @param geometry Optional geometry of the observations, in the same order: an sf data
#'   frame or an sfc column (needs the sf package). With it, `plot()` draws a cluster
#'   map.
#' @param type `"map"` (the default when `geometry` is given), `"scatter"` or
#'   `"significance"`. The scatter of a Moran result is the Moran scatter plot (x against
#'   the spatial lag of y, with the regression line whose slope is the global (bivariate)
#'   Moran's I of the row-standardised weights, printed in the plot's corner); for the
#'   other statistics it shows the statistic against its p-value (log scale) with a line
#'   at `alpha`. `"significance"` draws the significance map that goes beside the cluster
#'   map: the bands of the `significance` column (see [significance]) with a sequential
#'   palette, darkest for the strongest evidence; it needs `geometry`.
#' @param main Title; by default the statistic and the settings. A title wider than the
#'   device is drawn smaller so that it fits.
#' @param legend `"outside"` (the default) puts the legend outside the map or plot,
#'   where it covers nothing: to the right, or for a map below it when that leaves the
#'   map larger (a wide map on a square device); a keyword of [graphics::legend()] (`"topleft"`, ...)
#'   places it inside; `FALSE` draws none.
#' @param palette,col Colours of the classes: a vector named by class (the classes not
#'   named keep their default colours), or an unnamed vector with one colour per level
#'   of `x$cluster`. `col` is the same as `palette`.
#' @param border,lwd Colour and width of the polygon borders of a map.
#' @param xlab,ylab Axis labels of the scatter plot.
#' @param ... Passed on to the underlying plot call (`print`: to
#'   [print.data.frame()]).
#' @param prefix For `as.data.frame()`: `NULL` (default) for the plain column names, a
#'   string put before every column name (`prefix = "gstar_"` gives `gstar_statistic`,
#'   `gstar_p_value`, ...), or `TRUE` for the statistic's short name and an underscore.
#'   Prefixed columns of several statistics bind to one sf object without colliding;
#'   see [tarnwick_sf].
#'
#' @details The colours follow the convention of cluster maps: high-high and hot spots
#'   red, low-low and cold spots blue, low-high light blue, high-low light red, not
#'   significant light grey; "Undetermined" is pale yellow, "Undefined" beige, "No
#'   neighbours" white and "Missing" dark grey, so that none of them is taken for
#'   another. [cluster_colors()] returns the same colours for other plotting packages.
#'   The legend lists the classes drawn, with their counts; classes that no observation
#'   has are left out. The Moran scatter plot prints the slope of its line, the global
#'   Moran's I, above the plot; the p-value scatter has a log axis with room below the
#'   smallest p-values.
#'
#' @param i,j,drop As for data frames.
#'
#' @return `print()` and `plot()` return `x` invisibly; `summary()` returns an object of
#'   class `"summary.tarnwick_result"` (a list with the counts by cluster, `counts`, the
#'   settings, `settings`, and a summary of the statistic, `statistic`);
#'   `as.data.frame()` returns a plain data frame without the settings, whose first
#'   column `id` holds the observation's id (the row name: the region id, or without
#'   ids the observation's position among all observations of the call).
#'
#' @examples
#' m <- matrix(0, 10, 10)
#' m[cbind(1:9, 2:10)] <- 1
#' m[cbind(2:10, 1:9)] <- 1
#' res <- local_moran_bv(sin(1:10), cos(1:10), m, nsim = 99, seed = 7, threads = 1)
#' print(res, n = 3)
#' summary(res)
#' plot(res)
#' head(as.data.frame(res))
#'
#' if (requireNamespace("spdep", quietly = TRUE) &&
#'     requireNamespace("sf", quietly = TRUE)) {
#'   nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
#'   lw <- spdep::nb2listw(spdep::poly2nb(nc), style = "W")
#'   res <- local_moran_bv(nc$SID79 / nc$BIR79, nc$NWBIR79 / nc$BIR79, lw,
#'                         nsim = 199, seed = 1, threads = 1)
#'   plot(res, geometry = nc)
#' }
#' @name tarnwick_result
NULL

#' @rdname tarnwick_result
#' @export
print.tarnwick_result <- function(x, n = 6, digits = 4, ...) {
  check_whole(n, 0, fix = "Inf prints every row.")
  cat("<tarnwick_result> ", result_title(x), ", ", format(nrow(x), big.mark = ","),
      " observation", if (nrow(x) != 1L) "s", "\n", sep = "")
  cat("  ", settings_line(x), "\n", sep = "")
  if (is.factor(x$cluster)) {
    counts <- table(x$cluster)
    counts <- counts[counts > 0]
    if (length(counts))
      cat("  clusters: ", paste0(names(counts), " ", counts, collapse = ", "), "\n",
          sep = "")
  }
  # The columns an analyst reads first; as.data.frame() gives all of them. A result cut
  # to some columns shows those columns.
  whole <- all(c("statistic", "p_value", "p_raw", "z", "perm_mean", "perm_var", "quadrant",
                 "cluster", "routine_code") %in% names(x))
  key <- if (!whole) names(x) else
    intersect(c("statistic", "x", "lag", "p_value",
                if (!identical(attr(x, "p_adjust"), "none")) "p_raw", "z", "cluster"),
              names(x))
  shown <- utils::head(as.data.frame(x)[key], n)
  if (nrow(shown)) {
    cat("\n")
    print(shown, digits = digits, ...)
  }
  if (nrow(x) > n)
    cat("... ", format(nrow(x) - n, big.mark = ","), " more rows; ", sep = "")
  if (nrow(x) > 0L) cat("all columns with as.data.frame()\n")
  invisible(x)
}

#' @rdname tarnwick_result
#' @export
summary.tarnwick_result <- function(object, ...) {
  counts <- if (is.factor(object$cluster)) table(cluster = object$cluster) else NULL
  stat <- object$statistic
  structure(list(title = result_title(object), settings = result_settings(object),
                 n = nrow(object), counts = counts,
                 tested = tested_count(object),
                 statistic = summary(stat[is.finite(stat)]),
                 p_value = if (!is.null(object$p_value)) object$p_value),
            class = "summary.tarnwick_result")
}

#' @rdname tarnwick_result
#' @export
print.summary.tarnwick_result <- function(x, ...) {
  s <- x$settings
  cat(x$title, ": ", format(x$n, big.mark = ","), " observations",
      if (!is.na(x$tested)) paste0(", ", x$tested, " with a permutation p-value"), "\n",
      sep = "")
  cat("  permutations ", s$nsim, ", seed ", format(s$seed, scientific = FALSE),
      ", threads ", s$threads, "\n", sep = "")
  cat("  p-value rule: ", if (isTRUE(s$mid_p)) "mid-p (ties split)" else
      "(tail count + 1) / (nsim + 1)",
      "; adjustment: ", s$p_adjust, "; alpha ", s$alpha, "\n", sep = "")
  rec <- if (!is.null(s$statistic)) statistic_of(s$statistic)
  if (!is.null(s$scale) && isTRUE(rec$scales))
    cat("  values ", if (s$scale) "standardised" else "used as given", "\n", sep = "")
  if (!is.null(x$counts)) {
    cat("\nObservations by cluster:\n")
    counts <- x$counts
    # The classes that only some data produce are listed when they occur.
    main <- c(rec$classes, if (!is.null(rec)) "Not significant")
    counts <- counts[names(counts) %in% main | counts > 0]
    tab <- data.frame(count = as.vector(counts),
                      share = sprintf("%5.1f%%", 100 * as.vector(counts) / max(1, x$n)),
                      row.names = names(counts))
    print(tab)
  }
  if (length(x$statistic) && !all(is.na(x$statistic))) {
    cat("\nStatistic (finite values):\n")
    print(x$statistic)
  }
  invisible(x)
}

#' @rdname tarnwick_result
#' @export
as.data.frame.tarnwick_result <- function(x, ..., prefix = NULL) {
  out <- x
  keep <- c("names", "row.names")
  attributes(out) <- attributes(out)[intersect(names(attributes(out)), keep)]
  class(out) <- "data.frame"
  # The observation's id as a column too, which tibble::as_tibble() and joins keep: the
  # region id (the row name), or without ids the observation's position.
  names_of_rows <- attr(x, "row.names")
  id <- if (is.character(names_of_rows)) names_of_rows else
    as.integer(attr(x, "positions") %||% seq_len(nrow(out)))
  if (!"id" %in% names(out)) {
    out <- c(list(id = id), unclass(out))
    attr(out, "row.names") <- names_of_rows
    class(out) <- "data.frame"
  }
  if (!is.null(prefix)) names(out) <- paste0(column_prefix(prefix, x), names(out))
  out
}


#' @rdname tarnwick_result
#' @export
`[.tarnwick_result` <- function(x, i, j, drop) {
  out <- NextMethod()
  if (!is.data.frame(out)) return(out)
  kept <- setdiff(names(attributes(x)), c("names", "row.names", "class"))
  attributes(out)[kept] <- attributes(x)[kept]
  # A subset of rows remembers where its rows are among all observations of the call
  # (attributes "positions" and "observations"), so that plot() can draw it on the whole
  # map.
  before <- attr(x, "row.names")
  after <- attr(out, "row.names")
  if (!identical(before, after)) {
    # Rows given by number or TRUE/FALSE (x[i, ] or x[i, j]) are taken as given; other
    # selections are found by their row names.
    by_number <- nargs() - !missing(drop) == 3L && !missing(i) &&
      (is.numeric(i) || is.logical(i))
    from <- if (by_number) seq_len(nrow(x))[i] else match(after, before)
    if (length(from) != nrow(out)) from <- NA
    if (anyNA(from) || anyDuplicated(from)) {
      attr(out, "positions") <- NULL
      attr(out, "observations") <- NULL
    } else {
      attr(out, "positions") <- (attr(x, "positions") %||% seq_len(nrow(x)))[from]
      attr(out, "observations") <- attr(x, "observations") %||% nrow(x)
    }
  }
  class(out) <- class(x)
  out
}

#' @rdname tarnwick_result
#' @export
plot.tarnwick_result <- function(x, geometry = NULL, type = NULL, main = NULL,
                                 legend = "outside", palette = NULL, col = NULL,
                                 border = "grey40", lwd = 0.4, xlab = NULL, ylab = NULL,
                                 ...) {
  type <- type %||% if (is.null(geometry)) "scatter" else "map"
  types <- c("map", "scatter", "significance")
  # An abbreviation names the first type it begins ("s" is the scatter).
  k <- if (is.character(type) && length(type) == 1L && !is.na(type) && nzchar(type))
    which(startsWith(types, type))[1] else NA
  if (is.na(k)) tarnwick_error(paste0("`type` must be ", one_of(types), "."), describe_given(type),
                               arg = "type")
  type <- types[k]
  check_legend(legend)
  if (type == "significance") {
    cl <- significance_classes(x)
    cols <- significance_colors(cl, palette %||% col)
    type <- "map"
    main <- main %||% paste0(result_title(x), ": significance\n",
                             settings_line(x, short = TRUE))
  } else {
    cl <- x$cluster
    if (!is.factor(cl))
      tarnwick_error("`x` has no `cluster` column to colour by.", kind = "plot", arg = "x")
    cols <- cluster_colors(x, palette %||% col)
  }
  fill <- unname(cols[as.integer(cl)])
  main <- main %||% paste0(result_title(x), "\n", settings_line(x, short = TRUE))
  outside <- identical(legend, "outside")
  # The title shrinks to the width of the device rather than being cut at its sides.
  old <- graphics::par(cex.main = title_cex(main), mar = graphics::par("mar"))
  on.exit(graphics::par(old), add = TRUE)

  if (type == "map") {
    if (is.null(geometry))
      tarnwick_error("A map needs `geometry` (an sf or sfc object).", kind = "plot",
                     arg = "geometry")
    if (!requireNamespace("sf", quietly = TRUE))
      need_packages("sf", "Drawing a map")
    geom <- if (inherits(geometry, "sf")) sf::st_geometry(geometry) else geometry
    if (!inherits(geom, "sfc"))
      tarnwick_error("`geometry` must be an sf data frame or an sfc geometry column.",
                     describe_given(geometry), kind = "plot", arg = "geometry")
    drawn <- rep(TRUE, nrow(x))
    positions <- attr(x, "positions")
    if (length(geom) != nrow(x)) {
      # A subset of the observations (obs = , or rows of a result) on the whole map: the
      # other features are drawn unfilled.
      if (is.null(positions) || !identical(attr(x, "observations"), length(geom)))
        tarnwick_error("`geometry` must have one feature per row of the result.",
                       paste0("It has ", length(geom), " features; the result has ", nrow(x),
                              " rows."), kind = "plot", arg = "geometry")
      whole <- rep(NA_character_, length(geom))
      whole[positions] <- fill
      fill <- whole
    }
    # An outside legend goes to the right of the map or below it, whichever leaves the
    # map larger: below for a wide map on a square device.
    place <- if (outside) map_legend_place(geom, cl, drawn, main) else NULL
    below <- !is.null(place) && place$side == "below"
    top <- title_lines(main)
    # Outer margins belong to the whole device (setting them, even unchanged, restarts a
    # par(mfrow = ) grid): only a map alone on the device is centred with them.
    # In a panel of a grid the spare room goes into the panel's own margins instead:
    # below the legend, and equally to the left and right.
    spare <- place$spare %||% c(0, 0, 0, 0)
    in_panel <- prod(graphics::par("mfrow")) > 1L
    if (!in_panel && any(spare > 0)) {
      outer <- graphics::par(oma = spare)
      on.exit(graphics::par(outer), add = TRUE)
    }
    extra <- if (in_panel) c(spare[1] + spare[3], spare[2], 0, spare[4]) else c(0, 0, 0, 0)
    graphics::par(mar = extra + if (below) c(place$lines, 0.5, top, 0.5)
                                else c(0.5, 0.5, top, legend_margin(cl, drawn, outside)))
    # A map of many polygons appears at once, not polygon by polygon.
    grDevices::dev.hold()
    on.exit(grDevices::dev.flush(), add = TRUE)
    plot(geom, col = fill, border = border, lwd = lwd, main = main, ...)
    draw_legend(legend, cl, drawn, cols, border = border,
                below = if (below) place$columns)
    return(invisible(x))
  }

  rec <- statistic_of(attr(x, "statistic") %||% "")
  moran <- identical(rec$plot, "moran") && !is.null(x$x) && !is.null(x$lag)
  if (!moran) {
    # A subset may have lost the columns of the plot of statistic against p-value.
    lacking <- setdiff(c("statistic", "p_value"), names(x))
    if (length(lacking))
      tarnwick_error(paste0("The scatter plot of `x` needs the column",
                            if (length(lacking) > 1L) "s", " ",
                            paste0("`", lacking, "`", collapse = " and "), "."),
                     kind = "plot", arg = "x")
  }
  graphics::par(mar = c(4.5, if (moran) 4.5 else 5.8, title_lines(main) + 0.8,
                        legend_margin(cl, NULL, outside)))
  if (moran) {
    drawn <- is.finite(x$x) & is.finite(x$lag)
    nothing_to_draw(drawn)
    px <- x$x[drawn]
    py <- x$lag[drawn]
    scatter(px, py, pch = 21, bg = fill[drawn], col = "grey30",
            xlab = xlab %||% if (isTRUE(attr(x, "scale"))) "x (standardised)" else "x",
            ylab = ylab %||% if (isTRUE(attr(x, "scale"))) "spatial lag (standardised)"
                             else "spatial lag",
            main = main, ...)
    graphics::abline(h = 0, v = 0, lty = 2, col = "grey50")
    if (sum(drawn) > 1L) {
      slope <- sum(x$x[drawn] * x$lag[drawn]) / sum(x$x[drawn]^2)
      if (is.finite(slope)) {
        graphics::abline(0, slope, col = "grey20")
        # The slope is the global Moran's I of the drawn observations.
        graphics::mtext(sprintf("slope: global I = %s", format(slope, digits = 3)),
                        side = 3, line = 0.2, adj = 1, cex = 0.8)
      }
    }
  } else {
    p <- x$p_value
    drawn <- is.finite(x$statistic) & !is.na(p) & p > 0
    nothing_to_draw(drawn)
    px <- x$statistic[drawn]
    py <- p[drawn]
    # Room below the smallest p-values, so that their points do not sit on the axis.
    ylim <- range(py) * c(0.6, 1.1)
    scatter(px, py, log = "y", pch = 21, bg = fill[drawn], col = "grey30",
            xlab = xlab %||% result_title(x), ylab = "", main = main, las = 1,
            ylim = ylim, ...)
    # Horizontal tick labels of a log axis are wide: the label goes further out.
    graphics::title(ylab = ylab %||% if (identical(attr(x, "p_adjust"), "none"))
                             "pseudo p-value" else
                             paste0("p-value (", attr(x, "p_adjust"), ")"),
                    line = 4.3)
    alpha <- attr(x, "alpha")
    if (!is.null(alpha) && alpha > 0) graphics::abline(h = alpha, lty = 2, col = "grey40")
  }
  draw_legend(legend, cl, drawn, cols, points = TRUE)
  invisible(x)
}

#' Colours of the cluster classes
#'
#' The colours that [plot()][plot.tarnwick_result] gives the classes of a result, named
#' by class, for use with other plotting packages, for example
#' `ggplot2::scale_fill_manual(values = cluster_colors(res))`.
#'
#' @param x A `tarnwick_result`, a factor of classes, or the `SpatRaster` that a
#'   statistic returned for a raster (its categorical `cluster` layer).
#' @param palette Optional colours that replace the defaults: a vector named by class,
#'   or an unnamed vector with one colour per level.
#' @return A character vector of colours, one per level of the classes, named by level.
#' @examples
#' m <- matrix(0, 10, 10)
#' m[cbind(1:9, 2:10)] <- 1
#' m[cbind(2:10, 1:9)] <- 1
#' res <- local_g(1:10, m, nsim = 99, seed = 1, threads = 1)
#' cluster_colors(res)
#' cluster_colors(res, palette = c("Hot spot" = "orange"))
#' @export
cluster_colors <- function(x, palette = NULL) {
  cl <- if (is.factor(x)) x else if (inherits(x, "SpatRaster")) raster_classes(x) else
    x$cluster
  if (!is.factor(cl))
    tarnwick_error("`x` must be a tarnwick_result or a factor of classes.",
                   describe_given(x), arg = "x")
  lv <- levels(cl)
  cols <- cluster_palette[lv]
  cols[is.na(cols)] <- "#ffffff"
  names(cols) <- lv
  if (!is.null(palette)) {
    if (!is.character(palette) || anyNA(palette))
      tarnwick_error("`palette` must be a character vector of colours.",
                     describe_given(palette), arg = "palette")
    if (is.null(names(palette))) {
      if (length(palette) != length(lv))
        tarnwick_error(paste0("An unnamed `palette` needs one colour for each of the ",
                              length(lv), " classes."),
                       paste0("The classes: ", paste(lv, collapse = ", "), "."),
                       kind = "plot", arg = "palette")
      names(palette) <- lv
    }
    unknown <- setdiff(names(palette), lv)
    if (length(unknown))
      tarnwick_error("`palette` must name classes that the result has.",
                     paste0("The result does not have: ", paste(unknown, collapse = ", "),
                            "."), kind = "plot", arg = "palette")
    cols[names(palette)] <- palette
  }
  cols
}

# ---------------------------------------------------------------------------------------
# Helpers

# The classes of a raster result, from the labels of its categorical cluster layer.
raster_classes <- function(x) {
  cats <- if ("cluster" %in% names(x) && terra::is.factor(x[["cluster"]]))
    terra::levels(x[["cluster"]])[[1]]
  if (is.null(cats) || !is.data.frame(cats) || is.null(cats$cluster))
    tarnwick_error("`x` is a SpatRaster that has no categorical `cluster` layer.",
                   kind = "plot", arg = "x")
  factor(character(0), levels = cats$cluster)
}

# The significance bands of a result, with a level for the observations without a test.
significance_classes <- function(x) {
  band <- x$significance
  if (is.null(band)) {
    p <- x$p_value
    if (is.null(p))
      tarnwick_error("`x` has neither a `significance` nor a `p_value` column.",
                     kind = "plot", arg = "x")
    band <- significance_bands(p)
  }
  lv <- levels(band)
  out <- as.character(band)
  out[is.na(out)] <- "No test"
  factor(out, levels = c(lv, "No test"))
}

# Sequential purples (apart from the hot and cold colours), darkest for the strongest band; light grey for "not significant",
# white for no test.
significance_colors <- function(cl, palette = NULL) {
  lv <- levels(cl)
  bands <- length(lv) - 2L
  cols <- c(utils::head(grDevices::hcl.colors(bands + 2L, "Purples 3"), bands), "#e5e5e5",
            "#ffffff")
  names(cols) <- lv
  if (!is.null(palette)) {
    if (is.null(names(palette)) && length(palette) == length(lv)) names(palette) <- lv
    if (is.null(names(palette)) || !all(names(palette) %in% lv))
      tarnwick_error("`palette` must name bands of the significance map or give one colour for each.",
                     paste0("The bands: ", paste(lv, collapse = ", "), "."), kind = "plot",
                     arg = "palette")
    cols[names(palette)] <- palette
  }
  cols
}

cluster_palette <- c(
  "High-High" = "#d7191c", "Low-Low" = "#2c7bb6", "Low-High" = "#abd9e9",
  "High-Low" = "#f4a582",
  "Positive (High-High)" = "#d7191c", "Positive (Low-Low)" = "#2c7bb6",
  "Positive (Other)" = "#c2a5cf", "Negative" = "#1a9850",
  "Positive" = "#d7191c", "Hot spot" = "#d7191c", "Cold spot" = "#2c7bb6",
  "Not significant" = "#d9d9d9", "Undetermined" = "#fff2ae", "Undefined" = "#dfc27d",
  "No neighbours" = "#ffffff", "Missing" = "#636363",
  # Join counts: a cluster of ones is red; untested zeros lighter than "Not significant".
  "Join cluster" = "#d7191c", "Not tested" = "#f0f0f0",
  # The graded hot and cold spots of G and G*: reds and blues from strong to faint.
  "Hot spot (99%)" = "#b2182b", "Hot spot (95%)" = "#ef8a62", "Hot spot (90%)" = "#fddbc7",
  "Cold spot (90%)" = "#d1e5f0", "Cold spot (95%)" = "#67a9cf", "Cold spot (99%)" = "#2166ac"
)

scatter <- function(px, py, ...) plot(px, py, ...)

# Observations with a p-value, from whichever p-value column a subset has kept.
tested_count <- function(x) {
  p <- x$p_raw %||% x$p_value
  if (is.null(p)) NA_integer_ else sum(!is.na(p))
}

legend_positions <- c("bottomright", "bottom", "bottomleft", "left", "topleft", "top",
                      "topright", "right", "center")

check_legend <- function(legend) {
  if (isFALSE(legend)) return(invisible())
  if (!is.character(legend) || length(legend) != 1L ||
      !(legend %in% c("outside", legend_positions)))
    tarnwick_error("`legend` must be \"outside\", FALSE or a position of graphics::legend().",
                   describe_given(legend),
                   paste0("The positions: ", paste(encodeString(legend_positions, quote = "\""),
                                                  collapse = ", "), "."),
                   arg = "legend")
}

nothing_to_draw <- function(drawn) {
  if (!any(drawn))
    tarnwick_error("`x` has no observation to draw in a scatter plot.",
                   "None has finite coordinates.", kind = "plot", arg = "x")
}

legend_entries <- function(cl, drawn) {
  if (!is.null(drawn)) cl <- cl[drawn]
  counts <- table(cl)
  counts[counts > 0]
}

# Lines of right margin for a legend outside the plot: the widest entry and the key.
legend_margin <- function(cl, drawn, outside) {
  if (!outside) return(1.5)
  counts <- legend_entries(cl, drawn)
  text <- paste0(names(counts), " (", counts, ")")
  widest <- max(c(nchar(text), 10L))
  # About half the widest character per character, at the legend's cex of 0.8.
  0.8 * 0.55 * widest * graphics::par("cin")[1] / graphics::par("csi") + 2.5
}

# The legend; `below`: drawn under the plot in that many columns.
draw_legend <- function(legend, cl, drawn, cols, points = FALSE, border = "grey40",
                        below = NULL) {
  if (isFALSE(legend)) return(invisible())
  counts <- legend_entries(cl, drawn)
  if (!length(counts)) return(invisible())
  key <- paste0(names(counts), " (", counts, ")")
  args <- list(legend = key, bty = "n", cex = 0.8)
  args <- c(args, if (points) list(pch = 21, pt.bg = cols[names(counts)], col = "grey30")
                  else list(fill = cols[names(counts)], border = border))
  if (!is.null(below)) {
    usr <- graphics::par("usr")
    args <- c(list(x = mean(usr[1:2]), y = usr[3], xjust = 0.5, yjust = 1, xpd = NA,
                   ncol = below), args)
  } else if (identical(legend, "outside")) {
    usr <- graphics::par("usr")
    x <- if (graphics::par("xlog")) 10^usr[2] else usr[2]
    y <- if (graphics::par("ylog")) 10^usr[4] else usr[4]
    args <- c(list(x = x, y = y, xpd = NA, inset = 0), args)
  } else {
    args <- c(list(x = legend, inset = 0.01), args)
  }
  do.call(graphics::legend, args)
}

# Width and height (inches) of the figure about to be drawn: the device, or one panel of
# a par(mfrow = ) or layout() grid (taken as equal panels).
figure_size <- function() graphics::par("din") / rev(graphics::par("mfrow"))

# Lines of top margin that a title of `main`'s lines needs.
title_lines <- function(main) {
  lines <- length(strsplit(as.character(main %||% ""), "\n", fixed = TRUE)[[1]])
  max(1, lines) * 1.2 + 1.5
}

# The cex of a title that fits the width of the device: the default (1.2), smaller for a
# long title on a narrow device.
title_cex <- function(main, cex = 1.2) {
  if (is.null(main) || !length(main)) return(cex)
  lines <- strsplit(as.character(main), "\n", fixed = TRUE)[[1]]
  if (!length(lines)) return(cex)
  widest <- max(graphics::strwidth(lines, units = "inches", cex = 1, font = 2))
  room <- 0.96 * figure_size()[1]
  if (widest <= 0) cex else max(0.6, min(cex, room / widest))
}

# Where an outside legend leaves the map larger: to the right ("right") or below it in
# `columns` columns taking `lines` lines of margin ("below"); and `spare`, the lines of
# outer margin (bottom, left, top, right) that centre the title, map and legend together
# on the device, so that no band of white separates the map from its title or legend.
map_legend_place <- function(geom, cl, drawn, main) {
  right <- list(side = "right", spare = c(0, 0, 0, 0))
  box <- sf::st_bbox(geom)
  w <- as.numeric(box[["xmax"]] - box[["xmin"]])
  h <- as.numeric(box[["ymax"]] - box[["ymin"]])
  if (!is.finite(w) || !is.finite(h) || w <= 0 || h <= 0) return(right)
  # sf draws longitude and latitude with the aspect of their length at the mid latitude.
  if (isTRUE(sf::st_is_longlat(geom)))
    w <- w * cos(mean(as.numeric(box[c("ymin", "ymax")])) * pi / 180)
  din <- figure_size()
  line <- graphics::par("csi")
  counts <- legend_entries(cl, drawn)
  key <- paste0(names(counts), " (", counts, ")")
  entry <- max(graphics::strwidth(key, units = "inches", cex = 0.8)) + 2.5 * 0.8 * line
  top <- title_lines(main)
  # The map's region in each layout, its scale (inches per unit) and the spare inches.
  fit <- function(width, height) {
    scale <- if (width <= 0 || height <= 0) 0 else min(width / w, height / h)
    list(scale = scale, spare = c(height - h * scale, width - w * scale))
  }
  at_right <- fit(din[1] - (legend_margin(cl, drawn, TRUE) + 0.5) * line,
                  din[2] - (top + 0.5) * line)
  columns <- max(1L, min(length(key), floor((din[1] - 0.2) / entry)))
  lines <- ceiling(length(key) / columns) * 0.8 * 1.25 + 0.8
  at_bottom <- fit(din[1] - line, din[2] - (top + lines) * line)
  best <- if (at_bottom$scale > 1.05 * at_right$scale) at_bottom else at_right
  half <- pmax(0, best$spare / line / 2 - 0.1)
  spare <- c(half[1], half[2], half[1], half[2])
  if (identical(best, at_right)) return(list(side = "right", spare = spare))
  list(side = "below", columns = columns, lines = lines, spare = spare)
}

result_title <- function(x) {
  name <- attr(x, "statistic_name") %||% "local statistic"
  vars <- attr(x, "variables")
  if (!is.null(vars)) name <- paste0(name, " (", paste(vars, collapse = ", "), ")")
  name
}

result_settings <- function(x) {
  list(statistic = attr(x, "statistic"), nsim = attr(x, "nsim"), seed = attr(x, "seed"),
       alpha = attr(x, "alpha"), mid_p = attr(x, "mid_p"),
       p_adjust = attr(x, "p_adjust"), threads = attr(x, "threads"),
       scale = attr(x, "scale"), inference = attr(x, "inference"))
}

settings_line <- function(x, short = FALSE) {
  s <- result_settings(x)
  if (is.null(s$nsim)) return("settings not recorded")
  analytical <- identical(s$inference, "analytical")
  parts <- c(if (analytical) "analytical z" else paste0(s$nsim, " permutations"),
             if (identical(s$inference, "drawn")) "own value drawn",
             if (identical(s$inference, "held") && identical(s$statistic, "gstar"))
               "own value held",
             if (!analytical) paste0("seed ", format(s$seed, scientific = FALSE)),
             paste0("alpha ", s$alpha),
             if (!identical(s$p_adjust, "none")) paste0(s$p_adjust, "-adjusted"),
             if (isTRUE(s$mid_p)) "mid-p" else "plain p-values",
             if (!short) paste0(s$threads, " thread", if (s$threads != 1) "s"))
  paste(parts, collapse = ", ")
}
