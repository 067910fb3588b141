# How the user functions spread one call: the observations to test (`obs`), sequential
# chunks that report progress, and chunks evaluated as futures. Every way gives the same
# bits: an observation's inference depends only on the data, the seed, its index and its
# own row. A subset or a chunk runs the routine's subset form, whose results hold the
# listed observations only; a future's graph has the rows of its chunk only.

# Positions (1-based) of the observations named by 'obs', in the order given; NULL for all.
resolve_obs <- function(obs, graph, value_names) {
  if (is.null(obs)) return(NULL)
  n <- graph$n
  what <- paste0("`obs` must give observations as positions in 1..", n,
                 ", region ids, or TRUE/FALSE for each observation.")
  refuse <- function(given) tarnwick_error(what, given, kind = "values", arg = "obs")
  if (is.logical(obs)) {
    if (length(obs) != n || anyNA(obs))
      refuse(paste0("A logical `obs` needs ", n, " values, none NA; it has ", length(obs),
                    if (anyNA(obs)) ", some NA", "."))
    return(which(obs))
  }
  if (is.factor(obs)) obs <- as.character(obs)
  if (is.character(obs)) {
    ids <- graph$region_id %||% checked_names(value_names, n)
    if (is.null(ids))
      tarnwick_error("`obs` holds region ids, but neither `weights` nor `x` carries any.",
                     fix = "Give positions in 1..n, or weights or values with ids.",
                     kind = "values", arg = "obs")
    pos <- match(obs, ids)
    if (anyNA(pos))
      tarnwick_error("`obs` must name observations by their region ids.",
                     paste0("No observation has the region id \"", obs[is.na(pos)][1],
                            "\"."), kind = "values", arg = "obs")
  } else if (is.numeric(obs)) {
    bad <- is.na(obs) | obs != trunc(obs) | obs < 1 | obs > n
    if (any(bad)) refuse(paste0("It holds ", format(obs[bad][1]), "."))
    pos <- as.integer(obs)
  } else {
    refuse(paste0("It is ", describe_value(obs), "."))
  }
  if (anyDuplicated(pos))
    tarnwick_error("`obs` must name each observation once.",
                   paste0("It names observation ", pos[anyDuplicated(pos)],
                          " more than once."), kind = "values", arg = "obs")
  pos
}

# Names usable as region ids: n distinct strings, or NULL.
checked_names <- function(value_names, n) {
  if (is.null(value_names) || length(value_names) != n || anyNA(value_names) ||
      anyDuplicated(value_names)) NULL else as.character(value_names)
}

# The region ids of a subset result: those of the graph or of x, else the positions.
selected_ids <- function(graph, value_names, pos) {
  ids <- graph$region_id %||% checked_names(value_names, graph$n)
  if (is.null(ids)) pos else ids[pos]
}

check_backend <- function(backend) {
  check_choice(backend, c("threads", "future"))
  if (backend == "future") need_packages("future", "backend = \"future\"")
  backend
}

# How a call is spread: the backend, and whether the thread count is the default (then a
# future's worker uses the cores its plan gives it).
spread_settings <- function(backend, threads) {
  list(backend = check_backend(backend),
       threads_auto = is.null(threads) && is.null(getOption("tarnwick.threads")))
}

# Runs the routine of the statistic `rec` for the observations 'pos' (NULL: all) and
# returns its result list restricted to them, in the order of 'pos'. One call when neither
# progress nor futures ask for chunks; otherwise chunks of the sorted positions, sequential
# or as futures.
spread_routine <- function(rec, graph, data, excluded, set, pos = NULL) {
  routine <- rec$routine
  backend <- set$spread$backend %||% "threads"
  threads_auto <- isTRUE(set$spread$threads_auto)
  n <- graph$n
  targets <- if (is.null(pos)) NULL else sort(pos)
  long <- long_call(graph, targets, set)
  chunks <- plan_chunks(graph, targets, set, backend, long)
  progress <- progress_reporter(chunks, backend)
  if (backend == "future") {
    out <- future_chunks(routine, graph, data, excluded, set, chunks, progress, long,
                         threads_auto)
    if (rec$global_codes) {
      # Codes that compare with the mean over all computed values (G and G*), which a
      # future's graph of its chunk's rows does not give: the subset form on the whole
      # graph without permutations (linear cost, one thread) does.
      observed_only <- utils::modifyList(set, list(nperm = 0L, threads = 1L))
      whole <- call_routine(routine, graph, data, excluded, observed_only,
                            obs = targets %||% seq_len(n))
      out$cluster <- whole$cluster
    }
  } else if (length(chunks) == 1L && is.null(targets)) {
    out <- call_routine(routine, graph, data, excluded, set)
  } else {
    adaptive <- !is.null(progress) && is.null(getOption("tarnwick.chunk_size"))
    out <- sequential_chunks(routine, graph, data, as.integer(excluded), set,
                             targets %||% seq_len(n), length(chunks[[1]]), progress,
                             adaptive)
  }
  if (!is.null(pos) && is.unsorted(pos))
    out <- keep_team(lapply(out, `[`, match(pos, targets)), out)
  out
}

# The routine's attribute "threads" (the team that ran) carried over to a list made from
# one or more of its results: the largest team.
keep_team <- function(to, ...) {
  teams <- unlist(lapply(list(...), attr, which = "threads"))
  attr(to, "threads") <- if (length(teams)) max(teams)
  to
}

# Observations per chunk: getOption("tarnwick.chunk_size") when set; for futures one
# chunk per worker; for threads one chunk, or when progress is reported on a call long
# enough to need it chunks of 2.5 % (grown later, see sequential_chunks()). Chunks are
# runs of the sorted target positions.
plan_chunks <- function(graph, targets, set, backend, long) {
  m <- if (is.null(targets)) graph$n else length(targets)
  size <- getOption("tarnwick.chunk_size")
  if (!is.null(size) && (!is.numeric(size) || length(size) != 1L || is.na(size) || size < 1))
    tarnwick_error("The option `tarnwick.chunk_size` must be a single number of at least 1.",
                   describe_given(size), "Unset it with options(tarnwick.chunk_size = NULL).",
                   arg = "tarnwick.chunk_size")
  if (is.null(size)) {
    k <- 1L
    if (backend == "future") {
      workers <- suppressWarnings(as.numeric(future::nbrOfWorkers()))
      k <- if (is.finite(workers) && workers >= 1) workers else 16
    } else if (long && progress_wanted()) {
      k <- 40L
    }
    size <- ceiling(m / k)
  }
  size <- max(1, floor(size))
  if (m == 0L) return(list(if (is.null(targets)) integer(0) else targets))
  starts <- seq.int(1, m, by = size)
  lapply(starts, function(s) {
    e <- min(m, s + size - 1)
    if (is.null(targets)) seq.int(s, e) else targets[s:e]
  })
}

# Progress is reported through progressr once it is loaded and enabled (by default only in
# interactive sessions): a session that enables handlers has loaded it, and one that never
# did, or a batch script, pays nothing for progress.
progress_wanted <- function() {
  isNamespaceLoaded("progressr") && isTRUE(getOption("progressr.enable", interactive()))
}

# A call worth reporting on: about 2 * 10^8 draws or more (a second or so per thread).
long_call <- function(graph, targets, set) {
  entries <- if (is.null(targets)) length(graph$col_idx)
             else sum(graph$row_ptr[targets + 1L] - graph$row_ptr[targets])
  as.double(entries) * set$nperm >= 2e8
}

# A progressor counting observations, or NULL. Futures report at least as each chunk ends.
# progressr finishes a progressor when the frame it belongs to exits, so it belongs to the
# caller's frame (the one that runs the chunks), not to this helper's.
progress_reporter <- function(chunks, backend, envir = parent.frame()) {
  if (!progress_wanted()) return(NULL)
  if (length(chunks) < 2L && backend != "future") return(NULL)
  progressr::progressor(steps = sum(lengths(chunks)), envir = envir)
}

# Chunks of `size` observations of `rows`, one after the other, each reported to
# `progress`. Adaptive: every chunk repeats the linear set-up of a call (the checks of the
# graph, the pass plan), so after the first chunk the size grows until that set-up, timed
# once on an empty chunk, is at most 2 % of a chunk's time.
sequential_chunks <- function(routine, graph, data, na_flag, set, rows, size, progress,
                              adaptive) {
  run <- function(r) call_routine(routine, graph, data, na_flag, set, obs = r)
  # Not system.time(): interrupted, it prints "Timing stopped at: ...".
  elapsed <- function(expr) {
    start <- proc.time()[["elapsed"]]
    force(expr)
    proc.time()[["elapsed"]] - start
  }
  setup <- if (adaptive) elapsed(run(integer(0))) else 0
  parts <- list()
  at <- 0L
  m <- length(rows)
  while (at < m || length(parts) == 0L) {
    these <- rows[seq_len(min(size, m - at)) + at]
    took <- elapsed(part <- run(these))
    parts[[length(parts) + 1L]] <- part
    if (!is.null(progress)) progress(amount = length(these))
    if (adaptive && length(parts) == 1L && length(these) > 0L)
      size <- max(size, ceiling(50 * setup * length(these) / max(took - setup, 1e-3)))
    at <- at + length(these)
  }
  combine_chunks(parts)
}

# The rows of the observations 'rows' (sorted, 1-based): their lengths and entries. A run
# of consecutive observations is one slice of the entry vectors.
chunk_rows <- function(graph, rows) {
  rp <- graph$row_ptr
  len <- rp[rows + 1L] - rp[rows]
  contiguous <- length(rows) > 0L && rows[length(rows)] - rows[1] + 1L == length(rows)
  idx <- if (contiguous) seq.int(rp[rows[1]] + 1L, length.out = sum(len))
         else sequence(len, from = rp[rows] + 1L)
  list(rows = rows, len = len, col_idx = graph$col_idx[idx], weights = graph$weights[idx])
}

# The subset form of the routine for the chunk's observations, on the graph whose rows are
# those of the chunk and empty elsewhere.
chunk_routine <- function(routine, n, part, data, na_flag, set) {
  full_len <- integer(n)
  full_len[part$rows] <- part$len
  graph <- list(row_ptr = c(0L, cumsum(full_len)), col_idx = part$col_idx,
                weights = part$weights)
  call_routine(routine, graph, data, na_flag, set, obs = part$rows)
}

combine_chunks <- function(parts) {
  if (length(parts) == 1L) return(parts[[1]])
  fields <- names(parts[[1]])
  out <- lapply(fields, function(f) unlist(lapply(parts, `[[`, f), use.names = FALSE))
  names(out) <- fields
  do.call(keep_team, c(list(out), parts))
}

# ---------------------------------------------------------------------------------------
# Futures

# One future per chunk under the user's plan. A future receives the values and exclusion
# flags of all observations (the permutations draw from all of them) and the rows of its
# chunk only; it returns the results of its chunk's observations.
future_chunks <- function(routine, graph, data, excluded, set, chunks, progress, long,
                          threads_auto) {
  excluded_at <- which(excluded)
  n <- graph$n
  # A long call reports progress within each chunk too, not only as each chunk ends.
  steps <- if (long) progress_steps(n, sum(lengths(chunks))) else .Machine$integer.max
  futures <- lapply(chunks, function(rows) {
    job <- list(routine = routine, n = n, part = chunk_rows(graph, rows), data = data,
                excluded_at = excluded_at, set = set, threads_auto = threads_auto,
                progress = progress, steps = steps)
    future::future(future_chunk(job), globals = list(job = job, future_chunk = future_chunk),
                   packages = "tarnwick")
  })
  combine_chunks(lapply(futures, future::value))
}

# Observations per progress step inside a future: about 2 % of the whole call, but at
# least n / 10 so that the linear set-up of a step stays small against its work.
progress_steps <- function(n, total) as.integer(max(ceiling(total / 50), ceiling(n / 10)))

# Evaluated in a worker: rebuilds the exclusion flags and runs the chunk, in steps that
# report progress when the caller asked for it.
future_chunk <- function(job) {
  na_flag <- integer(job$n)
  na_flag[job$excluded_at] <- 1L
  set <- job$set
  # The cores this worker may use, as its plan sets them (one in a multisession worker).
  if (isTRUE(job$threads_auto))
    set$threads <- resolve_threads(max(1, as.integer(future::availableCores())))
  part <- job$part
  m <- length(part$rows)
  if (is.null(job$progress) || m <= job$steps)
    return(finish_step(job, part, na_flag, set))
  ends <- cumsum(part$len)
  starts <- seq.int(1L, m, by = job$steps)
  combine_chunks(lapply(starts, function(s) {
    e <- min(m, s + job$steps - 1L)
    first <- if (s == 1L) 1L else ends[s - 1L] + 1L
    idx <- seq.int(first, length.out = ends[e] - first + 1L)
    step <- list(rows = part$rows[s:e], len = part$len[s:e], col_idx = part$col_idx[idx],
                 weights = part$weights[idx])
    finish_step(job, step, na_flag, set)
  }))
}

finish_step <- function(job, part, na_flag, set) {
  res <- chunk_routine(job$routine, job$n, part, job$data, na_flag, set)
  if (!is.null(job$progress)) job$progress(amount = length(part$rows))
  res
}

# ---------------------------------------------------------------------------------------
# Subsets in the result frame

# The routine's list of a subset spread to all n observations: the other observations get
# NA values and the code of an observation without neighbours, so that they pass through
# the shaping of the result as untested ones, to be dropped by select_rows().
expand_rows <- function(out, pos, n, codes) {
  lapply(out, function(v) {
    full <- if (is.integer(v)) rep(codes[["no_neighbours"]], n) else rep(NA_real_, n)
    full[pos] <- v
    full
  })
}

select_rows <- function(res, pos) res[pos, , drop = FALSE]
