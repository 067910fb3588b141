# print, summary, plot, `[` and as.data.frame of a result. Reads the result only; draws
# with base graphics, and with sf's plot method when geometry is given.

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
#' @param type `"map"` (the default when `geometry` is given), `"scatter"` (the default
#'   without it), `"significance"` or `"p_value"`, the types that `autoplot()` (see
#'   [tarnwick_ggplot]) takes too; an abbreviation names the first type it begins. The
#'   scatter of a Moran result is the Moran scatter plot (x against
#'   the spatial lag of y, with the regression line through the origin; its slope is
#'   the global (bivariate) Moran's I of the row-standardised weights. The plot's corner
#'   prints the slope and, for [local_moran()], the global I of [global_moran()] on the
#'   same weights as given (with its default `adjust.n = TRUE`): the two are equal for
#'   row-standardised weights without islands, and differ otherwise); for the
#'   other statistics it shows the statistic against its p-value (log scale) with a line
#'   at `alpha`. `"significance"` draws the significance map that goes beside the cluster
#'   map: the bands of the `significance` column (see [significance]) with a sequential
#'   palette, darkest for the strongest evidence; it needs `geometry`. `"p_value"` is the
#'   plot of the statistic against its p-value for any statistic (a Moran result too).
#' @param main Title; by default the statistic and the settings. A title wider than the
#'   device is drawn smaller so that it fits.
#' @param legend `"outside"` (the default) puts the legend outside the map or plot,
#'   where it covers nothing: to the right, or for a map below it when that leaves the
#'   map larger (a wide map on a square device); a keyword of [graphics::legend()] (`"topleft"`,
#'   ...)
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
#'   significant light grey; multivariate Geary's "Positive" purple; "Undetermined" is
#'   pale yellow, "Undefined" beige, "No neighbours" pale grey-violet, "Missing" white
#'   (left blank), the quantile LISA's "Quantile cluster" dark orange and the join counts'
#'   and quantile LISA's "Not tested" pale sand, so that none of them is
#'   taken for another and none outshines the classes. [cluster_colors()] returns the same colours
#'   for other plotting packages.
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
#' @seealso [local_statistics] for the statistics, [cluster_colors()] and [significance] for
#'   colours and bands, [tarnwick_ggplot] for ggplot2, [tarnwick_sf] for sf and dplyr,
#'   [explore()] for the linked interactive view.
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
  out <- keep_attributes(out, x)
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
  type <- match_plot_type(type, geometry, x)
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
  old <- graphics::par(mar = graphics::par("mar"))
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
    # The margins are in lines of text, which keep their size on any device; the map
    # fills what they leave. The title and the legend are placed against the map itself
    # when the plot is drawn and again whenever R replays it (a resized window, a
    # replayPlot() on another device), so that they follow the map's new size.
    below <- outside && legend_below(geom)
    top <- title_lines(main)
    graphics::par(mar = if (below) c(legend_rows(cl, drawn) * 1.0 + 0.8, 0.5, top, 0.5)
                        else c(0.5, 0.5, top, legend_margin(cl, drawn, outside)))
    # A map of many polygons appears at once, not polygon by polygon.
    grDevices::dev.hold()
    on.exit(grDevices::dev.flush(), add = TRUE)
    plot(geom, col = fill, border = border, lwd = lwd, ...)
    marks <- list(main = main, box = map_box(geom), legend = legend, cl = cl, drawn = drawn,
                  cols = cols, border = border, below = below)
    grDevices::recordGraphics(draw_map_marks(marks), list(marks = marks),
                             getNamespace("tarnwick"))
    return(invisible(x))
  }

  moran <- type == "moran"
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
            ...)
    graphics::abline(h = 0, v = 0, lty = 2, col = "grey50")
    if (sum(drawn) > 1L) {
      slope <- sum(x$x[drawn] * x$lag[drawn]) / sum(x$x[drawn]^2)
      if (is.finite(slope)) {
        graphics::abline(0, slope, col = "grey20")
        # The slope is the global Moran's I of the drawn observations.
        global <- attr(x, "global_moran")
        graphics::mtext(if (is.null(global) || !is.finite(global))
                          sprintf("slope %s", format(slope, digits = 3))
                        else sprintf("slope %s; global I %s (weights as given)",
                                     format(slope, digits = 3), format(global, digits = 3)),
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
            xlab = xlab %||% result_title(x), ylab = "", las = 1,
            ylim = ylim, ...)
    # Horizontal tick labels of a log axis are wide: the label goes further out.
    graphics::title(ylab = ylab %||% if (identical(attr(x, "p_adjust"), "none"))
                             "pseudo p-value" else
                             paste0("p-value (", attr(x, "p_adjust"), ")"),
                    line = 4.3)
    alpha <- attr(x, "alpha")
    if (!is.null(alpha) && alpha > 0) graphics::abline(h = alpha, lty = 2, col = "grey40")
  }
  # The title fits the width the plot has each time it is drawn or replayed, and the
  # legend is placed against the plot region of that time.
  grDevices::recordGraphics({
    draw_plot_title(main)
    draw_legend(legend, cl, drawn, cols, points = TRUE)
  }, list(main = main, legend = legend, cl = cl, drawn = drawn, cols = cols),
  getNamespace("tarnwick"))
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
#' @seealso [plot.tarnwick_result()], [tarnwick_ggplot] for the ggplot2 scales of the same
#'   colours.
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

# Sequential purples (apart from the hot and cold colours), darkest for the strongest band; light
# grey for "not significant",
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
      tarnwick_error(paste("`palette` must name bands of the significance map or give one",
                           "colour for each."),
                     paste0("The bands: ", paste(lv, collapse = ", "), "."), kind = "plot",
                     arg = "palette")
    cols[names(palette)] <- palette
  }
  cols
}

scatter <- function(px, py, ...) plot(px, py, ...)

# The plots of a result, one vocabulary for plot() and autoplot(): the cluster map, the
# statistic's own scatter plot (its record's `plot`: the Moran scatter plot, or the
# statistic against its p-value), the significance map and the p-value plot of any
# statistic.
plot_types <- c("map", "scatter", "significance", "p_value")

# The plot asked for by `type` (NULL: the map with geometry, else the scatter plot; an
# abbreviation names the first type it begins, "s" is the scatter): "map",
# "significance", "p_value", or for "scatter" the result's own, "moran" or "p_value". A
# Moran result cut to columns without `x` and `lag` has the p-value plot.
match_plot_type <- function(type, geometry, x) {
  type <- type %||% if (is.null(geometry)) "scatter" else "map"
  k <- if (is.character(type) && length(type) == 1L && !is.na(type) && nzchar(type))
    which(startsWith(plot_types, type))[1] else NA
  if (is.na(k))
    tarnwick_error(paste0("`type` must be ", one_of(plot_types), "."), describe_given(type),
                   arg = "type")
  type <- plot_types[k]
  if (type != "scatter") return(type)
  rec <- statistic_of(attr(x, "statistic") %||% "")
  if (identical(rec$plot, "moran") && !is.null(x$x) && !is.null(x$lag)) "moran" else "p_value"
}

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

# The legend of a scatter plot: outside, to the right of the plot region, or inside it.
draw_legend <- function(legend, cl, drawn, cols, points = FALSE, border = "grey40") {
  if (isFALSE(legend)) return(invisible())
  counts <- legend_entries(cl, drawn)
  if (!length(counts)) return(invisible())
  key <- paste0(names(counts), " (", counts, ")")
  args <- list(legend = key, bty = "n", cex = 0.8)
  args <- c(args, if (points) list(pch = 21, pt.bg = cols[names(counts)], col = "grey30")
                  else list(fill = cols[names(counts)], border = border))
  if (identical(legend, "outside")) {
    usr <- graphics::par("usr")
    x <- if (graphics::par("xlog")) 10^usr[2] else usr[2]
    y <- if (graphics::par("ylog")) 10^usr[4] else usr[4]
    args <- c(list(x = x, y = y, xpd = NA, inset = 0), args)
    # Smaller text where the margin to the device's edge is narrower than the legend.
    room <- graphics::grconvertX(0.995, "ndc", "inches") - graphics::grconvertX(x, "user", "inches")
    width <- function(cex) {
      size <- do.call(graphics::legend, utils::modifyList(args, list(cex = cex, plot = FALSE)))
      size$rect$w * graphics::par("pin")[1] / diff(usr[1:2])
    }
    while (args$cex > 0.45 && width(args$cex) > room) args$cex <- args$cex - 0.05
  } else {
    args <- c(list(x = legend, inset = 0.01), args)
  }
  do.call(graphics::legend, args)
}

# Lines of top margin that a title of `main`'s lines needs.
title_lines <- function(main) {
  lines <- length(strsplit(as.character(main %||% ""), "\n", fixed = TRUE)[[1]])
  max(1, lines) * 1.2 + 1.5
}

# The cex of a title that fits `room` inches, by default the width of the current figure
# region (the device, or one panel of a grid) as it is now: the default (1.2), smaller for a long
# title on a
# narrow device. Called while the plot is drawn and again when it is replayed.
title_cex <- function(main, cex = 1.2, room = graphics::par("fin")[1]) {
  if (is.null(main) || !length(main)) return(cex)
  lines <- strsplit(as.character(main), "\n", fixed = TRUE)[[1]]
  if (!length(lines)) return(cex)
  widest <- max(graphics::strwidth(lines, units = "inches", cex = 1, font = 2))
  if (widest <= 0) return(cex)
  # Text does not scale exactly with cex (fonts come in whole sizes): checked at the size
  # chosen.
  cex <- max(0.4, min(cex, 0.96 * room / widest))
  while (cex > 0.4 && max(graphics::strwidth(lines, units = "inches", cex = cex, font = 2)) >
         0.96 * room) cex <- cex - 0.02
  cex
}

# A title above the plot region: centred over `over` (user units) where that leaves it
# its size, else over the figure region; `gap` lines above `y`.
draw_title <- function(main, over, y, gap) {
  if (is.null(main) || !length(main)) return(invisible())
  usr <- graphics::par("usr")
  per_in <- c(diff(usr[1:2]), diff(usr[3:4])) / graphics::par("pin")
  fig <- graphics::grconvertX(c(0, 1), "nfc", "user")
  half <- min(over - fig[1], fig[2] - over) / per_in[1]
  cex <- title_cex(main, room = 2 * half)
  if (cex < title_cex(main)) {
    cex <- title_cex(main)
    over <- mean(fig)
  }
  graphics::text(over, y + gap * graphics::par("csi") * per_in[2], main, adj = c(0.5, 0),
                 cex = cex, font = 2, xpd = NA)
}

# The title of a scatter plot, in the top margin above the line of the global I.
draw_plot_title <- function(main) {
  usr <- graphics::par("usr")
  y <- if (graphics::par("ylog")) 10^usr[4] else usr[4]
  top <- if (graphics::par("ylog")) usr[4] else y
  x <- mean(usr[1:2])
  # In a log axis text() takes data values: the gap is added on the log scale.
  if (graphics::par("ylog")) {
    per_in <- diff(usr[3:4]) / graphics::par("pin")[2]
    graphics::text(if (graphics::par("xlog")) 10^x else x,
                   10^(top + 1.2 * graphics::par("csi") * per_in), main, adj = c(0.5, 0),
                   cex = title_cex(main), font = 2, xpd = NA)
    return(invisible())
  }
  draw_title(main, if (graphics::par("xlog")) 10^x else x, y, 1.2)
}

# The map's bounding box as drawn: x range scaled as sf scales longitude and latitude.
map_box <- function(geom) {
  box <- as.numeric(sf::st_bbox(geom))
  names(box) <- c("xmin", "ymin", "xmax", "ymax")
  box
}

# A legend below the map has at most four columns; the lines of margin its rows take.
legend_columns <- function(n) max(1L, min(4L, n))
legend_rows <- function(cl, drawn) {
  n <- length(legend_entries(cl, drawn))
  if (!n) return(0)
  ceiling(n / legend_columns(n)) * 0.8 * 1.25
}

# Whether an outside legend goes below the map rather than to its right: below a map
# more than one and a half times as wide as it is high. The rule reads the map alone, not
# the device, so that a plot replayed on a device of another shape is the plot drawn
# there.
legend_below <- function(geom) {
  box <- map_box(geom)
  w <- box[["xmax"]] - box[["xmin"]]
  h <- box[["ymax"]] - box[["ymin"]]
  if (!is.finite(w) || !is.finite(h) || w <= 0 || h <= 0) return(FALSE)
  # sf draws longitude and latitude with the aspect of their length at the mid latitude.
  if (isTRUE(sf::st_is_longlat(geom))) w <- w * cos(mean(box[c(2, 4)]) * pi / 180)
  w > 1.5 * h
}

# The title and the legend of a map, placed against the map's box in the plot as it is
# now drawn. Runs under recordGraphics(): R evaluates it again on every replay.
draw_map_marks <- function(marks) {
  usr <- graphics::par("usr")
  pin <- graphics::par("pin")
  per_in <- c(diff(usr[1:2]) / pin[1], diff(usr[3:4]) / pin[2])
  line <- graphics::par("csi")
  box <- marks$box
  # The map as drawn: its box, clipped to the plot region.
  left <- max(box[["xmin"]], usr[1])
  right <- min(box[["xmax"]], usr[2])
  bottom <- max(box[["ymin"]], usr[3])
  ceiling_y <- min(box[["ymax"]], usr[4])
  draw_title(marks$main, mean(c(left, right)), ceiling_y, 0.5)
  if (isFALSE(marks$legend)) return(invisible())
  counts <- legend_entries(marks$cl, marks$drawn)
  if (!length(counts)) return(invisible())
  key <- paste0(names(counts), " (", counts, ")")
  args <- list(legend = key, bty = "n", fill = marks$cols[names(counts)],
               border = marks$border, xpd = NA)
  if (!identical(marks$legend, "outside"))
    return(do.call(graphics::legend, c(list(x = marks$legend, inset = 0.01, cex = 0.8), args)))
  # The room beside or below the map up to the device's edge, in user units.
  edge_x <- graphics::grconvertX(0.995, "ndc", "user")
  edge_y <- graphics::grconvertY(0.005, "ndc", "user")
  fits <- function(cex, at) {
    size <- do.call(graphics::legend, c(at, list(cex = cex, plot = FALSE), args))$rect
    if (marks$below) size$h <= bottom - edge_y + 1e-9 * per_in[2] &&
                     size$w <= edge_x - graphics::grconvertX(0.005, "ndc", "user")
    else size$w <= edge_x - right + 1e-9 * per_in[1]
  }
  if (marks$below) {
    at <- list(x = mean(c(left, right)), y = bottom - 0.2 * line * per_in[2], xjust = 0.5,
               yjust = 1, ncol = legend_columns(length(key)))
  } else {
    at <- list(x = right + 0.3 * line * per_in[1], y = ceiling_y, xjust = 0, yjust = 1)
  }
  # The legend's text at 0.8, smaller where the device leaves less room than that needs.
  cex <- 0.8
  while (cex > 0.45 && !fits(cex, at)) cex <- cex - 0.05
  do.call(graphics::legend, c(at, list(cex = cex), args))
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

# The words of the settings line for the statistic's inference (its record's note).
inference_note <- function(kind, inference) {
  notes <- if (is.character(kind) && length(kind) == 1L) statistic_of(kind)$inference_notes
  if (is.character(inference) && length(inference) == 1L && inference %in% names(notes))
    notes[[inference]]
}

settings_line <- function(x, short = FALSE) {
  s <- result_settings(x)
  if (is.null(s$nsim)) return("settings not recorded")
  analytical <- identical(s$inference, "analytical")
  parts <- c(if (analytical) "analytical z" else paste0(s$nsim, " permutations"),
             inference_note(s$statistic, s$inference),
             if (!analytical) paste0("seed ", format(s$seed, scientific = FALSE)),
             paste0("alpha ", s$alpha),
             if (!identical(s$p_adjust, "none")) paste0(s$p_adjust, "-adjusted"),
             if (isTRUE(s$mid_p)) "mid-p" else "plain p-values",
             if (!short) paste0(s$threads, " thread", if (s$threads != 1) "s"))
  paste(parts, collapse = ", ")
}
