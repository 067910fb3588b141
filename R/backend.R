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
  if (inherits(backend, "tarnwick_slurm")) return(backend)
  check_choice(backend, c("threads", "future"))
  if (backend == "future") need_packages("future", "backend = \"future\"")
  backend
}

# How a call is spread: the backend, whether the thread count is the default (then a
# future's worker uses the cores its plan gives it), and the checkpoint folder.
spread_settings <- function(backend, threads, checkpoint = NULL) {
  backend <- check_backend(backend)
  if (!is.null(checkpoint)) {
    check_string(checkpoint, "checkpoint", "NULL or the name of a folder")
    if (identical(backend, "threads"))
      tarnwick_error("`checkpoint` keeps the chunks of backend = \"future\".",
                     paste0("This call has backend = \"", backend, "\"."),
                     "Pass backend = \"future\" as well, or drop `checkpoint`.",
                     arg = "checkpoint")
  }
  list(backend = backend,
       threads_auto = is.null(threads) && is.null(getOption("tarnwick.threads")),
       checkpoint = checkpoint)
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
  # A result written to a file (R/output.R) takes each chunk as it is ready, in order.
  sink <- set$spread$sink
  progress <- progress_reporter(chunks, backend)
  if (!identical(backend, "threads")) {
    out <- future_chunks(routine, graph, data, excluded, set, chunks, progress, long,
                         threads_auto, set$spread$checkpoint, backend, sink)
    if (rec$global_codes && is.null(sink)) {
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
    adaptive <- (!is.null(progress) || !is.null(sink)) &&
      is.null(getOption("tarnwick.chunk_size"))
    out <- sequential_chunks(routine, graph, data, as.integer(excluded), set,
                             targets %||% seq_len(n), length(chunks[[1]]), progress,
                             adaptive, sink)
  }
  if (!is.null(pos) && is.unsorted(pos) && is.null(sink))
    out <- keep_workers(keep_team(lapply(out, `[`, match(pos, targets)), out), out)
  out
}

# The attribute "workers" of chunks run as futures carried over to a list made from `from`.
keep_workers <- function(to, from) {
  attr(to, "workers") <- attr(from, "workers")
  to
}

# The routine's attribute "threads" (the team that ran) carried over to a list made from
# one or more of its results: the largest team.
keep_team <- function(to, ...) {
  teams <- unlist(lapply(list(...), attr, which = "threads"))
  attr(to, "threads") <- if (length(teams)) max(teams)
  to
}

# The chunks of a call: runs of the sorted target positions, as even as they can be (their
# sizes differ by one at most, so no tail chunk is left small and over-provisioned). Their
# number: from getOption("tarnwick.chunk_size") when set; for threads one chunk, or when
# progress is reported on a call long enough to need it 40 (grown later, see
# sequential_chunks()); for futures and Slurm jobs chunk_count(), from the work and the
# slots that run chunks at once. When the chunks set by the user do not fill the slots in
# whole waves, a message says so and what size would.
plan_chunks <- function(graph, targets, set, backend, long) {
  m <- if (is.null(targets)) graph$n else length(targets)
  size <- getOption("tarnwick.chunk_size")
  if (!is.null(size) && (!is.numeric(size) || length(size) != 1L || !is.finite(size) ||
                         size < 1))
    tarnwick_error("The option `tarnwick.chunk_size` must be a single finite number of at least 1.",
                   describe_given(size), "Unset it with options(tarnwick.chunk_size = NULL).",
                   arg = "tarnwick.chunk_size")
  if (m == 0L) return(list(if (is.null(targets)) integer(0) else targets))
  spread <- !identical(backend, "threads")
  slots <- if (spread) backend_slots(backend) else 1
  if (is.null(size)) {
    k <- if (spread) chunk_count(graph, targets, set, slots)
         else if (long && progress_wanted()) 40 else 1
  } else {
    k <- ceiling(m / max(1, floor(size)))
    if (spread) note_waves(k, slots, m)
  }
  if (!is.null(set$spread$sink)) k <- max(k, ceiling(m / output_chunk_rows))
  k <- as.integer(min(max(1, k), m))
  ends <- floor(seq_len(k) * (m / k))
  ends[k] <- m
  starts <- c(1, ends[-k] + 1)
  lapply(seq_len(k), function(i) {
    if (is.null(targets)) seq.int(starts[i], ends[i]) else targets[starts[i]:ends[i]]
  })
}

# Chunks for a call with none set: one per slot, but no more than gives each chunk about
# 5 x 10^8 random draws (some seconds of one thread, against the second or two that a job
# or a worker spends starting, reading the n values and the offsets of the graph and
# setting up); one per 5 x 10^8 draws where the slots are unknown. Never more chunks than
# slots: they run in one wave.
chunk_count <- function(graph, targets, set, slots) {
  entries <- if (is.null(targets)) length(graph$col_idx)
             else sum(graph$row_ptr[targets + 1L] - graph$row_ptr[targets])
  by_work <- max(1, ceiling(as.double(entries) * max(1, set$nperm) / 5e8))
  if (is.finite(slots)) min(slots, by_work) else by_work
}

# The chunks that run at once: the Slurm backend's limit, else the workers of the future
# plan; Inf when the plan counts queue places rather than slots (a batch scheduler's
# future.batchtools plan reports 100 whatever the cluster has).
backend_slots <- function(backend) {
  if (inherits(backend, "tarnwick_slurm")) return(slurm_slots(backend))
  plan <- future::plan()
  if (inherits(plan, "batchtools") || inherits(plan, "batchtools_template") ||
      any(grepl("^batchtools", class(plan)))) return(Inf)
  workers <- suppressWarnings(as.numeric(future::nbrOfWorkers()))
  if (is.finite(workers) && workers >= 1) workers else Inf
}

# The message when k chunks do not fill `slots` in whole waves.
note_waves <- function(k, slots, m) {
  if (!is.finite(slots) || k <= slots || k %% slots == 0) return(invisible())
  waves <- ceiling(k / slots)
  size <- ceiling(m / (waves * slots))
  whole <- ceiling(m / size)
  tarnwick_message(paste0(
    "tarnwick: ", k, " chunks on ", slots, " slots: the last of ", waves, " waves runs ",
    k %% slots, " chunk", if (k %% slots > 1) "s", " while ", slots - k %% slots, " slot",
    if (slots - k %% slots > 1) "s", " idle; ",
    if (whole %% slots == 0)
      paste0("options(tarnwick.chunk_size = ", size, ") makes ", whole, " chunks, or "),
    "unset the option to let the call choose."), kind = "chunks")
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
  if (length(chunks) < 2L && identical(backend, "threads")) return(NULL)
  progressr::progressor(steps = sum(lengths(chunks)), envir = envir)
}

# Chunks of `size` observations of `rows`, one after the other, each reported to
# `progress`. Adaptive: every chunk repeats the linear set-up of a call (the checks of the
# graph, the pass plan), so after the first chunk the size grows until that set-up, timed
# once on an empty chunk, is at most 2 % of a chunk's time.
sequential_chunks <- function(routine, graph, data, na_flag, set, rows, size, progress,
                              adaptive, sink = NULL) {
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
    # Handed to the sink and dropped: only the team that ran is kept.
    if (!is.null(sink)) {
      sink(these, part)
      part <- keep_team(list(), part)
    }
    parts[[length(parts) + 1L]] <- part
    if (!is.null(progress)) progress(amount = length(these))
    if (adaptive && length(parts) == 1L && length(these) > 0L)
      size <- max(size, ceiling(50 * setup * length(these) / max(took - setup, 1e-3)))
    # A result written to a file holds a chunk's rows at a time: at most four times the
    # rows it starts with.
    if (!is.null(sink)) size <- min(size, 4L * output_chunk_rows)
    at <- at + length(these)
  }
  if (!is.null(sink)) return(do.call(keep_team, c(list(list()), parts)))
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

# One future per chunk under the user's plan. What every chunk shares is written once to a
# folder of the spill directory (getOption("tarnwick.spill_dir"), by default tempdir();
# on a cluster a folder that the workers can read): the values, the exclusion flags and
# the graph, as plain binary files. A future receives only the folder, its chunk's
# observations and the settings, and its worker reads the values, the flags and the
# slice of the graph that holds its chunk's rows, nothing else. The folder's marker file
# lives as long as the call: when the caller stops (an error, Ctrl-C), it removes the
# folder, and a worker still computing stops at its next block. Futures are started as
# workers free up and collected as they finish, so a failed chunk stops the call at
# once; with `checkpoint`, each finished chunk is kept there and a repeated call computes
# only the chunks that are missing.
future_chunks <- function(routine, graph, data, excluded, set, chunks, progress, long,
                          threads_auto, checkpoint = NULL, backend = "future",
                          sink = NULL) {
  n <- graph$n
  array <- inherits(backend, "tarnwick_slurm")
  if (!array) check_plan_workers(checkpoint)
  checkpoint <- checkpoint_folder(checkpoint)
  spill <- spill_create(graph, data, excluded)
  on.exit(unlink(spill$dir, recursive = TRUE), add = TRUE)
  fingerprint <- build_fingerprint()
  saved <- checkpoint_open(checkpoint, spill, routine, set, chunks, fingerprint)
  # A long call reports progress within each chunk too, not only as each chunk ends.
  steps <- if (long) progress_steps(n, sum(lengths(chunks))) else .Machine$integer.max
  parts <- vector("list", length(chunks))
  # With a sink, the chunks are handed over in order as soon as each one's predecessors
  # are: a finished chunk waits in `parts` until then, and a kept one is read again then.
  handed <- 0L
  hand_over <- function() {
    while (handed < length(chunks) && !is.null(parts[[handed + 1L]])) {
      k <- handed + 1L
      v <- parts[[k]]
      if (isTRUE(v$in_checkpoint)) v <- checkpoint_read(saved, chunks[[k]])
      if (is.null(v))
        stop("the kept chunk ", k, " of the checkpoint went missing during the call",
             call. = FALSE)
      sink(chunks[[k]], v$out)
      v$out <- NULL
      v$in_checkpoint <- NULL
      parts[[k]] <<- v
      handed <<- k
    }
  }
  for (k in seq_along(chunks)) {
    parts[k] <- list(checkpoint_read(saved, chunks[[k]]))
    if (!is.null(parts[[k]]) && !is.null(progress)) progress(amount = length(chunks[[k]]))
    if (!is.null(sink) && !is.null(parts[[k]])) {
      if (k == handed + 1L) hand_over()
      else parts[[k]] <- list(in_checkpoint = TRUE, threads = parts[[k]]$threads,
                              node = parts[[k]]$node, pid = parts[[k]]$pid,
                              peak_mb = parts[[k]]$peak_mb, seconds = parts[[k]]$seconds)
    }
  }
  # Observations of each chunk reported to the bar so far: a worker's heartbeat file
  # (beat-<k>, the observations it has done) moves the bar as the chunk advances, on any
  # plan whose workers write to the spill folder, a scheduler's jobs too.
  reported <- numeric(length(chunks))
  beat <- function(k, done) {
    if (is.null(progress) || done <= reported[k]) return(invisible())
    progress(amount = done - reported[k])
    reported[k] <<- done
  }
  if (array && threads_auto) set$threads <- resolve_threads(backend$resources$ncpus)
  job_of <- function(k) {
    list(chunk = k, routine = routine, n = n, dir = spill$dir, shape = spill$shape,
         nvar = spill$nvar, rows = compact_rows(chunks[[k]]), set = set,
         threads_auto = threads_auto && !array, beat = if (!is.null(progress)) TRUE,
         steps = steps, fingerprint = fingerprint, saved = saved)
  }
  launch <- function(k) {
    job <- job_of(k)
    # The worker's own tarnwick runs the chunk (the fingerprint makes sure it is this
    # build): the future carries the job alone.
    tryCatch(future::future(utils::getFromNamespace("spill_chunk", "tarnwick")(job),
                            globals = list(job = job),
                            packages = "tarnwick"),
             error = function(e) chunk_failure(k, chunks, e, checkpoint))
  }
  finish <- function(k, v) {
    if (inherits(v, "error") || !is.list(v) || is.null(v$out))
      chunk_failure(k, chunks, v, checkpoint)
    # A worker keeps its chunk itself, so that a call after this one's caller died still
    # finds it; here only what a worker could not keep is written.
    if (!isTRUE(v$kept)) checkpoint_write(saved, chunks[[k]], v)
    parts[[k]] <<- v
    if (!is.null(sink)) hand_over()
    beat(k, length(chunks[[k]]))
  }
  todo <- which(vapply(parts, is.null, logical(1)))
  if (array) {
    rows <- vapply(chunks, length, 1L)
    widest <- which.max(rows)
    entries <- graph$row_ptr[chunks[[widest]][rows[widest]] + 1L] -
      graph$row_ptr[chunks[[widest]][1]]
    memory <- task_memory_mb(n, spill$nvar, set$threads %||% 1L, max(rows), entries)
    collect_array(todo, job_of, finish, beat, backend, spill$dir, memory)
  } else {
    # A worker leaves done-<k> in the call's folder as its chunk ends (with a value or an
    # error), so the caller asks the scheduler only about those and, rarely, about all.
    flagged <- function(k) file.exists(file.path(spill$dir, paste0("done-", k)))
    heard <- function(keys) {
      for (k in keys) {
        done <- read_beat(file.path(spill$dir, paste0("beat-", k)))
        if (!is.na(done)) beat(k, done)
      }
    }
    collect_futures(todo, launch, finish, flagged, if (!is.null(progress)) heard)
  }
  out <- if (is.null(sink)) combine_chunks(lapply(parts, `[[`, "out"))
         else structure(list(), threads = max(0L, unlist(lapply(parts, `[[`, "threads"))))
  attr(out, "workers") <- chunk_summary(chunks, parts)
  out
}

# A heartbeat file's count, NA when there is none yet.
read_beat <- function(path) {
  if (!file.exists(path)) return(NA_real_)
  v <- suppressWarnings(tryCatch(as.numeric(readLines(path, warn = FALSE)[1]),
                                 error = function(e) NA_real_))
  if (length(v) == 1L) v else NA_real_
}

# The workers of a cluster plan (multisession, or cluster on this host) that have died
# (killed, or gone with a crash): every future sent to one of them fails, in this call and
# every later one, until the plan's workers are started again. Found before any work, by
# the worker processes of this host (a zombie counts as dead). Plans of other kinds, and
# workers on other hosts, are not examined.
check_plan_workers <- function(checkpoint = NULL) {
  if (!inherits(future::plan("next"), "cluster")) return(invisible())
  cl <- tryCatch(utils::getFromNamespace("ClusterRegistry", "future")("get"),
                 error = function(e) NULL)
  if (!inherits(cl, "cluster")) return(invisible())
  dead <- integer(0)
  for (k in seq_along(cl)) {
    node <- cl[[k]]
    pid <- suppressWarnings(as.integer(node$session_info$process$pid))
    local <- isTRUE(attr(node$host, "localhost")) || identical(node$host, "localhost")
    if (length(pid) != 1L || is.na(pid) || !local) next
    if (!process_running(pid)) dead <- c(dead, pid)
  }
  if (!length(dead)) return(invisible())
  tarnwick_error(paste0("A worker of the future plan has died: every future sent to it fails."),
                 paste0("Worker process", if (length(dead) > 1L) "es", " ",
                        paste(dead, collapse = ", "), " of the plan's ", length(cl),
                        if (length(dead) > 1L) " are" else " is", " gone."),
                 c(paste0("Start the plan's workers again: future::plan(future::sequential),",
                          " then your plan (for example future::plan(future::multisession,",
                          " workers = ", length(cl), "))."),
                   if (!is.null(checkpoint))
                     "The same call then computes only the chunks not kept in `checkpoint`."),
                 kind = "backend")
}

# Whether the process `pid` of this host is running: it exists and is not a zombie.
process_running <- function(pid) {
  if (!.Call("r_process_alive", as.integer(pid), PACKAGE = "tarnwick")) return(FALSE)
  stat <- tryCatch(readLines(sprintf("/proc/%d/stat", pid), warn = FALSE),
                   error = function(e) NULL)
  if (!length(stat)) return(TRUE)  # no /proc: kill(pid, 0) is all there is
  !identical(strsplit(sub(".*\\) ", "", stat[1]), " ")[[1]][1], "Z")
}

# The error of a failed chunk: which chunk, the worker's message (its first lines), and
# where to resume from.
chunk_failure <- function(k, chunks, v, checkpoint) {
  rows <- chunks[[k]]
  what <- if (inherits(v, "error")) conditionMessage(v) else "It returned no result."
  lines <- worker_lines(what)
  resume <- if (is.null(checkpoint))
    "Pass checkpoint = <folder> to keep the finished chunks and resume from them."
  else paste0("The finished chunks are kept in the checkpoint folder '", checkpoint,
              "': the same call again computes only the missing ones.")
  # A worker that died mid-chunk: its connection is broken for every later future too.
  if (grepl("failed to call .* on cluster|error reading from connection|SIGPIPE", what))
    resume <- c(paste0("A worker of the future plan died: start the plan's workers again ",
                       "(future::plan(future::sequential), then your plan) before the next ",
                       "call."), if (!is.null(checkpoint)) resume)
  tarnwick_error(paste0("chunk ", k, " of ", length(chunks), " (observations ", rows[1],
                        " to ", rows[length(rows)], ") failed."),
                 paste0("The worker said: ", paste(lines, collapse = "\n  ")), resume,
                 kind = "backend")
}

# The lines of a worker's message that say what happened: without batchtools' banner
# and start-up lines, its expiry as one line, a killed R as its pid and "Killed" (not the
# command line), and when long the first line and the last five, where a scheduler and a
# shell say how a job ended ("JOB ... CANCELLED", "Killed").
worker_lines <- function(what) {
  lines <- strsplit(what, "\n", fixed = TRUE)[[1]]
  lines <- lines[!grepl("^\\s*(### \\[bt\\]|Loading required package)", lines)]
  lines <- sub(paste0("^BatchtoolsExpiration: Future \\(.*\\) expired \\(registry path ",
                      "(.*)\\)\\.+ The last few lines of the logged output:.*$"),
               "its job ended without a result (registry \\1); the job's log ends:", lines)
  lines <- sub("^.*line [0-9]+: +([0-9]+) +Killed.*$", "process \\1 Killed", lines)
  lines <- lines[nzchar(trimws(lines))]
  if (length(lines) > 6L) lines <- c(lines[1], "...", utils::tail(lines, 5))
  lines
}

# Per chunk: observations, the threads its worker used, where it ran, its worker's peak
# memory (MB, as the kernel counts it: the high-water mark of the process) and its time.
chunk_summary <- function(chunks, parts) {
  field <- function(f, empty) vapply(parts, function(p) p[[f]] %||% empty, empty)
  data.frame(chunk = seq_along(chunks), observations = lengths(chunks),
             threads = field("threads", NA_integer_), node = field("node", NA_character_),
             pid = field("pid", NA_integer_), peak_mb = field("peak_mb", NA_real_),
             seconds = field("seconds", NA_real_), stringsAsFactors = FALSE)
}

# Starts the futures of chunks `todo` as workers of the plan free up (launch(k) creates
# chunk k's future) and hands each value, or the error it gave, to finish(k, v) as soon as
# it is resolved, in whatever order. On any exit before all are collected (an error of
# finish(), an interrupt), the outstanding futures are cancelled where the back-end can
# (batchtools jobs are killed); the caller's removal of the spill folder stops the rest.
# Asking whether a future is resolved can be dear: a batchtools future asks the scheduler
# (two squeue calls each). So every round asks only about the futures whose chunks
# flagged(k) reports ended, and all of them are asked about in a full round every 100
# times what the last full round took, between 0.25 s (local workers answer in
# microseconds) and 5 s (a scheduler's tens of milliseconds): a chunk that ends is
# collected at once, a job killed without a word within seconds, and the scheduler is
# not polled without pause.
collect_futures <- function(todo, launch, finish, flagged, heard = NULL) {
  workers <- suppressWarnings(as.numeric(future::nbrOfWorkers()))
  if (!is.finite(workers) || workers < 1) workers <- length(todo)
  running <- list()
  complete <- FALSE
  on.exit(if (!complete) cancel_futures(running), add = TRUE)
  now <- function() proc.time()[["elapsed"]]
  pause <- 0.01
  last_full <- -Inf
  full_cost <- 0
  while (length(todo) > 0L || length(running) > 0L) {
    while (length(todo) > 0L && length(running) < workers) {
      running[[as.character(todo[1])]] <- launch(todo[1])
      todo <- todo[-1]
    }
    if (!is.null(heard)) heard(as.integer(names(running)))
    started <- now()
    full <- started - last_full >= min(5, max(0.25, 100 * full_cost))
    keys <- names(running)
    if (!full) keys <- keys[vapply(as.integer(keys), flagged, logical(1))]
    # A worker that died makes resolved() itself fail: that is the chunk's error.
    state <- lapply(running[keys], function(f) tryCatch(future::resolved(f), error = function(e) e))
    if (full) {
      last_full <- started
      full_cost <- now() - started
    }
    ready <- keys[vapply(state, function(r) !isFALSE(r), logical(1))]
    values <- lapply(ready, function(key)
      if (inherits(state[[key]], "error")) state[[key]]
      else tryCatch(future::value(running[[key]]), error = function(e) e))
    names(values) <- ready
    # The chunks that came back with their results are kept before a failure stops the
    # call, and so are those of workers that flagged their chunk's end meanwhile.
    failed <- vapply(values, function(v) !is.list(v) || inherits(v, "error") || is.null(v$out),
                     logical(1))
    if (any(failed)) {
      late <- setdiff(names(running)[vapply(as.integer(names(running)), flagged,
                                            logical(1))], ready)
      for (key in late) {
        v <- tryCatch(future::value(running[[key]]), error = function(e) e)
        if (is.list(v) && !inherits(v, "error") && !is.null(v$out)) {
          values[[key]] <- v
          failed[[key]] <- FALSE
        }
      }
    }
    for (key in c(names(values)[!failed], names(values)[failed])) {
      running[[key]] <- NULL
      finish(as.integer(key), values[[key]])
    }
    if (length(ready) == 0L) {
      Sys.sleep(pause)
      pause <- min(2 * pause, 0.25)
    } else {
      pause <- 0.01
    }
  }
  complete <- TRUE
  invisible()
}

# Kills the scheduler jobs of batchtools futures; other futures stop at their next block
# once the spill folder's marker is gone.
cancel_futures <- function(running) {
  for (f in running) {
    reg <- f$config$reg
    if (!inherits(reg, "Registry") || !requireNamespace("batchtools", quietly = TRUE)) next
    try(suppressMessages(batchtools::killJobs(ids = f$config$jobid, reg = reg)),
        silent = TRUE)
  }
}

# Observations per progress step inside a future: about 2 % of the whole call, but at
# least n / 10 so that the linear set-up of a step stays small against its work.
progress_steps <- function(n, total) as.integer(max(ceiling(total / 50), ceiling(n / 10)))

# ---------------------------------------------------------------------------------------
# The spill folder

# Writes values.bin (the nvar value columns, one after the other), na.bin (the exclusion
# flags), row_ptr.bin, col_idx.bin and weights.bin (the graph) and the marker into a new
# folder of the spill directory; returns the folder and the shape of the values.
spill_create <- function(graph, data, excluded) {
  root <- getOption("tarnwick.spill_dir", tempdir())
  check_string(root, "tarnwick.spill_dir", "the name of a folder",
               fix = "Set the option to a folder, or unset it: options(tarnwick.spill_dir = NULL).")
  if (!dir.exists(root)) dir.create(root, recursive = TRUE, showWarnings = FALSE)
  remove_abandoned_spills(root)
  dir <- tempfile("tarnwick-call-", tmpdir = normalizePath(root, mustWork = FALSE))
  if (!dir.create(dir, showWarnings = FALSE))
    tarnwick_error("The spill folder cannot be written.",
                   paste0("getOption(\"tarnwick.spill_dir\") is '", root, "'."),
                   "Point it at a folder that this process and every worker can use.",
                   arg = "tarnwick.spill_dir")
  shape <- if (is.list(data[[1]])) "x_list" else "columns"
  cols <- if (shape == "x_list") data[[1]] else data
  put <- function(name, ...) {
    con <- file(file.path(dir, name), "wb")
    on.exit(close(con))
    for (v in list(...)) writeBin(v, con)
  }
  do.call(put, c(list("values.bin"), lapply(cols, as.double)))
  put("na.bin", as.integer(excluded))
  put("row_ptr.bin", as.integer(graph$row_ptr))
  put("col_idx.bin", as.integer(graph$col_idx))
  put("weights.bin", as.double(graph$weights))
  # The caller, last: a folder with its marker is complete, and whose caller is known.
  writeLines(spill_owner(), file.path(dir, "marker"))
  list(dir = dir, shape = shape, nvar = length(cols), n = graph$n)
}

# The marker's lines: the caller's host and pid.
spill_owner <- function() c(Sys.info()[["nodename"]], as.character(Sys.getpid()))

# The caller of a spill folder as its marker names it: list(host, pid), or NULL when the
# marker is gone or names none.
spill_caller <- function(dir) {
  lines <- tryCatch(suppressWarnings(readLines(file.path(dir, "marker"), n = 2L)),
                    error = function(e) character(0))
  pid <- suppressWarnings(as.integer(lines[2]))
  if (length(lines) != 2L || is.na(pid) || pid < 1L) return(NULL)
  list(host = lines[1], pid = pid)
}

# Removes the call folders in the spill directory `root` whose caller ran on this host and
# has gone (killed, so that it could not remove its folder itself). Folders of other
# hosts, of callers still running and without a complete marker are left alone.
remove_abandoned_spills <- function(root) {
  dirs <- list.files(root, pattern = "^tarnwick-call-", full.names = TRUE)
  host <- Sys.info()[["nodename"]]
  for (d in dirs) {
    if (is_link(d) || !dir.exists(d)) next
    caller <- spill_caller(d)
    if (is.null(caller) || !identical(caller$host, host)) next
    if (!.Call("r_process_alive", caller$pid, PACKAGE = "tarnwick"))
      unlink(d, recursive = TRUE)
  }
}

# A chunk's observations as a future carries them: a run of consecutive ones as its ends.
compact_rows <- function(rows) {
  m <- length(rows)
  if (m > 2L && rows[m] - rows[1] + 1L == m) list(from = rows[1], to = rows[m]) else rows
}
expand_rows_of <- function(rows) if (is.list(rows)) seq.int(rows$from, rows$to) else rows

# `count` values of a binary file from value `from` (0-based), of 4-byte integers or
# 8-byte doubles, read without touching the rest of the file.
read_slice <- function(path, what, from, count) {
  size <- if (what == "integer") 4L else 8L
  con <- file(path, "rb")
  on.exit(close(con))
  if (from > 0) seek(con, as.double(from) * size)
  v <- readBin(con, what, n = count, size = size)
  if (length(v) != count)
    tarnwick_error(paste0("the spill file '", path, "' is shorter than expected (",
                          length(v), " of ", count, " values)"), kind = "backend", call = NULL)
  v
}

# Evaluated in a worker: checks the build against the caller's, reads the values, the
# flags and the graph rows of the chunk from the spill folder, and runs the routine's
# subset form for the chunk's observations (in steps that report progress, when asked),
# stopping at a block boundary if the caller removes the marker.
spill_chunk <- function(job) {
  started <- proc.time()[["elapsed"]]
  # The chunk's own peak: a worker that lives on (multisession, cluster) would otherwise
  # report the high-water mark of everything it ran before.
  reset_peak_memory()
  # Ended, with a value or an error: the caller asks about this chunk's future first.
  on.exit(try(file.create(file.path(job$dir, paste0("done-", job$chunk)),
                          showWarnings = FALSE), silent = TRUE), add = TRUE)
  where <- paste0(Sys.info()[["nodename"]], " (pid ", Sys.getpid(), ")")
  mine <- build_fingerprint()
  if (!identical(mine, job$fingerprint))
    tarnwick_error(paste0("the worker on ", where, " runs another build of tarnwick ",
                          "(fingerprint ", mine, ", the caller's ", job$fingerprint,
                          "); install the same build on every worker"),
                   kind = "backend", call = NULL)
  dir <- job$dir
  marker <- file.path(dir, "marker")
  if (!file.exists(marker))
    tarnwick_error("the call was abandoned by its caller before the chunk started",
                   kind = "backend", call = NULL)
  n <- job$n
  # Column by column: the worker never holds a second copy of the values.
  cols <- lapply(seq_len(job$nvar), function(v)
    read_slice(file.path(dir, "values.bin"), "double", (v - 1) * n, n))
  data <- if (job$shape == "x_list") list(cols) else cols
  na_flag <- read_slice(file.path(dir, "na.bin"), "integer", 0, n)
  # The graph rows of the observations first .. last: everything outside them is empty.
  rows <- expand_rows_of(job$rows)
  first <- if (length(rows)) rows[1] else 1L
  last <- if (length(rows)) rows[length(rows)] else 0L
  rp <- read_slice(file.path(dir, "row_ptr.bin"), "integer", first - 1, last - first + 2)
  start <- rp[1]
  count <- rp[length(rp)] - start
  # Filled in place: one vector of n + 1 offsets, no temporaries of that size.
  row_ptr <- integer(n + 1L)
  row_ptr[seq.int(first, length.out = length(rp))] <- rp - start
  if (last < n) row_ptr[seq.int(last + 2L, n + 1L)] <- count
  graph <- list(
    row_ptr = row_ptr,
    col_idx = read_slice(file.path(dir, "col_idx.bin"), "integer", start, count),
    weights = read_slice(file.path(dir, "weights.bin"), "double", start, count))
  rm(rp, row_ptr)
  set <- job$set
  # The cores this worker may use, as its plan sets them (one in a multisession worker).
  if (isTRUE(job$threads_auto))
    set$threads <- resolve_threads(max(1, as.integer(future::availableCores())))
  # A caller on this host is watched too: killed, it cannot remove the marker.
  caller <- spill_caller(dir)
  local_caller <- !is.null(caller) && identical(caller$host, Sys.info()[["nodename"]])
  if (local_caller && !.Call("r_process_alive", caller$pid, PACKAGE = "tarnwick"))
    tarnwick_error(paste0("the call was abandoned: its caller (pid ", caller$pid,
                          ") has gone"), kind = "backend", call = NULL)
  .Call("r_stop_marker", marker, PACKAGE = "tarnwick")
  on.exit(.Call("r_stop_marker", NULL, PACKAGE = "tarnwick"), add = TRUE)
  .Call("r_watch_caller", if (local_caller) caller$pid else 0L, PACKAGE = "tarnwick")
  # A worker of a caller in the same terminal shares its process group: Ctrl-C typed to
  # the caller reaches the worker too, and an evaluation broken there never reports back
  # (the next call waited for it for ever). The caller stops the chunk through the marker.
  if (local_caller && caller$pid != Sys.getpid()) {
    .Call("r_ignore_interrupts", TRUE, PACKAGE = "tarnwick")
    on.exit(.Call("r_ignore_interrupts", FALSE, PACKAGE = "tarnwick"), add = TRUE)
  }
  m <- length(rows)
  step <- max(1L, if (isTRUE(job$beat)) job$steps else m)
  starts <- if (m == 0L) 1L else seq.int(1L, m, by = step)
  teams <- integer(0)
  # The heartbeat: the observations done so far, written under another name and renamed,
  # so that the caller reads a whole number.
  beat <- file.path(dir, paste0("beat-", job$chunk))
  out <- combine_chunks(lapply(starts, function(s) {
    these <- rows[seq_len(min(step, m - s + 1L)) + (s - 1L)]
    res <- call_routine(job$routine, graph, data, na_flag, set, obs = these)
    teams <<- c(teams, attr(res, "threads"))
    if (isTRUE(job$beat)) {
      writeLines(format(s + length(these) - 1, scientific = FALSE), paste0(beat, ".new"))
      file.rename(paste0(beat, ".new"), beat)
    }
    res
  }))
  part <- list(out = out, threads = max(teams), node = Sys.info()[["nodename"]],
               pid = Sys.getpid(), peak_mb = peak_memory_mb(),
               seconds = proc.time()[["elapsed"]] - started)
  # Kept in the checkpoint folder by the worker, as it ends: a later call, from any
  # session, uses it even when this call's caller has died meanwhile. A worker that
  # cannot write there leaves it to the caller, whose warning then says so once.
  if (!is.null(job$saved))
    part$kept <- suppressWarnings(checkpoint_write(job$saved, rows, part))
  part
}

# The peak resident memory of this process in MB (VmHWM), NA where the system has no
# /proc.
# Resets the process's peak to the memory in use, after a collection (Linux; elsewhere it
# does nothing), so that peak_memory_mb() reports what came after.
reset_peak_memory <- function() {
  invisible(gc(verbose = FALSE))
  if (file.exists("/proc/self/clear_refs"))
    try(suppressWarnings(writeLines("5", "/proc/self/clear_refs")), silent = TRUE)
  invisible()
}

peak_memory_mb <- function() {
  status <- tryCatch(readLines("/proc/self/status", warn = FALSE), error = function(e) "")
  line <- grep("^VmHWM:", status, value = TRUE)
  if (!length(line)) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# The build of this process, "VERSION/HASH/RHASH": the package version, the library's hash
# of the bits every routine computes in its self-test and of the sources it was built from
# (see r_build_fingerprint), and the hash of what the functions computed in R (the
# analytical moments of the global tests, the rates, the co-location and join-count
# frames) give on a fixed problem. Computed once per process.
build_fingerprint <- function() {
  if (is.null(fingerprint_cache$value))
    fingerprint_cache$value <- paste0(.Call("r_build_fingerprint", PACKAGE = "tarnwick"), "/",
                                      hash_bytes(serialize(r_self_test(), NULL, xdr = TRUE,
                                                           version = 2)))
  fingerprint_cache$value
}
fingerprint_cache <- new.env(parent = emptyenv())

# The R layer's results on a 6 x 6 rook grid with fixed values, one thread, a fixed seed:
# every column of each result frame, and the global tests' moments and p-values.
r_self_test <- function() {
  w <- grid_weights(6, 6, type = "rook")
  i <- seq_len(36)
  x <- ((i * 7L) %% 11L) / 3 + (i %% 6L)
  events <- (i * 5L) %% 9L
  population <- 40 + (i * 13L) %% 50L
  a <- as.numeric(x > 3)
  b <- as.numeric((i * 3L) %% 5L < 2L)
  columns <- function(res)
    lapply(unclass(res), function(v) if (is.factor(v)) as.character(v) else v)
  moments <- function(g) unlist(g[c("statistic", "expectation", "variance", "z", "p_value",
                                     "p_sim")])
  suppressWarnings(list(
    moran = moments(global_moran(x, w, nsim = 19, seed = 1, threads = 1)),
    geary = moments(global_geary(x, w, nsim = 19, seed = 1, threads = 1)),
    rate = columns(local_moran_rate(events, population, w, nsim = 19, seed = 1, threads = 1)),
    join = columns(local_join_count(a, w, nsim = 19, seed = 1, threads = 1)),
    coloc = columns(local_colocation(cbind(a, b), w, nsim = 19, seed = 1, threads = 1))))
}

# ---------------------------------------------------------------------------------------
# Checkpoints

# The checkpoint folder of a call, checked before any work: created (private to the user)
# when missing, and a file written into it and removed again, so that a folder that cannot
# be written is refused up front instead of after every chunk has been computed.
checkpoint_folder <- function(checkpoint) {
  if (is.null(checkpoint)) return(NULL)
  if (!dir.exists(checkpoint))
    dir.create(checkpoint, recursive = TRUE, showWarnings = FALSE, mode = "0700")
  probe <- file.path(checkpoint, paste0(".tarnwick-probe-", Sys.getpid()))
  why <- if (!dir.exists(checkpoint)) "It does not exist and cannot be created."
         else .Call("r_chunk_put", probe, raw(0), PACKAGE = "tarnwick")
  unlink(probe)
  if (!is.null(why))
    tarnwick_error("The checkpoint folder cannot be written.",
                   paste0("`checkpoint` is '", checkpoint, "': ", sub("\\.$", "", why), "."),
                   "Give a folder of your own that you can write to.", kind = "backend",
                   arg = "checkpoint")
  checkpoint
}

# The checkpoint of a call: NULL without a folder; otherwise the folder, the build's
# fingerprint and the call's key, a hash of the spilled values, flags and graph, of the
# settings that the bits depend on (routine, permutations, seed, p-value rule) and of the
# fingerprint. A chunk is kept as <key>-<first>-<last>.rds, its first and last observation
# naming it among the chunks of the call.
checkpoint_open <- function(checkpoint, spill, routine, set, chunks,
                            fingerprint = build_fingerprint()) {
  if (is.null(checkpoint)) return(NULL)
  files <- file.path(spill$dir, c("values.bin", "na.bin", "row_ptr.bin", "col_idx.bin",
                                  "weights.bin"))
  sums <- unname(tools::md5sum(files))
  settings <- file.path(spill$dir, "settings.rds")
  rows <- unlist(chunks, use.names = FALSE)
  targets <- if (length(rows) == spill$n) "all" else rows
  saveRDS(list(routine, set$nperm, set$seed, set$mid_p, sums, targets, fingerprint), settings,
          version = 2)
  list(dir = checkpoint, key = substr(unname(tools::md5sum(settings)), 1L, 16L),
       fingerprint = fingerprint)
}

checkpoint_file <- function(saved, rows)
  file.path(saved$dir, paste0(saved$key, "-", rows[1], "-", rows[length(rows)], ".rds"))

hash_bytes <- function(bytes) .Call("r_hash_bytes", bytes, PACKAGE = "tarnwick")

# Whether the path is a symbolic link (to anything, or dangling).
is_link <- function(path) {
  target <- Sys.readlink(path)
  !is.na(target) && nzchar(target)
}

# A chunk file: four lines that say what it holds (the format, the call's key, the chunk's
# observations as their count, first, last and a hash of them all, the build's
# fingerprint), a line with the length and the hash of the payload, then the payload: the
# chunk's result, serialized and compressed. Nothing of a file is unserialized before
# every line matches the call and the payload its hash.
chunk_header <- function(saved, rows) {
  rows <- as.integer(rows)
  paste0("tarnwick chunk 1\n", "key ", saved$key, "\n",
         "rows ", length(rows), " ", rows[1], " ", rows[length(rows)], " ",
         hash_bytes(writeBin(rows, raw(), endian = "little")), "\n",
         "build ", saved$fingerprint, "\n")
}

chunk_bytes <- function(saved, rows, part) {
  payload <- memCompress(serialize(part, NULL, xdr = TRUE, version = 2), "gzip")
  c(charToRaw(paste0(chunk_header(saved, rows), "payload ", length(payload), " ",
                     hash_bytes(payload), "\n")), payload)
}

# The chunk of the observations `rows` from the bytes of its file, or the reason (a string)
# that they are not it. A warning while reading is a failure, like an error.
chunk_from_bytes <- function(bytes, saved, rows) {
  if (is.character(bytes)) return(bytes)
  head <- charToRaw(chunk_header(saved, rows))
  h <- length(head)
  if (length(bytes) < h || !identical(bytes[seq_len(h)], head))
    return("its first lines are not those of this chunk of this call and build")
  rest <- bytes[-seq_len(h)]
  nl <- match(as.raw(10L), rest[seq_len(min(length(rest), 64L))])
  line <- if (is.na(nl)) "" else tryCatch(rawToChar(rest[seq_len(nl - 1L)]),
                                          error = function(e) "")
  parts <- regmatches(line, regexec("^payload ([0-9]{1,15}) ([0-9a-f]{16})$", line))[[1]]
  if (length(parts) != 3L) return("its payload line is damaged")
  payload <- rest[-seq_len(nl)]
  if (length(payload) != as.numeric(parts[2]))
    return(paste0("its payload has ", length(payload), " bytes, not the ", parts[2],
                  " it was written with"))
  if (!identical(hash_bytes(payload), parts[3]))
    return("its payload does not match the hash it was written with")
  part <- tryCatch(withCallingHandlers(unserialize(memDecompress(payload, "gzip")),
                                       warning = function(w) stop(w)),
                   error = function(e) paste("it cannot be read:", conditionMessage(e)))
  if (is.character(part)) return(part)
  if (!is.list(part) || !is.list(part$out) || length(part$out) == 0L ||
      !all(lengths(part$out) == length(rows)))
    return("it does not hold one result per observation of the chunk")
  part
}

# A chunk's kept result, or NULL when there is none. A file that is there but does not
# verify (damaged, of another call or build, a link, another user's) is not used: the
# chunk is computed again, with a warning that says so.
checkpoint_read <- function(saved, rows) {
  if (is.null(saved)) return(NULL)
  file <- checkpoint_file(saved, rows)
  if (!file.exists(file) && !is_link(file)) return(NULL)
  part <- chunk_from_bytes(.Call("r_chunk_get", file, PACKAGE = "tarnwick"), saved, rows)
  if (!is.character(part)) return(part)
  tarnwick_warning("A kept chunk of the checkpoint does not verify: it is computed again.",
                   paste0("'", file, "': ", part, "."),
                   "Keep checkpoint folders private to you, one per analysis.",
                   kind = "backend", arg = "checkpoint")
  NULL
}

# Keeps a finished chunk: written into a new file of its own (created exclusively, never
# through a link), then renamed to the chunk's name. A chunk that cannot be written is
# only not kept: a warning, and the call goes on. Callable in a worker. Returns whether
# the chunk was kept.
checkpoint_write <- function(saved, rows, part) {
  if (is.null(saved)) return(invisible(FALSE))
  file <- checkpoint_file(saved, rows)
  why <- tryCatch(.Call("r_chunk_put", file, chunk_bytes(saved, rows, part),
                        PACKAGE = "tarnwick"),
                  error = conditionMessage)
  if (is.null(why)) return(invisible(TRUE))
  tarnwick_warning("A finished chunk could not be kept in the checkpoint folder; the call goes on.",
                   paste0(why, "."),
                   "Free space in the folder, or repeat the call with another `checkpoint`.",
                   kind = "backend", arg = "checkpoint")
  invisible(FALSE)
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
