# SpatRaster in, SpatRaster out. The cell values go unchanged to the vector path on the
# raster's own grid graph, so a raster gives the bits of the vector call; the graph is
# dropped before the output raster is built.

# The raster call of a user function: `fun` is the user function and `env` its frame,
# from which the arguments given are taken as they are (the settings keep their checks
# and defaults in the vector path).
raster_local <- function(kind, fun, env) {
  need_packages("terra", "a SpatRaster input")
  given <- function(nm) !eval(call("missing", as.name(nm)), env)
  if (given("obs"))
    tarnwick_error("`obs` does not apply to a SpatRaster: the result is a raster of every cell.",
                   fix = "Pass the cell values and weights instead.", kind = "values",
                   arg = "obs")
  second <- if ("z" %in% names(formals(fun))) "z" else "y"  # the second variable's name
  settings <- setdiff(names(formals(fun)), c("x", second, "weights", "...", "overwrite"))
  args <- list()
  for (nm in settings) if (given(nm)) args[nm] <- list(get(nm, envir = env))
  # A result written to a GeoTIFF on the raster's grid, checked before any work.
  if (!is.null(args$output)) {
    args$output <- check_output(args$output, if (given("overwrite")) get("overwrite", envir = env)
                                             else FALSE, raster = TRUE)
    args$output$template <- terra::rast(get("x", envir = env), nlyrs = 1)
  }

  x <- get("x", envir = env)
  y <- if (second %in% names(formals(fun)) && given(second)) get(second, envir = env)
  refuse_without_values(x, "x")
  if (inherits(y, "SpatRaster")) refuse_without_values(y, second)
  data <- raster_values(kind, x, y)
  # Every cell missing: nothing to compute, and no graph of all the cells to build.
  if (all_cells_missing(data)) {
    if (is.null(args$output)) return(missing_raster(kind, x))
    terra::writeRaster(missing_raster(kind, x), args$output$path, overwrite = TRUE,
                       datatype = "FLT8S")
    return(terra::rast(args$output$path))
  }
  if (second == "z") names(data)[names(data) == "y"] <- "z"
  weights <- if (given("weights")) get("weights", envir = env) else NULL
  data$weights <- raster_weights(weights, x)

  # The values reach the function as symbols of a small frame, so that the call it
  # records holds names, not 10^8 numbers.
  frame <- list2env(data, parent = emptyenv())
  symbols <- sapply(names(data), as.name, simplify = FALSE)
  res <- do.call(fun, c(symbols, args), envir = frame)
  rm(frame, data)
  if (!is.null(args$output)) return(res)
  # The graph is garbage now; on a large raster, collecting it lets the output layers,
  # allocated outside R's heap, reuse its memory (about 100 bytes per cell). A small one
  # is not worth a full collection.
  if (terra::ncell(x) >= 1e6) invisible(gc(verbose = FALSE))
  result_raster(res, x)
}

# A raster made with a grid but no values (terra::rast(nrows = , ncols = )) has no cells to
# measure: refused before its values are read or its graph is built.
refuse_without_values <- function(r, name) {
  if (!terra::hasValues(r))
    tarnwick_error(paste0("`", name, "` must be a raster with values."),
                   paste0("It is a raster without values (terra::hasValues(", name,
                          ") is FALSE)."),
                   paste0("Give it values first, for example with terra::values(", name,
                          ") <- v, or read it with terra::rast(file)."),
                   kind = "values", arg = name)
}

# Whether a cell is missing in some variable for every cell.
all_cells_missing <- function(data) {
  vars <- unlist(lapply(data, function(v) if (is.list(v)) v else list(v)), recursive = FALSE)
  vars <- Filter(is.numeric, vars)
  if (!length(vars)) return(FALSE)
  n <- length(vars[[1]])
  known <- rep(TRUE, n)
  for (v in vars) known <- known & !is.na(v)
  !any(known)
}

# The result raster of a raster whose cells are all missing: every layer NA, the cluster
# layer with the categories and colours of any result.
missing_raster <- function(kind, template) {
  grid <- terra::rast(template, nlyrs = 1)
  numbers <- c("statistic", "p_value", "z", "perm_mean", "perm_var", "perm_skew", "perm_kurt",
               if (!is.null(statistic_of(kind)$z_star)) c("z_analytical", "p_analytical"))
  lv <- setdiff(cluster_levels(statistic_of(kind)), "Missing")
  out <- lapply(numbers, function(nm) terra::init(grid, NA_real_))
  cluster <- category_layer(terra::init(grid, NA_real_), "cluster", lv,
                            cluster_colors(factor(lv, levels = lv)))
  out <- terra::rast(c(out, list(cluster)))
  names(out) <- c(numbers, "cluster")
  out
}

# The values of the cells, one vector per variable, in terra's cell order.
raster_values <- function(kind, x, y) {
  refuse_categories(x, "x")
  # Subsetting copies an in-memory layer, so a single layer is read as it is.
  layer <- function(r, i = 1L) {
    terra::values(if (terra::nlyr(r) == 1L) r else r[[i]], mat = FALSE)
  }
  nl <- terra::nlyr(x)
  inputs <- statistic_of(kind)$inputs
  if (identical(inputs, "columns")) {
    vals <- lapply(seq_len(nl), function(i) layer(x, i))
    names(vals) <- names(x)
    return(list(x = vals))
  }
  if (length(inputs) == 2L) {
    if (is.null(y)) {
      if (nl != 2L)
        tarnwick_error("Without `y`, `x` must be a raster of two layers (x and y).",
                       paste0("It has ", nl, " layer", if (nl != 1L) "s", "."),
                       kind = "values", arg = "x")
      return(list(x = layer(x, 1L), y = layer(x, 2L)))
    }
    if (nl != 1L)
      tarnwick_error("With `y`, `x` must be a raster of one layer.",
                     paste0("It has ", nl, " layers."), kind = "values", arg = "x")
    if (inherits(y, "SpatRaster")) {
      refuse_categories(y, "y")
      if (terra::nlyr(y) != 1L)
        tarnwick_error("`y` must be a raster of one layer.",
                       paste0("It has ", terra::nlyr(y), " layers."), kind = "values",
                       arg = "y")
      if (!isTRUE(terra::compareGeom(x, y, stopOnError = FALSE)))
        tarnwick_error(paste0("`y` must be a raster on the grid of `x` (same extent, rows, ",
                              "columns and CRS)."), kind = "values", arg = "y")
      y <- layer(y)
    }
    return(list(x = layer(x), y = y))
  }
  if (nl != 1L)
    tarnwick_error("`x` must be a raster of one layer.", paste0("It has ", nl, " layers."),
                   "Select one with x[[i]].", kind = "values", arg = "x")
  list(x = layer(x))
}

# The cells of a categorical layer hold class codes, which are no measurements.
refuse_categories <- function(r, name) {
  cat_layers <- which(terra::is.factor(r))
  if (length(cat_layers))
    tarnwick_error(paste0("`", name, "` must hold measurements, not class codes."),
                   paste0("It is a categorical raster (layer \"", names(r)[cat_layers[1]],
                          "\")."),
                   paste0("For numbers that the categories stand for use terra::catalyze() ",
                          "or terra::as.numeric()."), kind = "values", arg = name)
}

# NULL, "queen" or "rook": the grid of the raster; anything else is a graph over its cells.
raster_weights <- function(weights, x) {
  if (is.null(weights)) weights <- "queen"
  if (!is.character(weights)) return(weights)
  if (length(weights) != 1L || !(weights %in% c("queen", "rook")))
    tarnwick_error(paste0("`weights` for a raster must be \"queen\" or \"rook\" (or a graph ",
                          "over its cells)."),
                   describe_given(weights), kind = "weights", arg = "weights")
  grid_weights(terra::nrow(x), terra::ncol(x), weights)
}

# The result on the grid of `template`: one layer per number column, and the cluster
# classes as a categorical layer with their colours. No-data cells are NA in every layer,
# the cluster layer included, so that a GIS draws nothing there. The colours are both the
# layer's colour table and columns of its category table: a GeoTIFF keeps a colour table
# only for a first band of small integers (terra would then write every layer as such), but
# keeps the category table of any band, and terra reads its colour columns back as the
# colour table.
result_raster <- function(res, template) {
  grid <- terra::rast(template, nlyrs = 1)
  numbers <- intersect(c("statistic", "p_value", "z", "perm_mean", "perm_var", "perm_skew",
                         "perm_kurt", "z_analytical", "p_analytical"), names(res))
  out <- vector("list", length(numbers) + 1L)
  for (k in seq_along(numbers)) out[[k]] <- terra::setValues(grid, res[[numbers[k]]])
  lv <- setdiff(levels(res$cluster), "Missing")
  codes <- match(as.character(res$cluster), lv)
  out[[length(out)]] <- category_layer(terra::setValues(grid, codes), "cluster", lv,
                                       cluster_colors(factor(lv, levels = lv)))
  out <- terra::rast(out)
  names(out) <- c(numbers, "cluster")
  out
}

# A categorical layer: the cells of `layer` hold the codes 1, 2, ... of `labels` (NA: no
# class), named `name` in its category table; the colours (one per label) are both the
# layer's colour table and columns of its category table.
category_layer <- function(layer, name, labels, colours) {
  ids <- seq_along(labels)
  rgba <- grDevices::col2rgb(colours, alpha = TRUE)
  colours <- data.frame(red = rgba["red", ], green = rgba["green", ],
                        blue = rgba["blue", ], alpha = rgba["alpha", ])
  table <- data.frame(value = ids, labels, colours)
  names(table)[2] <- name
  layer <- terra::categories(layer, layer = 1, value = table)
  terra::coltab(layer) <- data.frame(value = ids, colours)
  layer
}

#' Rasters in, rasters out
#'
#' Every statistic takes a terra `SpatRaster` and then returns one: a raster on the
#' same grid with the layers `statistic`, `p_value`, `z`, `perm_mean`, `perm_var`,
#' `perm_skew`, `perm_kurt` and `cluster` (for G and G* also `z_analytical` and
#' `p_analytical`, before `cluster`). `cluster` is a categorical layer with the class
#' labels and their colours, so that `terra::plot(res$cluster)` draws the cluster map
#' in the colours of the vector results' maps. No-data cells of the input (class
#' "Missing" of the vector result) are `NA` in every layer, the cluster layer included,
#' so that a GIS draws nothing over the frame they usually form around the study area.
#' The colours are also columns (`red`, `green`, `blue`, `alpha`) of the cluster layer's
#' category table, which a GeoTIFF keeps for any layer: after
#' `terra::writeRaster(res, "res.tif")` and `terra::rast("res.tif")` the cluster layer
#' has its labels and colours again. (A GeoTIFF stores a colour table proper only for a
#' first layer of small integers.)
#'
#' terra draws the legend of a categorical layer in a right margin of 7.1 lines, which
#' cuts the long classes of local Geary ("Positive (High-High)"); widen it with
#' `terra::plot(res$cluster, mar = c(3.1, 3.1, 2.1, 11))`.
#'
#' * `local_g()`, `local_gstar()`, `local_geary()`, `local_quantile_lisa()`: `x` is a
#'   raster of one layer.
#' * `local_moran_bv()`: `x` a raster of two layers (x and y), or `x` and `y` two rasters
#'   of one layer on the same grid.
#' * `local_geary_mv()`, `local_quantile_lisa_mv()`: `x` a raster of several layers, one
#'   per variable.
#' * The global tests [global_moran()], [global_geary()], [global_g()] and
#'   [global_join_count()]: `x` a raster of one layer (for the join counts also a
#'   categorical layer, whose category labels are the classes); they return the test, as
#'   for vectors, on the cell values and the grid's graph.
#'
#' `weights` may be left out (the queen neighbours of the grid), or be `"queen"` or
#' `"rook"`, which use [grid_weights()] on the raster's rows and columns; any other graph
#' over the raster's cells, in terra's cell order, is used as given. Cells whose value is
#' `NA` (in any layer used) are missing observations: they are class "Missing", nobody's
#' neighbour and never drawn in a permutation. A categorical layer (land cover, say) is
#' refused: its cells hold class codes, not measurements.
#'
#' The values are those of the vector call on the cell values,
#' `local_gstar(terra::values(r, mat = FALSE), grid_weights(nrow(r), ncol(r)), ...)`,
#' bit for bit with the same seed. The settings are not stored in the raster: give an
#' explicit `seed` to be able to repeat a call.
#'
#' Memory: on top of the raster, a call holds the graph (12 bytes per neighbour entry,
#' about 100 bytes per cell for a queen grid), the values it reads, the result's columns
#' and then the output layers. The graph is freed before the output is built. A call on
#' one layer peaked at about 330 bytes per cell at 9 * 10^6 cells, so 10^8 cells need
#' about 33 GB. With `output = "file.tif"` the result goes to a GeoTIFF block by block as
#' it is computed and the call returns the file's raster: the output layers and the
#' result's columns are never held whole (see `output` in [local_statistics]).
#'
#' @seealso [local_statistics] for the statistics, [grid_weights()] for the graph of a grid,
#'   [cluster_colors()] for the colours of the cluster layer.
#' @examplesIf requireNamespace("terra", quietly = TRUE)
#' elev <- terra::rast(system.file("ex/elev.tif", package = "terra"))
#' hot <- local_gstar(elev, nsim = 199, seed = 1, threads = 1)
#' hot
#' terra::plot(hot$cluster)
#' terra::freq(hot$cluster)
#' # A GeoTIFF of the whole result keeps the classes and their colours.
#' tif <- tempfile(fileext = ".tif")
#' terra::writeRaster(hot, tif)
#' back <- terra::rast(tif)
#' terra::coltab(back$cluster)
#' terra::plot(back$cluster)
#' # A global test of the whole raster: the test of its cells on the queen grid.
#' global_moran(elev, nsim = 199, seed = 1, threads = 1)
#' @name tarnwick_rasters
NULL

# The raster call of a global test: the cells of a one-layer raster as the values, on the
# raster's grid graph (queen unless `weights` says "rook" or gives a graph over the cells);
# the result is the test of the vector call, bit for bit. For the join counts a
# categorical layer is a factor of its category labels.
raster_global <- function(fun, env, ...) {
  need_packages("terra", "a SpatRaster input")
  given <- function(nm) !eval(call("missing", as.name(nm)), env)
  x <- get("x", envir = env)
  refuse_without_values(x, "x")
  if (terra::nlyr(x) != 1L)
    tarnwick_error("`x` must be a raster of one layer.", paste0("It has ", terra::nlyr(x),
                                                                " layers."),
                   "Select one with x[[i]].", kind = "values", arg = "x")
  categorical <- isTRUE(terra::is.factor(x))
  if (categorical && !("chosen" %in% names(formals(fun)))) refuse_categories(x, "x")
  values <- terra::values(x, mat = FALSE)
  if (categorical) {
    cats <- terra::cats(x)[[1]]
    labels <- as.character(cats[[terra::activeCat(x) + 1L]])
    values <- factor(labels[match(values, cats[[1]])], levels = unique(labels))
  }
  args <- list()
  for (nm in setdiff(names(formals(fun)), c("x", "weights", "...")))
    if (given(nm)) args[nm] <- list(get(nm, envir = env))
  frame <- list2env(list(x = values,
                         weights = raster_weights(if (given("weights"))
                           get("weights", envir = env), x)), parent = emptyenv())
  do.call(fun, c(list(x = quote(x), weights = quote(weights)), args, list(...)),
          envir = frame)
}
