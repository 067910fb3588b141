# print, summary, plot and as.data.frame of a result. Reads the result only; draws with
# base graphics, and with sf's plot method when geometry is given.

#' Results of the local statistics
#'
#' [local_moran_bv()], [local_geary()], [local_geary_mv()], [local_g()] and
#' [local_gstar()] return a data frame of class `c("tarnwick_result", "data.frame")`,
#' one row per observation; its columns are described under *Value* in
#' [local_statistics]. These are its methods.
#'
#' @param x,object A `tarnwick_result`.
#' @param n Number of rows to print.
#' @param digits Significant digits for printing.
#' @param geometry Optional geometry of the observations, in the same order: an sf data
#'   frame or an sfc column (needs the sf package). With it, `plot()` draws a cluster
#'   map.
#' @param type `"map"` (the default when `geometry` is given) or `"scatter"`. The scatter
#'   of a bivariate Moran result is the Moran scatter plot (x against the spatial lag of
#'   y, with the regression line whose slope is the global bivariate Moran's I); for the
#'   other statistics it shows the statistic against its p-value (log scale) with a line
#'   at `alpha`.
#' @param main Title; by default the statistic and the settings.
#' @param legend Where to place the legend (a keyword of [graphics::legend()]) or `FALSE`
#'   for none.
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
#'   significant light grey, no neighbours white and missing a darker grey. The legend
#'   lists the classes that occur, with their counts.
#'
#' @return `print()` and `plot()` return `x` invisibly; `summary()` returns an object of
#'   class `"summary.tarnwick_result"` (a list with the counts by cluster, `counts`, the
#'   settings, `settings`, and a summary of the statistic, `statistic`);
#'   `as.data.frame()` returns a plain data frame without the settings.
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
  # The columns an analyst reads first; as.data.frame() gives all of them.
  key <- intersect(c("statistic", "x", "lag", "p_value",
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
                 tested = sum(!is.na(object$p_raw)),
                 statistic = summary(stat[is.finite(stat)]),
                 p_value = if (!is.null(object$p_value)) object$p_value),
            class = "summary.tarnwick_result")
}

#' @rdname tarnwick_result
#' @export
print.summary.tarnwick_result <- function(x, ...) {
  s <- x$settings
  cat(x$title, ": ", format(x$n, big.mark = ","), " observations, ", x$tested,
      " with a permutation p-value\n", sep = "")
  cat("  permutations ", s$nsim, ", seed ", format(s$seed, scientific = FALSE),
      ", threads ", s$threads, "\n", sep = "")
  cat("  p-value rule: ", if (isTRUE(s$mid_p)) "mid-p" else "(tail count + 1) / (nsim + 1)",
      "; adjustment: ", s$p_adjust, "; alpha ", s$alpha, "\n", sep = "")
  if (!is.null(s$scale) && s$statistic %in% c("moran_bv", "geary", "geary_mv"))
    cat("  values ", if (s$scale) "standardised" else "used as given", "\n", sep = "")
  if (!is.null(x$counts)) {
    cat("\nObservations by cluster:\n")
    counts <- x$counts
    rare <- names(counts) %in% c("Undetermined", "Undefined", "No neighbours", "Missing")
    counts <- counts[!rare | counts > 0]
    tab <- data.frame(count = as.vector(counts),
                      share = sprintf("%5.1f%%", 100 * as.vector(counts) / max(1, x$n)),
                      row.names = names(counts))
    print(tab)
  }
  if (length(x$statistic)) {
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
  if (!is.null(prefix)) names(out) <- paste0(column_prefix(prefix, x), names(out))
  out
}

#' @rdname tarnwick_result
#' @export
plot.tarnwick_result <- function(x, geometry = NULL, type = NULL, main = NULL,
                                 legend = NULL, border = "grey40", lwd = 0.4, xlab = NULL,
                                 ylab = NULL, ...) {
  type <- type %||% if (is.null(geometry)) "scatter" else "map"
  type <- match.arg(type, c("map", "scatter"))
  cl <- x$cluster
  if (!is.factor(cl)) stop("'x' has no 'cluster' column to colour by", call. = FALSE)
  cols <- cluster_colours(levels(cl))
  fill <- cols[as.integer(cl)]
  present <- levels(cl)[tabulate(as.integer(cl), nlevels(cl)) > 0]
  counts <- table(cl)[present]
  key <- paste0(present, " (", counts, ")")
  main <- main %||% paste0(result_title(x), "\n", settings_line(x, short = TRUE))

  if (type == "map") {
    if (is.null(geometry)) stop("a map needs 'geometry' (an sf or sfc object)", call. = FALSE)
    if (!requireNamespace("sf", quietly = TRUE))
      stop("drawing a map needs the sf package", call. = FALSE)
    geom <- if (inherits(geometry, "sf")) sf::st_geometry(geometry) else geometry
    if (!inherits(geom, "sfc"))
      stop("'geometry' must be an sf data frame or an sfc geometry column", call. = FALSE)
    if (length(geom) != nrow(x))
      stop("'geometry' has ", length(geom), " features but the result has ", nrow(x),
           " observations", call. = FALSE)
    # A map of many polygons appears at once, not polygon by polygon.
    grDevices::dev.hold()
    on.exit(grDevices::dev.flush())
    plot(geom, col = fill, border = border, lwd = lwd, main = main, ...)
    legend <- legend %||% "bottomleft"
    if (!isFALSE(legend))
      graphics::legend(legend, legend = key, fill = cols[present], border = border,
                       bty = "n", cex = 0.8, inset = 0.01)
    return(invisible(x))
  }

  if (identical(attr(x, "statistic"), "moran_bv") && !is.null(x$x) && !is.null(x$lag)) {
    ok <- is.finite(x$x) & is.finite(x$lag) & !(cl %in% c("Missing", "No neighbours"))
    plot(x$x[ok], x$lag[ok], pch = 21, bg = fill[ok], col = "grey30",
         xlab = xlab %||% if (isTRUE(attr(x, "scale"))) "x (standardised)" else "x",
         ylab = ylab %||% if (isTRUE(attr(x, "scale"))) "spatial lag of y (standardised)"
                          else "spatial lag of y",
         main = main, ...)
    graphics::abline(h = 0, v = 0, lty = 2, col = "grey50")
    if (sum(ok) > 1L) {
      slope <- sum(x$x[ok] * x$lag[ok]) / sum(x$x[ok]^2)
      if (is.finite(slope)) graphics::abline(0, slope, col = "grey20")
    }
    legend <- legend %||% "topleft"
  } else {
    p <- x$p_value
    ok <- is.finite(x$statistic) & !is.na(p) & p > 0
    plot(x$statistic[ok], p[ok], log = "y", pch = 21, bg = fill[ok], col = "grey30",
         xlab = xlab %||% result_title(x),
         ylab = ylab %||% if (identical(attr(x, "p_adjust"), "none")) "pseudo p-value"
                          else paste0("p-value (", attr(x, "p_adjust"), ")"),
         main = main, las = 1, ...)
    alpha <- attr(x, "alpha")
    if (!is.null(alpha) && alpha > 0) graphics::abline(h = alpha, lty = 2, col = "grey40")
    legend <- legend %||% "bottomright"
  }
  if (!isFALSE(legend))
    graphics::legend(legend, legend = key, pt.bg = cols[present], pch = 21, bty = "n",
                     cex = 0.8)
  invisible(x)
}

# ---------------------------------------------------------------------------------------
# Helpers

cluster_palette <- c(
  "High-High" = "#d7191c", "Low-Low" = "#2c7bb6", "Low-High" = "#abd9e9",
  "High-Low" = "#f4a582",
  "Positive (High-High)" = "#d7191c", "Positive (Low-Low)" = "#2c7bb6",
  "Positive (Other)" = "#c2a5cf", "Negative" = "#1a9850",
  "Positive" = "#d7191c", "Hot spot" = "#d7191c", "Cold spot" = "#2c7bb6",
  "Not significant" = "#e6e6e6", "Undetermined" = "#f7f7f7", "Undefined" = "#f7f7f7",
  "No neighbours" = "#ffffff", "Missing" = "#969696"
)

cluster_colours <- function(levels) {
  cols <- cluster_palette[levels]
  cols[is.na(cols)] <- "#ffffff"
  names(cols) <- levels
  cols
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
       scale = attr(x, "scale"))
}

settings_line <- function(x, short = FALSE) {
  s <- result_settings(x)
  if (is.null(s$nsim)) return("settings not recorded")
  parts <- c(paste0(s$nsim, " permutations"),
             paste0("seed ", format(s$seed, scientific = FALSE)),
             paste0("alpha ", s$alpha),
             if (!identical(s$p_adjust, "none")) paste0(s$p_adjust, "-adjusted"),
             if (isTRUE(s$mid_p)) "mid-p",
             if (!short) paste0(s$threads, " thread", if (s$threads != 1) "s"))
  paste(parts, collapse = ", ")
}
