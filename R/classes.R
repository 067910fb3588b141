# From the routine's list to the result frame, in small steps that each statistic's record
# (R/statistics.R) parametrises: which observations have a test, the adjustment, the
# classes (one rule per family), the tail that a Geary p-value measures, and the frame.
# Nothing here names a statistic.

# Per observation: whether any neighbour entry is usable (another, non-excluded
# observation), whether the weights of the usable entries total exactly 0, and for Geary
# the spatial lag of the variable.
neighbour_summary <- function(graph, excluded, values = NULL) {
  n <- graph$n
  row <- rep.int(seq_len(n), diff(graph$row_ptr))
  col <- graph$col_idx + 1L
  usable <- col != row & !excluded[col]
  has_valid <- tabulate(row[usable], nbins = n) > 0L
  w <- graph$weights[usable]
  zero_total <- logical(n)
  # Positive weights cannot total 0: the row sums are needed only for the lag then.
  if (is.null(values) && all(w > 0))
    return(list(has_valid = has_valid, zero_total = zero_total))
  total <- rowsum(w, row[usable], reorder = TRUE)
  rows <- as.integer(rownames(total))
  zero_total[rows[total[, 1] == 0]] <- TRUE
  # Weights of both signs that nearly cancel: the lag divides by almost nothing.
  near_zero <- logical(n)
  if (any(w < 0)) {
    size <- rowsum(abs(w), row[usable], reorder = TRUE)
    near_zero[rows[total[, 1] != 0 & abs(total[, 1]) <= 1e-8 * size[, 1]]] <- TRUE
  }
  lag <- NULL
  if (!is.null(values)) {
    lag <- rep(NA_real_, n)
    lag[rows] <- rowsum(w * values[col[usable]], row[usable], reorder = TRUE) / total
  }
  list(has_valid = has_valid, zero_total = zero_total, near_zero = near_zero, lag = lag)
}

# Which observations have a test. Each is exactly one of: missing (excluded), without
# neighbours (by the record's rule), undefined (no statistic, or one that overflows: values
# of huge magnitude used as given, with a warning), tested.
tested_mask <- function(rec, out, graph, excluded, data, ids = NULL) {
  codes <- codes_of(rec)
  code <- out$cluster
  statistic <- out[[value_of(rec)]]
  nbrs <- if (rec$neighbours == "graph" || rec$zero_total) neighbour_summary(graph, excluded)
  empty <- if (rec$neighbours == "graph") !nbrs$has_valid else code == codes[["no_neighbours"]]
  # Usable neighbours whose weights total exactly 0 give nothing to compare with: the
  # routine still tests such a row against its own square, which is no evidence.
  if (rec$zero_total) empty <- empty | nbrs$zero_total
  missing <- excluded
  no_neighbours <- !missing & empty
  near_zero <- !missing & !no_neighbours & (nbrs$near_zero %||% logical(length(code)))
  if (any(near_zero)) warn_near_zero(rec$name, near_zero, ids)
  no_value <- is.na(statistic)
  if (rec$undefined) no_value <- no_value | code == codes[["undefined"]]
  undefined <- !missing & !no_neighbours & no_value
  has_neighbours <- !missing & !no_neighbours
  overflow <- has_neighbours & !undefined &
    (is.infinite(statistic) | is.infinite(out$mean) | is.infinite(out$var))
  if (rec$nan_overflow) overflow <- overflow | (has_neighbours & is.nan(statistic))
  if (any(overflow)) warn_overflow(rec$name, sum(overflow), data)
  undefined <- undefined | overflow
  tested <- !missing & !no_neighbours & !undefined
  # A statistic that tests only some observations (the join count: those whose indicator
  # is 1) marks the others with its not_tested code.
  not_tested <- if (rec$not_tested) tested & code == codes[["not_tested"]]
                else logical(length(code))
  list(missing = missing, no_neighbours = no_neighbours, undefined = undefined,
       not_tested = not_tested, tested = tested & !not_tested)
}

warn_near_zero <- function(name, near_zero, ids) {
  shown <- (ids %||% seq_along(near_zero))[near_zero]
  tarnwick_warning(
    paste0("The weights of ", sum(near_zero), " observation", if (sum(near_zero) > 1L) "s",
           " total about 0 against their size."),
    paste0(numbered("Observation", shown), ": the spatial lag divides by almost ",
           "nothing and the ", name, " statistic is meaningless there."),
    "Check the weights.", kind = "weights", arg = "weights")
}

warn_overflow <- function(name, count, data) {
  values <- unlist(data, use.names = FALSE)
  tarnwick_warning(
    paste0("The ", name, " statistic overflows for ", count, " observation",
           if (count > 1L) "s", ", which are \"Undefined\"."),
    paste0("Values of magnitude up to ", format(max(abs(values)), digits = 3),
           " are too large for it as given."),
    "With scale = TRUE (the default) the values are standardised first.",
    kind = "overflow")
}

# Observations whose permutation distribution has no spread beyond rounding (a constant
# variable: no z-score, no side of the mean), and those whose statistic differs from its
# permutation mean only by rounding (no side either).
rounding_masks <- function(statistic, out, tested) {
  tolerance <- 2^-40 * pmax(abs(statistic), abs(out$mean))
  no_spread <- tested & !(!is.na(out$var) & sqrt(out$var) > tolerance)
  list(no_spread = no_spread,
       by_rounding = no_spread | (tested & abs(statistic - out$mean) <= tolerance))
}

# Under the analytical inference: no z (no spread, too few values) and z exactly 0 give
# no side.
z_masks <- function(z, tested) {
  no_spread <- tested & is.na(z)
  list(no_spread = no_spread, by_rounding = no_spread | (tested & z %in% 0))
}

# The raw p-values of the tested observations (NA elsewhere) and the adjusted ones. With
# `set` (a permutation test), a warning where the smallest p-value the draws can give
# cannot pass the adjusted threshold.
adjust_p <- function(p_val, tested, method, set = NULL) {
  p_raw <- replace(p_val, !tested, NA_real_)
  if (method != "none" && !is.null(set) && !identical(set$inference, "analytical"))
    warn_unreachable_adjustment(sum(!is.na(p_raw)), method, set)
  list(raw = p_raw, value = if (method == "none") p_raw else stats::p.adjust(p_raw, method))
}

# The smallest pseudo p-value of nsim draws is 1 / (nsim + 1), two-sided twice that. A
# family-wise method (Bonferroni, Holm, Hochberg, Hommel) rejects nothing unless it is at
# most alpha / m for m tests; BH needs it at most alpha / m for a single rejection (and
# at most alpha for any), BY at most alpha / (m * (1 + 1/2 + ... + 1/m)).
warn_unreachable_adjustment <- function(m, method, set) {
  if (m < 1L) return(invisible())
  sides <- if ((set$alternative %||% "two.sided") == "two.sided") 2 else 1
  p_min <- min(1, sides / (set$nperm + 1))
  harmonic <- if (method == "BY") sum(1 / seq_len(m)) else 1
  single <- set$alpha / (m * harmonic)  # what one observation alone must reach
  if (p_min <= single) return(invisible())
  needed <- ceiling(sides / single) - 1
  familywise <- method %in% c("bonferroni", "holm", "hochberg", "hommel")
  never <- familywise || p_min > set$alpha / harmonic
  tarnwick_warning(
    if (never) paste0("With nsim = ", set$nperm, ", p_adjust = \"", method,
                      "\" can find no significant observation.")
    else paste0("With nsim = ", set$nperm, ", p_adjust = \"", method,
                "\" finds an observation only among many equally strong ones."),
    paste0("The smallest pseudo p-value of ", set$nperm, " draws is ",
           format(p_min, digits = 3), "; over ", m, " tests at alpha = ", set$alpha,
           " one observation must reach ", format(single, digits = 3), "."),
    paste0("Use nsim = ", format(needed, scientific = FALSE), " or more."),
    kind = "adjustment", arg = "p_adjust")
}

# ---------------------------------------------------------------------------------------
# Classification, one rule per family. Each takes the context built by shape_result()
# (the record, the routine's list `out`, its `code`s, the `statistic` with NA where
# untested, the masks `tested` and `significant`, and the call's graph, data, excluded
# observations and settings; optionally `tail`, the function that tells the tail of a
# Geary p-value) and returns the quadrant and the class of every observation; the classes
# of untested observations are set afterwards.

# The Moran statistics: the routine's code is the quadrant of (x, lag); an observation
# without one (x or the lag exactly 0) is "Undetermined".
classify_quadrant <- function(ctx) {
  codes <- codes_of(ctx$rec)
  quadrant <- ctx$rec$quadrants[match(ctx$code, codes[c("high_high", "low_low",
                                                        "low_high", "high_low")])]
  quadrant[!ctx$tested] <- NA_character_
  has <- !is.na(quadrant)
  label <- rep("Not significant", length(ctx$code))
  label[ctx$tested & !has] <- "Undetermined"
  label[ctx$significant & has] <- quadrant[ctx$significant & has]
  list(quadrant = quadrant, label = label)
}

# G and G*: above or below the observation's own permutation mean; exactly at the mean
# it has no direction and is not significant.
classify_hot_cold <- function(ctx) {
  n <- length(ctx$code)
  stat <- ctx$statistic
  mean <- ctx$out$mean
  # The analytical inference: the side of the statistic's analytical mean, the sign of z.
  if (identical(ctx$set$inference, "analytical")) {
    stat <- ctx$out$z_analytical
    mean <- 0
  }
  quadrant <- rep(NA_character_, n)
  sided <- ctx$tested & !ctx$by_rounding
  quadrant[sided & stat > mean] <- "High"
  quadrant[sided & stat < mean] <- "Low"
  label <- rep("Not significant", n)
  label[ctx$significant & quadrant %in% "High"] <- "Hot spot"
  label[ctx$significant & quadrant %in% "Low"] <- "Cold spot"
  list(quadrant = quadrant, label = label)
}

# Join counts: a significant count is a join cluster; the side of the permutation mean is
# the quadrant.
classify_join <- function(ctx) {
  n <- length(ctx$code)
  quadrant <- rep(NA_character_, n)
  quadrant[ctx$tested & ctx$statistic > ctx$out$mean] <- "High"
  quadrant[ctx$tested & ctx$statistic < ctx$out$mean] <- "Low"
  label <- rep("Not significant", n)
  label[ctx$significant] <- "Join cluster"
  list(quadrant = quadrant, label = label)
}

# Multivariate Geary: "Positive" when the p-value measures the lower tail.
classify_geary_mv <- function(ctx) {
  sides <- geary_sides(ctx, "positive")
  label <- rep("Not significant", length(ctx$code))
  label[ctx$significant] <- ifelse(sides$lower_tail[ctx$significant], "Positive", "Negative")
  list(quadrant = sides$quadrant, label = label)
}

# Local Geary: "Positive" when the p-value measures the lower tail, by the quadrant of
# (x, lag), which the routine's code holds when the lower tail is also the side of the
# mean; otherwise it comes from the values and their lag.
classify_geary <- function(ctx) {
  positive <- c("positive_high_high", "positive_low_low", "positive_other")
  sides <- geary_sides(ctx, positive)
  classes <- ctx$rec$classes
  label <- rep("Not significant", length(ctx$code))
  label[ctx$significant & !sides$lower_tail] <- "Negative"
  pos <- ctx$significant & sides$lower_tail
  from_code <- pos & sides$lower_side
  label[from_code] <- classes[match(ctx$code[from_code], codes_of(ctx$rec)[positive])]
  recode <- pos & !sides$lower_side
  if (any(recode)) {
    x <- ctx$data[[1]]
    lag <- neighbour_summary(ctx$graph, ctx$excluded, x)$lag
    label[recode] <- ifelse(x[recode] > 0 & lag[recode] > 0, classes[1],
                            ifelse(x[recode] < 0 & lag[recode] < 0, classes[2], classes[3]))
  }
  list(quadrant = sides$quadrant, label = label)
}

# The side of the permutation mean (the routine's code: one of `lower_codes` for the lower
# side) and the tail that the p-value measures, for the significant observations.
geary_sides <- function(ctx, lower_codes) {
  lower_side <- ctx$code %in% codes_of(ctx$rec)[lower_codes]
  quadrant <- rep(NA_character_, length(ctx$code))
  quadrant[ctx$tested] <- ifelse(lower_side[ctx$tested], "Positive", "Negative")
  quadrant[ctx$no_spread] <- NA_character_
  lower_tail <- lower_side
  alternative <- ctx$set$alternative %||% "two.sided"
  if (alternative != "two.sided") {
    # A one-sided p-value measures the tail it was asked for: c small is "greater".
    lower_tail[] <- alternative == "greater"
  } else if (any(ctx$significant)) {
    # The two-sided p-value doubles the smaller tail: the lower one where it is smaller.
    pick <- which(ctx$significant)
    lower_tail[pick] <- (ctx$tail %||% geary_tail)(ctx, pick, lower_side[pick])
  }
  list(lower_side = lower_side, lower_tail = lower_tail, quadrant = quadrant)
}

# Whether the p-value of each observation `pick` measures the lower tail, by the tails
# of count_tails() (R/significance.R): the lower tail where it is the smaller, the side
# of the mean where both are equal. `nperm` is the draws counted (below + tied + above).
lower_tail_of_counts <- function(n_below, n_tied, n_above, lower_side, mid_p = TRUE,
                                 nperm = n_below + n_tied + n_above) {
  lower <- count_tails(n_below, n_tied, n_above, nperm, mid_p)$lower
  ifelse(is.na(lower), lower_side, lower)
}

# The tail for the observations `pick` (increasing), from the counts of their draws that
# the library returns: the subset form of the statistic's routine runs the same draws for
# these observations only and returns how many permuted values lie below, at and above
# each observed value.
geary_tail <- function(ctx, pick, lower_side) {
  # A result of the subset form (chunks, futures, `obs`) carries the counts already: the
  # same draws, so the same counts, without running them again in this process.
  tails <- c("n_below", "n_tied", "n_above")
  counts <- if (all(tails %in% names(ctx$out))) lapply(ctx$out[tails], `[`, pick)
            else call_routine(ctx$rec$routine, ctx$graph, ctx$data, ctx$excluded, ctx$set,
                              obs = pick)
  lower_tail_of_counts(counts$n_below, counts$n_tied, counts$n_above, lower_side,
                       ctx$set$mid_p)
}

# ---------------------------------------------------------------------------------------
# The result

# The frame of a result: the statistic and its inference, the record's extra columns,
# the quadrant and class factors and the routine's code, with the settings as attributes.
result_frame <- function(rec, kind, out, statistic, data, masks, p, classes, set, call,
                         ids) {
  res <- data.frame(statistic = statistic, check.names = FALSE)
  if ("x" %in% rec$columns) res$x <- replace(data[[1]], masks$missing, NA_real_)
  if ("lag" %in% rec$columns) res$lag <- replace(out$sp_lag, !masks$tested, NA_real_)
  res$p_value <- p$value
  res$p_raw <- p$raw
  res$p_folded <- replace(out$p_folded %||% out$p_val, !masks$tested, NA_real_)
  z <- (statistic - out$mean) / sqrt(out$var)
  z[is.na(masks$no_spread) | masks$no_spread | is.na(out$var)] <- NA_real_
  res$z <- z
  if (!is.null(rec$z_star)) {
    res$z_analytical <- replace(out$z_analytical, !masks$tested, NA_real_)
    res$p_analytical <- replace(out$p_analytical, !masks$tested, NA_real_)
  }
  res$perm_mean <- out$mean
  res$perm_var <- out$var
  res$perm_skew <- out$skew
  res$perm_kurt <- out$kurt
  res$quadrant <- factor(classes$quadrant, levels = rec$quadrants)
  res$cluster <- factor(classes$label, levels = cluster_levels(rec))
  res$significance <- significance_bands(p$value, set$levels %||% c(0.001, 0.01, 0.05))
  if (rec$graded) {
    # Graded hot and cold spots by the side of the class and the p-value's confidence.
    side <- (classes$quadrant %in% "High") - (classes$quadrant %in% "Low")
    res$bin <- hotspot_bin(p$value, side, masks$tested)
    res$hotspot <- hotspot_classes(res$bin)
  }
  res$routine_code <- out$cluster
  # The ids were checked for duplicates already; row.names<- would scan them again.
  if (!is.null(ids)) attr(res, "row.names") <- ids
  structure(res, class = c("tarnwick_result", "data.frame"), statistic = kind,
            statistic_name = rec$name, nsim = set$nperm, seed = set$seed,
            alpha = set$alpha, mid_p = set$mid_p, p_adjust = set$p_adjust,
            threads = set$threads, scale = set$scale, inference = set$inference,
            alternative = set$alternative, call = call)
}

# The steps in order: masks, p-values, classes, the untested classes, the frame.
# The moments that nperm draws define, the others NA: a mean needs one draw, a variance
# (divisor nperm - 1), skewness and kurtosis need two. (The routines write -0 and 0 there.)
defined_moments <- function(out, nperm) {
  if (nperm < 1L) out$mean[] <- NA_real_
  if (nperm < 2L) out$var[] <- out$skew[] <- out$kurt[] <- NA_real_
  out
}

shape_result <- function(rec, kind, out, graph, data, excluded, set, call, ids) {
  out <- defined_moments(out, set$nperm)
  masks <- tested_mask(rec, out, graph, excluded, data, ids)
  p <- adjust_p(out$p_val, masks$tested, set$p_adjust, set)
  significant <- masks$tested & !is.na(p$value) & p$value <= set$alpha
  statistic <- replace(out[[value_of(rec)]], !masks$tested, NA_real_)
  # With non-negative weights the statistic is a sum of non-negative terms: below 0 it is
  # rounding.
  if (rec$non_negative) {
    n <- length(statistic)
    negative_rows <- if (!any(graph$weights < 0)) logical(n) else
      tabulate(rep.int(seq_len(n), diff(graph$row_ptr))[graph$weights < 0], n) > 0L
    statistic[masks$tested & !negative_rows & statistic < 0] <- 0
  }
  masks <- c(masks, if (identical(set$inference, "analytical"))
                      z_masks(out$z_analytical, masks$tested)
                    else rounding_masks(statistic, out, masks$tested))
  ctx <- list(rec = rec, out = out, code = out$cluster, statistic = statistic,
              tested = masks$tested, significant = significant,
              no_spread = masks$no_spread, by_rounding = masks$by_rounding, graph = graph,
              data = data, excluded = excluded, set = set)
  classes <- rec$classify(ctx)
  classes$label[masks$not_tested] <- "Not tested"
  classes$label[masks$undefined] <- "Undefined"
  classes$label[masks$no_neighbours] <- "No neighbours"
  classes$label[masks$missing] <- "Missing"
  result_frame(rec, kind, out, statistic, data, masks, p, classes, set, call, ids)
}
