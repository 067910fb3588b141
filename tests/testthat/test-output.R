# Results written to disk (`output =`) as a user meets them: a real GeoPackage read back
# with sf and through the handle, a real GeoTIFF read back with terra, both the same for any
# chunking, thread count and backend, and the same after a resume from a checkpoint.

# The result without what says how it was run (the call, and the chunks of futures).
out_strip <- function(r) {
  attr(r, "call") <- NULL
  attr(r, "workers") <- NULL
  r
}

# A 24 x 30 rook grid with region ids, values with a hot and a cold block, missing values
# and an island (a cell whose neighbours are all missing).
out_fixture <- function() {
  w <- grid_weights(24, 30, type = "rook")
  w$region_id <- sprintf("r%03d", seq_len(w$n))
  i <- seq_len(w$n)
  x <- ((i * 7919) %% 101) / 20 + 2
  x[(i - 1) %% 24 < 6 & (i - 1) %/% 24 < 6] <- 9
  x[(i - 1) %% 24 > 17 & (i - 1) %/% 24 > 23] <- 0.5
  x[c(2 * 24 + 10, 4 * 24 + 10, 3 * 24 + 9, 3 * 24 + 11, 100)] <- NA
  list(w = w, x = x, y = rev(x) + 1)
}

# Each statistic as a user calls it on the fixture.
out_calls <- list(
  moran = function(f, ...) local_moran(f$x, f$w, ...),
  moran_bv = function(f, ...) local_moran_bv(f$x, f$y, f$w, ...),
  geary = function(f, ...) local_geary(f$x, f$w, ...),
  geary_mv = function(f, ...) local_geary_mv(cbind(a = f$x, b = f$y), f$w, ...),
  g = function(f, ...) local_g(f$x, f$w, ...),
  gstar = function(f, ...) local_gstar(f$x, f$w, ...),
  gstar_held = function(f, ...) local_gstar(f$x, f$w, inference = "held", ...),
  gstar_analytical = function(f, ...) local_gstar(f$x, f$w, inference = "analytical", ...)
)

test_that("a GeoPackage result reads back identical to the result, any chunking and threads", {
  skip_if_not_installed("sf")
  f <- out_fixture()
  on.exit(options(tarnwick.chunk_size = NULL), add = TRUE)
  for (name in names(out_calls)) {
    call <- out_calls[[name]]
    want <- suppressWarnings(call(f, nsim = 49, seed = 7, threads = 1))
    for (run in list(list(NULL, 1), list(37, 3), list(301, 2))) {
      options(tarnwick.chunk_size = run[[1]])
      file <- tempfile(fileext = ".gpkg")
      h <- suppressWarnings(call(f, nsim = 49, seed = 7, threads = run[[2]], output = file))
      label <- paste(name, "chunk", run[[1]] %||% "none", "threads", run[[2]])
      expect_s3_class(h, "tarnwick_output")
      expect_identical(out_strip(as.data.frame(h)), out_strip(want), label = label)
      unlink(file)
    }
  }
})

test_that("the GeoPackage opens with sf and the handle reads rows and columns", {
  skip_if_not_installed("sf")
  f <- out_fixture()
  want <- local_gstar(f$x, f$w, nsim = 99, seed = 3, threads = 2)
  file <- tempfile(fileext = ".gpkg")
  on.exit(unlink(file), add = TRUE)
  h <- local_gstar(f$x, f$w, nsim = 99, seed = 3, threads = 2, output = file)
  # What a GIS sees: one row per observation, the ids, the labels of the classes.
  layers <- sf::st_layers(file)
  expect_identical(layers$name, basename(sub("\\.gpkg$", "", file)))
  plain <- suppressWarnings(sf::st_read(file, quiet = TRUE))
  expect_identical(plain$id, f$w$region_id)
  expect_identical(plain$cluster, as.character(want$cluster))
  expect_identical(plain$p_value, want$p_value)
  expect_identical(plain$bin, want$bin)
  # The handle.
  expect_identical(dim(h), dim(want))
  expect_identical(names(h), names(want))
  expect_identical(h$z, want$z)
  expect_identical(h$hotspot, want$hotspot)
  rows <- c(700L, 3L, 41L, 41L + 24L)
  expect_identical(out_strip(read_output(h, c("statistic", "cluster"), rows)),
                   out_strip(want[rows, c("statistic", "cluster")]))
  expect_identical(out_strip(h[rows, c("p_value", "bin")]),
                   out_strip(want[rows, c("p_value", "bin")]))
  expect_identical(out_strip(h[rows, ]), out_strip(want[rows, ]))
  expect_identical(nrow(read_output(h, rows = integer(0))), 0L)
  expect_output(print(h), "local G\\*, 720 observations")
  expect_output(print(h), basename(file), fixed = TRUE)
  expect_error(read_output(h, "nothing"), class = "tarnwick_error_values")
  expect_error(read_output(h, rows = 721), class = "tarnwick_error_values")
  # A file that exists is replaced only with overwrite = TRUE.
  expect_error(local_gstar(f$x, f$w, nsim = 9, seed = 3, threads = 1, output = file),
               class = "tarnwick_error_argument")
  h2 <- local_gstar(f$x, f$w, nsim = 19, seed = 3, threads = 1, output = file,
                    overwrite = TRUE)
  expect_identical(out_strip(as.data.frame(h2)),
                   out_strip(local_gstar(f$x, f$w, nsim = 19, seed = 3, threads = 1)))
  # No temporary file is left beside it.
  expect_identical(list.files(dirname(file), pattern = "-tarnwick-", all.files = TRUE),
                   character(0))
})

test_that("obs writes the requested rows in the order of their positions", {
  skip_if_not_installed("sf")
  f <- out_fixture()
  obs <- c(600L, 5L, 77L, 78L, 300L)
  want <- local_g(f$x, f$w, nsim = 49, seed = 2, threads = 1, obs = sort(obs))
  file <- tempfile(fileext = ".gpkg")
  on.exit(unlink(file), add = TRUE)
  h <- local_g(f$x, f$w, nsim = 49, seed = 2, threads = 1, obs = obs, output = file)
  expect_identical(out_strip(as.data.frame(h)), out_strip(want))
  expect_identical(out_strip(h[2:3, ]), out_strip(want[2:3, ]))
  # Without region ids the rows are named by their positions, as in the result.
  plain <- f$w
  plain$region_id <- NULL
  want <- local_g(f$x, plain, nsim = 49, seed = 2, threads = 1, obs = sort(obs))
  unlink(file)
  h <- local_g(f$x, plain, nsim = 49, seed = 2, threads = 1, obs = obs, output = file)
  expect_identical(out_strip(as.data.frame(h)), out_strip(want))
  expect_identical(out_strip(h[c(4, 1), ]), out_strip(want[c(4, 1), ]))
})

test_that("a raster result is a GeoTIFF, one file for any chunking and threads, read by terra", {
  skip_if_not_installed("terra")
  on.exit(options(tarnwick.chunk_size = NULL), add = TRUE)
  v <- ((seq_len(41 * 29) * 7919) %% 97) / 10 + 1
  v[c(5, 60, 61, 900)] <- NA
  r <- terra::rast(nrows = 41, ncols = 29, vals = v)
  want <- local_gstar(r, "rook", nsim = 49, seed = 5, threads = 1)
  files <- character(0)
  on.exit(unlink(c(files, paste0(files, ".aux.xml"))), add = TRUE)
  for (run in list(list(NULL, 1), list(50, 2), list(29 * 3 + 1, 3))) {
    options(tarnwick.chunk_size = run[[1]])
    file <- tempfile(fileext = ".tif")
    files <- c(files, file)
    got <- local_gstar(r, "rook", nsim = 49, seed = 5, threads = run[[2]], output = file)
    expect_s4_class(got, "SpatRaster")
    expect_identical(terra::sources(got), normalizePath(file))
  }
  sums <- unname(tools::md5sum(files))
  expect_identical(sums, rep(sums[1], length(sums)))
  back <- terra::rast(files[1])
  expect_identical(names(back), names(want))
  a <- terra::values(back)
  b <- terra::values(want)
  # The no-data cells, then every other value's bits (8-byte floats on disk).
  expect_identical(is.na(a), is.na(b))
  expect_identical(a[!is.na(a)], as.double(b[!is.na(b)]))
  expect_identical(terra::levels(back)[[terra::nlyr(back)]],
                   terra::levels(want)[[terra::nlyr(want)]])
  expect_identical(terra::coltab(back)[[terra::nlyr(back)]],
                   terra::coltab(want)[[terra::nlyr(want)]])
})

test_that("a GeoTIFF of many blocks is the same file for any chunking", {
  skip_if_not_installed("terra")
  on.exit(options(tarnwick.chunk_size = NULL), add = TRUE)
  # 300 rows of 1,000 cells: written in blocks of 65 rows, chunks that end inside rows.
  v <- ((seq_len(3e5) * 7919) %% 1009) / 100 + 1
  r <- terra::rast(nrows = 300, ncols = 1000, vals = v)
  want <- terra::values(local_g(r, "rook", nsim = 9, seed = 2, threads = 2))
  files <- tempfile(fileext = c(".tif", ".tif", ".tif"))
  on.exit(unlink(c(files, paste0(files, ".aux.xml"))), add = TRUE)
  runs <- list(list(NULL, 2), list(7777, 1), list(123457, 3))
  for (k in seq_along(runs)) {
    options(tarnwick.chunk_size = runs[[k]][[1]])
    local_g(r, "rook", nsim = 9, seed = 2, threads = runs[[k]][[2]], output = files[k])
  }
  sums <- unname(tools::md5sum(files))
  expect_identical(sums, rep(sums[1], 3))
  a <- terra::values(terra::rast(files[2]))
  expect_identical(is.na(a), is.na(want))
  expect_identical(a[!is.na(a)], as.double(want[!is.na(want)]))
})

test_that("futures write the same files, and a resumed call from a checkpoint too", {
  skip_if_not_installed("future")
  skip_if_not_installed("sf")
  skip_if_not_installed("terra")
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  on.exit(options(tarnwick.chunk_size = NULL), add = TRUE)
  f <- out_fixture()
  want <- local_geary(f$x, f$w, nsim = 49, seed = 9, threads = 1)
  ckpt <- tempfile("ckpt")
  files <- tempfile(fileext = c(".gpkg", ".gpkg", ".tif", ".tif", ".tif"))
  on.exit(unlink(c(ckpt, files, paste0(files, ".aux.xml")), recursive = TRUE), add = TRUE)
  options(tarnwick.chunk_size = 100)
  h <- suppressMessages(local_geary(f$x, f$w, nsim = 49, seed = 9, backend = "future",
                                    checkpoint = ckpt, output = files[1]))
  expect_identical(out_strip(as.data.frame(h)), out_strip(want))
  kept <- list.files(ckpt, full.names = TRUE)
  expect_length(kept, 8L)
  # Some chunks lost (the first among them): the resumed call computes them and writes
  # the same rows.
  unlink(kept[c(1, 4, 5)])
  h2 <- suppressMessages(local_geary(f$x, f$w, nsim = 49, seed = 9, backend = "future",
                                     checkpoint = ckpt, output = files[2]))
  expect_identical(out_strip(as.data.frame(h2)), out_strip(want))
  expect_identical(attr(as.data.frame(h2), "workers")$observations,
                   attr(as.data.frame(h), "workers")$observations)
  # A raster through futures and a resume: the GeoTIFF of the single process, byte for byte.
  r <- terra::rast(nrows = 24, ncols = 30, vals = f$x)
  terra::rast(local_gstar(r, "rook", nsim = 49, seed = 1, threads = 2, output = files[3]))
  ckpt2 <- tempfile("ckpt")
  on.exit(unlink(ckpt2, recursive = TRUE), add = TRUE)
  suppressMessages(local_gstar(r, "rook", nsim = 49, seed = 1, backend = "future",
                               checkpoint = ckpt2, output = files[4]))
  unlink(list.files(ckpt2, full.names = TRUE)[c(2, 3)])
  suppressMessages(local_gstar(r, "rook", nsim = 49, seed = 1, backend = "future",
                               checkpoint = ckpt2, output = files[5]))
  sums <- unname(tools::md5sum(files[3:5]))
  expect_identical(sums, rep(sums[1], 3))
})

test_that("a call that fails writes nothing under the file's name", {
  skip_if_not_installed("sf")
  f <- out_fixture()
  file <- tempfile(fileext = ".gpkg")
  # A value that is no number stops the call before any chunk, an interrupt of the
  # write after some: neither leaves a file.
  expect_error(local_gstar(as.character(f$x), f$w, nsim = 9, threads = 1, output = file),
               class = "tarnwick_error_values")
  expect_false(file.exists(file))
  options(tarnwick.chunk_size = 100)
  on.exit(options(tarnwick.chunk_size = NULL), add = TRUE)
  calls <- 0L
  trace_env <- asNamespace("tarnwick")
  real <- get("chunk_result", envir = trace_env)
  stopper <- function(...) {
    calls <<- calls + 1L
    if (calls == 3L) stop("stopped on purpose")
    real(...)
  }
  unlockBinding("chunk_result", trace_env)
  assign("chunk_result", stopper, envir = trace_env)
  on.exit({
    assign("chunk_result", real, envir = trace_env)
    lockBinding("chunk_result", trace_env)
  }, add = TRUE)
  expect_error(local_gstar(f$x, f$w, nsim = 9, threads = 1, output = file), "on purpose")
  expect_identical(calls, 3L)
  expect_false(file.exists(file))
  expect_identical(list.files(dirname(file), pattern = "-tarnwick-", all.files = TRUE),
                   character(0))
})
