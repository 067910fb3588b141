# The spatial lag of a variable and locally smoothed rates: small helpers analysts use
# beside the statistics, vectorised over the graph's entries. Never change their inputs.

#' Spatial lag of a variable
#'
#' The weighted sum of each observation's neighbours' values, \eqn{[Wx]_i = \sum_j w_{ij}
#' x_j}{(Wx)_i = sum_j w_ij x_j}, with the weights as given (with row-standardised
#' weights, the mean of the neighbours), as `spdep::lag.listw()`.
#'
#' Diagonal entries are ignored, as everywhere in tarnwick. An observation without
#' neighbours gets `island` (`NA` by default; spdep's `zero.policy = TRUE` gives 0); a
#' missing neighbour value makes the lag missing, unless `na.rm = TRUE`, which leaves it
#' out (then the lag sums the other neighbours, with their weights as given).
#'
#' @param x Numeric vector, one value per observation.
#' @param weights Neighbours: anything [as_tarnwick_weights()] reads.
#' @param island Value for observations without neighbours.
#' @param na.rm Leave missing neighbour values out of the sum.
#' @return A numeric vector of the lags, one per observation.
#' @examples
#' w <- grid_weights(3, 3, type = "rook")
#' spatial_lag(1:9, w)
#' @export
spatial_lag <- function(x, weights, island = NA_real_, na.rm = FALSE) {
  graph <- as_tarnwick_weights(weights)
  x <- numeric_column(x, "x", graph$n)
  check_flag(na.rm)
  if (!is.numeric(island) || length(island) != 1L || is.object(island))
    tarnwick_error("`island` must be a single number (or NA).", describe_given(island),
                   arg = "island")
  row <- rep.int(seq_len(graph$n), diff(graph$row_ptr))
  col <- graph$col_idx + 1L
  off <- row != col
  contribution <- graph$weights[off] * as.vector(x)[col[off]]
  if (na.rm) contribution[is.na(contribution)] <- 0
  lag <- rep(as.double(island), graph$n)
  has <- tabulate(row[off], nbins = graph$n) > 0L
  lag[has] <- 0
  lag <- lag + tabulate_sum(row[off], contribution, graph$n)
  names(lag) <- graph$region_id
  lag
}

#' Local empirical Bayes smoothed rates
#'
#' Rates of small populations are noisy; local empirical Bayes smoothing (Marshall 1991)
#' pulls each raw rate towards the rate of its neighbourhood, the more the smaller its
#' population. For observation i and its neighbourhood \eqn{N_i} (its neighbours and
#' itself), with events \eqn{e_j}, populations \eqn{p_j} and raw rates \eqn{r_j = e_j /
#' p_j}:
#' \deqn{m_i = \frac{\sum_{N_i} e_j}{\sum_{N_i} p_j}, \quad s_i^2 = \frac{\sum_{N_i} p_j
#'   (r_j - m_i)^2}{\sum_{N_i} p_j}, \quad a_i = s_i^2 - \frac{m_i}{\bar p_i},}{m_i = sum
#'   e_j / sum p_j, s_i^2 = sum p_j (r_j - m_i)^2 / sum p_j, a_i = s_i^2 - m_i / mean p_j,}
#' \eqn{\bar p_i}{mean p_j} the mean population of the neighbourhood, \eqn{a_i} set to 0
#' when negative, and the smoothed rate
#' \deqn{\hat r_i = m_i + (r_i - m_i) \frac{a_i}{a_i + m_i / p_i}.}{r_i^ = m_i + (r_i -
#'   m_i) a_i / (a_i + m_i / p_i).}
#' These are the values of `spdep::EBlocal(events, population, nb, geoda = TRUE)` (the
#' variance of GeoDa). With `deviations = "own"` each neighbour's rate deviates from the
#' mean of its *own* neighbourhood, \eqn{s_i^2 = \sum_{N_i} p_j (r_j - m_j)^2 /
#' \sum_{N_i} p_j}{s_i^2 = sum p_j (r_j - m_j)^2 / sum p_j}: the values of spdep's
#' default `geoda = FALSE` (its reading of Bailey and Gatrell 1995). The raw rates and
#' the local means \eqn{m_i} are the same either way. (The global form,
#' shrinking to one mean rate, is the empirical Bayes standardisation of
#' [local_moran_rate()].)
#'
#' @param events Counts of events (cases, deaths), one per observation.
#' @param population Populations at risk, positive, one per observation.
#' @param weights Neighbours: anything [as_tarnwick_weights()] reads (only the pattern
#'   counts).
#' @param deviations `"local"` (default): the deviations of the neighbourhood's rates
#'   from its mean \eqn{m_i}, as Marshall and GeoDa; `"own"`: from each neighbour's own
#'   local mean \eqn{m_j}, as spdep's default.
#' @return A data frame with `raw` (the raw rates) and `estimate` (the smoothed rates),
#'   one row per observation.
#' @references
#' Bailey, T. C. and Gatrell, A. C. (1995). *Interactive Spatial Data Analysis*. Harlow:
#' Longman.
#'
#' Marshall, R. J. (1991). Mapping disease and mortality rates using empirical Bayes
#' estimators. *Journal of the Royal Statistical Society C*, 40(2), 283-294.
#' @examples
#' w <- grid_weights(5, 5, type = "queen")
#' pop <- rep(c(50, 5000), length.out = 25)
#' events <- round(pop * 0.01) + c(3, rep(0, 24))
#' head(eb_local_rates(events, pop, w))
#' @export
eb_local_rates <- function(events, population, weights, deviations = c("local", "own")) {
  if (identical(deviations, c("local", "own"))) deviations <- "local"
  deviations <- check_choice(deviations, c("local", "own"), arg = "deviations")
  graph <- as_tarnwick_weights(weights)
  e <- as.vector(numeric_column(events, "events", graph$n))
  p <- as.vector(numeric_column(population, "population", graph$n))
  bad <- function(arg, problem, which)
    tarnwick_error(paste0("`", arg, "` must be ", problem, "."),
                   paste0("It is not at ", numbered("observation", which), "."),
                   "Drop or recode those observations first.", kind = "values", arg = arg)
  if (any(!is.finite(p) | p <= 0))
    bad("population", "finite and positive", which(!is.finite(p) | p <= 0))
  if (any(!is.finite(e) | e < 0))
    bad("events", "finite and at least 0", which(!is.finite(e) | e < 0))
  n <- graph$n
  row <- rep.int(seq_len(n), diff(graph$row_ptr))
  col <- graph$col_idx + 1L
  off <- row != col
  # Each neighbourhood: the observation itself, then its neighbours.
  from <- c(seq_len(n), row[off])
  to <- c(seq_len(n), col[off])
  r <- e / p
  size <- tabulate(from, nbins = n)
  m <- tabulate_sum(from, e[to], n) / tabulate_sum(from, p[to], n)
  centre <- if (deviations == "local") m[from] else m[to]
  s2 <- tabulate_sum(from, p[to] * (r[to] - centre)^2, n) / tabulate_sum(from, p[to], n)
  a <- s2 - m / (tabulate_sum(from, p[to], n) / size)
  a[a < 0] <- 0
  estimate <- m + (r - m) * a / (a + m / p)
  data.frame(raw = r, estimate = estimate, row.names = graph$region_id)
}
