# From the routine's list to the result frame: which observations have a test, the
# adjustment, the classes of each family and the frame itself.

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
  lag <- NULL
  if (!is.null(values)) {
    lag <- rep(NA_real_, n)
    lag[rows] <- rowsum(w * values[col[usable]], row[usable], reorder = TRUE) / total
  }
  list(has_valid = has_valid, zero_total = zero_total, lag = lag)
}

# The tail of a Geary statistic that its mid-p value measures. The routine's code gives
# the side of the permutation mean; the plain rule's count on that side (from the same
# permutations) gives below + ties, and with it the mid-rank that the mid-p value is
# built from. Where both candidates fit (only for p-values near 1/3 and above) the
# side of the mean is kept.
geary_mid_p_lower <- function(p_mid, p_plain, lower_side, nperm) {
  m <- round(p_mid * (nperm + 1))
  count <- round(p_plain * (nperm + 1)) - 1
  at_or_below <- ifelse(lower_side, count, nperm - count)
  fits <- function(rank) rank >= floor(at_or_below / 2) + 1 & rank <= at_or_below + 1
  low <- fits(m)
  high <- fits(nperm + 2 - m)
  out <- lower_side
  out[low & !high & 2 * m < nperm + 2] <- TRUE
  out[high & !low & 2 * m < nperm + 2] <- FALSE
  out
}

shape_result <- function(kind, out, graph, data, excluded, set, call, ids) {
  info <- statistic_info[[kind]]
  family <- info$family
  codes <- codes_of(kind)
  code <- out$cluster
  statistic <- out[[value_of(kind)]]
  n <- length(code)

  moran <- family == "moran"
  geary <- family %in% c("geary", "geary_mv")
  nbrs <- if (moran || geary) neighbour_summary(graph, excluded)
  missing <- excluded
  no_neighbours <- !missing & if (moran) !nbrs$has_valid else code == codes[["no_neighbours"]]
  # Usable neighbours whose weights total exactly 0 give Geary nothing to compare with:
  # the routine still tests such a row against its own square, which is no evidence.
  if (geary) no_neighbours <- no_neighbours | (!missing & nbrs$zero_total)
  undefined <- !missing & !no_neighbours & is.na(statistic)
  if (family == "getis_ord") undefined <- undefined | (!missing & !no_neighbours &
                                                         code == codes[["undefined"]])
  tested <- !missing & !no_neighbours & !undefined

  p_raw <- out$p_val
  p_raw[!tested] <- NA_real_
  p_value <- if (set$p_adjust == "none") p_raw else stats::p.adjust(p_raw, set$p_adjust)
  significant <- tested & !is.na(p_value) & p_value <= set$alpha
  statistic[!tested] <- NA_real_
  mean <- out$mean

  quadrant <- rep(NA_character_, n)
  label <- rep("Not significant", n)
  if (moran) {
    quadrant <- quadrant_levels$moran[match(code, codes[c("high_high", "low_low",
                                                          "low_high", "high_low")])]
    quadrant[!tested] <- NA_character_
    quad <- !is.na(quadrant)
    label[tested & !quad] <- "Undetermined"
    label[significant & quad] <- quadrant[significant & quad]
  } else if (family == "getis_ord") {
    quadrant[tested & statistic > mean] <- "High"
    quadrant[tested & statistic < mean] <- "Low"
    label[significant & quadrant %in% "High"] <- "Hot spot"
    label[significant & quadrant %in% "Low"] <- "Cold spot"
  } else {
    positive <- c("positive_high_high", "positive_low_low", "positive_other")
    lower_side <- code %in% codes[if (family == "geary") positive else "positive"]
    quadrant[tested] <- ifelse(lower_side[tested], "Positive", "Negative")
    lower_tail <- lower_side
    if (set$mid_p && any(significant)) {
      # The other rule's p-values of the significant observations only.
      plain <- spread_routine(routine_of(kind), graph, data, excluded,
                              utils::modifyList(set, list(mid_p = FALSE)), which(significant))
      lower_tail[significant] <- geary_mid_p_lower(out$p_val[significant], plain$p_val,
                                                   lower_side[significant], set$nperm)
    }
    if (family == "geary_mv") {
      label[significant] <- ifelse(lower_tail[significant], "Positive", "Negative")
    } else {
      label[significant & !lower_tail] <- "Negative"
      pos <- significant & lower_tail
      sub <- c("Positive (High-High)", "Positive (Low-Low)", "Positive (Other)")
      from_code <- pos & lower_side
      label[from_code] <- sub[match(code[from_code], codes[positive])]
      # A lower tail on the upper side of the mean: the routine's code no longer holds
      # the quadrant, so it comes from the values and their lag.
      recode <- pos & !lower_side
      if (any(recode)) {
        x <- data[[1]]
        lag <- neighbour_summary(graph, excluded, x)$lag
        label[recode] <- ifelse(x[recode] > 0 & lag[recode] > 0, sub[1],
                                ifelse(x[recode] < 0 & lag[recode] < 0, sub[2], sub[3]))
      }
    }
  }
  label[undefined] <- "Undefined"
  label[no_neighbours] <- "No neighbours"
  label[missing] <- "Missing"

  res <- data.frame(statistic = statistic, check.names = FALSE)
  if (moran) {
    res$x <- replace(data[[1]], missing, NA_real_)
    res$lag <- replace(out$sp_lag, !tested, NA_real_)
  }
  res$p_value <- p_value
  res$p_raw <- p_raw
  res$z <- (statistic - mean) / sqrt(out$var)
  res$perm_mean <- mean
  res$perm_var <- out$var
  res$perm_skew <- out$skew
  res$perm_kurt <- out$kurt
  res$quadrant <- factor(quadrant, levels = quadrant_levels[[family]])
  res$cluster <- factor(label, levels = cluster_levels(kind))
  res$routine_code <- code
  # The ids were checked for duplicates already; row.names<- would scan them again.
  if (!is.null(ids)) attr(res, "row.names") <- ids

  structure(res, class = c("tarnwick_result", "data.frame"), statistic = kind,
            statistic_name = info$name, nsim = set$nperm, seed = set$seed,
            alpha = set$alpha, mid_p = set$mid_p, p_adjust = set$p_adjust,
            threads = set$threads, scale = set$scale, call = call)
}
