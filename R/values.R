# The values of a call: each variable as a plain double vector, the ids of the observations,
# the excluded observations and the copy the routine reads. Never modifies the user's data.

# A data frame of one column (an sf object's geometry aside) as that column; any other
# data frame is refused, naming the argument. Anything else as it is.
only_column <- function(v, name) {
  if (!is.data.frame(v)) return(v)
  v <- drop_geometry(v)
  if (length(v) != 1L)
    tarnwick_error(paste0("`", name, "` must be one numeric column."),
                   paste0("It is a data frame with ", length(v), " columns."),
                   paste0("Pass one column, for example ", name, "$",
                          names(v)[1] %||% "value", "."), kind = "values", arg = name)
  v[[1]]
}

# One variable as a plain double vector; its names (or a data frame's row names) are
# kept as the attribute "ids" for the check of their order.
numeric_column <- function(v, name, n) {
  ids <- value_names(v)
  v <- only_column(v, name)
  if (is.matrix(v) && ncol(v) == 1L) v <- v[, 1]
  if (is.matrix(v) && is.numeric(v) && ncol(v) > 1L)
    tarnwick_error(paste0("`", name, "` must be one variable."),
                   paste0("It is a matrix of ", ncol(v), " columns."),
                   paste0("Pass one variable (", name, "[, 1]), or for several variables use ",
                          "local_geary_mv(), or for two local_moran_bv(", name, "[, 1], ",
                          name, "[, 2], ...)."), kind = "values", arg = name)
  if (is.logical(v) && is.null(dim(v)) && !all(is.na(v))) {
    tarnwick_message(paste0("`", name, "` is logical: TRUE and FALSE are used as 1 and 0. ",
                            "For binary data, local_join_count() tests whether the ones ",
                            "cluster."), kind = "values")
    v <- as.double(v)
  }
  if (!(is.numeric(v) || (is.logical(v) && all(is.na(v)))) || !is.null(dim(v)))
    tarnwick_error(paste0("`", name, "` must be a numeric vector."),
                   paste0("It is ", describe_value(v), "."), kind = "values", arg = name)
  if (length(v) != n)
    tarnwick_error(paste0("`", name, "` must have one value per observation of `weights`."),
                   paste0("It has ", length(v), " values; `weights` describes ", n,
                          " observations."), kind = "values", arg = name)
  structure(as.double(v), ids = ids, label = name)
}

# Row names "1", "2", ... of a data frame are positions, not names.
value_names <- function(v) {
  if (is.data.frame(v)) {
    rn <- row.names(v)
    return(if (.row_names_info(v) > 0L && !identical(rn, as.character(seq_along(rn)))) rn)
  }
  if (is.matrix(v)) return(rownames(v))
  names(v)
}

# The columns of a data frame without an sf geometry column, as a plain list.
drop_geometry <- function(df) {
  geometry <- attr(df, "sf_column")
  cols <- unclass(df)
  attributes(cols) <- list(names = names(df))
  cols[setdiff(names(cols), geometry)]
}

numeric_columns <- function(x, n) {
  ids <- if (is.matrix(x) || is.data.frame(x)) value_names(x)
  if (is.matrix(x)) {
    if (!is.numeric(x))
      tarnwick_error("`x` must be a numeric matrix.",
                     paste0("It is a matrix of type ", typeof(x), "."), kind = "values",
                     arg = "x")
    if (nrow(x) != n)
      tarnwick_error("`x` must have one row per observation of `weights`.",
                     paste0("It has ", nrow(x), " rows; `weights` describes ", n,
                            " observations."), kind = "values", arg = "x")
    cols <- lapply(seq_len(ncol(x)), function(k) unname(x[, k]))
    names(cols) <- colnames(x) %||% sprintf("V%d", seq_len(ncol(x)))
  } else if (is.data.frame(x)) {
    cols <- drop_geometry(x)
  } else if (is.list(x)) {
    cols <- as.list(x)
    if (is.null(names(cols))) names(cols) <- sprintf("V%d", seq_along(cols))
  } else if (is.numeric(x)) {
    cols <- list(x = x)
  } else {
    tarnwick_error("`x` must be a numeric matrix, a data frame or a list of numeric vectors.",
                   paste0("It is ", describe_value(x), "."), kind = "values", arg = "x")
  }
  if (length(cols) == 0L)
    tarnwick_error("`x` must hold at least one variable.", "It has none.", kind = "values",
                   arg = "x")
  for (k in seq_along(cols)) {
    label <- paste0("x[[\"", names(cols)[k], "\"]]")
    cols[[k]] <- numeric_column(cols[[k]], label, n)
    if (is.null(attr(cols[[k]], "ids"))) attr(cols[[k]], "ids") <- ids
  }
  cols
}

# The labels of the observations: the region ids of the weights, else the names of the
# values. Named values must be in the order of the weights.
observation_ids <- function(graph, cols) {
  ids <- graph$region_id
  source <- "the region ids of `weights`"
  holder <- "the weights"
  for (col in cols) {
    given <- attr(col, "ids")
    name <- attr(col, "label")
    if (is.null(given)) next
    if (is.null(ids)) {
      if (!anyNA(given) && !anyDuplicated(given)) {
        ids <- as.character(given)
        source <- paste0("the names of `", name, "`")
        holder <- paste0("`", name, "`")
      }
      next
    }
    differ <- which(as.character(given) != ids | is.na(given))
    if (length(differ)) {
      k <- differ[1]
      same_set <- !anyNA(given) && !anyDuplicated(given) &&
        setequal(as.character(given), ids)
      if (same_set)
        tarnwick_error(
          paste0("`", name, "` is named in another order than ", source, "."),
          paste0("At position ", k, " it has \"", given[k], "\" where ", holder, " ",
                 if (holder == "the weights") "have" else "has", " \"", ids[k], "\"."),
          paste0("Put the values in that order, for example v[match(ids, names(v))] with ",
                 "ids <- ", if (startsWith(source, "the region"))
                   "as_tarnwick_weights(weights)$region_id"
                 else "the names of the first variable", ", or drop the names with unname()."),
          kind = "values", arg = name)
      tarnwick_error(
        paste0("`", name, "` has names that are not ", source, "."),
        paste0("At position ", k, " it has \"", given[k], "\" where ", holder, " ",
               if (holder == "the weights") "have" else "has", " \"", ids[k],
               "\", and the two sets of names differ."),
        paste0("If the values are in the order of the observations, drop the names with ",
               "unname(); otherwise match them to the ids first."),
        kind = "values", arg = name)
    }
  }
  ids
}

# G and G* divide by the sum of all values: with negative values that sum can be near 0
# or negative, and then the size and direction of the statistic mean nothing.
warn_negative <- function(v, excluded) {
  neg <- sum(v[!excluded] < 0)
  if (neg > 0L)
    tarnwick_warning(
      paste0("`", attr(v, "label"), "` has ", neg, " negative value", if (neg > 1L) "s",
             ": local G and G* are defined for values that are all positive."),
      fix = paste0("Use them on counts, rates or amounts; on centred or signed data their ",
                   "hot and cold spots are not meaningful."),
      kind = "negative", arg = attr(v, "label"))
}

# An observation is excluded when any of its values is missing or infinite; infinite
# values are reported once for the whole call.
exclude_nonfinite <- function(cols, ids) {
  n <- length(cols[[1]])
  excluded <- logical(n)
  notes <- character(0)
  for (v in cols) {
    name <- attr(v, "label")
    excluded <- excluded | !is.finite(v)
    inf <- which(is.infinite(v))
    if (length(inf)) {
      shown <- if (is.null(ids)) inf else ids[inf]
      notes <- c(notes, paste0("`", name, "` has ", length(inf), " infinite value",
                               if (length(inf) > 1L) "s", " (", numbered("observation", shown),
                               ")."))
    }
  }
  if (length(notes))
    tarnwick_warning("Infinite values are treated as missing.", notes, kind = "values")
  excluded
}

# A copy of the values as the routine gets them: excluded observations hold 0 (they are
# never read); the others as `how` says:
# * "standardise": by their mean and sd (a constant variable is only centred);
# * "centre": on their mean. Local Geary does not change when every value is shifted,
#   but the routine's sum of squares does: values that share a large offset lose their
#   differences to cancellation, centred values do not;
# * "ratio": for statistics that do not change when every value is multiplied by the
#   same number (G and G*): divided by a power of 2 near the largest magnitude when that
#   is beyond 2^500 or below 2^-500, where the sums overflow or the products vanish. The
#   division is exact, so the statistic has the bits of the same call without overflow;
# * "given": as they are.
# Standardised values far from 1 in magnitude are divided in the same way first, since
# the sd squares them; the standardised values are then the same.
prepare_values <- function(v, excluded, how) {
  v <- as.double(v)
  v[excluded] <- 0
  used <- !excluded
  if (how == "given" || !any(used)) return(v)
  u <- v[used]
  unit <- 1
  big <- max(abs(u))
  if (is.finite(big) && big > 0 && abs(log2(big)) > 500) {
    unit <- 2^floor(log2(big))
    u <- u / unit
  }
  if (how == "standardise") {
    spread <- if (length(u) > 1L) stats::sd(u) else 1
    if (!is.finite(spread) || spread == 0) spread <- 1
    u <- (u - mean(u)) / spread
  } else if (how == "centre") {
    u <- (u - mean(u)) * unit
  }
  v[used] <- u
  v
}
