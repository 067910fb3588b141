# The explorer page as written: one file that loads nothing from outside, with both views
# keyed by the observations. Its behaviour in a browser (a click in one view highlights
# in the other) is checked by the site's browser check on the pages it builds.

explore_fixture <- function() {
  skip_if_not_installed("sf")
  for (p in c("plotly", "htmlwidgets", "crosstalk", "htmltools"))
    skip_if_not_installed(p)
  skip_if_not(rmarkdown::pandoc_available(), "pandoc is not installed")
  nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
  row.names(nc) <- nc$NAME
  list(nc = nc, w = contiguity_weights(nc))
}

# A stand-in for plotly.js 2 where the installed plotly carries an older one: the page's
# structure does not depend on the library's code.
with_plotly_js_file <- function(code) {
  own <- system.file("htmlwidgets", "lib", "plotlyjs", "plotly-latest.min.js",
                     package = "plotly")
  if (!is.na(tarnwick:::plotly_js_version(own)) &&
      numeric_version(tarnwick:::plotly_js_version(own)) >= "2.0.0")
    return(force(code))
  js <- tempfile(fileext = ".js")
  writeLines(c("/**", "* plotly.js v2.11.1", "*/", "window.PLOTLY_STAND_IN = true;"), js)
  on.exit(unlink(js))
  withr_options <- options(tarnwick.plotly_js = js)
  on.exit(options(withr_options), add = TRUE)
  force(code)
}

# The JSON of the widget, from the written page.
widget_data <- function(file) {
  html <- paste(readLines(file, warn = FALSE), collapse = "\n")
  json <- regmatches(html, regexpr(
    '<script type="application/json" data-for="htmlwidget-[^"]*">.*?</script>', html))
  json <- sub("^<script[^>]*>", "", sub("</script>$", "", json))
  list(html = html, x = jsonlite::fromJSON(json, simplifyVector = FALSE)$x)
}

test_that("explore() writes one self-contained page whose two views share the observations' keys", {
  f <- explore_fixture()
  res <- local_moran_bv(1000 * f$nc$SID79 / f$nc$BIR79, f$nc$NWBIR79 / f$nc$BIR79, f$w,
                        nsim = 99, seed = 1, threads = 2)
  dir <- tempfile("explore-")
  file <- with_plotly_js_file(explore(res, f$nc, file = file.path(dir, "page.html"),
                                      open = FALSE))
  expect_identical(normalizePath(file), normalizePath(file.path(dir, "page.html")))
  # One file: no folder of libraries beside it, nothing loaded from elsewhere.
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "page.html")
  page <- widget_data(file)
  expect_false(grepl('(src|href)="(https?:)?//', page$html))
  traces <- page$x$data
  axes <- vapply(traces, function(t) t$xaxis %||% "x", "")
  keys <- lapply(traces, function(t) unlist(t$key))
  # Every county once on the map (x) and once in the scatter (x2), in one crosstalk group.
  expect_setequal(unlist(keys[axes == "x"]), row.names(f$nc))
  expect_setequal(unlist(keys[axes == "x2"]), row.names(f$nc))
  expect_length(unique(vapply(traces, function(t) t$set %||% "", "")), 1L)
  expect_identical(page$x$highlight$on, "plotly_click")
  # Hovering shows the class, the values and the p-value, as the result has them.
  ashe <- which(vapply(traces, function(t) identical(unlist(t$key), "Ashe"), NA))
  expect_length(ashe, 1L)
  text <- unlist(traces[[ashe]]$text)[1]
  expect_match(text, paste0("class: ", as.character(res["Ashe", "cluster"])), fixed = TRUE)
  expect_match(text, paste0("p-value: ", format(signif(res["Ashe", "p_value"], 4))),
               fixed = TRUE)
})

test_that("explore() of a space-time result links the map and each location's series", {
  f <- explore_fixture()
  long <- do.call(rbind, lapply(1:4, function(k)
    data.frame(county = f$nc$NAME, year = 2000 + k, v = f$nc$BIR74 * (1 + 0.1 * k))))
  cube <- spacetime_cube(long, location = "county", time = "year", value = "v",
                         weights = f$w)
  st <- local_gstar_spacetime(cube, k = 1, nsim = 49, seed = 1, threads = 2)
  file <- with_plotly_js_file(explore(st, f$nc, file = tempfile(fileext = ".html"),
                                      open = FALSE))
  traces <- widget_data(file)$x$data
  axes <- vapply(traces, function(t) t$xaxis %||% "x", "")
  # One series of four steps per county, keyed by the county.
  series <- traces[axes == "x2"]
  expect_length(series, nrow(f$nc))
  expect_true(all(vapply(series, function(t) length(unlist(t$x)) == 4L &&
                                               length(unique(unlist(t$key))) == 1L, NA)))
  expect_setequal(unlist(lapply(traces[axes == "x"], function(t) t$key)), f$nc$NAME)
})

test_that("explore() refuses what it cannot show, by name", {
  f <- explore_fixture()
  res <- local_g(f$nc$BIR74, f$w, nsim = 9, seed = 1, threads = 1)
  expect_error(explore(data.frame(a = 1), f$nc), class = "tarnwick_error_argument")
  expect_error(with_plotly_js_file(explore(res, f$nc[1:5, ], open = FALSE)),
               "one feature per observation")
  expect_error(explore(res, "nc"), class = "tarnwick_error_plot")
  expect_error(explore(res, f$nc, open = NA), "`open` must be TRUE or FALSE")
  js <- tempfile(fileext = ".js")
  writeLines(c("/**", "* plotly.js v1.31.2", "*/"), js)
  old <- options(tarnwick.plotly_js = js)
  on.exit(options(old))
  expect_error(explore(res, f$nc, open = FALSE), "plotly.js 2 or later",
               class = "tarnwick_error_package")
})
