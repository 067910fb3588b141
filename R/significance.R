# One-sided p-values from the integer counts of the permutations, the graded significance
# bands and the graded hot- and cold-spot classes of G and G*: small functions of p-values,
# counts and sides, with no knowledge of any routine.

alternatives <- c("two.sided", "greater", "less")

# The alternative as given, or the first of the choices when the default is untouched.
match_alternative <- function(alternative, choices = alternatives) {
  if (identical(alternative, choices)) return(choices[1])
  check_choice(alternative, choices, arg = "alternative",
               fix = if (length(choices) == 1L) "A join count asks whether the count is large.")
}

# The one rule of the mid-rank, the library's (src/tail_rules.h) written once in R: the
# tails of nperm permuted values against the observed value, from the counts strictly
# below, tied with and strictly above it (values unordered against it, NaN, count as
# below, as in the routines' rules). With A = above + tied and B = N - A: "greater" asks
# whether the observed value is large, (A + 1) / (N + 1); "less" whether it is small,
# (N - above + 1) / (N + 1). With mid_p the ties count half, through the mid-rank
# I = floor(B + (T + 2) / 2): I / (N + 1) and (N + 2 - I) / (N + 1). Never below
# 1 / (N + 1). `smaller` is the library's smaller-tail rule, (min(A, B) + 1) / (N + 1)
# (ties on the upper side), with mid-p the smaller of the two mid-p tails; without ties
# the two are equal. `lower` says which tail that is: TRUE the lower, FALSE the upper, NA
# both (equal tails). The global tests, the local p-values and the Geary classes all take
# their tails from here; test-significance.R holds it to the routines' own p-values bit
# for bit.
count_tails <- function(below, tied, above, nperm, mid_p) {
  N <- as.double(nperm)
  A <- above + tied
  B <- N - A
  if (mid_p) {
    I <- floor(B + (tied + 2) / 2)
    less <- I / (N + 1)
    greater <- (N + 2 - I) / (N + 1)
    smaller <- pmin(less, greater)
    lower <- ifelse(2 * I < N + 2, TRUE, ifelse(2 * I > N + 2, FALSE, NA))
  } else {
    less <- (B + tied + 1) / (N + 1)
    greater <- (A + 1) / (N + 1)
    smaller <- (pmin(A, B) + 1) / (N + 1)
    lower <- ifelse(B < A, TRUE, ifelse(B > A, FALSE, NA))
  }
  list(less = less, greater = greater, smaller = smaller, lower = lower)
}

# The p-value of one tail ("greater", "less") of the draws, or the two-sided value of the
# local statistics: twice the smaller tail, at most 1.
p_from_counts <- function(below, tied, above, nperm, alternative, mid_p) {
  tails <- count_tails(below, tied, above, nperm, mid_p)
  switch(alternative, greater = tails$greater, less = tails$less,
         two.sided = pmin(1, 2 * tails$smaller))
}

# The p-values of the call's alternative from the routine's counts of its draws (NA where
# the observation was skipped). The routine's own p-value (its folded rule, rec$folded:
# the smaller tail, or for the Geary statistics without mid-p the side of the mean, not
# doubled) is kept beside as `p_folded`.
p_of_alternative <- function(out, rec, set) {
  alternative <- set$alternative %||% "two.sided"
  # The routine's rule is the smaller tail: doubled, it is the value from the counts, bit
  # for bit.
  if (!needs_counts(rec, set)) return(pmin(1, 2 * out$p_val))
  if (is.null(out$n_below))
    tarnwick_error("The routine returned no counts for the test.", kind = "internal")
  side <- statistic_tail(rec, alternative)
  p <- p_from_counts(out$n_below, out$n_tied, out$n_above, set$nperm, side, set$mid_p)
  replace(p, is.na(out$n_below) | out$n_below < 0, NA_real_)
}

# Whether the p-values need the counts of the draws (which the subset form returns): not
# under the analytical inference, which draws nothing, nor for a two-sided test of a
# statistic whose routine already gives the smaller tail (Moran, G, G*), which is doubled;
# the Geary routines without mid-p measure the side of the mean, the join count the upper
# tail.
needs_counts <- function(rec, set) {
  if (identical(set$inference, "analytical")) return(FALSE)
  (set$alternative %||% "two.sided") != "two.sided" || rec$folded != "smaller_tail"
}

# The tail of the statistic's permutations that an alternative asks about (rec$greater):
# "greater" is positive association (Moran: I large; Geary: c small), for G and G* a hot
# spot (G large), for the join count a large count. `rec` is a record, or a list with the
# field `greater` (the global tests).
statistic_tail <- function(rec, alternative) {
  if (alternative == "two.sided" || rec$greater == "upper") return(alternative)
  if (alternative == "greater") "less" else "greater"
}

#' Significance bands
#'
#' Every result carries a `significance` column: the p-value (after `p_adjust`) in bands,
#' an ordered factor from the strongest band to "not significant". The default bands are
#' \eqn{p \le 0.001}{p <= 0.001}, \eqn{p \le 0.01}{p <= 0.01}, \eqn{p \le 0.05}{p <= 0.05}
#' and "not significant"; `significance_levels = c(0.01, 0.05, 0.1)` gives the bands of
#' the 99 %, 95 % and 90 % confidence that hot-spot maps use. Observations without a test
#' are `NA`.
#'
#' For [local_g()] and [local_gstar()] the result also has the graded classes that
#' hot-spot maps show, `hotspot`: "Hot spot (99%)", "Hot spot (95%)", "Hot spot (90%)",
#' the same for cold spots, and "Not significant", with an integer `bin` from -3 (cold
#' spot, 99 %) to 3 (hot spot, 99 %), 0 for not significant (the convention of the
#' Getis-Ord Gi* bins in GIS software). The side is the one of the cluster class: hot
#' where the statistic is above its permutation mean, cold where below; the confidence is
#' that of the p-value: at most 0.01, 0.05, 0.10. The bins do not depend on `alpha` or
#' `significance_levels`.
#'
#' `plot(res, type = "significance")` maps the bands with a sequential palette.
#'
#' @param p P-values.
#' @param levels Increasing band limits in (0, 1].
#' @return `significance_bands()`: an ordered factor, levels from the strongest band
#'   ("p <= 0.001") to "not significant"; `NA` where `p` is `NA`.
#' @seealso [local_g()] and [local_gstar()] for the graded classes, [plot.tarnwick_result()]
#'   for the significance map.
#' @examples
#' significance_bands(c(0.0004, 0.003, 0.04, 0.2, NA))
#' significance_bands(c(0.0004, 0.003, 0.04, 0.2), levels = c(0.01, 0.05, 0.1))
#' @name significance
#' @export
significance_bands <- function(p, levels = c(0.001, 0.01, 0.05)) {
  levels <- check_significance_levels(levels, "levels")
  labels <- c(paste("p <=", format(levels, scientific = FALSE, drop0trailing = TRUE, trim = TRUE)),
              "not significant")
  band <- findInterval(p, levels, left.open = TRUE) + 1L
  band[is.na(p)] <- NA_integer_
  # The band is the factor's code: no labels per observation to match back.
  if (anyDuplicated(labels)) return(factor(labels[band], levels = labels, ordered = TRUE))
  structure(band, levels = labels, class = c("ordered", "factor"))
}

check_significance_levels <- function(levels, name = "significance_levels") {
  if (!is.numeric(levels) || !length(levels) || anyNA(levels) || any(levels <= 0) ||
      any(levels > 1) || is.unsorted(levels, strictly = TRUE))
  {
    in_range <- is.numeric(levels) && length(levels) && !anyNA(levels) && all(levels > 0) &&
      all(levels <= 1)
    # Limits in the wrong order: say that they must increase, and how they read in order.
    given <- if (in_range && !anyDuplicated(levels))
      paste0("You gave c(", paste(levels, collapse = ", "), "), not in increasing order.")
    else describe_given(levels)
    fix <- if (in_range && !anyDuplicated(levels))
      paste0("The limits must increase: c(", paste(sort(levels), collapse = ", "), ").")
    else "For example c(0.001, 0.01, 0.05)."
    tarnwick_error(paste0("`", name, "` must be increasing numbers in (0, 1]."), given, fix,
                   arg = name)
  }
  as.double(levels)
}

hotspot_levels <- c("Hot spot (99%)", "Hot spot (95%)", "Hot spot (90%)", "Not significant",
                    "Cold spot (90%)", "Cold spot (95%)", "Cold spot (99%)")

# The graded bin of G and G*: +-3, +-2, +-1 for p <= 0.01, 0.05, 0.10 on the hot (side
# > 0) or cold (side < 0) side, 0 otherwise; NA where there is no test.
hotspot_bin <- function(p, side, tested) {
  grade <- 3L - findInterval(p, c(0.01, 0.05, 0.10), left.open = TRUE)
  bin <- as.integer(sign(side)) * grade
  bin[is.na(bin) & tested] <- 0L
  bin[!tested] <- NA_integer_
  bin
}

hotspot_classes <- function(bin) structure(4L - bin, levels = hotspot_levels, class = "factor")
