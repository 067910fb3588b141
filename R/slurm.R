# Slurm as a backend of its own: one job array per call. The chunks' jobs are written to
# the call's spill folder (array.rds) with a batch script (array.sh), one `sbatch --array`
# submits them all with a limit on how many run at once, and every task runs its chunk
# with the package installed on the node and writes its result (part-<i>.rds), or its
# error (error-<i>.rds), beside them; while it runs, its heartbeat (beat-<i>) counts the
# observations done, from which the caller's progress bar moves. The caller asks squeue
# about the array at most every few seconds, to find a task that ended without a word (a
# scancel, a killed process); the task's log (log-<i>.txt) says what happened.

#' Slurm job arrays as a backend
#'
#' `backend = slurm_array()` runs the chunks of a call as the tasks of one Slurm job
#' array: one `sbatch --array` per call, at most `limit` tasks at once, each task on
#' `resources$ncpus` cores, reading the values and its rows of the graph from the spill
#' folder (`getOption("tarnwick.spill_dir")`, which must be on storage that the compute
#' nodes mount) and writing its result there. The result is identical bit for bit to that
#' of `backend = "threads"`. Other clusters, and Slurm through future.batchtools, stay
#' with `backend = "future"`.
#'
#' The tasks run the caller's R (`R.home()`) with the caller's library path exported as
#' `R_LIBS`, so that a private library reaches them; the lines of `setup` run before R
#' (say `"module load R"`). Without `resources$memory` each task asks for what a chunk
#' needs by the package's memory rule (see the article "Long runs and clusters"), so that
#' tasks share a node instead of each being given the whole of it. Progress (with
#' progressr) moves as the tasks advance, from their heartbeat files.
#'
#' @param resources A list: `ncpus` (cores per task, default 1, the task's threads when
#'   `threads = NULL`), `memory` (per task, as Slurm writes it: `"3G"`, `"800M"`; by
#'   default from the memory rule), `walltime` (`"2:00:00"`), `partition`, `account`,
#'   `qos`; each given one becomes the `#SBATCH` line of that name.
#' @param limit The most tasks that run at once (the array's `%` limit), also the slots
#'   that the number of chunks is chosen for; by default the cores of the partition (from
#'   `sinfo`) divided by `ncpus`.
#' @param setup Shell lines run in each task before R starts.
#' @return An object to pass as `backend` to the local statistics.
#' @examples
#' \dontrun{
#' options(tarnwick.spill_dir = "/shared/scratch/tarnwick")
#' res <- local_gstar(x, w, nsim = 999,
#'                    backend = slurm_array(list(ncpus = 2, walltime = "1:00:00")),
#'                    checkpoint = "/shared/scratch/checkpoint")
#' }
#' @export
slurm_array <- function(resources = list(), limit = NULL, setup = character(0)) {
  if (!is.list(resources) || (length(resources) && is.null(names(resources))))
    tarnwick_error("`resources` must be a named list.", describe_given(resources),
                   arg = "resources")
  known <- c("ncpus", "memory", "walltime", "partition", "account", "qos")
  odd <- setdiff(names(resources), known)
  if (length(odd))
    tarnwick_error(paste0("`resources` takes ", paste(known, collapse = ", "), "."),
                   paste0("It has `", odd[1], "`."), arg = "resources")
  ncpus <- resources$ncpus %||% 1
  check_count(ncpus, "resources$ncpus")
  for (f in setdiff(known, "ncpus")) {
    v <- resources[[f]]
    if (!is.null(v) && (!is.character(v) || length(v) != 1L || is.na(v) || !nzchar(v)))
      tarnwick_error(paste0("`resources$", f, "` must be one string, as Slurm writes it."),
                     describe_given(v), arg = "resources")
  }
  if (!is.null(limit)) check_count(limit, "limit")
  if (!is.character(setup) || anyNA(setup))
    tarnwick_error("`setup` must be shell lines (a character vector).",
                   describe_given(setup), arg = "setup")
  resources$ncpus <- as.integer(ncpus)
  structure(list(resources = resources, limit = if (!is.null(limit)) as.integer(limit),
                 setup = setup), class = "tarnwick_slurm")
}

check_count <- function(v, arg) {
  if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < 1 || v != trunc(v))
    tarnwick_error(paste0("`", arg, "` must be a whole number of at least 1."),
                   describe_given(v), arg = arg)
}

#' @export
print.tarnwick_slurm <- function(x, ...) {
  r <- x$resources
  cat("Slurm job array: ", r$ncpus, " core", if (r$ncpus > 1) "s", " per task",
      if (!is.null(r$memory)) paste0(", ", r$memory) else ", memory by the rule",
      if (!is.null(x$limit)) paste0(", at most ", x$limit, " at once"), "\n", sep = "")
  extra <- unlist(r[intersect(c("walltime", "partition", "account", "qos"), names(r))])
  if (length(extra)) cat(paste0("  ", names(extra), ": ", extra, collapse = "\n"), "\n")
  invisible(x)
}

# The tasks that run at once: the limit, else the partition's cores over ncpus (Inf when
# sinfo cannot tell).
slurm_slots <- function(backend) {
  if (!is.null(backend$limit)) return(backend$limit)
  args <- c("-h", "-o", "%C", if (!is.null(backend$resources$partition))
    c("-p", backend$resources$partition))
  out <- suppressWarnings(tryCatch(system2("sinfo", args, stdout = TRUE, stderr = FALSE),
                                   error = function(e) character(0)))
  total <- sum(as.numeric(vapply(strsplit(out, "/", fixed = TRUE),
                                 function(p) if (length(p) == 4L) p[4] else NA_character_,
                                 character(1))), na.rm = TRUE)
  if (total < 1) return(Inf)
  max(1, floor(total / backend$resources$ncpus))
}

# The memory a task asks for, in MB, by the rule fitted to the measured peaks of tasks
# (bench/README.md, "Slurm job arrays"; rook grids of 10^6 and 10^7, 1 and 2 cores, chunks
# of 5 x 10^4 to 10^6): R with the package (64 MB), 8 bytes per observation and variable
# and 13 per observation for what every task reads or builds at the size of the data
# (values, flags, row offsets), 12 bytes per neighbour entry of the chunk's rows and 56
# per observation of the chunk for its results, and each thread's stack; with a margin
# of a quarter and 64 MB, as a task over its memory is killed. Before the margin the rule
# is at or above every measured peak (by 1 to 21 %); the threads' permutation workspaces
# of a chunk were too small to show.
task_memory_mb <- function(n, nvar, threads, chunk, entries) {
  bytes <- 64 * 2^20 + n * (8 * nvar + 13) + entries * 12 + chunk * 56 + threads * 8 * 2^20
  ceiling(1.25 * bytes / 2^20 + 64)
}

# The batch script of the array: its #SBATCH lines from the resources, R_LIBS, the setup
# lines, and R running the task.
array_script <- function(backend, dir, tasks, limit, memory_mb) {
  r <- backend$resources
  line <- function(flag, v) if (!is.null(v)) paste0("#SBATCH --", flag, "=", v)
  rscript <- file.path(R.home("bin"), "Rscript")
  c("#!/bin/bash",
    "#SBATCH --job-name=tarnwick",
    paste0("#SBATCH --output=", file.path(dir, "log-%a.txt")),
    paste0("#SBATCH --array=1-", tasks, if (is.finite(limit)) paste0("%", limit)),
    "#SBATCH --nodes=1",
    "#SBATCH --ntasks=1",
    line("cpus-per-task", r$ncpus),
    line("mem", r$memory %||% paste0(memory_mb, "M")),
    line("time", r$walltime), line("partition", r$partition), line("account", r$account),
    line("qos", r$qos),
    paste0("export R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))),
    backend$setup,
    # Not exec'd: when R is killed, the shell's "Killed" line reaches the log.
    paste(shQuote(rscript), "--vanilla -e",
          shQuote(paste0("utils::getFromNamespace('array_task', 'tarnwick')('", dir, "')"))))
}

# Run in a task: its chunk's job from array.rds, its result (or error) written under a
# temporary name and renamed, so that the caller never reads half a file.
array_task <- function(dir) {
  i <- as.integer(Sys.getenv("SLURM_ARRAY_TASK_ID"))
  job <- readRDS(file.path(dir, "array.rds"))[[i]]
  v <- tryCatch(spill_chunk(job), error = function(e) e)
  name <- if (inherits(v, "error")) "error-" else "part-"
  if (inherits(v, "error")) v <- list(error = conditionMessage(v))
  file <- file.path(dir, paste0(name, i, ".rds"))
  saveRDS(v, paste0(file, ".partial"))
  file.rename(paste0(file, ".partial"), file)
  invisible()
}

# Submits the chunks `todo` (their jobs from job_of(k)) as one array and hands each value,
# or the error it gave, to finish(k, v) as it arrives, all the values of a round before
# any error; `beat(k, done)` hears each task's heartbeat. On any exit before all are
# collected the array is cancelled.
collect_array <- function(todo, job_of, finish, beat, backend, dir, memory_mb) {
  if (!length(todo)) return(invisible())
  jobs <- lapply(todo, job_of)
  saveRDS(jobs, file.path(dir, "array.rds"))
  limit <- min(slurm_slots(backend), length(todo))
  script <- file.path(dir, "array.sh")
  writeLines(array_script(backend, dir, length(todo), limit, memory_mb), script)
  out <- suppressWarnings(system2("sbatch", c("--parsable", shQuote(script)), stdout = TRUE,
                                  stderr = TRUE))
  id <- sub(";.*", "", out[length(out)])
  if (!is.null(attr(out, "status")) || !grepl("^[0-9]+$", id))
    tarnwick_error("sbatch did not take the job array.",
                   paste0("It said: ", paste(out, collapse = "\n  ")),
                   "Check `resources` against the cluster's partitions and limits (sinfo).",
                   kind = "backend")
  complete <- FALSE
  on.exit(if (!complete) system2("scancel", id, stdout = FALSE, stderr = FALSE), add = TRUE)
  file_of <- function(what, i) file.path(dir, sprintf("%s%d.rds", what, as.integer(i)))
  left <- seq_along(todo)
  pause <- 0.05
  last_ask <- proc.time()[["elapsed"]]
  while (length(left)) {
    Sys.sleep(pause)
    pause <- min(2 * pause, 0.5)
    for (i in left) {
      done <- read_beat(file.path(dir, paste0("beat-", todo[i])))
      if (!is.na(done)) beat(todo[i], done)
    }
    ready <- left[file.exists(file_of("part-", left))]
    for (i in ready) finish(todo[i], readRDS(file_of("part-", i)))
    left <- setdiff(left, ready)
    failed <- left[file.exists(file_of("error-", left))]
    if (length(failed))
      finish(todo[failed[1]], simpleError(readRDS(file_of("error-", failed[1]))$error))
    if (proc.time()[["elapsed"]] - last_ask < 5 || !length(left)) next
    # Tasks that the scheduler no longer runs or queues, with no file: they ended without
    # a word. Their files are looked for once more, after squeue answered.
    last_ask <- proc.time()[["elapsed"]]
    gone <- left[!array_alive(id, left)]
    gone <- gone[!file.exists(file_of("part-", gone)) & !file.exists(file_of("error-", gone))]
    if (length(gone)) {
      i <- gone[1]
      finish(todo[i], simpleError(task_log_reason(file.path(dir, sprintf("log-%d.txt", i)),
                                                  id, i)))
    }
  }
  complete <- TRUE
  invisible()
}

# Which of the array's tasks `tasks` Slurm still runs or queues.
array_alive <- function(id, tasks) {
  out <- suppressWarnings(system2("squeue", c("-h", "-r", "-j", id, "-t", "all", "-o", "'%i %t'"),
                                  stdout = TRUE, stderr = TRUE))
  # An array that Slurm no longer knows (its record aged out) has no task left; any other
  # failure of squeue (a busy controller) is taken as "still there", to ask again later.
  if (any(grepl("Invalid job id", out, fixed = TRUE))) return(rep(FALSE, length(tasks)))
  if (!is.null(attr(out, "status"))) return(rep(TRUE, length(tasks)))
  fields <- strsplit(trimws(out), " +")
  ids <- vapply(fields, `[`, "", 1L)
  states <- vapply(fields, function(f) if (length(f) > 1L) f[2] else "", "")
  live <- ids[states %in% c("PD", "R", "CF", "CG", "S", "RQ", "RS", "SI", "SO", "ST")]
  # A pending array's tasks are listed one by one (-r); a task not listed has ended.
  paste0(id, "_", tasks) %in% live
}

# What a task's log says about its end: the scheduler's and the shell's lines (a
# cancellation, a kill, the memory limit), else its last lines.
task_log_reason <- function(log, id, i) {
  lines <- tryCatch(readLines(log, warn = FALSE), error = function(e) character(0))
  key <- grep("CANCELLED|Killed|oom|Out Of Memory|DUE TO TIME LIMIT|Error|error", lines,
              value = TRUE)
  said <- if (length(key)) key else utils::tail(lines, 3)
  # The shell's line of a killed R: its pid and "Killed", not the command line after it.
  said <- sub("^.*line [0-9]+: +([0-9]+) +Killed.*$", "process \\1 Killed", said)
  paste0("Slurm task ", id, "_", i, " ended without a result",
         if (length(said)) paste0(": ", paste(trimws(said), collapse = "\n")) else
           " (its log is empty)")
}
