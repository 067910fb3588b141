# Shared pieces of the R-level benchmarks: graphs in compressed-row form, values, the calls
# into tarnwick, and the process's memory counters.

# Queen-contiguity grid of nr x nc = n cells, binary weights. Entries of a row in the order
# (dr, dc) = (-1,-1), (-1,0), ..., (1,1), as the native benchmark builds them. Memory-lean
# enough for n = 10^7 (one n x 8 index matrix at a time).
grid_shape <- function(n) {
  d <- seq_len(floor(sqrt(n)))
  r <- max(d[n %% d == 0])
  c(nr = r, nc = n %/% r)
}

queen_grid <- function(n) {
  s <- grid_shape(n)
  nr <- s[["nr"]]; nc <- s[["nc"]]
  idx <- seq_len(n) - 1L
  r <- idx %/% nc; c <- idx %% nc
  M <- matrix(NA_integer_, nrow = 8L, ncol = n)
  k <- 0L
  for (dr in -1:1) for (dc in -1:1) {
    if (dr == 0L && dc == 0L) next
    k <- k + 1L
    ok <- r + dr >= 0L & r + dr < nr & c + dc >= 0L & c + dc < nc
    M[k, ok] <- as.integer((r[ok] + dr) * nc + c[ok] + dc)
  }
  rm(r, c, idx)
  card <- colSums(!is.na(M))
  col_idx <- M[!is.na(M)]          # column-major: row by row, entries in (dr, dc) order
  rm(M)
  list(n = as.integer(n), row_ptr = c(0L, cumsum(as.integer(card))), col_idx = col_idx,
       weights = rep(1, length(col_idx)), label = sprintf("grid %dx%d", nr, nc))
}

# Compressed-row graph of an spdep nb object with binary weights (no-neighbour rows empty).
nb_graph <- function(nb, label) {
  card <- spdep::card(nb)
  col_idx <- as.integer(unlist(lapply(nb, function(v) v[v > 0L]))) - 1L
  list(n = length(nb), row_ptr = c(0L, cumsum(as.integer(card))), col_idx = col_idx,
       weights = rep(1, length(col_idx)), label = label)
}

# The data sets: a grid size, or a real irregular graph from spData with its own variables.
#   elect80: 3,107 US counties, queen contiguity (e80_queen), 1980 election covariates
#   house:   25,357 house sales in Lucas County, Ohio, the LO_nb graph, sale attributes
load_data <- function(what) {
  if (grepl("^[0-9]+$", what)) {
    n <- as.integer(what)
    g <- queen_grid(n)
    set.seed(1)
    vars <- lapply(1:5, function(v) runif(n, -1, 1))
    return(list(g = g, vars = vars))
  }
  e <- new.env()
  if (what == "elect80") {
    utils::data("elect80", package = "spData", envir = e)
    d <- e$elect80@data
    g <- nb_graph(e$e80_queen, "elect80 counties (queen)")
    cols <- c("pc_turnout", "pc_college", "pc_homeownership", "pc_income", "pc_turnout")
  } else if (what == "house") {
    utils::data("house", package = "spData", envir = e)
    d <- e$house@data
    g <- nb_graph(e$LO_nb, "Lucas County house sales (LO_nb)")
    cols <- c("price", "TLA", "yrbuilt", "frontage", "depth")
  } else stop("unknown data set ", what)
  vars <- lapply(cols, function(cn) as.double(scale(d[[cn]])))
  list(g = g, vars = vars)
}

stat_nvar <- function(stat) if (startsWith(stat, "mgeary")) as.integer(sub("mgeary", "", stat)) else 1L

# One inference call through the package's exported functions (the user's path: graph
# validation, settings, both passes, the result data frame), or with BENCH_INTERFACE=call
# straight through the registered routine.
tw_interface <- if (Sys.getenv("BENCH_INTERFACE") == "call") ".Call" else "exported"

tw_weights <- function(g) {
  structure(list(n = g$n, row_ptr = g$row_ptr, col_idx = g$col_idx, weights = g$weights,
                 region_id = NULL, source = g$label), class = "tarnwick_weights")
}

tw_run <- function(stat, g, vars, nsim, threads, seed = 123456789) {
  nsim <- as.integer(nsim); threads <- as.integer(threads)
  if (tw_interface == "exported") {
    w <- tw_weights(g)
    return(switch(stat,
      bimoran = tarnwick::local_moran_bv(vars[[1]], vars[[2]], w, nsim = nsim, seed = seed,
                                         threads = threads),
      geary = tarnwick::local_geary(vars[[1]], w, nsim = nsim, seed = seed, threads = threads),
      g = tarnwick::local_g(vars[[1]], w, nsim = nsim, seed = seed, threads = threads),
      gstar = tarnwick::local_gstar(vars[[1]], w, nsim = nsim, seed = seed, threads = threads),
      tarnwick::local_geary_mv(vars[seq_len(stat_nvar(stat))], w, nsim = nsim, seed = seed,
                               threads = threads)))
  }
  statistic <- switch(stat, bimoran = "moran_bv", geary = "geary", g = "g", gstar = "gstar",
                      "geary_mv")
  routine <- tarnwick:::routine_of(statistic)
  data <- tarnwick:::routine_table[[routine]]$data
  args <- list(g$row_ptr, g$col_idx, g$weights)
  args <- c(args, if (identical(data, "x_list")) list(vars[seq_len(stat_nvar(stat))])
                  else vars[seq_along(data)])
  args <- c(args, list(integer(g$n), nsim, as.double(seed), threads, 0.05, FALSE))
  do.call(.Call, c(list(routine), args, list(PACKAGE = "tarnwick")))
}

# p-values of a result from either interface.
tw_pvalues <- function(res) if (is.data.frame(res)) res$p_raw else res$p_val

proc_status_kb <- function(field) {
  s <- readLines("/proc/self/status")
  l <- s[startsWith(s, paste0(field, ":"))]
  as.numeric(strsplit(trimws(sub(paste0(field, ":"), "", l)), " +")[[1]][1])
}

# Resets the peak resident size to the current one (Linux: "5" into clear_refs), so that a
# later VmHWM reading is the peak of what ran in between.
reset_hwm <- function() {
  ok <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE)
  ok
}

# Busy CPU seconds of the whole machine (all processes, /proc/stat) and of this process, to
# tell how many cores other work kept busy while a configuration ran.
machine_busy_s <- function() {
  v <- as.numeric(strsplit(readLines("/proc/stat", n = 1L), " +")[[1]][-1])
  sum(v[c(1:3, 6:8)]) / 100
}
own_cpu_s <- function() sum(proc.time()[c("user.self", "sys.self")])
