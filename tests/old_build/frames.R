# A table of user calls over every statistic, written to the file given as the first
# argument: local Moran (and bivariate), Geary (and multivariate), G, G* (own value
# drawn, held, the analytical z), join counts and co-location, rates, the global tests
# and correlograms, rasters, space-time cubes and emerging hot spots, and futures in
# chunks, under every alternative, both p-value rules, adjustments and subsets. Run once
# with an older build of the package and once with this one (tools/check.d/old_frames.sh):
# the two files must hold identical() results. Objects that hold a pointer (a terra
# SpatRaster) are kept as their values, and the workers' report (processes, memory,
# times) is left out: the rest of every result, attributes included, is compared.
args <- commandArgs(trailingOnly = TRUE)
suppressMessages(library(tarnwick))
options(tarnwick.threads = NULL)

# A rook grid of 12 x 12 with values that tie, some missing; a binary variable and a
# second, a matrix of two variables; counts and populations of rates.
nr <- 12
n <- nr * nr
w <- grid_weights(nr, nr, type = "rook")
wq <- grid_weights(nr, nr)
i <- seq_len(n)
x <- ((i * 7919) %% 101) / 10 + rep(c(0, 3), each = n / 2)
x[c(5, 77)] <- NA
y <- ((i * 104729) %% 37) / 5 - 3
pos <- ((i * 31) %% 17) + 1 + 4 * (i %% nr > 6)
ones <- as.integer(((i * 13) %% 7 < 2) | (i %% nr < 3 & i < n / 2))
other <- as.integer((i * 5) %% 11 < 3)
other[ones == 1 & other == 1] <- 0L
both <- cbind(a = as.integer((i * 3) %% 5 < 2), b = as.integer((i * 7) %% 4 < 2))
events <- (i * 17) %% 9
population <- 200 + ((i * 101) %% 700)

calls <- list()
# A call under futures, in chunks of `size` observations.
chunked <- function(size, expr) {
  old <- options(tarnwick.chunk_size = size)
  on.exit(options(old))
  expr
}
add <- function(name, expr) calls[[name]] <<- substitute(expr)
rules <- expand.grid(alternative = c("two.sided", "greater", "less"), mid_p = c(TRUE, FALSE),
                     stringsAsFactors = FALSE)
locals <- list(
  moran = quote(local_moran(x, w, nsim = 199, seed = 11)),
  moran_bv = quote(local_moran_bv(x, y, wq, nsim = 199, seed = 12)),
  geary = quote(local_geary(x, w, nsim = 199, seed = 13)),
  geary_mv = quote(local_geary_mv(cbind(x, y), wq, nsim = 199, seed = 14)),
  g = quote(local_g(pos, w, nsim = 199, seed = 15)),
  g_analytical = quote(local_g(pos, w, inference = "analytical")),
  gstar_drawn = quote(local_gstar(pos, wq, nsim = 199, seed = 16)),
  gstar_held = quote(local_gstar(pos, wq, nsim = 199, seed = 16, inference = "held")),
  gstar_analytical = quote(local_gstar(pos, wq, inference = "analytical")),
  join_count = quote(local_join_count(ones, wq, nsim = 199, seed = 17)),
  join_count_bv = quote(local_join_count_bv(ones, other, wq, nsim = 199, seed = 18)),
  colocation = quote(local_colocation(both, wq, nsim = 199, seed = 19))
)
for (nm in names(locals)) {
  for (r in seq_len(nrow(rules))) {
    cl <- locals[[nm]]
    cl$alternative <- rules$alternative[r]
    cl$mid_p <- rules$mid_p[r]
    calls[[paste(nm, rules$alternative[r], rules$mid_p[r])]] <- cl
  }
  # Adjusted p-values, other levels and alpha, a subset, two threads.
  cl <- locals[[nm]]
  cl$p_adjust <- "fdr"
  cl$alpha <- 0.2
  cl$levels <- c(0.01, 0.05, 0.1)
  calls[[paste(nm, "fdr")]] <- cl
  cl <- locals[[nm]]
  cl$obs <- c(70, 2, 33, 144, 5)
  cl$threads <- 2
  calls[[paste(nm, "obs")]] <- cl
}
add("moran unscaled", local_moran(x, w, nsim = 99, seed = 3, scale = FALSE))
add("geary unscaled", local_geary(x, w, nsim = 99, seed = 3, scale = FALSE))
add("moran no draws", local_moran(x, w, nsim = 0, seed = 3))
add("geary one draw", local_geary(x, w, nsim = 1, seed = 3))

# Rates.
add("rate", local_moran_rate(events, population, w, nsim = 199, seed = 21))
add("rate published less", local_moran_rate(events, population, w, nsim = 199, seed = 21,
                                            eb_rule = "published", alternative = "less"))
add("eb local rates", eb_local_rates(events, population, w))

# The global tests and correlograms.
for (alt in c("two.sided", "greater", "less")) for (mid in c(TRUE, FALSE)) {
  calls[[paste("global moran", alt, mid)]] <- bquote(
    global_moran(x, w, nsim = 199, seed = 31, alternative = .(alt), mid_p = .(mid)))
  calls[[paste("global geary", alt, mid)]] <- bquote(
    global_geary(x, w, nsim = 199, seed = 32, alternative = .(alt), mid_p = .(mid)))
  calls[[paste("global g", alt, mid)]] <- bquote(
    global_g(pos, w, nsim = 199, seed = 33, alternative = .(alt), mid_p = .(mid)))
}
add("global join count", global_join_count(ones, wq, nsim = 199, seed = 34))
add("global join count factor", global_join_count(factor(pos %% 3), wq, nsim = 199, seed = 34,
                                                  alternative = "less"))
add("correlogram moran", correlogram(x, w, order = 3, nsim = 99, seed = 35))
add("correlogram geary", correlogram(x, w, order = 3, nsim = 99, seed = 35,
                                     statistic = "geary"))
add("spatial lag", spatial_lag(x, w))

# Rasters: terra's elevation example, every local statistic on it.
if (requireNamespace("terra", quietly = TRUE)) {
  elev <- terra::rast(system.file("ex/elev.tif", package = "terra"))
  add("raster moran", local_moran(elev, nsim = 19, seed = 41))
  add("raster geary less", local_geary(elev, nsim = 19, seed = 42, alternative = "less"))
  add("raster g", local_g(elev, nsim = 19, seed = 43, alternative = "greater"))
  add("raster gstar", local_gstar(elev, nsim = 19, seed = 44))
  add("raster gstar analytical", local_gstar(elev, inference = "analytical"))
  add("raster join count", local_join_count(elev > 400, nsim = 19, seed = 45))
  add("raster moran bv", local_moran_bv(elev, sqrt(elev), nsim = 19, seed = 46))
}

# Space-time cubes and emerging hot spots: 25 sites over 8 years, a planted hot spot.
d <- expand.grid(site = 1:25, year = 2001:2008)
d$count <- ((d$site * 7 + d$year * 3) %% 11) + ifelse(d$site %in% c(7, 8, 12, 13), 8, 0) +
  ifelse(d$site %in% c(7, 8) & d$year > 2004, 6, 0)
cube <- spacetime_cube(d, "site", "year", "count", weights = grid_weights(5, 5))
add("cube", cube)
for (window in c("neighbourhood", "cube", "step")) {
  calls[[paste("gstar spacetime", window)]] <- bquote(
    local_gstar_spacetime(cube, window = .(window), nsim = 99, seed = 51))
  calls[[paste("moran spacetime", window)]] <- bquote(
    local_moran_spacetime(cube, window = .(window), nsim = 99, seed = 52))
}
add("gstar spacetime fdr", local_gstar_spacetime(cube, nsim = 99, seed = 51, p_adjust = "fdr",
                                                 alpha = 0.2))
add("moran spacetime fdr", local_moran_spacetime(cube, nsim = 99, seed = 52, p_adjust = "fdr",
                                                 alpha = 0.2))
add("gstar spacetime analytical", local_gstar_spacetime(cube, inference = "analytical"))
add("emerging", emerging_hotspots(cube, nsim = 99, seed = 53))
add("emerging k2", emerging_hotspots(cube, k = 2, nsim = 99, seed = 53))
add("outliers", spacetime_outliers(cube, nsim = 99, seed = 54))

# Futures in chunks, two workers: the bits of one call.
if (requireNamespace("future", quietly = TRUE)) {
  add("future moran", chunked(40, local_moran_bv(x, y, wq, nsim = 199, seed = 61,
                                                 backend = "future")))
  add("future geary greater", chunked(50, local_geary(x, w, nsim = 199, seed = 62,
                                                      backend = "future",
                                                      alternative = "greater")))
  add("future gstar", chunked(30, local_gstar(pos, wq, nsim = 199, seed = 63,
                                              backend = "future", mid_p = FALSE)))
  add("future join count", chunked(60, local_join_count(ones, wq, nsim = 199, seed = 64,
                                                        backend = "future",
                                                        alternative = "less")))
  add("future g obs", chunked(7, local_g(pos, w, nsim = 199, seed = 65, backend = "future",
                                         obs = seq(3, n, by = 5))))
}

# What is compared: SpatRasters as their values, names, categories and geometry; the
# workers' report left out, and the threads of a global test (the builds up to 8493735
# recorded the threads asked for, this one the team that ran); everything else as
# it is, attributes included.
keep <- function(v) {
  if (inherits(v, c("tarnwick_global", "tarnwick_joincount"))) v$threads <- NULL
  if (inherits(v, "SpatRaster"))
    return(list(raster = TRUE, names = names(v), values = terra::values(v),
                levels = terra::levels(v), extent = as.vector(terra::ext(v)),
                crs = terra::crs(v)))
  at <- attributes(v)
  at$workers <- NULL
  if (is.list(v) && !is.data.frame(v)) v <- lapply(v, keep)
  for (a in setdiff(names(at), c("names", "row.names", "class", "dim", "dimnames", "levels")))
    at[[a]] <- keep(at[[a]])
  attributes(v) <- at
  v
}

if (requireNamespace("future", quietly = TRUE)) future::plan(future::multisession, workers = 2)
results <- list()
for (nm in names(calls)) {
  # Two threads unless the call says otherwise; the warnings are not the subject here.
  cl <- calls[[nm]]
  if (is.call(cl) && is.null(cl$threads) && grepl("^(local_|global_|correlogram)",
                                                  as.character(cl[[1]])[1]))
    cl$threads <- 2
  # A call without a seed draws one from R's stream.
  set.seed(20261219)
  results[[nm]] <- keep(suppressWarnings(suppressMessages(eval(cl))))
}
if (requireNamespace("future", quietly = TRUE)) future::plan(future::sequential)
saveRDS(results, args[1])
cat(length(results), "results\n")
