# Checkpoint folders as a user meets them: chunk files that are damaged, planted, links,
# of another build or that cannot be written. A kept chunk is used only when it verifies;
# every other is computed again with a warning, and the result is always the bits of an
# uninterrupted call.

skip_if_not_installed("future")

ck_fixture <- function() {
  w <- grid_weights(20, 20, type = "rook")
  x <- ((seq_len(400) * 7919) %% 101) / 10 + 1
  list(w = w, x = x)
}

# A sequential plan (the chunks run in this process) and chunks of 100 observations.
with_chunks <- function(size = 100, env = parent.frame()) {
  old_plan <- future::plan(future::sequential)
  old <- options(tarnwick.chunk_size = size)
  do.call(on.exit, list(bquote({
    future::plan(.(old_plan))
    options(.(old))
  }), add = TRUE), envir = env)
}

# A checkpointed call of `fun` on the fixture, in chunks of 100 in this process: `run()`
# computes it with the folder `ckpt` (removed when the calling test ends), `want` is the
# uninterrupted call with threads.
ck_call <- function(fun, seed, env = parent.frame()) {
  f <- ck_fixture()
  with_chunks(env = env)
  ckpt <- tempfile("ckpt")
  do.call(on.exit, list(bquote(unlink(.(ckpt), recursive = TRUE)), add = TRUE), envir = env)
  list(ckpt = ckpt, want = fun(f$x, f$w, nsim = 19, seed = seed, threads = 1),
       run = function() fun(f$x, f$w, nsim = 19, seed = seed, backend = "future",
                            checkpoint = ckpt))
}

# The kept chunk files of a call, and their reader as a second call opens them.
ck_files <- function(ckpt) sort(list.files(ckpt, full.names = TRUE))
ck_saved <- function(ckpt) {
  list(dir = ckpt, key = sub("-.*", "", basename(ck_files(ckpt)[1])),
       fingerprint = tarnwick:::build_fingerprint())
}

# The call's value and the messages of the warnings it gave, by class.
with_warnings <- function(expr) {
  warned <- list()
  value <- withCallingHandlers(expr, warning = function(w) {
    warned[[length(warned) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  list(value = value, warned = warned,
       backend = vapply(Filter(function(w) inherits(w, "tarnwick_warning_backend"), warned),
                        conditionMessage, ""))
}

test_that("every single-byte change of a kept chunk is refused and the chunk computed again", {
  ck <- ck_call(local_geary, 4)
  run <- ck$run
  want <- ck$want
  first <- run()
  expect_identical(as.data.frame(first), as.data.frame(want))
  files <- ck_files(ck$ckpt)
  expect_length(files, 4L)
  # The kept files are the user's alone.
  expect_identical(unname(as.character(file.info(files)$mode)), rep("600", 4))
  saved <- ck_saved(ck$ckpt)
  rows <- 101:200
  file <- files[basename(files) == paste0(saved$key, "-101-200.rds")]
  good <- tarnwick:::checkpoint_read(saved, rows)
  expect_identical(good$out[[1]], want$statistic[rows])
  original <- readBin(file, "raw", file.size(file))
  accepted <- 0L
  for (k in seq_along(original)) {
    changed <- original
    # A different bit pattern at each position: one bit, all bits or the low bits.
    changed[k] <- xor(changed[k], as.raw(c(1L, 255L, 7L)[1L + k %% 3L]))
    writeBin(changed, file)
    got <- with_warnings(tarnwick:::checkpoint_read(saved, rows))
    if (!is.null(got$value)) accepted <- accepted + 1L
    expect_length(got$backend, 1L)
    expect_length(got$warned, 1L)
  }
  expect_identical(accepted, 0L)
  # Cut short, grown, emptied: refused as well.
  for (bytes in list(original[-length(original)], c(original, as.raw(0)), raw(0))) {
    writeBin(bytes, file)
    got <- with_warnings(tarnwick:::checkpoint_read(saved, rows))
    expect_null(got$value)
    expect_length(got$backend, 1L)
  }
  # End to end: damage in the header, the payload line and the payload of one chunk each;
  # the resumed call names each file, computes them again and gives the same bits.
  spots <- list(c(files[1], 10), c(files[2], 95), c(files[3], 400))
  for (s in spots) {
    b <- readBin(s[1], "raw", file.size(s[1]))
    at <- min(as.integer(s[2]), length(b))
    b[at] <- xor(b[at], as.raw(16))
    writeBin(b, s[1])
  }
  again <- with_warnings(run())
  expect_identical(as.data.frame(again$value), as.data.frame(want))
  expect_length(again$backend, 3L)
  for (s in spots)
    expect_true(any(grepl(basename(s[1]), again$backend, fixed = TRUE)))
  expect_match(again$backend, "does not verify: it is computed again", fixed = TRUE)
  # Rewritten: a third call reads all four without a word.
  third <- with_warnings(run())
  expect_length(third$warned, 0L)
  expect_identical(as.data.frame(third$value), as.data.frame(want))
})

test_that("a chunk of another build, call or observations is not reused", {
  ck <- ck_call(local_g, 4)
  ckpt <- ck$ckpt
  ck$run()
  files <- ck_files(ckpt)
  saved <- ck_saved(ckpt)
  fp <- saved$fingerprint
  part <- tarnwick:::checkpoint_read(saved, 1:100)
  expect_false(is.null(part))
  # A chunk whose numbers were changed, written in the format with the right lengths, the
  # right name and a valid hash, but by another build: refused by its build line.
  forged <- part
  forged$out$p_val <- rev(forged$out$p_val)
  other <- modifyList(saved, list(fingerprint = paste0(fp, "0")))
  writeBin(tarnwick:::chunk_bytes(other, 1:100, forged), files[1])
  # The chunk of observations 101 to 200 under the name of 201 to 300.
  writeBin(readBin(files[2], "raw", file.size(files[2])), files[3])
  got <- with_warnings(ck$run())
  expect_identical(as.data.frame(got$value), as.data.frame(ck$want))
  expect_length(got$backend, 2L)
  expect_match(got$backend, "first lines are not those of this chunk of this call and build",
               fixed = TRUE)
  # The build is part of the key: another build's chunks have other names altogether.
  spill <- list(dir = tempfile("spill"), n = 400L)
  dir.create(spill$dir)
  on.exit(unlink(spill$dir, recursive = TRUE), add = TRUE)
  for (name in c("values.bin", "na.bin", "row_ptr.bin", "col_idx.bin", "weights.bin"))
    writeBin(1:3, file.path(spill$dir, name))
  set <- list(nperm = 19L, seed = 4, mid_p = TRUE)
  keys <- vapply(c(fp, paste0(fp, "0")), function(p)
    tarnwick:::checkpoint_open(ckpt, spill, "r_localg", set, list(1:400), p)$key, "")
  expect_false(keys[[1]] == keys[[2]])
})

test_that("planted links are neither followed nor read", {
  ck <- ck_call(local_gstar, 4)
  ckpt <- ck$ckpt
  ck$run()
  files <- ck_files(ckpt)
  target <- tempfile("target")
  on.exit(unlink(target), add = TRUE)
  writeLines("precious", target)
  # A link in place of a kept chunk, to a valid chunk file elsewhere; a dangling link in
  # place of another; links at the names a write went through before.
  elsewhere <- tempfile("chunk")
  on.exit(unlink(elsewhere), add = TRUE)
  file.copy(files[1], elsewhere)
  unlink(files[1:2])
  file.symlink(elsewhere, files[1])
  file.symlink(target, files[2])
  unlink(files[3])
  file.symlink(target, paste0(files[3], ".partial"))
  file.symlink(tempfile("nowhere"), files[3])
  got <- with_warnings(ck$run())
  expect_identical(as.data.frame(got$value), as.data.frame(ck$want))
  expect_length(got$backend, 3L)
  expect_match(got$backend, "symbolic link", fixed = TRUE)
  expect_identical(readLines(target), "precious")
  # The chunks are regular files again; the planted link at the old name is untouched.
  for (file in files[1:3]) expect_false(nzchar(Sys.readlink(file)), info = file)
  expect_identical(Sys.readlink(paste0(files[3], ".partial")), target)
  expect_length(list.files(ckpt, pattern = "[.]rds$"), 4L)
  expect_length(list.files(ckpt, pattern = "partial-"), 0L)
})

test_that("a checkpoint folder that cannot be written is refused before any work", {
  f <- ck_fixture()
  with_chunks()
  spill <- tempfile("spill")
  old <- options(tarnwick.spill_dir = spill)
  on.exit(options(old), add = TRUE)
  blocker <- tempfile("file")
  writeLines("", blocker)
  on.exit(unlink(c(blocker, spill), recursive = TRUE), add = TRUE)
  err <- tryCatch(local_g(f$x, f$w, nsim = 19, seed = 4, backend = "future",
                          checkpoint = file.path(blocker, "ckpt")), error = identity)
  expect_s3_class(err, "tarnwick_error_backend")
  expect_identical(err$argument, "checkpoint")
  expect_match(conditionMessage(err), "^The checkpoint folder cannot be written\\.")
  # Nothing was spilled, so nothing was computed.
  expect_length(list.files(spill), 0L)
})

test_that("a folder that another user cannot write to is refused up front", {
  skip_on_os("windows")
  skip_if(Sys.which("setpriv") == "", "no setpriv to run a child as another user")
  f <- ck_fixture()
  ckpt <- tempfile("ckpt", dirname(tempdir()))
  dir.create(ckpt, mode = "0755")
  on.exit(unlink(ckpt, recursive = TRUE), add = TRUE)
  Sys.chmod(ckpt, "0755", use_umask = FALSE)
  child <- run_child(function(x, w, ckpt) {
    future::plan(future::sequential)
    tryCatch(local_g(x, w, nsim = 19, seed = 4, backend = "future", checkpoint = ckpt),
             error = function(e) list(class = class(e), message = conditionMessage(e)))
  }, args = list(x = f$x, w = f$w, ckpt = ckpt), user = 65534L)
  skip_if(child$status != 0L && any(grepl("library|namespace", child$output)),
          "user nobody cannot read the package's library here")
  expect_child_ok(child)
  expect_true("tarnwick_error_backend" %in% child$value$class)
  expect_match(child$value$message, "Permission denied", fixed = TRUE)
})

test_that("a chunk that cannot be kept later is a warning, and the call goes on", {
  ck <- ck_call(local_geary, 9)
  ck$run()
  files <- ck_files(ck$ckpt)
  # A folder, with a file in it, where chunk 2 is kept: it can be neither read nor
  # replaced.
  unlink(files[2])
  dir.create(files[2])
  writeLines("", file.path(files[2], "inside"))
  got <- with_warnings(ck$run())
  expect_identical(as.data.frame(got$value), as.data.frame(ck$want))
  expect_length(got$backend, 2L)
  expect_match(got$backend[1], "not a regular file", fixed = TRUE)
  expect_match(got$backend[2], "could not be kept in the checkpoint folder; the call goes on",
               fixed = TRUE)
})

test_that("two callers keeping the same chunk at once neither race nor warn", {
  skip_on_os("windows")
  ck <- ck_call(local_geary, 2)
  ckpt <- ck$ckpt
  want <- ck$run()
  saved <- ck_saved(ckpt)
  part <- tarnwick:::checkpoint_read(saved, 1:100)
  # Two processes write the chunk 200 times each, at the same time, while this one reads.
  writers <- lapply(1:2, function(k) parallel::mcparallel({
    warned <- 0L
    for (i in 1:200) withCallingHandlers(tarnwick:::checkpoint_write(saved, 1:100, part),
                                         warning = function(w) {
                                           warned <<- warned + 1L
                                           invokeRestart("muffleWarning")
                                         })
    warned
  }))
  read_warnings <- 0L
  for (i in 1:100) {
    got <- with_warnings(tarnwick:::checkpoint_read(saved, 1:100))
    read_warnings <- read_warnings + length(got$warned)
    expect_identical(got$value$out, part$out)
  }
  warned <- unlist(parallel::mccollect(writers))
  expect_identical(unname(warned), c(0L, 0L))
  expect_identical(read_warnings, 0L)
  expect_length(list.files(ckpt, pattern = "partial"), 0L)
  expect_identical(as.data.frame(ck$run()), as.data.frame(want))
})
