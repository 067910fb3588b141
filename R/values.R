# The values of a call: each variable as a plain double vector, the ids of the observations,
# the excluded observations and the copy the routine reads. Never modifies the user's data.

# One variable as a plain double vector; its names (or a data frame's row names) are
# kept as the attribute "ids" for the check of their order.
numeric_column <- function(v, name, n) {
  ids <- value_names(v)
  if (is.data.frame(v)) {
    v <- drop_geometry(v)
    if (length(v) != 1L)
      stop("'", name, "' is a data frame with ", length(v), " columns; pass one numeric ",
           "column, for example ", name, "$", names(v)[1] %||% "value", call. = FALSE)
    v <- v[[1]]
  }
  if (is.matrix(v) && ncol(v) == 1L) v <- v[, 1]
  if (!(is.numeric(v) || (is.logical(v) && all(is.na(v)))) || !is.null(dim(v)))
    stop("'", name, "' must be a numeric vector, not ", describe_value(v), call. = FALSE)
  if (length(v) != n)
    stop("'", name, "' has ", length(v), " values but 'weights' describes ", n,
         " observations", call. = FALSE)
  structure(as.double(v), ids = ids, label = name)
}

describe_value <- function(v) {
  if (is.factor(v)) return("a factor")
  if (!is.null(dim(v))) return("a matrix or array")
  if (is.object(v)) return(paste0("an object of class \"", class(v)[1], "\""))
  paste("of type", typeof(v))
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
      stop("'x' must be a numeric matrix, not of type ", typeof(x), call. = FALSE)
    if (nrow(x) != n)
      stop("'x' has ", nrow(x), " rows but 'weights' describes ", n, " observations",
           call. = FALSE)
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
    stop("'x' must be a numeric matrix, a data frame or a list of numeric vectors",
         call. = FALSE)
  }
  if (length(cols) == 0L) stop("'x' must hold at least one variable", call. = FALSE)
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
  source <- "the region ids of 'weights'"
  holder <- "the weights"
  for (col in cols) {
    given <- attr(col, "ids")
    name <- attr(col, "label")
    if (is.null(given)) next
    if (is.null(ids)) {
      if (!anyNA(given) && !anyDuplicated(given)) {
        ids <- as.character(given)
        source <- paste0("the names of '", name, "'")
        holder <- paste0("'", name, "'")
      }
      next
    }
    differ <- which(as.character(given) != ids | is.na(given))
    if (length(differ)) {
      k <- differ[1]
      same_set <- !anyNA(given) && !anyDuplicated(given) &&
        setequal(as.character(given), ids)
      where <- paste0("at position ", k, " it has \"", given[k], "\" where ", holder,
                      " ", if (holder == "the weights") "have" else "has", " \"", ids[k], "\"")
      if (same_set)
        stop("'", name, "' is named in another order than ", source, ": ", where,
             ". Put the values in that order, for example v[match(ids, names(v))] with ",
             "ids <- ", if (startsWith(source, "the region")) "as_tarnwick_weights(weights)$region_id"
             else "the names of the first variable", ", or drop the names with unname()",
             call. = FALSE)
      stop("'", name, "' has names that are not ", source, " (", where, ", and the two ",
           "sets of names differ). If the values are in the order of the observations, ",
           "drop the names with unname(); otherwise match them to the ids first",
           call. = FALSE)
    }
  }
  ids
}

# G and G* divide by the sum of all values: with negative values that sum can be near 0
# or negative, and then the size and direction of the statistic mean nothing.
warn_negative <- function(v, excluded) {
  neg <- sum(v[!excluded] < 0)
  if (neg > 0L)
    warning("'", attr(v, "label"), "' has ", neg, " negative value", if (neg > 1L) "s",
            ": local G and G* are defined for values that are all positive (counts, rates, ",
            "amounts); on centred or signed data their hot and cold spots are not ",
            "meaningful", call. = FALSE)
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
      notes <- c(notes, paste0("'", name, "' has ", length(inf), " infinite value",
                               if (length(inf) > 1L) "s", " (observation",
                               if (length(inf) > 1L) "s", " ",
                               paste(utils::head(shown, 5), collapse = ", "),
                               if (length(inf) > 5L) ", ...", ")"))
    }
  }
  if (length(notes))
    warning(paste(notes, collapse = "; "), "; treated as missing", call. = FALSE)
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
