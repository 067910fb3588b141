# Neighbour input from the user (listw, nb, sparse or dense matrix) to the zero-based
# compressed-row graph that the routines take, and the checks on it. Never changes weights.

#' Prepare a neighbour graph for tarnwick
#'
#' Converts neighbour information into the compressed-row graph that the local
#' statistics use. Every statistic function converts its `weights` argument with this
#' function, so converting a large graph once and passing the prepared object to several
#' calls saves the conversion each time.
#'
#' @param x Neighbour information, one of
#'   * an spdep `listw` object: its weights are used as stored (row-standardised,
#'     binary, ... as `nb2listw()` made them);
#'   * an spdep `nb` object: binary weights, 1 for each listed neighbour; an island
#'     (spdep's single `0L` entry) becomes an empty row;
#'   * a sparse matrix of the Matrix package (`dgCMatrix`, `dgRMatrix`, `dgTMatrix`,
#'     symmetric, pattern or logical matrices, anything that Matrix can coerce to a
#'     general numeric sparse matrix): row i holds the weights of observation i's
#'     neighbours. Every *stored* entry is a neighbour, so an explicit zero kept in the
#'     matrix is a neighbour of weight 0 (it counts for the permutations and for the
#'     number of neighbours of local G*); duplicated triplets of a `dgTMatrix` are summed;
#'   * a base numeric square matrix: row i holds the weights of observation i; its
#'     zeros are not neighbours;
#'   * a `tarnwick_weights` object, returned unchanged.
#' @param ... Unused; for methods.
#'
#' @details A diagonal entry (an observation listed as its own neighbour) is kept in the
#'   graph but ignored by every statistic; local G* adds the observation's own value by
#'   its definition. Weights must be finite; negative weights are accepted and used as
#'   given. spdep and Matrix are needed only to read their own classes.
#'
#' @return An object of class `"tarnwick_weights"`: a list with `n` (number of
#'   observations), `row_ptr` (integer, `n + 1` zero-based offsets), `col_idx` (integer,
#'   zero-based neighbour indices), `weights` (double, one per entry), `region_id`
#'   (character ids or `NULL`) and `source` (a short description of the input).
#'
#' @aliases tarnwick_weights print.tarnwick_weights
#' @seealso [contiguity_weights()], [knn_weights()], [distance_weights()] and
#'   [grid_weights()] to build weights, [local_statistics] for their use.
#' @examples
#' # A line of four observations, each joined to the next, from a base matrix.
#' m <- matrix(0, 4, 4)
#' m[cbind(1:3, 2:4)] <- 1
#' m[cbind(2:4, 1:3)] <- 1
#' w <- as_tarnwick_weights(m)
#' w
#'
#' if (requireNamespace("spdep", quietly = TRUE)) {
#'   nb <- spdep::cell2nb(5, 5)
#'   lw <- spdep::nb2listw(nb, style = "W")
#'   print(as_tarnwick_weights(lw))
#' }
#' @export
as_tarnwick_weights <- function(x, ...) {
  UseMethod("as_tarnwick_weights")
}

#' @export
as_tarnwick_weights.tarnwick_weights <- function(x, ...) {
  validate_tarnwick_weights(x)
}

#' @export
as_tarnwick_weights.nb <- function(x, ...) {
  parts <- nb_entries(x)
  new_tarnwick_weights(parts$row_ptr, parts$col_idx, rep(1, length(parts$col_idx)),
                       region_id = attr(x, "region.id"), source = "nb (binary weights)")
}

#' @export
as_tarnwick_weights.listw <- function(x, ...) {
  nb <- x$neighbours
  if (!is.list(nb) || !is.list(x$weights) || length(x$weights) != length(nb))
    weights_error("The listw object has no matching `neighbours` and `weights` lists.")
  parts <- nb_entries(nb)
  wts <- unclass(x$weights)
  if (length(parts$islands)) wts[parts$islands] <- list(NULL)
  w <- unlist(wts, use.names = FALSE)
  if (is.null(w)) w <- double(0)
  if (!is.numeric(w) && !is.logical(w))
    weights_error(paste0("The listw object holds weights of type ", typeof(w), "."))
  if (length(w) != length(parts$col_idx))
    weights_error(paste0("The listw object holds ", length(w), " weights for ",
         length(parts$col_idx), " neighbour entries", "."))
  style <- if (is.null(x$style) || is.na(x$style)) "?" else x$style
  new_tarnwick_weights(parts$row_ptr, parts$col_idx, w,
                       region_id = attr(x, "region.id") %||% attr(nb, "region.id"),
                       source = paste0("listw (style ", style, ")"))
}

#' @export
as_tarnwick_weights.matrix <- function(x, ...) {
  if (!is.numeric(x) && !is.logical(x))
    weights_error(paste0("A base matrix of neighbour weights must be numeric, not ",
         typeof(x), "."))
  n <- nrow(x)
  if (ncol(x) != n)
    weights_error(paste0("A matrix of neighbour weights must be square, not ", n, " x ",
         ncol(x), "."))
  if (anyNA(x)) weights_error("The matrix of neighbour weights contains NA.")
  # Entries of t(x) in storage order are the entries of x row by row.
  tx <- t(x)
  k <- which(tx != 0)
  row <- (k - 1L) %/% n
  col <- (k - 1L) %% n
  row_ptr <- c(0L, cumsum(tabulate(row + 1L, nbins = n)))
  new_tarnwick_weights(as.integer(row_ptr), as.integer(col), as.double(tx[k]),
                       region_id = rownames(x) %||% colnames(x), source = "base matrix")
}

#' @export
as_tarnwick_weights.default <- function(x, ...) {
  if (isS4(x) && methods::is(x, "Matrix")) return(sparse_matrix_weights(x))
  if (is.data.frame(x))
    weights_error("It is a data frame.",
                  "Pass a listw, nb, sparse matrix or square matrix.")
  weights_error(paste0("It is of class \"", paste(class(x), collapse = "\", \""), "\"."),
                paste0("Pass an spdep listw or nb object, a Matrix sparse matrix, a square ",
                       "numeric matrix or the result of as_tarnwick_weights()."))
}

#' @export
print.tarnwick_weights <- function(x, ...) {
  n <- x$n
  card <- diff(x$row_ptr)
  cat("<tarnwick_weights> ", format(n, big.mark = ","), " observations, ",
      format(length(x$col_idx), big.mark = ","), " neighbour entries\n", sep = "")
  cat("  source:      ", x$source, "\n", sep = "")
  if (n > 0) {
    cat("  neighbours:  ", format(mean(card), digits = 3), " per observation on average",
        " (", min(card), " to ", max(card), ")\n", sep = "")
    islands <- sum(card == 0L)
    if (islands > 0)
      cat("  no neighbours: ", islands, " observation", if (islands > 1) "s", "\n", sep = "")
    if (length(x$weights) > 0) {
      rng <- range(x$weights)
      cat("  weights:     ", format(rng[1], digits = 4), " to ", format(rng[2], digits = 4),
          "\n", sep = "")
    }
  }
  if (!is.null(x$region_id))
    cat("  region ids:  ", paste(utils::head(x$region_id, 3), collapse = ", "),
        if (n > 3) ", ...", "\n", sep = "")
  invisible(x)
}

# ---------------------------------------------------------------------------------------
# Internal helpers

`%||%` <- function(a, b) if (is.null(a)) b else a

new_tarnwick_weights <- function(row_ptr, col_idx, weights, region_id = NULL, source = "") {
  n <- length(row_ptr) - 1L
  region_id <- usable_ids(region_id, n)
  # as.integer() and as.double() return their argument itself when it has the type already.
  x <- structure(list(n = as.integer(n), row_ptr = as.integer(row_ptr),
                      col_idx = as.integer(col_idx), weights = as.double(weights),
                      region_id = region_id, source = source),
                 class = "tarnwick_weights")
  validate_tarnwick_weights(x, ids_checked = TRUE)
}

# Region ids as n distinct strings, or NULL when they are not that. Distinct integers (or
# factor codes) print as distinct strings, so for them the duplicate scan runs on the
# numbers, which is much faster than on strings.
usable_ids <- function(ids, n) {
  if (is.null(ids) || length(ids) != n || anyNA(ids)) return(NULL)
  injective <- is.integer(ids) || is.factor(ids)
  if (injective && anyDuplicated(ids)) return(NULL)
  ids <- as.character(ids)
  if (anyNA(ids) || (!injective && anyDuplicated(ids))) return(NULL)
  ids
}

# The checks that every graph passes before it reaches a routine, also a graph that was
# built by hand: consistent offsets, indices in range, finite weights.
validate_tarnwick_weights <- function(x, ids_checked = FALSE) {
  bad <- function(msg) weights_error(paste0("Not a valid tarnwick_weights graph: ", msg, "."))
  if (!is.list(x) || is.null(x$row_ptr) || is.null(x$col_idx) || is.null(x$weights))
    bad("it needs `row_ptr`, `col_idx` and `weights`")
  if (!is.integer(x$row_ptr) || !is.integer(x$col_idx) || !is.double(x$weights))
    bad("`row_ptr` and `col_idx` must be integer and `weights` double")
  n <- length(x$row_ptr) - 1L
  if (n < 0L) bad("`row_ptr` must have n + 1 elements")
  if (!is.numeric(x$n) || length(x$n) != 1L || is.na(x$n) || x$n != n)
    bad("`n` must be length(row_ptr) - 1")
  m <- length(x$col_idx)
  if (length(x$weights) != m) bad("`col_idx` and `weights` must have the same length")
  if (anyNA(x$row_ptr) || x$row_ptr[1] != 0L || x$row_ptr[n + 1L] != m ||
      is.unsorted(x$row_ptr))
    bad("`row_ptr` must rise from 0 to length(col_idx)")
  if (m > 0L) {
    r <- range(x$col_idx)  # NA when any index is NA
    if (anyNA(r) || r[1] < 0L || r[2] >= n) bad("`col_idx` must hold zero-based indices in [0, n)")
  }
  # range() is NaN or infinite exactly when some weight is; it allocates nothing.
  if (m > 0L && !all(is.finite(range(x$weights)))) {
    bad_entry <- which(!is.finite(x$weights))[1]
    row <- findInterval(bad_entry - 1L, x$row_ptr)
    weights_error(paste0("The weight of a neighbour of observation ", row, " is ",
         x$weights[bad_entry], "; weights must be finite", "."))
  }
  if (!is.null(x$region_id) && !ids_checked &&
      (!is.character(x$region_id) || length(x$region_id) != n || anyNA(x$region_id) ||
       anyDuplicated(x$region_id)))
    bad("`region_id` must be NULL or n distinct character ids")
  x
}

# Rows of an spdep neighbour list: one-based neighbour indices, and the island
# convention (a single 0L) turned into an empty row. Whole-vector operations only: the
# common case (no island, integer indices) costs one pass for the range.
nb_entries <- function(nb) {
  if (!is.list(nb)) weights_error("An nb object must be a list.")
  nb <- unclass(nb)  # lengths() would dispatch on every element of a classed list
  n <- length(nb)
  card <- lengths(nb, use.names = FALSE)
  col <- unlist(nb, use.names = FALSE)
  if (is.null(col)) col <- integer(0)
  if (!is.numeric(col) || anyNA(col))
    weights_error("The neighbour list must hold integer indices.")
  if (!is.integer(col)) {
    if (any(col != trunc(col)))
      weights_error(paste0("The neighbour list holds indices outside 1..", n, "."))
  }
  islands <- integer(0)
  if (length(col)) {
    r <- range(col)
    if (r[1] < 0 || r[2] > n)
      weights_error(paste0("The neighbour list holds indices outside 1..", n, "."))
    if (r[1] == 0) {
      zero <- col == 0
      single <- which(card == 1L)
      islands <- single[zero[cumsum(card)[single]]]
      if (sum(zero) != length(islands))
        weights_error("The neighbour list holds a 0 index that is not an island marker.")
      col <- col[!zero]
      card[islands] <- 0L
    }
  }
  list(row_ptr = c(0L, cumsum(card)), col_idx = as.integer(col) - 1L, islands = islands)
}

sparse_matrix_weights <- function(x) {
  need_packages("Matrix", "A Matrix object as `weights`")
  d <- dim(x)
  if (length(d) != 2L || d[1] != d[2])
    weights_error(paste0("A matrix of neighbour weights must be square, not ", d[1], " x ",
                         d[2], "."))
  r <- tryCatch(
    methods::as(methods::as(methods::as(x, "dMatrix"), "generalMatrix"), "RsparseMatrix"),
    error = function(e) weights_error(paste0("Cannot read the ", class(x)[1],
                                             " as a sparse numeric matrix: ",
                                             conditionMessage(e), ".")))
  dn <- dimnames(r)
  new_tarnwick_weights(r@p, r@j, r@x, region_id = dn[[1]] %||% dn[[2]],
                       source = paste0(class(x)[1], " (stored entries)"))
}

# A neighbour graph that cannot be read: one problem line, the details as given.
weights_error <- function(given, fix = NULL) {
  tarnwick_error("`weights` must be a neighbour graph that tarnwick can read.", given, fix,
                 kind = "weights", arg = "weights")
}
