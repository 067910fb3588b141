# Check helpers and classed conditions: every error and warning the user sees has one
# format (a problem line, then bullets: "x" what was given, "i" how to fix it), the
# user's function as its call and a class by kind that callers can catch. Base R only:
# the format needs a few lines, and the conditions are ordinary ones that tryCatch(),
# withCallingHandlers() and rlang all handle by class.

# Classes, from the most specific: tarnwick_error_<kind>, tarnwick_error, error,
# condition. The kinds: "argument" (a setting or option out of its domain), "values" (x,
# y or obs that do not fit the weights), "weights" (a graph that cannot be read or that
# the library refuses), "geometry" (features that give no weights), "memory" (the
# library cannot have its workspace), "package" (a suggested package is needed),
# "plot" (a result that cannot be drawn as asked), "backend" (a chunk or worker of a
# spread call that failed), "internal" (a fault of the package itself), "library" (an error
# of R's own inside a routine, such as an allocation R refuses, with its text).
tarnwick_error <- function(problem, given = NULL, fix = NULL, kind = "argument",
                           arg = NULL, call = user_call()) {
  cnd <- structure(
    class = c(paste0("tarnwick_error_", kind), "tarnwick_error", "error", "condition"),
    list(message = format_problem(problem, given, fix), call = call, argument = arg))
  stop(cnd)
}

# Warnings: tarnwick_warning_<kind>, tarnwick_warning, warning, condition.
tarnwick_warning <- function(problem, given = NULL, fix = NULL, kind = "values",
                             arg = NULL, call = user_call()) {
  cnd <- structure(
    class = c(paste0("tarnwick_warning_", kind), "tarnwick_warning", "warning",
              "condition"),
    list(message = format_problem(problem, given, fix), call = call, argument = arg))
  warning(cnd)
}

# Notes that need no action: tarnwick_message_<kind>, tarnwick_message, message,
# condition, so that suppressMessages() and a handler by class both quiet them.
tarnwick_message <- function(text, kind = "note") {
  cnd <- structure(
    class = c(paste0("tarnwick_message_", kind), "tarnwick_message", "message", "condition"),
    list(message = paste0(text, "\n"), call = NULL))
  message(cnd)
}

format_problem <- function(problem, given = NULL, fix = NULL) {
  paste(c(problem, if (length(given)) paste("x", given),
          if (length(fix)) paste("i", fix)), collapse = "\n")
}

# The call of the user's function: the outermost frame that runs a function the package
# exports, or one of its methods (shown as its generic), as `f()`. NULL when none is on
# the stack (a future's worker), so that the message stands alone.
user_call <- function() {
  entries <- entry_points()
  for (k in seq_len(sys.nframe())) {
    f <- sys.function(k)
    if (!is.function(f)) next
    hit <- which(vapply(entries$funs, identical, logical(1), f))
    if (length(hit)) return(as.call(list(as.name(entries$names[hit[1]]))))
  }
  NULL
}

entry_points <- function() {
  if (is.null(entry_cache$funs)) {
    ns <- asNamespace("tarnwick")
    methods <- getNamespaceInfo(ns, "S3methods")
    exports <- getNamespaceExports(ns)
    names <- c(exports, methods[, 3])
    shown <- c(exports, methods[, 1])
    funs <- mget(names, envir = ns, mode = "function", ifnotfound = list(NULL))
    keep <- !vapply(funs, is.null, logical(1)) & !duplicated(names)
    entry_cache$funs <- unname(funs[keep])
    entry_cache$names <- shown[keep]
  }
  list(funs = entry_cache$funs, names = entry_cache$names)
}
entry_cache <- new.env(parent = emptyenv())

# What the user gave, for the "x" bullet: a short value as it is, otherwise its kind.
describe_given <- function(v) {
  if (is.null(v)) return("You gave NULL.")
  if (is.atomic(v) && is.null(dim(v)) && !is.object(v) && length(v) == 1L) {
    shown <- if (is.character(v)) encodeString(v, quote = "\"") else format(v)
    return(paste0("You gave ", shown, "."))
  }
  paste0("You gave ", describe_value(v), ".")
}

describe_value <- function(v) {
  if (is.factor(v)) return("a factor")
  if (!is.null(dim(v))) return(paste0("a ", paste(dim(v), collapse = " x "), " ",
                                      if (is.data.frame(v)) "data frame" else "array"))
  if (is.object(v)) return(paste0("an object of class \"", class(v)[1], "\""))
  if (is.list(v)) return(paste0("a list of length ", length(v)))
  if (is.atomic(v)) {
    type <- switch(typeof(v), double = , integer = "numeric", typeof(v))
    return(paste0("a ", type, " vector of length ", length(v)))
  }
  paste("an object of type", typeof(v))
}

# Some of the elements of `v` for a message: the first `most`, then "..." when there are
# more ("observations 1, 2, 3, ...").
first_few <- function(v, most = 5L) {
  paste0(paste(utils::head(v, most), collapse = ", "), if (length(v) > most) ", ...")
}

# `word` and the first few of `v`: "observation 3", "observations 1, 2, 3, 4, 5, ...".
numbered <- function(word, v, most = 5L) {
  paste0(word, if (length(v) > 1L) "s", " ", first_few(v, most))
}

# ---------------------------------------------------------------------------------------
# Checks of single values. Each names the argument as the user wrote it (`arg`) and
# returns the value invisibly.

check_flag <- function(x, arg = deparse(substitute(x))) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    tarnwick_error(paste0("`", arg, "` must be TRUE or FALSE."), describe_given(x), arg = arg)
  invisible(x)
}

is_number <- function(x) is.numeric(x) && length(x) == 1L && !is.na(x) && !is.object(x)

# A single whole number in [min, max].
check_whole <- function(x, min = -Inf, max = Inf, arg = deparse(substitute(x)),
                        fix = NULL) {
  if (!is_number(x) || x != trunc(x) || x < min || x > max)
    tarnwick_error(paste0("`", arg, "` must be a single whole number ", range_text(min, max),
                          "."), describe_given(x), fix, arg = arg)
  invisible(x)
}

# A single number in [min, max].
check_number <- function(x, min = -Inf, max = Inf, arg = deparse(substitute(x)),
                         fix = NULL) {
  if (!is_number(x) || x < min || x > max)
    tarnwick_error(paste0("`", arg, "` must be a single number ",
                          if (is.finite(min) && is.finite(max))
                            paste0("in [", min, ", ", max, "]")
                          else range_text(min, max), "."),
                   describe_given(x), fix, arg = arg)
  invisible(x)
}

# A single string that is not NA (nor empty, unless `empty`); `what` describes it.
check_string <- function(x, arg = deparse(substitute(x)), what = "a single string",
                         empty = FALSE, fix = NULL, kind = "argument") {
  if (!is.character(x) || length(x) != 1L || is.na(x) || (!empty && !nzchar(x)))
    tarnwick_error(paste0("`", arg, "` must be ", what, "."), describe_given(x), fix,
                   kind = kind, arg = arg)
  invisible(x)
}

range_text <- function(min, max) {
  if (is.finite(min) && is.finite(max)) return(paste0("from ", min, " to ", max))
  if (is.finite(min)) return(paste0("of at least ", min))
  if (is.finite(max)) return(paste0("of at most ", max))
  ""
}

# One string among `choices` (exactly, or a unique prefix when `partial`).
check_choice <- function(x, choices, arg = deparse(substitute(x)), partial = FALSE,
                         fix = NULL) {
  k <- if (is.character(x) && length(x) == 1L && !is.na(x))
    (if (partial) pmatch(x, choices) else match(x, choices)) else NA
  if (is.na(k))
    tarnwick_error(paste0("`", arg, "` must be ", one_of(choices), "."),
                   describe_given(x), fix, arg = arg)
  choices[k]
}

one_of <- function(choices) {
  quoted <- encodeString(choices, quote = "\"")
  if (length(quoted) == 1L) return(quoted)
  if (length(quoted) == 2L) return(paste(quoted, collapse = " or "))
  paste0("one of ", paste(quoted, collapse = ", "))
}

# An object of one of `classes` (described for the message as `what`).
check_class <- function(x, classes, what, arg = deparse(substitute(x)), fix = NULL,
                        kind = "argument") {
  if (!inherits(x, classes))
    tarnwick_error(paste0("`", arg, "` must be ", what, "."), describe_given(x), fix,
                   kind = kind, arg = arg)
  invisible(x)
}

# A suggested package that a feature needs.
need_packages <- function(pkgs, what) {
  for (p in pkgs) {
    # A function's name ("autoplot()") keeps its case.
    lead <- if (grepl("^[[:alnum:]_.]+\\(\\)", what)) what
            else paste0(toupper(substring(what, 1, 1)), substring(what, 2))
    if (!requireNamespace(p, quietly = TRUE))
      tarnwick_error(paste0(lead, " needs the ", p, " package."),
                     fix = paste0("Install it, for example install.packages(\"", p,
                                  "\") or the Debian package r-cran-", tolower(p), "."),
                     kind = "package")
  }
  invisible(TRUE)
}
