# Seeded fuzzing of the five .Call routines and the user functions with hostile arguments.
#
# Every call must either return a well-formed result or raise an R error with a clear
# message. A crashed or hung child, a sanitizer report, a malformed result or an unclear
# error is a failure. Call i of seed s is generated from (s, i) alone, so any failure can
# be replayed on its own.
#
#   Rscript tests/fuzz/fuzz.R run SEED CALLS BATCH COUNTS_FILE [TIMEOUT_SECONDS]
#       driver: runs the calls in child processes of BATCH calls each, one count per batch
#   Rscript tests/fuzz/fuzz.R child SEED FROM TO PROGRESS_FILE
#       one batch in this process; stops at the first failure
#   Rscript tests/fuzz/fuzz.R replay SEED INDEX
#       generates call INDEX of SEED, prints its arguments and runs it
#   Rscript tests/fuzz/fuzz.R regressions COUNTS_FILE
#       the fixed cases of regressions.R, each in its own child

self_path <- local({
  a <- commandArgs(FALSE)
  f <- sub("^--file=", "", a[grep("^--file=", a)])
  normalizePath(f[1])
})
fuzz_dir <- dirname(self_path)

suppressPackageStartupMessages(library(tarnwick))

# The routines' arguments, result names and codes: the package's table.
routine_table <- tarnwick:::routine_table
routine_names <- names(routine_table)
user_names <- c("local_moran", "local_moran_bv", "local_geary", "local_geary_mv", "local_g",
                "local_gstar", "as_tarnwick_weights")
list_names <- function(routine) routine_table[[routine]]$result
# Codes an observation may carry after each routine: 0 and the routine's own.
code_range <- vapply(routine_table, function(r) max(r$codes), integer(1))

# Messages that come from R's own machinery rather than from an argument check: a call
# that ends with one of them reached code that did not expect its input.
unclear_patterns <- c("can only be applied to", "not subsettable", "invalid type",
                      "subscript out of bounds", "missing value where TRUE/FALSE needed",
                      "argument is of length zero", "non-numeric argument",
                      "operator is invalid", "unimplemented type", "cannot coerce",
                      "NAs introduced", "argument is not interpretable as logical",
                      "incorrect number of dimensions", "replacement has",
                      "arguments imply differing number of rows", "object .* not found",
                      "could not find function", "invalid 'times'", "invalid argument",
                      "the condition has length", "C stack", "segfault", "long vectors")

# ---------------------------------------------------------------------------------------
# Generators. Everything below draws from R's generator, seeded per call.

pick <- function(v) v[[sample.int(length(v), 1L)]]
chance <- function(p) stats::runif(1) < p

nasty_values <- c(NaN, NA, Inf, -Inf, 0, -0, 1e308, -1e308, 5e-324, -5e-324, 1e-300,
                  2.2250738585072014e-308, 1, -1, 0.5, 3, 1e16)

gen_values <- function(n) {
  switch(pick(c("normal", "integer", "nasty", "const", "mixed")),
    normal = stats::rnorm(n),
    integer = as.numeric(sample(-3:3, n, replace = TRUE)),
    nasty = sample(nasty_values, n, replace = TRUE),
    const = rep(pick(c(0, 1, -2.5, 1e308, NaN)), n),
    mixed = {
      v <- stats::rnorm(n) * 10^sample(-5:5, 1)
      hit <- stats::runif(n) < 0.2
      v[hit] <- sample(nasty_values, sum(hit), replace = TRUE)
      v
    })
}

gen_weights <- function(m) {
  switch(pick(c("one", "random", "zero", "negative", "nasty")),
    one = rep(1, m),
    random = stats::runif(m),
    zero = numeric(m),
    negative = stats::rnorm(m),
    nasty = sample(nasty_values, m, replace = TRUE))
}

# A graph on n observations in zero-based compressed-row form: rows of up to 6 distinct
# neighbours, with some empty rows, self entries and, rarely, repeated neighbours.
gen_graph <- function(n) {
  shape <- pick(c("random", "random", "random", "empty", "complete", "self"))
  nb <- vector("list", n)
  for (i in seq_len(n)) {
    others <- setdiff(seq_len(n) - 1L, i - 1L)
    nb[[i]] <- switch(shape,
      random = {
        k <- min(length(others), sample(0:6, 1))
        v <- if (k > 0) others[sample.int(length(others), k)] else integer(0)
        if (chance(0.05)) v <- c(v, i - 1L)
        if (chance(0.02) && length(v) > 0) v <- c(v, v[1])
        v
      },
      empty = integer(0),
      complete = others,
      self = i - 1L)
  }
  m <- sum(lengths(nb))
  list(row_ptr = as.integer(c(0L, cumsum(lengths(nb)))),
       col_idx = as.integer(unlist(nb)), weights = gen_weights(m))
}

gen_na_flag <- function(n) {
  switch(pick(c("none", "none", "some", "all", "odd")),
    none = integer(n),
    some = as.integer(stats::runif(n) < 0.3),
    all = rep(1L, n),
    odd = sample(c(0L, 0L, 1L, -7L, NA_integer_, .Machine$integer.max), n, replace = TRUE))
}

# Replacements that break an argument's type or length, and ones that only stress it.
junk_values <- function(ok) {
  list(NULL, character(0), "a", TRUE, NA, 1+2i, as.raw(1), list(1), sum, globalenv(),
       quote(x), if (is.double(ok)) as.integer(ok) else as.double(ok), ok[0],
       ok[seq_len(max(0, length(ok) - 1))], factor("a"),
       if (is.atomic(ok) && !is.null(ok)) matrix(ok, 1) else matrix(0, 1, 1))
}

mutate_graph <- function(a, n) {
  rp <- a$row_ptr
  ci <- a$col_idx
  m <- length(ci)
  what <- pick(c("rp_short", "rp_long", "rp_negative", "rp_beyond", "rp_huge", "rp_na",
                 "rp_reversed", "rp_altrep", "ci_out", "ci_negative", "ci_na", "ci_huge",
                 "w_short", "ci_short"))
  at <- function(len) sample.int(max(1L, len), 1L)
  switch(what,
    rp_short = a$row_ptr <- rp[-length(rp)],
    rp_long = a$row_ptr <- c(rp, m),
    rp_negative = { rp[at(length(rp))] <- -sample(c(1L, 5L, .Machine$integer.max), 1); a$row_ptr <- rp },
    rp_beyond = { rp[at(length(rp))] <- m + sample(1:3, 1); a$row_ptr <- rp },
    rp_huge = { rp[at(length(rp))] <- .Machine$integer.max; a$row_ptr <- rp },
    rp_na = { rp[at(length(rp))] <- NA_integer_; a$row_ptr <- rp },
    rp_reversed = if (length(rp) > 1) a$row_ptr <- rev(rp),
    rp_altrep = a$row_ptr <- 0:n,
    ci_out = if (m > 0) { ci[at(m)] <- n; a$col_idx <- ci },
    ci_negative = if (m > 0) { ci[at(m)] <- -1L; a$col_idx <- ci },
    ci_na = if (m > 0) { ci[at(m)] <- NA_integer_; a$col_idx <- ci },
    ci_huge = if (m > 0) { ci[at(m)] <- .Machine$integer.max; a$col_idx <- ci },
    w_short = a$weights <- a$weights[seq_len(max(0, m - 1))],
    ci_short = a$col_idx <- ci[seq_len(max(0, m - 1))])
  a
}

huge_nperm <- c(.Machine$integer.max, 1500000000L)

gen_routine_call <- function() {
  routine <- pick(routine_names)
  n <- pick(c(0L, 1L, 2L, 3L, 5L, 8L, 20L, 60L))
  g <- gen_graph(n)
  a <- list(row_ptr = g$row_ptr, col_idx = g$col_idx, weights = g$weights)
  data <- routine_table[[routine]]$data
  if ("x_list" %in% data) {
    a$x_list <- lapply(seq_len(pick(c(1L, 1L, 2L, 3L, 0L, 40L))), function(k) gen_values(n))
  } else {
    a$x <- gen_values(n)
    if ("y" %in% data) a$y <- gen_values(n)
  }
  a$na_flag <- gen_na_flag(n)
  a$nperm <- pick(c(0L, 1L, 2L, 9L, 99L, 99L, 999L))
  a$seed <- pick(c(42, 0, 1, -1, -1.5, 2^53, 2^64, 1e300, -1e300, Inf, -Inf, NaN, NA))
  a$nthreads <- pick(c(1L, 2L, 3L, 4L, 8L, 0L, -3L, NA_integer_, 1000L,
                       .Machine$integer.max))
  a$alpha <- pick(c(0.05, 0, 1, NA, NaN, -1, Inf))
  a$mid_p <- pick(list(FALSE, TRUE, NA, 1L, 0, "TRUE", "no", c(TRUE, FALSE)))

  # 0 to 3 hostile changes; about 40 per cent of the calls stay valid but extreme.
  for (r in seq_len(pick(c(0L, 0L, 0L, 1L, 1L, 2L, 3L)))) {
    kind <- pick(c("junk", "junk", "graph", "graph", "nperm", "xlist", "arity", "flags"))
    # A change that cannot apply to an argument already broken leaves it as it is.
    a <- tryCatch(mutate_routine_args(a, kind, routine, n), error = function(e) a)
  }
  list(kind = "routine", target = routine, args = a, n = n)
}

mutate_routine_args <- function(a, kind, routine, n) {
    if (kind == "junk") {
      name <- pick(names(a))
      a[name] <- list(pick(junk_values(a[[name]])))
    } else if (kind == "graph") {
      a <- mutate_graph(a, n)
    } else if (kind == "nperm") {
      a$nperm <- pick(c(-1L, NA_integer_, -.Machine$integer.max, huge_nperm))
    } else if (kind == "xlist" && "x_list" %in% routine_table[[routine]]$data) {
      xl <- a$x_list
      xl[[length(xl) + 1L]] <- pick(list(NULL, 1:n, as.character(seq_len(n)), list(1),
                                         gen_values(max(0L, n - 1L)), TRUE))
      a$x_list <- if (chance(0.2)) unlist(xl) else xl
    } else if (kind == "arity") {
      if (chance(0.5)) a <- a[-length(a)] else a$extra <- 1
    } else if (kind == "flags") {
      a$na_flag <- pick(list(as.numeric(a$na_flag), as.logical(a$na_flag), rep(NA_integer_, n)))
    }
  a
}

# Weights in each form the user functions take, some of them broken.
gen_user_weights <- function(n) {
  g <- gen_graph(n)
  # Repeated entries are rejected by the routines; user-level graphs keep them out.
  nb <- lapply(seq_len(n), function(i) {
    v <- g$col_idx[seq_len(g$row_ptr[i + 1L] - g$row_ptr[i]) + g$row_ptr[i]]
    unique(v[v != i - 1L])
  })
  tw <- as_tarnwick_weights(structure(
    list(n = as.integer(n), row_ptr = as.integer(c(0L, cumsum(lengths(nb)))),
         col_idx = as.integer(unlist(nb)),
         weights = pick(list(stats::runif, stats::rnorm, function(m) rep(1, m), numeric))(
           sum(lengths(nb))), region_id = NULL, source = "fuzz"),
    class = "tarnwick_weights"))
  spnb <- structure(lapply(nb, function(v) if (length(v)) as.integer(v + 1L) else 0L),
                    class = "nb")
  form <- pick(c("tw", "tw", "nb", "listw", "matrix", "sparse", "broken", "junk"))
  switch(form,
    tw = tw,
    nb = spnb,
    listw = structure(list(style = "W", neighbours = spnb,
                           weights = lapply(nb, function(v) rep(1 / max(1, length(v)), max(1, length(v))))),
                      class = c("listw", "nb")),
    matrix = {
      mm <- matrix(0, n, n)
      for (i in seq_len(n)) mm[i, nb[[i]] + 1L] <- pick(c(1, -2, 1e308, 5e-324))
      mm
    },
    sparse = {
      mm <- matrix(0, n, n)
      for (i in seq_len(n)) mm[i, nb[[i]] + 1L] <- 1
      Matrix::Matrix(mm, sparse = TRUE)
    },
    broken = {
      b <- unclass(tw)
      field <- pick(c("row_ptr", "col_idx", "weights", "n", "region_id"))
      b[field] <- list(pick(c(junk_values(b[[field]]), list(b[[field]] * 0L - 1L))))
      structure(b, class = "tarnwick_weights")
    },
    junk = pick(list(NULL, "w", 1:n, data.frame(a = 1), list(), matrix("a", n, n),
                     matrix(1, n, n + 1), structure(list(1), class = "nb"),
                     structure(list(), class = "listw"))))
}

gen_user_call <- function() {
  fn <- pick(user_names)
  n <- pick(c(0L, 1L, 2L, 3L, 5L, 8L, 20L, 40L))
  w <- gen_user_weights(n)
  if (fn == "as_tarnwick_weights")
    return(list(kind = "user", target = fn, args = list(w), n = n))
  xs <- function() pick(list(gen_values(n), gen_values(n), gen_values(n),
                             as.integer(seq_len(n)), rep(NA, n), as.character(seq_len(n)),
                             factor(seq_len(n)), NULL, gen_values(n + 1L),
                             matrix(gen_values(n), n), list(gen_values(n))))
  a <- list()
  if (fn == "local_geary_mv") {
    a$x <- pick(list(cbind(gen_values(n), gen_values(n)), matrix(gen_values(n), n, 1),
                     data.frame(a = gen_values(n), b = gen_values(n)),
                     list(u = gen_values(n), v = gen_values(n)), matrix(numeric(0), n, 0),
                     list(), list(u = gen_values(n), v = as.character(seq_len(n))),
                     matrix(as.character(seq_len(n)), n), gen_values(n), NULL))
  } else {
    a$x <- xs()
    if (fn == "local_moran_bv") a$y <- xs()
  }
  a$weights <- w
  a$nsim <- pick(list(99, 99, 0, 1, 9L, 999, 19, -1, NA, 1.5, "9", Inf, c(9, 9), NULL,
                      .Machine$integer.max, 2^31, as.numeric(huge_nperm[2])))
  if (chance(0.7)) a$seed <- pick(list(1, 42L, NULL, -3, 2^62, NA, Inf, 1.5, "x", 2^63, c(1, 2)))
  if (chance(0.5)) a$alpha <- pick(list(0.05, 0, 1, NA, -1, 2, "a", c(0.1, 0.2)))
  if (chance(0.3)) a$mid_p <- pick(list(TRUE, FALSE, NA, 1, "yes", logical(0)))
  if (chance(0.3)) a$p_adjust <- pick(list("fdr", "none", "holm", "bogus", NA, 1))
  if (chance(0.7)) a$threads <- pick(list(1, 2L, 4, 0, -1, NA, 2.5, 1e10, "2", c(1, 2)))
  if (chance(0.2) && !(fn %in% c("local_g", "local_gstar")))
    a$scale <- pick(list(TRUE, FALSE, NA, "no"))
  list(kind = "user", target = fn, args = a, n = n)
}

gen_call <- function(seed, index) {
  set.seed((seed * 1000003 + index) %% 2147483647)
  suppressWarnings(if (chance(0.6)) gen_routine_call() else gen_user_call())
}

# ---------------------------------------------------------------------------------------
# Running and judging one call. Returns NULL when the outcome is acceptable, otherwise a
# description of what went wrong.

judge_routine_result <- function(call, out) {
  a <- call$args
  if (!is.list(out)) return("result is not a list")
  want <- list_names(call$target)
  if (!identical(names(out), want))
    return(paste("result names are", paste(names(out), collapse = ",")))
  n <- if ("x_list" %in% routine_table[[call$target]]$data) length(a$na_flag) else length(a$x)
  for (nm in want) {
    v <- out[[nm]]
    type <- if (nm == "cluster") "integer" else "double"
    if (typeof(v) != type) return(paste(nm, "is of type", typeof(v)))
    if (length(v) != n) return(paste(nm, "has length", length(v), "not", n))
  }
  p <- out$p_val
  bad_p <- !is.na(p) & (p <= 0 | p > 1)
  if (any(bad_p)) return(paste("p-value outside (0, 1]:", p[which(bad_p)[1]]))
  cl <- out$cluster
  if (any(is.na(cl) | cl < 0L | cl > code_range[[call$target]]))
    return(paste("cluster code out of range:", paste(unique(cl), collapse = ",")))
  # A skipped observation has all five inference outputs NA.
  miss <- is.na(p)
  for (nm in c("mean", "var", "skew", "kurt"))
    if (any(miss & !is.na(out[[nm]]))) return(paste("p_val is NA but", nm, "is not"))
  if (any(is.nan(p) | is.nan(out$mean) | is.nan(out$var)))
    return("a NaN (not NA) among the p-values or moments")
  NULL
}

user_columns <- c("statistic", "p_value", "p_raw", "z", "perm_mean", "perm_var",
                  "perm_skew", "perm_kurt", "quadrant", "cluster", "routine_code")

judge_user_result <- function(call, out) {
  if (call$target == "as_tarnwick_weights") {
    if (!inherits(out, "tarnwick_weights")) return("not a tarnwick_weights object")
    if (length(out$row_ptr) != out$n + 1L) return("row_ptr does not have n + 1 values")
    if (length(out$col_idx) != length(out$weights)) return("col_idx and weights differ in length")
    return(NULL)
  }
  if (!is.data.frame(out) || !inherits(out, "tarnwick_result"))
    return("result is not a tarnwick_result data frame")
  if (!all(user_columns %in% names(out)))
    return(paste("missing columns:", paste(setdiff(user_columns, names(out)), collapse = ",")))
  if (nrow(out) != call$n) return(paste("result has", nrow(out), "rows, not", call$n))
  p <- out$p_raw
  if (any(!is.na(p) & (p <= 0 | p > 1))) return("p-value outside (0, 1]")
  if (!is.factor(out$cluster) || anyNA(out$cluster)) return("cluster is not a complete factor")
  NULL
}

judge_error <- function(call, msg) {
  if (!nzchar(msg)) return("empty error message")
  for (pat in unclear_patterns)
    if (grepl(pat, msg)) return(paste("unclear error:", msg))
  # The library's own message reaches the user unchanged.
  if (grepl("Memory allocation failed", msg, fixed = TRUE) &&
      msg != "Memory allocation failed in OpenMP parallel region.")
    return(paste("altered allocation message:", msg))
  NULL
}

run_call <- function(call) {
  warn <- character(0)
  res <- withCallingHandlers(
    tryCatch({
      out <- if (call$kind == "routine")
        do.call(.Call, c(list(call$target), unname(call$args), list(PACKAGE = "tarnwick")), quote = TRUE)
      else do.call(call$target, call$args, quote = TRUE, envir = asNamespace("tarnwick"))
      list(ok = TRUE, out = out)
    }, error = function(e) list(ok = FALSE, msg = conditionMessage(e))),
    warning = function(w) { warn <<- c(warn, conditionMessage(w)); invokeRestart("muffleWarning") })
  verdict <- if (res$ok) {
    if (call$kind == "routine") judge_routine_result(call, res$out)
    else judge_user_result(call, res$out)
  } else judge_error(call, res$msg)
  list(verdict = verdict, ok = res$ok, msg = if (!res$ok) res$msg, warnings = warn)
}

describe <- function(call) {
  paste0(call$target, "(", paste(names(call$args), collapse = ", "), ") with n = ", call$n)
}

# ---------------------------------------------------------------------------------------
# Modes

# A failed check does not stop the batch: the rest of its calls still run, and the batch
# exits with status 3 after printing its failures (a crash or hang ends it at once).
run_child <- function(seed, from, to, progress) {
  errors <- 0L
  failures <- character(0)
  for (i in from:to) {
    writeLines(as.character(i), progress)
    call <- gen_call(seed, i)
    r <- run_call(call)
    if (!is.null(r$verdict))
      failures <- c(failures, sprintf("FUZZ FAILURE seed %d call %d: %s: %s\n  replay: Rscript %s replay %d %d",
                                      seed, i, describe(call), r$verdict, self_path, seed, i))
    errors <- errors + !r$ok
  }
  writeLines("done", progress)
  cat(sprintf("batch %d..%d: %d calls, %d clean errors, %d results, %d failed checks\n", from,
              to, to - from + 1L, errors, to - from + 1L - errors, length(failures)))
  if (length(failures)) {
    cat(utils::head(failures, 5), sep = "\n")
    if (length(failures) > 5) cat("  ...", length(failures) - 5, "more\n")
    quit(status = 3)
  }
}

sanitizer_report <- function(lines) {
  # Reports only: ASan's warning that it returned null for a capped allocation is the
  # failure path under test.
  any(grepl("runtime error:|ERROR: (AddressSanitizer|LeakSanitizer)|SUMMARY: [A-Za-z]*Sanitizer", lines))
}

# Runs Rscript with args in a child under `timeout`; returns the exit status and output.
run_rscript <- function(args, timeout) {
  out <- suppressWarnings(system2("timeout", c("-k", "10", timeout, file.path(R.home("bin"), "Rscript"),
                                               shQuote(args)), stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  list(status = if (is.null(status)) 0L else status, out = out)
}

run_driver <- function(seed, calls, batch, counts_file, timeout) {
  passed <- failed <- 0L
  progress <- tempfile("fuzz-progress")
  starts <- seq(1L, calls, by = batch)
  for (from in starts) {
    to <- min(calls, from + batch - 1L)
    unlink(progress)
    r <- run_rscript(c(self_path, "child", seed, from, to, progress), timeout)
    last <- if (file.exists(progress)) readLines(progress, warn = FALSE) else "?"
    bad <- r$status != 0L || sanitizer_report(r$out) || !identical(last, "done")
    if (r$status == 3L && !sanitizer_report(r$out)) {
      # Checks failed, but every call ran: the batch printed its own replay lines.
      failed <- failed + 1L
      cat(sprintf("FAILED batch %d..%d of seed %d: failed checks\n", from, to, seed))
      cat(grep("^batch |FUZZ FAILURE|replay:|more$", r$out, value = TRUE), sep = "\n")
      next
    }
    if (!bad) {
      passed <- passed + 1L
      cat(grep("^batch ", r$out, value = TRUE), sep = "\n")
    } else {
      failed <- failed + 1L
      why <- if (r$status == 124L || r$status == 137L) "hung (timeout)"
             else if (sanitizer_report(r$out)) "sanitizer report"
             else paste("child exited with status", r$status)
      cat(sprintf("FAILED batch %d..%d of seed %d: %s; last call started: %s\n", from, to,
                  seed, why, last[1]))
      cat(utils::tail(r$out, 60), sep = "\n")
      if (grepl("^[0-9]+$", last[1]))
        cat(sprintf("replay: Rscript %s replay %d %s\n", self_path, seed, last[1]))
    }
  }
  writeLines(paste(passed, failed), counts_file)
  cat(sprintf("fuzz seed %d: %d calls in %d batches: %d passed, %d failed\n", seed, calls,
              length(starts), passed, failed))
}

# Runs calls in this process and tallies the distinct verdicts (for finding faults; a
# crash still ends it).
run_survey <- function(seed, from, to) {
  seen <- list()
  for (i in from:to) {
    call <- gen_call(seed, i)
    v <- run_call(call)$verdict
    if (is.null(v)) next
    key <- paste(call$target, sub("[:].*", "", v))
    if (is.null(seen[[key]])) seen[[key]] <- c(i, 0)
    seen[[key]][2] <- seen[[key]][2] + 1
  }
  for (k in names(seen)) cat(sprintf("%5d x %s (first: call %d)\n", seen[[k]][2], k, seen[[k]][1]))
}

run_replay <- function(seed, index) {
  call <- gen_call(seed, index)
  cat("call:", describe(call), "\n")
  utils::str(call$args, vec.len = 8, nchar.max = 200)
  cat("arguments as code:\n")
  dput(call$args)
  r <- run_call(call)
  if (r$ok) cat("returned a result\n") else cat("error:", r$msg, "\n")
  if (length(r$warnings)) cat("warnings:", r$warnings, sep = "\n  ")
  if (is.null(r$verdict)) cat("verdict: acceptable\n") else {
    cat("verdict:", r$verdict, "\n")
    quit(status = 3)
  }
}

# Each fixed case runs in its own child, so that a crash ends only that case.
run_regressions <- function(counts_file, timeout = "120") {
  source(file.path(fuzz_dir, "regressions.R"), local = TRUE)
  passed <- failed <- 0L
  for (k in seq_along(regression_cases)) {
    r <- run_rscript(c(self_path, "one-regression", k), timeout)
    ok <- r$status == 0L && !sanitizer_report(r$out)
    if (ok) passed <- passed + 1L else {
      failed <- failed + 1L
      cat(sprintf("FAILED regression %d (%s): status %d\n", k,
                  names(regression_cases)[k], r$status))
      cat(utils::tail(r$out, 40), sep = "\n")
    }
  }
  writeLines(paste(passed, failed), counts_file)
  cat(sprintf("fuzz regressions: %d passed, %d failed\n", passed, failed))
}

run_one_regression <- function(k) {
  source(file.path(fuzz_dir, "regressions.R"), local = TRUE)
  case <- regression_cases[[k]]
  r <- run_call(case$call)
  problem <- r$verdict
  if (is.null(problem) && !is.null(case$expect_error)) {
    if (r$ok) problem <- "returned a result where an error is expected"
    else if (!grepl(case$expect_error, r$msg)) problem <- paste("unexpected error:", r$msg)
  }
  if (is.null(problem) && isTRUE(case$expect_result) && !r$ok)
    problem <- paste("error where a result is expected:", r$msg)
  if (!is.null(problem)) {
    cat(names(regression_cases)[k], ":", problem, "\n")
    quit(status = 3)
  }
}

# Calls with a huge nperm must fail their workspace allocation rather than run: the child
# needs an address-space limit (ulimit -v) or, under AddressSanitizer, a cap on one
# allocation that makes malloc return null.
memory_capped <- function() {
  lim <- grep("^Max address space", readLines("/proc/self/limits"), value = TRUE)
  capped <- length(lim) == 1L && !grepl("unlimited", lim)
  asan <- Sys.getenv("ASAN_OPTIONS")
  capped || (grepl("max_allocation_size_mb", asan) && grepl("allocator_may_return_null=1", asan))
}

args <- commandArgs(trailingOnly = TRUE)
int <- function(s) as.integer(s)
if (args[1] %in% c("child", "survey", "replay", "one-regression") && !memory_capped())
  stop("run the fuzzer under 'ulimit -v' (or ASan with max_allocation_size_mb and ",
       "allocator_may_return_null=1): huge nperm values must fail to allocate")
switch(args[1],
  run = run_driver(int(args[2]), int(args[3]), int(args[4]), args[5],
                   if (length(args) >= 6) args[6] else "300"),
  child = run_child(int(args[2]), int(args[3]), int(args[4]), args[5]),
  replay = run_replay(int(args[2]), int(args[3])),
  survey = run_survey(int(args[2]), int(args[3]), int(args[4])),
  regressions = run_regressions(args[2]),
  "one-regression" = run_one_regression(int(args[2])),
  stop("unknown mode ", args[1]))
