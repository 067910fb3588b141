# Fixtures for the tests of the five .Call routines: neighbour graphs in zero-based
# compressed-row form, default arguments, and one caller for any routine.

# The routines' argument layouts, result names and clearable codes: the package's table.
routine_table <- tarnwick:::routine_table
# The five routines whose every processed observation has a test; the join count (which
# tests only observations whose indicator is 1) has its own tests in test-join-count.R, and
# LOSH (upper tail; its second argument the exponent of the residuals) in test-losh.R.
routines <- setdiff(names(routine_table), c("r_localjc", "r_losh"))

# Zero-based CSR from a list of zero-based neighbour vectors (and optional weights).
as_csr <- function(nb, wt = lapply(nb, function(v) rep(1, length(v)))) {
  list(row_ptr = as.integer(c(0, cumsum(lengths(nb)))),
       col_idx = as.integer(unlist(nb)),
       weights = as.numeric(unlist(wt)))
}

# Queen contiguity on an nr x nc grid, observations numbered row by row, neighbours
# ascending. Returns the neighbour list; pass it to as_csr().
queen_nb <- function(nr, nc = nr) {
  nb <- vector("list", nr * nc)
  for (r in seq_len(nr) - 1L) for (c in seq_len(nc) - 1L) {
    rr <- r + rep(-1:1, each = 3)
    cc <- c + rep(-1:1, times = 3)
    keep <- rr >= 0 & rr < nr & cc >= 0 & cc < nc & !(rr == r & cc == c)
    nb[[r * nc + c + 1L]] <- sort(as.integer(rr[keep] * nc + cc[keep]))
  }
  nb
}

queen_grid <- function(nr, nc = nr) as_csr(queen_nb(nr, nc))

# Integer-valued variables, so that permuted values tie with observed ones. x has both
# signs and a positive total; y has both signs.
test_x <- function(n) as.numeric((seq_len(n) * 3L) %% 8L) - 3
test_y <- function(n) as.numeric((seq_len(n) * 2L) %% 7L) - 3

# Every argument of `routine`, in its order: a graph (default a 4 x 4 queen grid), the
# test variables and settings, each replaceable by name (a NULL replacement is kept).
routine_args <- function(routine, ..., graph = queen_grid(4)) {
  n <- length(graph$row_ptr) - 1L
  args <- list(row_ptr = graph$row_ptr, col_idx = graph$col_idx, weights = graph$weights,
               x = test_x(n), y = test_y(n), x_list = list(test_x(n), test_y(n)),
               na_flag = integer(n), nperm = 99L, seed = 42, nthreads = 1L,
               alpha = 0.05, mid_p = FALSE)
  over <- list(...)
  stopifnot(all(names(over) %in% names(args)))
  args[names(over)] <- over
  args[routine_table[[routine]]$args]
}

# .Call of `routine` with a full argument list from routine_args().
dot_call <- function(routine, args) {
  do.call(.Call, c(list(routine), unname(args), list(PACKAGE = "tarnwick")))
}

# The routine with routine_args(routine, ..., graph = graph).
invoke <- function(routine, ..., graph = queen_grid(4)) {
  dot_call(routine, routine_args(routine, ..., graph = graph))
}

# A 5 x 5 queen grid with one observation of each awkward kind, at these one-based
# positions (as R indexes the results): 1 excluded, 5 with an empty row, 21 with a row
# holding only itself, and 13 (the centre, eight usable neighbours) with weights that
# total exactly 0. `nb` holds the zero-based neighbour lists.
awkward <- local({
  nb <- queen_nb(5)
  wt <- lapply(nb, function(v) rep(1, length(v)))
  nb[[5]] <- integer(0); wt[[5]] <- numeric(0)
  nb[[21]] <- 20L; wt[[21]] <- 1
  wt[[13]] <- rep(c(1, -1), 4)
  na_flag <- integer(25); na_flag[1] <- 1L
  list(graph = as_csr(nb, wt), nb = nb, na_flag = na_flag, excluded = 1L, empty = 5L,
       self_only = 21L, zero_total = 13L)
})

invoke_awkward <- function(routine, ...) {
  invoke(routine, na_flag = awkward$na_flag, ..., graph = awkward$graph)
}

# The largest double below a positive normal x.
next_down <- function(x) {
  e <- floor(log2(x))
  step <- 2^(e - 52)
  if (x == 2^e) step <- step / 2
  x - step
}

# An independent copy of an R object (plain assignment would share the memory).
deep_copy <- function(v) unserialize(serialize(v, NULL))
