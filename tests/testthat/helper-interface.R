# Fixtures for the tests of the user functions: one small graph in every input form the
# package accepts, and a direct caller of the registered routines to compare with.

# A 5 x 5 rook grid plus one island (observation 26), as one-based neighbour vectors.
iface_nb_list <- function() {
  nr <- 5L
  nb <- vector("list", nr * nr + 1L)
  for (r in 0:(nr - 1L)) for (c in 0:(nr - 1L)) {
    rr <- c(r - 1L, r, r, r + 1L)
    cc <- c(c, c - 1L, c + 1L, c)
    ok <- rr >= 0L & rr < nr & cc >= 0L & cc < nr
    nb[[r * nr + c + 1L]] <- sort(as.integer(rr[ok] * nr + cc[ok] + 1L))
  }
  nb[[26L]] <- integer(0)
  nb
}

# Unequal weights so that a graph that mixes up rows or entries shows it.
iface_weight_of <- function(i, j) 1 + ((3 * i + 7 * j) %% 5) / 4

iface_dense <- function() {
  nb <- iface_nb_list()
  m <- matrix(0, length(nb), length(nb))
  for (i in seq_along(nb)) for (j in nb[[i]]) m[i, j] <- iface_weight_of(i, j)
  dimnames(m) <- list(paste0("r", seq_along(nb)), paste0("r", seq_along(nb)))
  m
}

# spdep's own form of the same graph: the island as a single 0L.
iface_spdep_nb <- function() {
  nb <- iface_nb_list()
  nb[lengths(nb) == 0L] <- list(0L)
  structure(nb, class = "nb", region.id = paste0("r", seq_along(nb)))
}

iface_listw <- function() {
  nb <- iface_spdep_nb()
  wts <- lapply(seq_along(nb), function(i)
    if (identical(nb[[i]], 0L)) NULL else iface_weight_of(i, nb[[i]]))
  structure(list(style = "custom", neighbours = nb, weights = wts),
            class = c("listw", "nb"), region.id = attr(nb, "region.id"))
}

iface_x <- function(n = 26L) as.numeric((seq_len(n) * 7L) %% 11L) - 4
iface_y <- function(n = 26L) as.numeric((seq_len(n) * 5L) %% 9L) + 0.5

# The registered routine called directly on a prepared graph, with the same settings the
# user function sends, to compare the user function with.
# With `obs`, the routine's subset form for those observations (with the tail counts).
iface_routine <- function(routine, w, data, na_flag, nsim = 99L, seed = 5, threads = 1L,
                          alpha = 0.05, mid_p = FALSE, obs = NULL) {
  if (!is.null(obs)) routine <- paste0(routine, "_obs")
  args <- c(list(w$row_ptr, w$col_idx, w$weights), data,
            list(as.integer(na_flag), as.integer(nsim), as.double(seed),
                 as.integer(threads), as.double(alpha), mid_p),
            if (!is.null(obs)) list(as.integer(obs)))
  do.call(.Call, c(list(routine), args, list(PACKAGE = "tarnwick")))
}

iface_standardise <- function(v) (v - mean(v)) / stats::sd(v)
