# Space-time cubes and the space-time neighbour graph: every location at every time step,
# and the graph that joins each location-time to its spatial neighbours now and to itself
# and its neighbours at the k steps before. Builds data only; never computes a statistic.

#' A space-time cube
#'
#' Collects values observed at a fixed set of locations over a sequence of time steps
#' into a cube: every location at every time step, with the spatial neighbour graph of
#' the locations. The cube is the input of [local_gstar_spacetime()] and
#' [emerging_hotspots()].
#'
#' @param data One of
#'   * a long data frame, tibble or sf object with one row per location and time step
#'     and columns for the location, the time and the value;
#'   * a terra `SpatRaster` of several layers, one per time step: its cells are the
#'     locations. The time of a layer is `terra::time(data)` when the raster has times
#'     (layers are then put in time order), else its position.
#' @param location,time,value Names of the columns of a data frame that hold the
#'   location, the time and the value (strings). `value` may be left out when exactly
#'   one numeric column remains besides `location`, `time` and an sf geometry. Not used
#'   for a SpatRaster.
#'
#'   The time column must be `Date`, `POSIXct`, whole numbers or an ordered factor; its
#'   distinct values, in ascending order (the levels for an ordered factor), are the
#'   time steps. Time steps are taken as equally spaced: only their order is used.
#' @param weights The spatial neighbours of the locations: anything
#'   [as_tarnwick_weights()] takes (an spdep `listw` or `nb`, a sparse or dense matrix,
#'   a prepared graph), or an sf object of the locations (queen contiguity). `NULL`
#'   (the default) takes the queen contiguity of the locations' polygons for an sf
#'   `data` (the geometry of each location's first row), and the queen neighbours of the
#'   grid for a SpatRaster (`"queen"` and `"rook"` are accepted too). Points need
#'   explicit weights, for example [knn_weights()] or [distance_weights()] of one point
#'   per location.
#'
#' @details
#' **Locations and their order.** The locations are the levels of a factor location
#' column that have rows (unused levels are dropped), otherwise its distinct values in
#' order of first appearance. When `weights`
#' carries region ids (an `nb` or `listw` from spdep, an sf object with row names), the
#' locations are matched to them by name and put in their order, and every location must
#' have an id; otherwise the i-th row of `weights` is the i-th location.
#'
#' **Completeness.** A cube has a row for every location at every time step. A missing
#' combination is an error that names the first one (the first location, in the order
#' above, that lacks a time step, and its first missing time step), and so is a
#' duplicated one. A value that is `NA` (or `NaN`, `Inf`) is a missing value: that
#' location-time is excluded from the statistics as missing observations are everywhere
#' in this package (class "Missing", nobody's neighbour, never drawn).
#'
#' @return An object of class `"tarnwick_cube"`: a list with `values` (the values, time
#'   step by time step: the value of location i at step t is element
#'   `(t - 1) * n_locations + i`), `n_locations`, `n_times`, `locations` (the location
#'   values in cube order), `times` (the time steps in order), `weights` (the spatial
#'   graph as a [tarnwick_weights][as_tarnwick_weights] object), `geometry` (one sf
#'   geometry per location, or `NULL`), `template` (a one-layer SpatRaster of the grid
#'   for a raster cube, else `NULL`) and `value` (the name of the value).
#' @seealso [spacetime_weights()] for the space-time neighbour graph,
#'   [local_gstar_spacetime()], [emerging_hotspots()].
#' @examples
#' # Six locations on a line, four years.
#' d <- expand.grid(site = paste0("s", 1:6), year = 2001:2004)
#' d$count <- c(3, 4, 2, 5, 3, 4,  3, 5, 2, 6, 4, 4,  2, 6, 3, 8, 4, 5,  3, 7, 2, 9, 5, 4)
#' line <- matrix(0, 6, 6)
#' line[cbind(1:5, 2:6)] <- 1
#' line[cbind(2:6, 1:5)] <- 1
#' cube <- spacetime_cube(d, "site", "year", "count", weights = line)
#' cube
#'
#' if (requireNamespace("terra", quietly = TRUE)) {
#'   r <- terra::rast(nrows = 10, ncols = 10, nlyrs = 5, vals = runif(500))
#'   terra::time(r) <- as.Date("2020-01-01") + 0:4
#'   print(spacetime_cube(r))
#' }
#' @export
spacetime_cube <- function(data, location = NULL, time = NULL, value = NULL,
                           weights = NULL) {
  if (inherits(data, "SpatRaster")) return(raster_cube(data, weights))
  if (!is.data.frame(data))
    tarnwick_error("`data` must be a data frame, an sf object or a terra SpatRaster.",
                   describe_given(data), kind = "values", arg = "data")
  geometry_col <- attr(data, "sf_column")
  cols <- drop_geometry(data)
  location <- column_name(location, "location", names(cols))
  time <- column_name(time, "time", names(cols))
  if (identical(location, time))
    tarnwick_error("`location` and `time` must name two different columns.",
                   paste0("Both are \"", location, "\"."), kind = "values", arg = "location")
  if (is.null(value)) {
    rest <- setdiff(names(cols), c(location, time))
    numeric_rest <- rest[vapply(cols[rest], is.numeric, logical(1))]
    if (length(numeric_rest) != 1L)
      tarnwick_error("`value` must name the column of values.",
                     if (length(numeric_rest))
                       paste0("The data have several numeric columns (",
                              paste(numeric_rest, collapse = ", "), ").")
                     else "The data have no numeric column besides `location` and `time`.",
                     kind = "values", arg = "value")
    value <- numeric_rest
  }
  value <- column_name(value, "value", names(cols))
  loc <- cols[[location]]
  when <- cols[[time]]
  v <- cols[[value]]
  if (!(is.numeric(v) || (is.logical(v) && all(is.na(v)))) || !is.null(dim(v)))
    tarnwick_error(paste0("`value`: column \"", value, "\" must be numeric."),
                   paste0("It is ", describe_value(v), "."), kind = "values", arg = "value")
  if (anyNA(loc))
    tarnwick_error(paste0("`location`: column \"", location, "\" must have no missing value."),
                   paste0("It is missing in row ", which(is.na(loc))[1], "."), kind = "values",
                   arg = "location")
  times <- time_steps(when, time)
  # Levels without rows are no locations: a cube of them could not be complete.
  if (is.factor(loc)) loc <- droplevels(loc)

  locs <- if (is.factor(loc)) levels(loc) else unique(as.character(loc))
  w <- NULL
  geometry <- NULL
  if (!is.null(geometry_col)) {
    first <- match(locs, as.character(loc))
    geometry <- sf::st_geometry(data)[first[!is.na(first)]]
    if (anyNA(first)) geometry <- NULL
  }
  if (is.null(weights)) {
    if (is.null(geometry))
      tarnwick_error("`weights` must give the spatial neighbours of the locations.",
                     "You gave none, and `data` has no sf geometry.",
                     "Pass weights, or sf `data`: the contiguity of its polygons is the default.",
                     kind = "weights", arg = "weights")
    w <- contiguity_of(geometry, "queen", "data")
  } else {
    w <- as_tarnwick_weights(weights)
  }
  # Ids "1", "2", ... (spdep's default, automatic row names) number the rows; they name
  # no location unless the locations are those numbers.
  if (!is.null(w$region_id) && identical(w$region_id, as.character(seq_len(w$n))) &&
      !all(locs %in% w$region_id))
    w$region_id <- NULL
  if (!is.null(w$region_id)) {
    unknown <- which(!locs %in% w$region_id)
    if (length(unknown))
      tarnwick_error("`weights` must have a region id for every location.",
                     paste0("Location \"", locs[unknown[1]], "\" is not among them",
                            if (length(unknown) > 1L)
                              paste0(" (nor ", length(unknown) - 1L, " other locations)"),
                            "."), kind = "weights", arg = "weights")
    if (length(locs) < w$n)
      tarnwick_error("`weights` must describe the locations of the data.",
                     paste0("It describes ", w$n, " regions; the data have ", length(locs),
                            " locations (region \"", setdiff(w$region_id, locs)[1],
                            "\" has no rows)."), kind = "weights", arg = "weights")
    order_in_w <- match(w$region_id, locs)
    if (!is.null(geometry)) geometry <- geometry[order_in_w]
    locs <- w$region_id
  } else if (w$n != length(locs)) {
    tarnwick_error("`weights` must describe the locations of the data.",
                   paste0("It describes ", w$n, " observations; the data have ", length(locs),
                          " locations."), kind = "weights", arg = "weights")
  }

  n_loc <- length(locs)
  n_time <- length(times)
  li <- match(as.character(loc), locs)
  ti <- match(if (is.factor(times)) as.character(when) else when,
              if (is.factor(times)) levels(times) else times)
  cell <- (ti - 1) * n_loc + li
  dup <- anyDuplicated(cell)
  if (dup)
    tarnwick_error("`data` must have one row per location and time.",
                   paste0("It has more than one row for location \"", locs[li[dup]],
                          "\" at time ", format_time(times[ti[dup]]), " (rows ",
                          which(cell == cell[dup])[1], " and ", dup, ")."),
                   kind = "values", arg = "data")
  total <- as.double(n_loc) * n_time
  if (total > .Machine$integer.max)
    tarnwick_error(paste0("A cube has at most ", .Machine$integer.max, " location-times."),
                   paste0("This one would have ", format(total, big.mark = ","), "."),
                   kind = "values", arg = "data")
  if (length(cell) < total) {
    present <- logical(total)
    present[cell] <- TRUE
    absent <- which(!present) - 1
    at_loc <- absent %% n_loc + 1
    at_time <- absent %/% n_loc + 1
    first <- order(at_loc, at_time)[1]
    tarnwick_error("`data` must have a row for every location at every time step.",
                   paste0("It has no row for location \"", locs[at_loc[first]],
                          "\" at time ", format_time(times[at_time[first]]),
                          if (length(absent) > 1L)
                            paste0(" (", length(absent) - 1, " more location-times are missing)"),
                          "."),
                   "Add the missing rows with value NA for values that were not observed.",
                   kind = "values", arg = "data")
  }
  values <- double(total)
  values[cell] <- as.double(v)
  new_cube(values, locs = if (is.factor(loc)) factor(locs, levels = levels(loc)) else
             if (is.null(w$region_id)) type_like(locs, loc) else locs,
           times = times, weights = w, geometry = geometry, template = NULL,
           value = value)
}

new_cube <- function(values, locs, times, weights, geometry, template, value) {
  weights$region_id <- weights$region_id %||% NULL
  structure(list(values = values, n_locations = length(locs), n_times = length(times),
                 locations = locs, times = times, weights = weights, geometry = geometry,
                 template = template, value = value),
            class = "tarnwick_cube")
}

# The location values in the type of the user's column where that keeps them apart.
type_like <- function(locs, loc) {
  if (is.numeric(loc)) {
    back <- as.vector(locs, mode = typeof(loc))
    if (identical(as.character(back), locs)) return(back)
  }
  locs
}

# A column named by a string that the data frame has.
column_name <- function(name, arg, available) {
  if (is.null(name))
    tarnwick_error(paste0("`", arg, "` must name the ", arg, " column of `data`."),
                   paste0("`data` has the columns ", first_few(paste0("\"", available, "\""), 8),
                          "."),
                   kind = "values", arg = arg)
  check_string(name, arg, "a column name (a single string)", empty = TRUE, kind = "values")
  if (!name %in% available)
    tarnwick_error(paste0("`", arg, "`: `data` has no column \"", name, "\"."),
                   paste0("It has the columns ", first_few(paste0("\"", available, "\""), 8),
                          "."), kind = "values", arg = arg)
  name
}

# The time steps of a time column, in ascending order: Date, POSIXct, whole numbers or
# the levels of an ordered factor.
time_steps <- function(when, name) {
  if (anyNA(when))
    tarnwick_error(paste0("`time`: column \"", name, "\" must have no missing value."),
                   paste0("It is missing in row ", which(is.na(when))[1], "."), kind = "values",
                   arg = "time")
  if (is.ordered(when)) return(factor(levels(when), levels = levels(when), ordered = TRUE))
  ok <- inherits(when, c("Date", "POSIXct")) ||
    (is.numeric(when) && !is.object(when) && all(is.finite(when)) &&
       all(when == floor(when)))
  if (!ok)
    tarnwick_error(paste0("`time`: column \"", name, "\" must hold Date, POSIXct, whole ",
                          "numbers or an ordered factor."),
                   paste0("It is ", describe_value(when), "."),
                   if (is.character(when) || is.factor(when))
                     "Convert it, for example with as.Date() or factor(..., ordered = TRUE).",
                   kind = "values", arg = "time")
  sort(unique(when))
}

format_time <- function(t) if (is.factor(t)) as.character(t) else format(t)

# A raster cube: cells are the locations, layers the time steps.
raster_cube <- function(data, weights) {
  need_packages("terra", "a SpatRaster cube")
  refuse_categories(data, "data")
  if (!all(terra::hasValues(data)))
    tarnwick_error("`data` must be a SpatRaster with values: a cube needs every layer's.",
                   "It is a SpatRaster without values (only its grid).",
                   fix = "Read or set its values, for example with terra::values<-.",
                   kind = "values", arg = "data")
  n_time <- terra::nlyr(data)
  times <- seq_len(n_time)
  layer_order <- times
  tt <- terra::time(data)
  if (!all(is.na(tt))) {
    if (anyNA(tt))
      tarnwick_error("`data` must have a time for every layer or for none.",
                     paste0("Layer ", which(is.na(tt))[1], " has no time."),
                     "Set the times of all layers with terra::time(), or of none.",
                     kind = "values", arg = "data")
    if (anyDuplicated(tt))
      tarnwick_error("`data` must have a different time for every layer.",
                     paste0("Layers ", which(tt == tt[anyDuplicated(tt)])[1], " and ",
                            anyDuplicated(tt), " have the same time ",
                            format(tt[anyDuplicated(tt)]), "."),
                     kind = "values", arg = "data")
    layer_order <- order(tt)
    times <- tt[layer_order]
  }
  ncell <- terra::ncell(data)
  if (as.double(ncell) * n_time > .Machine$integer.max)
    tarnwick_error(paste0("A cube has at most ", .Machine$integer.max, " location-times."),
                   paste0("This one would have ",
                          format(as.double(ncell) * n_time, big.mark = ","), "."),
                   kind = "values", arg = "data")
  vals <- terra::values(data, mat = TRUE)
  if (!identical(layer_order, seq_len(n_time))) vals <- vals[, layer_order, drop = FALSE]
  w <- raster_weights(weights, data)
  if (w$n != ncell)
    tarnwick_error("`weights` must describe the cells of the raster.",
                   paste0("It describes ", w$n, " observations; the raster has ", ncell,
                          " cells."), kind = "weights", arg = "weights")
  w$region_id <- NULL
  new_cube(as.double(vals), locs = seq_len(ncell), times = times, weights = w,
           geometry = NULL, template = terra::rast(data, nlyrs = 1),
           value = names(data)[1])
}

#' @export
print.tarnwick_cube <- function(x, ...) {
  cat("Space-time cube of ", x$n_locations, " locations x ", x$n_times, " time steps",
      if (!is.null(x$template)) " (raster cells)", "\n", sep = "")
  cat("Time steps: ", format_time(x$times[1]), " to ", format_time(x$times[x$n_times]),
      "\n", sep = "")
  miss <- sum(!is.finite(x$values))
  cat("Values: ", x$value, ", ", miss, " missing", "\n", sep = "")
  cat("Spatial neighbours: ", x$weights$source, ", ", length(x$weights$col_idx),
      " entries\n", sep = "")
  invisible(x)
}

#' Space-time neighbours
#'
#' Builds the neighbour graph of all location-times of a cube: location i at time step t
#' has as neighbours its spatial neighbours at t and, for each of the `k` earlier time
#' steps t - 1, ..., t - k that the cube has, itself and its spatial neighbours at that
#' step. No location-time has a neighbour at a later step.
#'
#' @param x A [spacetime_cube()], or a spatial graph (anything [as_tarnwick_weights()]
#'   takes) together with `n_times`.
#' @param k Number of earlier time steps joined, a whole number from 0 (spatial
#'   neighbours at the same step only) to the number of steps minus one; default 1.
#' @param n_times Number of time steps, when `x` is a spatial graph.
#'
#' @details Observation `(t - 1) * n + i` is location i at step t (n locations), the
#'   order of the cube's values. The rows list, in this order, the spatial neighbours
#'   at t, then for l = 1, ..., k: location i itself at t - l, then its spatial
#'   neighbours at t - l. A spatial neighbour keeps its spatial weight at every step.
#'   Location i itself at an earlier step gets the mean of the weights of its spatial
#'   neighbours (1 for binary weights, the common weight of a row-standardised row, so
#'   that it counts as one more neighbour of the same weight; 1 for a location without
#'   spatial neighbours). A spatial entry of a location to itself is dropped: it is
#'   ignored in the spatial statistics, and at an earlier step it would count the
#'   location twice.
#'
#'   The graph is built from one template of a time step's rows, shifted to each step
#'   (the first k steps keep the lags they have), so time and memory are linear in the
#'   number of entries: \eqn{T (k + 1) e + T k n} entries for e spatial entries, n
#'   locations and T steps (12 bytes each). It must stay below 2^31 entries.
#'
#' @return A [tarnwick_weights][as_tarnwick_weights] object over `n * T` observations.
#' @examples
#' line <- matrix(0, 3, 3)
#' line[cbind(1:2, 2:3)] <- 1
#' line[cbind(2:3, 1:2)] <- 1
#' g <- spacetime_weights(line, k = 1, n_times = 2)
#' g
#' # neighbours of location 2 at step 2 (observation 5), zero-based
#' g$col_idx[(g$row_ptr[5] + 1):g$row_ptr[6]]
#' @export
spacetime_weights <- function(x, k = 1, n_times = NULL) {
  if (inherits(x, "tarnwick_cube")) {
    w <- x$weights
    n_times <- x$n_times
  } else {
    w <- as_tarnwick_weights(x)
    check_whole(n_times, min = 1)
  }
  k <- check_lags(k, n_times)
  build_spacetime_graph(w, as.integer(n_times), k)
}

check_lags <- function(k, n_times) {
  check_whole(k, min = 0)
  if (k > n_times - 1)
    tarnwick_error(paste0("`k` must be at most the number of time steps minus one (",
                          n_times - 1, ")."), describe_given(k), arg = "k")
  as.integer(k)
}

build_spacetime_graph <- function(w, n_times, k) {
  n <- w$n
  rp <- w$row_ptr
  row <- rep.int(seq_len(n), diff(rp))
  own <- w$col_idx == row - 1L
  ci <- w$col_idx[!own]
  wt <- w$weights[!own]
  row <- row[!own]
  len <- tabulate(row, nbins = n)
  self_w <- rep(1, n)
  if (length(wt)) {
    sums <- rowsum(wt, row, reorder = TRUE)
    has <- as.integer(rownames(sums))
    self_w[has] <- sums[, 1] / len[has]
  }
  starts <- c(0L, cumsum(len))[seq_len(n)]
  # The template: the rows of one time step, every lag 0..k; segment (i, l) holds i itself
  # (when l > 0) and then i's spatial neighbours, all at step t - l.
  seg_row <- rep(seq_len(n), each = k + 1L)
  seg_lag <- rep.int(0:k, n)
  seg_len <- len[seg_row] + (seg_lag > 0L)
  seg <- rep.int(seq_along(seg_len), seg_len)
  pos <- sequence(seg_len) - 1L
  lag <- seg_lag[seg]
  is_self <- lag > 0L & pos == 0L
  entry <- starts[seg_row[seg]] + pos - (lag > 0L) + 1L
  entry[is_self] <- NA_integer_
  trow <- seg_row[seg]
  tcol <- ifelse(is_self, trow - 1L, ci[entry])
  tw <- ifelse(is_self, self_w[trow], wt[entry])
  rm(seg, pos, entry, is_self)

  per_step <- vapply(seq_len(n_times), function(t) sum(lag <= t - 1L), double(1))
  total <- sum(per_step)
  if (total > .Machine$integer.max)
    tarnwick_error(paste0("The space-time graph would have ", format(total, big.mark = ","),
                          " entries; at most ", .Machine$integer.max,
                          " are possible (use a smaller k or fewer locations)."),
                   kind = "values")
  col_idx <- integer(total)
  weights <- double(total)
  lengths <- integer(as.double(n) * n_times)
  at <- 0L
  full_len <- tabulate(trow, nbins = n)
  base <- tcol - lag * n  # the column at step 1, shifted by (t - 1) * n at step t
  for (t in seq_len(n_times)) {
    keep <- if (t - 1L >= k) NULL else which(lag <= t - 1L)
    m <- as.integer(per_step[t])
    idx <- seq.int(at + 1L, length.out = m)
    if (is.null(keep)) {
      col_idx[idx] <- base + (t - 1L) * n
      weights[idx] <- tw
      lengths[seq.int((t - 1L) * n + 1L, length.out = n)] <- full_len
    } else {
      col_idx[idx] <- base[keep] + (t - 1L) * n
      weights[idx] <- tw[keep]
      lengths[seq.int((t - 1L) * n + 1L, length.out = n)] <- tabulate(trow[keep], nbins = n)
    }
    at <- at + m
  }
  new_tarnwick_weights(c(0L, cumsum(lengths)), col_idx, weights,
                       source = sprintf("space-time neighbours, %d time step%s, k = %d, of %s",
                                        n_times, if (n_times != 1L) "s" else "", k,
                                        w$source))
}
