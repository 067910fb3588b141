# Results that go to disk (`output =`): each chunk of a call is shaped into its rows of the
# result as it arrives, in chunk order, appended to a GeoTIFF (a raster input) or a
# GeoPackage layer (vector data) and dropped, so the caller never holds the whole result.
# The file is the same for any chunking, thread count and back end; nothing here computes
# a statistic: the rows are those the in-memory result would have.

# Observations per chunk of a call that writes its result: the routine's list, the chunk's
# rows of the result frame and the write (sf's conversion of a chunk to features takes
# about 500 bytes per row) stay within some tens of MB.
output_chunk_rows <- 65536L

# The checked target of `output`: NULL, or the file, its format and, for a GeoPackage, the
# layer. `raster`: whether the call's input is a raster (then only a GeoTIFF fits). A
# target checked already (the raster path passes it on to the vector call) is kept.
check_output <- function(output, overwrite = FALSE, raster = FALSE) {
  if (is.null(output) || inherits(output, "tarnwick_output_target")) return(output)
  if (!is.character(output) || length(output) != 1L || is.na(output) || !nzchar(output))
    tarnwick_error("`output` must be NULL or the name of a file (.tif or .gpkg).",
                   describe_given(output), arg = "output")
  if (!is.logical(overwrite) || length(overwrite) != 1L || is.na(overwrite))
    tarnwick_error("`overwrite` must be TRUE or FALSE.", describe_given(overwrite),
                   arg = "overwrite")
  ext <- tolower(tools::file_ext(output))
  format <- switch(ext, tif = , tiff = "gtiff", gpkg = "gpkg", NA_character_)
  wanted <- if (raster) "a GeoTIFF (.tif)" else "a GeoPackage (.gpkg)"
  if (is.na(format) || (format == "gtiff") != raster)
    tarnwick_error(paste0("`output` must name ", wanted, " for a ",
                          if (raster) "raster" else "vector", " result."),
                   paste0("It is '", output, "'", if (nzchar(ext)) paste0(", a .", ext, " file"),
                          "."),
                   paste0("Give a file name ending in ", if (raster) ".tif" else ".gpkg", "."),
                   arg = "output")
  need_packages(if (raster) "terra" else "sf", "`output`")
  path <- normalizePath(output, mustWork = FALSE)
  if (file.exists(path) && !isTRUE(overwrite))
    tarnwick_error("`output` names a file that exists already.",
                   paste0("'", output, "' exists."),
                   "Pass overwrite = TRUE to replace it, or give another name.",
                   arg = "output")
  if (dir.exists(path))
    tarnwick_error("`output` must name a file, not a folder.",
                   paste0("'", output, "' is a folder."), arg = "output")
  folder <- dirname(path)
  probe <- file.path(folder, paste0(".tarnwick-probe-", Sys.getpid()))
  writable <- dir.exists(folder) && isTRUE(suppressWarnings(file.create(probe)))
  unlink(probe)
  if (!writable)
    tarnwick_error("`output` cannot be written.",
                   paste0("The folder '", folder, "' ",
                          if (dir.exists(folder)) "cannot be written to." else "does not exist."),
                   "Give a file in a folder of your own that exists.", arg = "output")
  structure(list(path = path, format = format,
                 layer = sub("\\.[^.]*$", "", basename(path))),
            class = "tarnwick_output_target")
}

# The call of a statistic whose result goes to `target`: run as the in-memory call runs
# (the routine's subset form over the targets, in chunks), each chunk shaped into its rows
# of the result frame among the observations its rows touch and appended, in chunk order.
# Returns the handle (a GeoPackage) or the file's raster.
output_result <- function(rec, kind, graph, data, excluded, set, call, ids, pos, cols,
                          target) {
  if (!identical(set$p_adjust, "none"))
    tarnwick_error(paste0("`p_adjust` needs every p-value at once, which a result written to ",
                          "`output` never holds."),
                   paste0("This call has p_adjust = \"", set$p_adjust, "\"."),
                   paste0("Use p_adjust = \"none\" and adjust the column p_raw afterwards, or ",
                          "drop `output`."), arg = "p_adjust")
  n <- graph$n
  targets <- if (is.null(pos)) seq_len(n) else sort(pos)
  # Codes that compare with the mean over all computed values (G and G*): a chunk of
  # futures has the graph of its rows only, so they come from the observed pass on the
  # whole graph (linear, one thread) for the chunk's rows, as the in-memory call takes
  # them. Chunks in this process have them already.
  observed_only <- if (rec$global_codes && !identical(set$spread$backend, "threads"))
    utils::modifyList(set, list(nperm = 0L, threads = 1L))
  # The flags as the routines take them, converted once rather than for every chunk.
  na_flag <- as.integer(excluded)
  writer <- output_writer(target, n)
  on.exit(writer$abandon(), add = TRUE)
  done <- 0L
  empty <- 0L
  sink <- function(rows, out) {
    rows <- as.integer(rows)
    out$p_folded <- out$p_val
    if (!identical(set$inference, "analytical"))
      out$p_val <- p_of_alternative(out, rec, set)
    if (!is.null(rec$z_star))
      out <- with_analytical_z(out, rec, graph, data, na_flag, set, rows)
    if (!is.null(observed_only))
      out$cluster <- call_routine(rec$routine, graph, data, na_flag, observed_only,
                                  obs = rows)$cluster
    res <- chunk_result(rec, kind, out, rows, graph, data, excluded, set, call, ids)
    empty <<- empty + sum(res$cluster %in% "No neighbours")
    writer$append(res, rows)
    done <<- done + length(rows)
    invisible()
  }
  set$spread$sink <- sink
  ran <- spread_routine(rec, graph, data, excluded, set, targets)
  # Every target written, in order: anything else is a fault of this path, never a file.
  if (done != length(targets)) stop("the output received ", done, " of ", length(targets),
                                    " rows", call. = FALSE)
  extra <- list(threads = attr(ran, "threads") %||% set$threads,
                workers = attr(ran, "workers"),
                variables = if (identical(rec$inputs, "columns")) names(cols),
                # Rows of `obs` remember where they are among all, as in the result.
                positions = if (!is.null(pos)) targets,
                observations = if (!is.null(pos)) n,
                global_moran = if (kind == "moran" && is.null(pos))
                  scatter_global_moran(graph, data[[1]], excluded, set, empty))
  writer$finish(extra)
}

# The rows `rows` (sorted) of the result frame, from the routine's list of those rows: the
# frame is shaped on the observations that the rows and their neighbours make up (the rows
# among placeholders for the neighbours, as a subset result is), then the rows picked out.
# Everything the shaping reads of an observation is its own row, its neighbours' values and
# flags, so the rows equal those of the whole result.
chunk_result <- function(rec, kind, out, rows, graph, data, excluded, set, call, ids) {
  part <- chunk_rows(graph, rows)
  near <- sort(unique(c(rows, part$col_idx + 1L)))
  at <- match(rows, near)
  len <- integer(length(near))
  len[at] <- part$len
  local <- list(n = length(near), row_ptr = c(0L, cumsum(len)),
                col_idx = match(part$col_idx + 1L, near) - 1L, weights = part$weights)
  pick <- function(v) if (is.list(v)) lapply(v, `[`, near) else v[near]
  out <- expand_rows(out, at, length(near), codes_of(rec))
  res <- shape_result(rec, kind, out, local, lapply(data, pick), excluded[near], set, call,
                      if (!is.null(ids)) ids[near])
  res[at, , drop = FALSE]
}

# The writer of a target: append(res, rows) in order, finish(extra) that puts the file in
# place and returns its handle, abandon() that removes what a failed call wrote. The file
# is written under a temporary name beside the target and renamed when complete, so an
# interrupted call leaves no half file under the target's name.
output_writer <- function(target, n) {
  ext <- if (target$format == "gtiff") ".tif" else ".gpkg"
  temp <- file.path(dirname(target$path),
                    paste0(".", target$layer, "-tarnwick-", Sys.getpid(), ext))
  files <- function(base) c(base, paste0(base, ".aux.xml"))
  unlink(files(temp))
  state <- new.env(parent = emptyenv())
  state$finished <- FALSE
  writer <- if (target$format == "gtiff") gtiff_writer(target, temp, state)
            else gpkg_writer(target, temp, state)
  writer$abandon <- function() {
    if (state$finished) return(invisible())
    if (!is.null(state$close)) try(state$close(), silent = TRUE)
    unlink(files(temp))
  }
  put_in_place <- function() {
    unlink(files(target$path))
    from <- files(temp)
    to <- files(target$path)
    for (k in which(file.exists(from))) file.rename(from[k], to[k])
    state$finished <- TRUE
  }
  finish <- writer$finish
  writer$finish <- function(extra) finish(extra, put_in_place)
  writer
}

# The layers of a raster result, as result_raster() makes them.
raster_layers <- function(res) {
  intersect(c("statistic", "p_value", "z", "perm_mean", "perm_var", "perm_skew", "perm_kurt",
              "z_analytical", "p_analytical"), names(res))
}

# A GeoTIFF on the grid of the call's raster, written in blocks of whole rows of a height
# that depends on the grid alone: cells arrive in chunks of any size and are held until
# their block is complete, so the file is written by the same steps for any chunking.
# Every layer is written as 8-byte floats, so the values read back are the result's bits;
# the cluster layer carries its classes and colours as result_raster() gives them.
gtiff_writer <- function(target, temp, state) {
  template <- target$template
  width <- terra::ncol(template)
  height <- max(1L, output_chunk_rows %/% width)
  held <- list()  # matrices of cells not yet written, one column per layer
  count <- 0  # cells held
  row <- 1L  # the first row not yet written
  out <- NULL
  open <- function(res) {
    numbers <- raster_layers(res)
    lv <- setdiff(levels(res$cluster), "Missing")
    out <<- terra::rast(template, nlyrs = length(numbers) + 1L)
    names(out) <<- c(numbers, "cluster")
    rgba <- grDevices::col2rgb(cluster_colors(factor(lv, levels = lv)), alpha = TRUE)
    colours <- data.frame(red = rgba["red", ], green = rgba["green", ],
                          blue = rgba["blue", ], alpha = rgba["alpha", ])
    out <<- terra::categories(out, layer = length(numbers) + 1L,
                              value = data.frame(value = seq_along(lv), cluster = lv, colours))
    terra::coltab(out, layer = length(numbers) + 1L) <<- data.frame(value = seq_along(lv),
                                                                     colours)
    # GDAL keeps written blocks in its cache (by default 5 % of the machine's memory)
    # until the file is closed: a small cache lets them go to disk as they are written.
    cache <- terra::gdalCache()
    terra::gdalCache(min(cache, 64))
    state$close <- function() {
      terra::writeStop(out)
      terra::gdalCache(cache)
    }
    terra::writeStart(out, temp, overwrite = TRUE, datatype = "FLT8S", names = names(out))
    state$numbers <- numbers
    state$levels <- lv
  }
  # Writes every complete block (and at the end, the rest).
  write_ready <- function(last = FALSE) {
    while (count >= height * width || (last && count > 0)) {
      cells <- do.call(rbind, held)
      rows <- if (count >= height * width) height else count %/% width
      take <- seq_len(rows * width)
      terra::writeValues(out, as.vector(cells[take, , drop = FALSE]), row, rows)
      row <<- row + rows
      held <<- if (length(take) < nrow(cells)) list(cells[-take, , drop = FALSE]) else list()
      count <<- count - length(take)
    }
  }
  list(
    append = function(res, rows) {
      if (is.null(out)) open(res)
      values <- lapply(state$numbers, function(nm) res[[nm]])
      values[[length(values) + 1L]] <- as.double(match(as.character(res$cluster),
                                                       state$levels))
      held[[length(held) + 1L]] <<- do.call(cbind, values)
      count <<- count + nrow(res)
      write_ready()
    },
    finish = function(extra, put_in_place) {
      write_ready(last = TRUE)
      state$close()
      state$close <- NULL
      put_in_place()
      terra::rast(target$path)
    })
}

# A GeoPackage layer of the result's columns (factors as their labels, the region ids as
# the column `id` when the result has them), appended chunk by chunk. The handle reads it
# back.
gpkg_writer <- function(target, temp, state) {
  proto <- NULL
  ids <- FALSE
  rows_written <- 0L
  list(
    append = function(res, rows) {
      if (is.null(proto)) {
        proto <<- res[0, , drop = FALSE]
        attr(proto, "positions") <<- NULL
        attr(proto, "observations") <<- NULL
        ids <<- is.character(attr(res, "row.names"))
      }
      frame <- lapply(unclass(res), function(v) if (is.factor(v)) as.character(v) else v)
      frame <- as.data.frame(frame, stringsAsFactors = FALSE, optional = TRUE)
      if (ids) frame <- cbind(data.frame(id = attr(res, "row.names"),
                                         stringsAsFactors = FALSE), frame)
      sf::st_write(frame, temp, layer = target$layer, append = rows_written > 0,
                   quiet = TRUE)
      rows_written <<- rows_written + nrow(frame)
    },
    finish = function(extra, put_in_place) {
      if (is.null(proto)) stop("the output received no rows", call. = FALSE)
      put_in_place()
      for (nm in names(extra)) attr(proto, nm) <- extra[[nm]]
      structure(list(path = target$path, layer = target$layer, n = rows_written,
                     ids = ids, proto = proto), class = "tarnwick_output")
    })
}

#' A result written to a GeoPackage
#'
#' With `output = "file.gpkg"`, a local statistic writes its result to a layer of a
#' GeoPackage as it is computed, chunk by chunk, and returns this light handle instead of
#' the result: the caller's memory does not grow with the number of observations. (A
#' raster's result goes to a GeoTIFF, `output = "file.tif"`, and the call returns the
#' file's `SpatRaster`, which terra reads block by block.)
#'
#' The layer has the columns of the result (see [local_statistics]), the factors as
#' their labels, and first a column `id` when the result has region ids as row names. It
#' opens in any GIS and with `sf::st_read(path, layer)`. The rows are in the order of the
#' observations (with `obs`, of their positions). The file is the same for any chunking,
#' thread count and backend, and with `checkpoint` a resumed call writes the same file.
#'
#' * `read_output(x, columns, rows)` reads the columns `columns` (default all) of the rows
#'   `rows` (positions; default all) back as a result frame, with the factors, row names
#'   and attributes of the in-memory result.
#' * `as.data.frame(x)` reads the whole result: identical to what the call without
#'   `output` returns (but for the attribute `workers` of a call with futures).
#' * `x$name` reads one column, `x[i, j]` rows and columns; `nrow(x)`, `names(x)`.
#'
#' `p_adjust` needs every p-value at once and is refused with `output`: adjust the
#' column `p_raw` afterwards.
#'
#' @param x A `tarnwick_output` handle.
#' @param columns Names of columns to read (`NULL`: all).
#' @param rows Row positions to read (`NULL`: all).
#' @param i,j Rows and columns, as for a data frame (positions or names).
#' @param name A column name.
#' @param row.names,optional,... Not used.
#' @return `read_output()`, `[` and `as.data.frame()`: a `tarnwick_result` frame; `$`: a
#'   column.
#' @examplesIf requireNamespace("sf", quietly = TRUE)
#' w <- grid_weights(20, 20, type = "rook")
#' x <- sin(seq_len(400) / 9) + cos(seq_len(400) / 13)
#' file <- tempfile(fileext = ".gpkg")
#' hot <- local_gstar(x + 3, w, nsim = 99, seed = 1, threads = 1, output = file)
#' hot
#' table(hot$cluster)
#' read_output(hot, c("statistic", "p_value"), rows = 1:5)
#' @name tarnwick_output
NULL

#' @rdname tarnwick_output
#' @export
read_output <- function(x, columns = NULL, rows = NULL) {
  if (!inherits(x, "tarnwick_output"))
    tarnwick_error("`x` must be the handle of a result written to `output`.",
                   describe_given(x), kind = "values", arg = "x")
  proto <- .subset2(x, "proto")
  n <- .subset2(x, "n")
  has_ids <- .subset2(x, "ids")
  all_columns <- names(proto)
  columns <- columns %||% all_columns
  if (!is.character(columns) || anyNA(columns) || !all(columns %in% all_columns))
    tarnwick_error("`columns` must name columns of the result.",
                   paste0("It holds \"", setdiff(columns, all_columns)[1], "\"."),
                   paste0("The columns are ", paste(all_columns, collapse = ", "), "."),
                   kind = "values", arg = "columns")
  if (!is.null(rows) && (!is.numeric(rows) || anyNA(rows) || any(rows < 1 | rows > n) ||
                         any(rows != trunc(rows))))
    tarnwick_error(paste0("`rows` must be positions in 1..", n, "."),
                   describe_given(rows), kind = "values", arg = "rows")
  fields <- c(if (has_ids) "id", columns)
  query <- paste0("SELECT ", paste0("\"", fields, "\"", collapse = ", "), " FROM \"",
                  .subset2(x, "layer"), "\"")
  if (!is.null(rows) && length(rows))
    query <- paste0(query, " WHERE fid BETWEEN ", min(rows), " AND ", max(rows))
  if (!is.null(rows) && !length(rows)) query <- paste0(query, " WHERE 0")
  query <- paste0(query, " ORDER BY fid")
  got <- suppressWarnings(sf::st_read(.subset2(x, "path"), query = query, quiet = TRUE))
  if (inherits(got, "sf")) got <- sf::st_drop_geometry(got)
  if (!is.null(rows) && length(rows)) got <- got[rows - min(rows) + 1L, , drop = FALSE]
  res <- lapply(columns, function(nm) {
    like <- proto[[nm]]
    v <- got[[nm]]
    if (is.factor(like)) factor(v, levels = levels(like), ordered = is.ordered(like))
    else if (is.integer(like)) as.integer(v)
    else as.double(v)
  })
  names(res) <- columns
  res <- as.data.frame(res, optional = TRUE, stringsAsFactors = FALSE)
  keep <- setdiff(names(attributes(proto)), c("names", "row.names", "class"))
  for (nm in keep) attr(res, nm) <- attr(proto, nm)
  where <- attr(proto, "positions")
  attr(res, "row.names") <- if (has_ids) as.character(got$id)
                            else if (is.null(rows) && is.null(where)) .set_row_names(nrow(res))
                            else if (is.null(rows)) where
                            else (where %||% seq_len(n))[rows]
  # Rows picked out remember where they are among all, as x[rows, ] of a result does.
  if (!is.null(rows)) {
    attr(res, "positions") <- (attr(proto, "positions") %||% seq_len(n))[rows]
    attr(res, "observations") <- attr(proto, "observations") %||% as.integer(n)
  }
  class(res) <- class(proto)
  res
}

#' @rdname tarnwick_output
#' @export
as.data.frame.tarnwick_output <- function(x, row.names = NULL, optional = FALSE, ...) {
  read_output(x)
}

#' @rdname tarnwick_output
#' @export
`$.tarnwick_output` <- function(x, name) {
  read_output(x, columns = name)[[name]]
}

#' @rdname tarnwick_output
#' @export
`[.tarnwick_output` <- function(x, i, j) {
  proto <- .subset2(x, "proto")
  rows <- if (!missing(i)) {
    if (is.logical(i)) which(rep_len(i, .subset2(x, "n"))) else i
  }
  columns <- if (!missing(j)) {
    if (is.character(j)) j else names(proto)[j]
  }
  read_output(x, columns = columns, rows = rows)
}

#' @export
dim.tarnwick_output <- function(x) c(.subset2(x, "n"), length(names(.subset2(x, "proto"))))

#' @export
names.tarnwick_output <- function(x) names(.subset2(x, "proto"))

#' @export
print.tarnwick_output <- function(x, ...) {
  proto <- .subset2(x, "proto")
  cat("<tarnwick output: ", attr(proto, "statistic_name"), ", ", format(.subset2(x, "n"),
      big.mark = ","), " observations>\n", sep = "")
  cat("file:    ", .subset2(x, "path"), " (layer \"", .subset2(x, "layer"), "\")\n", sep = "")
  cat("columns: ", paste(names(proto), collapse = ", "), "\n", sep = "")
  cat("nsim = ", attr(proto, "nsim"), ", seed = ", attr(proto, "seed"), ", alpha = ",
      attr(proto, "alpha"), "\n", sep = "")
  cat("Read it with read_output(x, columns, rows), x$column or as.data.frame(x).\n")
  invisible(x)
}
