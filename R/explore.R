# explore(): one self-contained HTML page with the cluster map and a second view linked to
# it (plotly and crosstalk, both suggested). Reads the result only.

#' Explore a result in the browser: the map and the scatter, linked
#'
#' Writes one self-contained HTML page (it loads nothing from outside itself, so it reads
#' the same offline and can be sent as one file) in which the cluster map and a second view
#' of the same observations are linked: clicking an observation in one view highlights it
#' in the other (double-click clears), and hovering shows its values, p-value and class.
#'
#' * For a local result the second view is the Moran scatter plot (the value against its
#'   spatial lag) for the Moran statistics, and the statistic against its p-value
#'   (log scale) for the others, as [plot()][plot.tarnwick_result] draws them.
#' * For a space-time result of [local_gstar_spacetime()] the map shows each location in
#'   the class of its last time step, with a legend of the classes and their counts, and
#'   the second view each location's series of G* z-scores; clicking a location highlights its
#'   series, and the reverse.
#'
#' The page is built with plotly, htmlwidgets and crosstalk (optional packages, all in
#' Debian as `r-cran-plotly`, `r-cran-htmlwidgets`, `r-cran-crosstalk`), and written
#' self-contained with pandoc (which rmarkdown finds). It needs plotly.js 2 or later:
#' plotly from CRAN carries it; where the installed plotly carries an older one (Debian's
#' does), `options(tarnwick.plotly_js = "path/to/plotly.min.js")` names a file of version
#' 2, for example from `npm install plotly.js-dist-min@2.11.1`, and explore() stops with
#' an error of class `tarnwick_error_package` that says so when there is none.
#'
#' @param res A `tarnwick_result` of a local statistic on vectors (not a raster), or a
#'   `tarnwick_spacetime` result.
#' @param geometry An sf object or sfc geometry column: one feature per row of `res`, or
#'   for a space-time result one per location, in the cube's order of locations.
#' @param file Path of the HTML file to write; by default a file in [tempdir()].
#' @param title The page's title; by default the statistic and its settings.
#' @param open Whether to open the page in the browser ([utils::browseURL()]); by
#'   default in interactive sessions.
#' @return The path of the written file, invisibly.
#' @seealso [plot.tarnwick_result()] for the same map and scatter as static plots,
#'   [cluster_colors()] for the class colours both use.
#' @examplesIf all(sapply(c("plotly", "sf"), requireNamespace)) && rmarkdown::pandoc_available()
#' nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
#' res <- local_moran(1000 * nc$SID79 / nc$BIR79, contiguity_weights(nc), nsim = 499,
#'                    seed = 1)
#' # The path of the page, or what this installation lacks to write it (a plotly.js of
#' # version 2: see "Details").
#' page <- tryCatch(explore(res, nc, open = FALSE),
#'                  tarnwick_error_package = conditionMessage)
#' page
#' @export
explore <- function(res, geometry, file = NULL, title = NULL, open = interactive()) {
  if (!inherits(res, "tarnwick_result") || !is.data.frame(res))
    tarnwick_error("`res` must be a result of a local statistic (a `tarnwick_result`).",
                   describe_given(res), arg = "res")
  missing_pkgs <- c("plotly", "htmlwidgets", "crosstalk", "sf")[
    !vapply(c("plotly", "htmlwidgets", "crosstalk", "sf"), requireNamespace,
            logical(1), quietly = TRUE)]
  if (length(missing_pkgs)) need_packages(missing_pkgs, "explore()")
  if (!isTRUE(rmarkdown_pandoc()))
    tarnwick_error("explore() needs pandoc to write a self-contained page.",
                   fix = "Install pandoc (Debian: `apt-get install pandoc`).", kind = "package",
                   arg = "res")
  check_flag(open)
  if (!is.null(file)) check_string(file, "file", "a path (a single string)")
  geom <- if (inherits(geometry, "sf")) sf::st_geometry(geometry) else geometry
  if (!inherits(geom, "sfc"))
    tarnwick_error("`geometry` must be an sf data frame or an sfc geometry column.",
                   describe_given(geometry), kind = "plot", arg = "geometry")
  spacetime <- inherits(res, "tarnwick_spacetime")
  # (plotly notes, as it builds, that the map's traces take the default type.)
  views <- suppressMessages(if (spacetime) explore_spacetime(res, geom)
                            else explore_local(res, geom))
  title <- title %||% paste0(result_title(res), ": ", settings_line(res, short = TRUE))
  heading <- paste0(htmltools::htmlEscape(title),
                    "<br><sup>click an observation in either view to highlight it in ",
                    "both; double-click to clear</sup>")
  page <- suppressMessages(plotly::subplot(views$map, views$second, widths = c(0.55, 0.45),
                                           margin = 0.06, titleX = TRUE, titleY = TRUE))
  page <- plotly::layout(page, title = list(text = heading, font = list(size = 14)),
                         hovermode = "closest",
                         legend = list(orientation = "h", x = 0, y = -0.08),
                         margin = list(t = 70))
  page <- plotly::highlight(page, on = "plotly_click", off = "plotly_doubleclick",
                            persistent = FALSE, color = "#ffd92f",
                            opacityDim = 0.25)
  # Nothing from outside the page: no MathJax, no logo linking out.
  page <- plotly::config(page, displaylogo = FALSE, mathjax = NULL)
  page <- with_plotly_js(suppressMessages(plotly::plotly_build(page)))
  if (!is.null(views$classes))
    page <- map_legend(page, views$classes, views$cols, views$legend_title)
  file <- normalizePath(file %||% tempfile("tarnwick-explore-", fileext = ".html"),
                        mustWork = FALSE)
  dir.create(dirname(file), recursive = TRUE, showWarnings = FALSE)
  # saveWidget() writes beside the file (its libraries, then inlined) and may leave a
  # folder of them behind.
  libdir <- file.path(dirname(file), paste0(".", basename(file), "-libraries"))
  on.exit(unlink(libdir, recursive = TRUE), add = TRUE)
  suppressMessages(htmlwidgets::saveWidget(page, file, selfcontained = TRUE,
                                           libdir = libdir, title = title))
  if (open) utils::browseURL(file)
  invisible(file)
}

# The version of a plotly.js file, from its first lines ("plotly.js v2.11.1").
plotly_js_version <- function(path) {
  head <- tryCatch(readLines(path, n = 5L, warn = FALSE), error = function(e) character(0))
  hit <- regmatches(head, regexpr("plotly\\.js v[0-9]+(\\.[0-9]+)*", head))
  if (!length(hit)) return(NA_character_)
  sub("plotly.js v", "", hit[1], fixed = TRUE)
}

# A built plotly widget on a plotly.js that the R package's code can drive (2 or later):
# the one plotly ships, else the file of option `tarnwick.plotly_js`. (Some
# distributions replace plotly's own plotly.js by an older one.) The polyfill of typed
# arrays that every browser of the last decade has is left out.
with_plotly_js <- function(widget) {
  own <- system.file("htmlwidgets", "lib", "plotlyjs", "plotly-latest.min.js",
                     package = "plotly")
  given <- getOption("tarnwick.plotly_js")
  at_least_2 <- function(v) !is.na(v) && numeric_version(v) >= "2.0.0"
  path <- NULL
  if (!is.null(given)) {
    if (!(is.character(given) && length(given) == 1L && !is.na(given) && file.exists(given)) ||
        !at_least_2(plotly_js_version(given)))
      tarnwick_error("Option `tarnwick.plotly_js` must name a file of plotly.js 2 or later.",
                     describe_given(given), kind = "package", arg = "tarnwick.plotly_js")
    path <- given
  } else if (!at_least_2(plotly_js_version(own))) {
    tarnwick_error(
      paste0("explore() needs plotly.js 2 or later; the plotly package installed here ",
             "carries plotly.js ", plotly_js_version(own), "."),
      fix = paste0("Point option `tarnwick.plotly_js` at a plotly.min.js of version 2 ",
                   "(for example from `npm install plotly.js-dist-min@2.11.1`), or install ",
                   "plotly from CRAN."),
      kind = "package", arg = "res")
  }
  deps <- widget$dependencies
  deps <- Filter(function(d) !identical(d$name, "typedarray"), deps)
  if (!is.null(path)) {
    deps <- lapply(deps, function(d) {
      if (!identical(d$name, "plotly-main")) return(d)
      htmltools::htmlDependency("plotly-main", plotly_js_version(path),
                                src = dirname(normalizePath(path)),
                                script = basename(path), all_files = FALSE)
    })
  }
  widget$dependencies <- deps
  widget
}

rmarkdown_pandoc <- function() {
  if (requireNamespace("rmarkdown", quietly = TRUE)) rmarkdown::pandoc_available()
  else nzchar(Sys.which("pandoc"))
}

# One line of hover text per observation.
explore_hover <- function(res, ids, extra = NULL) {
  fmt <- function(v) format(signif(v, 4), trim = TRUE)
  paste0("<b>", ids, "</b><br>", "class: ", as.character(res$cluster),
         "<br>statistic: ", fmt(res$statistic), "<br>p-value: ", fmt(res$p_value),
         "<br>z: ", fmt(res$z), extra)
}

# The map of features in the colours of their classes, each feature one trace keyed by
# its id (a click on its fill selects it).
explore_map <- function(geom, ids, cluster, cols, hover, group) {
  if (length(geom) != length(ids))
    tarnwick_error("`geometry` must have one feature per observation of `res`.",
                   paste0("It has ", length(geom), " features; `res` has ", length(ids),
                          "."), kind = "plot", arg = "geometry")
  shapes <- sf::st_sf(id = ids, cluster = cluster, hover = hover, geometry = geom)
  shared <- crosstalk::SharedData$new(shapes, key = ~id, group = group)
  map <- plotly::add_sf(plotly::plot_ly(), data = shared, split = ~id, color = ~cluster,
                        colors = cols, stroke = I("grey40"), span = I(0.5), text = ~hover,
                        hoverinfo = "text", hoveron = "fills", showlegend = FALSE,
                        alpha = 1)
  # Longitude and latitude at the aspect of their lengths at the mid latitude.
  box <- map_box(geom)
  ratio <- if (isTRUE(sf::st_is_longlat(geom))) 1 / cos(mean(box[c(2, 4)]) * pi / 180)
           else 1
  plotly::layout(map, xaxis = list(scaleanchor = "y", scaleratio = 1 / ratio,
                                   showgrid = FALSE, zeroline = FALSE, title = ""),
                 yaxis = list(showgrid = FALSE, zeroline = FALSE, title = ""))
}

explore_local <- function(res, geom) {
  if (is.null(res$cluster) || is.null(res$statistic) || is.null(res$p_value))
    tarnwick_error("`res` needs its `cluster`, `statistic` and `p_value` columns.",
                   kind = "plot", arg = "res")
  ids <- row.names(res)
  group <- paste0("tarnwick-", attr(res, "statistic") %||% "result")
  cols <- cluster_colors(res)
  moran <- match_plot_type("scatter", NULL, res) == "moran"
  fmt <- function(v) format(signif(v, 4), trim = TRUE)
  extra <- if (moran) paste0("<br>x: ", fmt(res$x), "<br>spatial lag: ", fmt(res$lag))
  hover <- explore_hover(res, ids, extra)
  map <- explore_map(geom, ids, res$cluster, cols, hover, group)
  points <- data.frame(id = ids, cluster = res$cluster, hover = hover,
                       px = if (moran) res$x else res$statistic,
                       py = if (moran) res$lag else res$p_value)
  points <- points[is.finite(points$px) & is.finite(points$py) &
                     (moran | points$py > 0), , drop = FALSE]
  shared <- crosstalk::SharedData$new(points, key = ~id, group = group)
  second <- plotly::plot_ly(shared, x = ~px, y = ~py, color = ~cluster, colors = cols,
                            type = "scatter", mode = "markers", text = ~hover,
                            hoverinfo = "text",
                            marker = list(size = 8, line = list(color = "grey30",
                                                                width = 0.6)))
  second <- plotly::layout(
    second,
    xaxis = list(title = if (moran) "x (standardised)" else result_title(res)),
    yaxis = if (moran) list(title = "spatial lag (standardised)")
            else list(title = "pseudo p-value", type = "log"))
  list(map = map, second = second)
}

# A legend of the map's classes, with their counts, for a page whose second view has none
# of its own: written on the page below the map, one line per class behind a square in its
# colour. (Annotations, not legend traces: a legend of traces on this page stops a
# double-click from clearing the highlight.)
map_legend <- function(page, classes, cols, title) {
  counts <- table(classes)
  counts <- counts[counts > 0]
  lines <- c(paste0("<b>", htmltools::htmlEscape(title), "</b>"),
             paste0("<span style=\"color:", cols[names(counts)], "\">\u25a0</span> ",
                    htmltools::htmlEscape(names(counts)), " (", as.vector(counts), ")"))
  notes <- lapply(seq_along(lines), function(k)
    list(text = lines[k], showarrow = FALSE, xref = "paper", yref = "paper", x = 0,
         y = 0.04 * (length(lines) - k), xanchor = "left", yanchor = "bottom",
         align = "left", font = list(size = 13)))
  page$x$layout$annotations <- c(page$x$layout$annotations, notes)
  page
}

explore_spacetime <- function(res, geom) {
  locations <- unique(as.character(res$location))
  times <- sort(unique(res$time))
  last <- res[res$time == times[length(times)], , drop = FALSE]
  last <- last[match(locations, as.character(last$location)), , drop = FALSE]
  group <- "tarnwick-spacetime"
  cols <- cluster_colors(res)
  hover <- paste0(explore_hover(last, locations), "<br>(at ", format(times[length(times)]),
                  ")")
  map <- explore_map(geom, locations, last$cluster, cols, hover, group)
  fmt <- function(v) format(signif(v, 4), trim = TRUE)
  series <- data.frame(id = as.character(res$location), time = res$time, z = res$z,
                       cluster = res$cluster,
                       hover = paste0("<b>", res$location, "</b> at ", format(res$time),
                                      "<br>class: ", as.character(res$cluster),
                                      "<br>z: ", fmt(res$z), "<br>p-value: ",
                                      fmt(res$p_value)))
  series <- series[order(series$id, series$time), , drop = FALSE]
  shared <- crosstalk::SharedData$new(series, key = ~id, group = group)
  second <- plotly::plot_ly(shared, x = ~time, y = ~z, split = ~id, type = "scatter",
                            mode = "lines+markers", text = ~hover, hoverinfo = "text",
                            line = list(color = "rgba(90,90,90,0.5)", width = 1),
                            marker = list(size = 4, color = "rgba(90,90,90,0.6)"),
                            showlegend = FALSE)
  second <- plotly::layout(second, xaxis = list(title = "time"),
                           yaxis = list(title = "G* z-score"))
  list(map = map, second = second, classes = stats::setNames(last$cluster, locations),
       cols = cols,
       legend_title = paste0("class at ", format(times[length(times)])))
}
