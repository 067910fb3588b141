# Rates with small denominators: the empirical Bayes standardisation of Assuncao and Reis
# (1999) and local Moran on the standardised rates.

#' Local Moran of rates, with empirical Bayes standardisation
#'
#' A raw rate events / population is noisy where the population is small: a county with
#' 300 births and 2 deaths has a rate of 6.7 per 1000, ten times that of a county with
#' 30,000 births and 20 deaths, on the evidence of two events. On a map of raw rates the
#' extreme values, and so the clusters of local Moran, are mostly the small populations.
#' `local_moran_rate()` first standardises each rate by the spread it would have if all
#' areas shared one underlying risk (Assuncao and Reis 1999), then runs [local_moran()] on
#' the standardised values, with the same inference, classes and options.
#'
#' With events \eqn{O_i}, populations \eqn{P_i}, rates \eqn{r_i = O_i / P_i} over the n
#' usable observations, the overall rate \eqn{b = \sum O_i / \sum P_i}{b = sum O / sum P},
#' \eqn{s^2 = \sum P_i (r_i - b)^2 / \sum P_i}{s2 = sum P_i (r_i - b)^2 / sum P} and
#' \eqn{a = s^2 - b / \bar P}{a = s2 - b / mean(P)}:
#' \deqn{z_i = \frac{r_i - b}{\sqrt{v_i}}, \quad v_i = a^+ + b / P_i,}{z_i = (r_i - b) /
#'   sqrt(v_i), v_i = max(a, 0) + b / P_i.}
#' The between-area variance \eqn{a} is a difference of two estimates and comes out
#' negative where the rates vary less than Poisson counts would (under-dispersed data):
#' kept, it would give areas variances far below the Poisson \eqn{b / P_i} and z-scores
#' inflated accordingly. By default (`eb_rule = "truncated"`) it is set to
#' \eqn{a^+ = \max(a, 0)}{max(a, 0)}, with a warning that says so; `eb_rule =
#' "published"` keeps \eqn{a} as the paper does and replaces only the \eqn{v_i} that are
#' not positive by \eqn{b / P_i}. The two agree whenever \eqn{a \ge 0}{a >= 0}. The result is
#' that of `local_moran(z, ...)` (with `scale = TRUE` z is standardised again, which
#' changes its scale but not its classes), with two more columns: `rate` (the raw rate
#' \eqn{r_i}) and `rate_z` (\eqn{z_i}).
#'
#' **Against spdep.** `spdep::EBImoran.mc()` (through `spdep::EBest()`) also sets
#' \eqn{a} to 0 when it is negative: the default rule gives its z-scores. On the North
#' Carolina SIDS data \eqn{a \ge 0}{a >= 0} and both rules agree. `attr(res, "eb")`
#' records a (as estimated, before truncation), b and the rule.
#'
#' @param events Non-negative numbers of events (cases, deaths), one per observation, or a
#'   one-layer `SpatRaster`. A missing value excludes the observation ("Missing").
#' @param population The population at risk, one positive number per observation (or a
#'   `SpatRaster` on the grid of `events`). A zero, negative or missing population is
#'   an error that names the observation; in a raster, cells where either layer is `NA`
#'   are excluded.
#' @param eb_rule How a negative between-area variance \eqn{a} is treated: `"truncated"`
#'   (the default) uses \eqn{\max(a, 0)}{max(a, 0)} and warns; `"published"` keeps
#'   \eqn{a} and replaces each \eqn{v_i \le 0}{v_i <= 0} by \eqn{b / P_i}.
#' @param weights The neighbour graph, as for [local_moran()] (an spdep `listw` or `nb`, a
#'   sparse or square matrix, [as_tarnwick_weights()], or an sf object meaning its queen
#'   contiguity), with one observation per element of `events`.
#' @param ... Further arguments of [local_moran()]: `nsim`, `seed`, `alpha`, `mid_p`,
#'   `p_adjust`, `alternative`, `threads`, `scale`, `obs`, `backend`.
#' @return A `"tarnwick_result"` of local Moran (see [local_statistics]) with the columns
#'   `rate` and `rate_z`.
#' @references
#' Assuncao, R. M. and Reis, E. A. (1999). A new proposal to adjust Moran's I for
#' population density. *Statistics in Medicine*, 18(16), 2147-2162.
#'
#' Anselin, L. (1995). Local indicators of spatial association - LISA. *Geographical
#' Analysis*, 27(2), 93-115.
#' @seealso [local_moran()] and [local_statistics] for the statistic and its rules,
#'   [join_counts] for 0/1 data, [tarnwick_result] for the result.
#' @examplesIf requireNamespace("spdep", quietly = TRUE) && requireNamespace("sf", quietly = TRUE)
#' nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
#' lw <- spdep::nb2listw(spdep::poly2nb(nc), style = "W")
#' res <- local_moran_rate(nc$SID74, nc$BIR74, lw, nsim = 199, seed = 1, threads = 1)
#' table(res$cluster)
#' @export
local_moran_rate <- function(events, population, weights,
                             eb_rule = c("truncated", "published"), ...) {
  eb_rule <- match_eb_rule(eb_rule)
  if (inherits(events, "SpatRaster"))
    return(raster_moran_rate(events, population, weights, eb_rule, ...))
  n <- length(events)
  ev <- rate_values(events, "events")
  pop <- rate_values(population, "population")
  if (length(pop) != n)
    tarnwick_error("`population` must have one value per value of `events`.",
                   paste0("`population` has ", length(pop), " values but `events` has ", n,
                          "."),
                   "Pass the population of each observation, in the order of `events`.",
                   kind = "values", arg = "population")
  bad <- which(is.na(pop) | pop <= 0 | is.infinite(pop))
  if (length(bad))
    tarnwick_error(if (any(is.infinite(pop[bad]))) "`population` must be positive and finite."
                   else "`population` must be positive.",
                   paste0(numbered("Observation", rate_labels(events, population, bad)),
                          if (length(bad) == 1L) " has " else " have ", "a population of ",
                          first_few(pop[bad], 3), "."),
                   "Give every observation a population above 0, or drop the others.",
                   kind = "values", arg = "population")
  neg <- which(!is.na(ev) & ev < 0)
  if (length(neg))
    tarnwick_error("`events` must not be negative.",
                   paste0(numbered("Observation", rate_labels(events, population, neg)),
                          if (length(neg) == 1L) " has" else " have", " a negative count."),
                   "Events are counts: 0 or more.", kind = "values", arg = "events")
  inf <- which(is.infinite(ev))
  if (length(inf))
    tarnwick_error("`events` must be finite.",
                   paste0(numbered("Observation", rate_labels(events, population, inf)),
                          if (length(inf) == 1L) " has " else " have ", "an infinite count."),
                   "Events are counts: give a number, or NA to leave an observation out.",
                   kind = "values", arg = "events")
  check_counts(ev, pop, rate_labels(events, population, seq_along(ev)), "Observation")
  eb <- eb_standardise(ev, pop, eb_rule)
  z <- eb$z
  names(z) <- names(events) %||% names(population)
  res <- rate_as_events(local_moran(z, weights, ...))
  obs <- list(...)$obs
  rows <- if (is.null(obs)) seq_len(n)
          else resolve_obs(obs, as_tarnwick_weights(weights), names(z))
  res <- attach_rates(res, ev / pop, z, eb, rows)
  attr(res, "call") <- match.call()
  res
}

# local_moran() runs on the standardised rates, which the user passed as `events`: an
# error that names `x` names `events`.
rate_as_events <- function(expr) {
  withCallingHandlers(expr, tarnwick_error = function(e) {
    if (!identical(e$argument, "x")) return()
    e$message <- gsub("`x`", "`events`", e$message, fixed = TRUE)
    e$argument <- "events"
    stop(e)
  })
}

# What events and populations must be beyond their signs: events that are not all 0 (there
# is no rate to compare), a warning for events above the population (a rate above 1) or
# that are not whole numbers (events are counts). `labels` name the observations (or
# cells, with `what`).
check_counts <- function(ev, pop, labels, what) {
  use <- !is.na(ev) & !is.na(pop)
  if (any(use) && all(ev[use] == 0))
    tarnwick_error("`events` must not all be 0.",
                   paste0("All ", sum(use), " usable counts of `events` are 0: every rate is ",
                          "0, and there is nothing to standardise or to compare."),
                   "Check that `events` holds the counts of events, not an empty column.",
                   kind = "values", arg = "events")
  list_of <- function(k) numbered(what, labels[k])
  above <- which(use & ev > pop)
  if (length(above))
    tarnwick_warning("`events` exceed `population`: rates above 1.",
                     paste0(list_of(above), if (length(above) == 1L) " has " else " have ",
                            "more events than population (", length(above), " in all)."),
                     "Events are usually counted among the population at risk: check the two.",
                     kind = "values", arg = "events")
  fractional <- which(use & ev != round(ev))
  if (length(fractional))
    tarnwick_warning("`events` should be counts: whole numbers.",
                     paste0(list_of(fractional), if (length(fractional) == 1L) " has " else
                              " have ", "a count that is not a whole number (",
                            length(fractional), " in all)."),
                     "The standardisation assumes counts of events.", kind = "values",
                     arg = "events")
}

# Rates and their empirical Bayes variances that a double can hold: a population so small
# that a rate or the spread of the rates overflows is an error, not a map of zeros.
check_standardised <- function(eb, ev) {
  use <- !is.na(ev)
  if (is.finite(eb$a) && is.finite(eb$b) && all(is.finite(eb$z[use])) &&
      all(is.finite(eb$rate[use])) && all(is.finite(eb$v))) return(invisible())
  tarnwick_error("`population` is too small: the rates overflow and cannot be standardised.",
                 paste0("events / population reaches ", format(max(eb$rate[use]), digits = 3),
                        ", and the spread of the rates is ", format(eb$a, digits = 3), "."),
                 paste("Give the populations in their units (persons, person-years),",
                       "not as tiny fractions."),
                 kind = "values", arg = "population")
}

# Events and populations as plain doubles; a data frame of one column is taken apart.
rate_values <- function(v, name) {
  v <- only_column(v, name)
  if (!is.numeric(v) || !is.null(dim(v)))
    tarnwick_error(paste0("`", name, "` must be a numeric vector."),
                   paste0("It is ", describe_value(v), "."), kind = "values", arg = name)
  as.double(v)
}

rate_labels <- function(events, population, pos) {
  ids <- names(events) %||% names(population)
  if (is.null(ids)) as.character(pos) else paste0(pos, " (\"", ids[pos], "\")")
}

match_eb_rule <- function(eb_rule) {
  choices <- c("truncated", "published")
  if (identical(eb_rule, choices)) return(choices[1])
  check_choice(eb_rule, choices, arg = "eb_rule")
}

# The Assuncao-Reis standardisation over the observations whose events are known; the
# others get NA. A negative a is set to 0 ("truncated", with a warning) or kept, with
# the non-positive variances replaced by b / P ("published").
eb_standardise <- function(events, population, eb_rule = "truncated") {
  use <- !is.na(events)
  O <- events[use]
  P <- population[use]
  r <- O / P
  b <- sum(O) / sum(P)
  s2 <- sum(P * (r - b)^2) / sum(P)
  a <- s2 - b / mean(P)
  if (eb_rule == "truncated" && isTRUE(a < 0)) {
    tarnwick_warning(
      "The between-area variance of the rates is estimated below 0 and set to 0.",
      paste0("a = ", format(a, digits = 3), ": the rates vary less than Poisson counts ",
             "with one common rate would (b = ", format(b, digits = 3), ")."),
      "eb_rule = \"published\" keeps a and replaces only the variances a + b / P_i <= 0.",
      kind = "rates", arg = "events")
    v <- b / P
  } else {
    v <- a + b / P
    low <- !is.na(v) & !(v > 0)
    v[low] <- (b / P)[low]
  }
  z <- rep(NA_real_, length(events))
  z[use] <- (r - b) / sqrt(v)
  rate <- rep(NA_real_, length(events))
  rate[use] <- r
  eb <- list(z = z, a = a, b = b, rate = rate, v = v)
  check_standardised(eb, events)
  list(z = z, a = a, b = b, rule = eb_rule)
}

attach_rates <- function(res, rate, z, eb, rows) {
  before <- res
  res$rate <- rate[rows]
  res$rate_z <- unname(z[rows])
  res <- keep_attributes(res, before)
  attr(res, "eb") <- list(a = eb$a, b = eb$b, rule = eb$rule)
  attr(res, "statistic_name") <- "local Moran of EB rates"
  res
}

raster_moran_rate <- function(events, population, weights, eb_rule = "truncated", ...) {
  need_packages("terra", "a SpatRaster input")
  if (!inherits(population, "SpatRaster") ||
      !isTRUE(terra::compareGeom(events, population, stopOnError = FALSE)))
    tarnwick_error("`population` must be a raster on the grid of `events`.",
                   if (!inherits(population, "SpatRaster"))
                     paste0("It is ", describe_value(population), ".")
                   else "Its extent, rows, columns or CRS differ from those of `events`.",
                   "Give both on the same grid: same extent, rows, columns and CRS.",
                   kind = "values", arg = "population")
  if (terra::nlyr(events) != 1L || terra::nlyr(population) != 1L)
    tarnwick_error("`events` and `population` must be rasters of one layer each.",
                   paste0("`events` has ", terra::nlyr(events), " layer",
                          if (terra::nlyr(events) != 1L) "s", " and `population` ",
                          terra::nlyr(population), "."),
                   "Pass one layer of each, for example events[[1]].", kind = "values",
                   arg = if (terra::nlyr(events) != 1L) "events" else "population")
  for (r in list(list(events, "events"), list(population, "population")))
    if (!terra::hasValues(r[[1]]))
      tarnwick_error(paste0("`", r[[2]], "` must be a raster with values."),
                     "It has cells but no values (a template, or a layer not yet computed).",
                     "Give the counts and populations as values of the rasters.",
                     kind = "values", arg = r[[2]])
  ev <- terra::values(events, mat = FALSE)
  pop <- terra::values(population, mat = FALSE)
  outside <- is.na(ev) | is.na(pop)
  inf <- which(!outside & (is.infinite(ev) | is.infinite(pop)))
  if (length(inf))
    tarnwick_error("`events` and `population` must be finite.",
                   paste0(numbered("Cell", inf),
                          if (length(inf) == 1L) " has" else " have", " an infinite value."),
                   "Set the cells without a count to NA.", kind = "values",
                   arg = if (any(is.infinite(ev[inf]))) "events" else "population")
  bad <- which(!outside & pop <= 0)
  if (length(bad))
    tarnwick_error("`population` must be positive.",
                   paste0(numbered("Cell", bad), if (length(bad) == 1L) " has" else " have",
                          " a population of 0 or less."),
                   "Give every cell with events a population above 0, or set the others to NA.",
                   kind = "values", arg = "population")
  ev[outside] <- NA
  check_counts(ev, pop, as.character(seq_along(ev)), "Cell")
  z <- eb_standardise(ev, pop, eb_rule)$z
  zr <- terra::rast(events)
  terra::values(zr) <- z
  names(zr) <- "rate_z"
  rate_as_events(local_moran(zr, weights = weights, ...))
}
