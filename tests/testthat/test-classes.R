# The steps from a routine's list to a result, each on its own: the tested mask, the
# adjustment, the classification of each family, the tail of a Geary p-value and the
# frame; and the records that drive them, against the routine table.

records <- tarnwick:::statistic_records
routine_facts <- tarnwick:::routine_table

test_that("every record names a routine, codes and data arguments that the routine has", {
  for (kind in names(records)) {
    rec <- records[[kind]]
    facts <- routine_facts[[rec$routine]]
    expect_false(is.null(facts), label = kind)
    codes <- names(facts$codes)
    needed <- c(if (rec$neighbours == "code") "no_neighbours",
                if (rec$undefined) "undefined",
                if (identical(rec$classify, tarnwick:::classify_quadrant))
                  c("high_high", "low_low", "low_high", "high_low"))
    expect_true(all(needed %in% codes), label = kind)
    n <- 4L
    cols <- if (identical(rec$inputs, "columns")) list(a = 1:n, b = 1:n)
            else sapply(rec$inputs, function(nm) as.double(1:n), simplify = FALSE)
    expect_length(rec$shape(cols), length(facts$data))
    expect_true(all(rec$classes %in% tarnwick:::cluster_levels(rec)), label = kind)
    expect_true(all(c("Not significant", "Missing") %in% tarnwick:::cluster_levels(rec)))
    expect_true(rec$plot %in% c("moran", "p_value"), label = kind)
  }
})

test_that("the tested mask puts each observation in exactly one group by the record's rule", {
  # awkward: 1 excluded, 5 an empty row, 21 only itself, 13 weights totalling 0. Moran
  # decides "No neighbours" from the graph, the others from the routine's code, and the
  # Geary statistics also from the zero total.
  graph <- c(awkward$graph, n = 25L)
  excluded <- awkward$na_flag == 1L
  expected_empty <- list(moran = c(5, 21), moran_bv = c(5, 21), geary = c(5, 13, 21),
                         geary_mv = c(5, 13, 21), g = c(5, 13, 21), gstar = c(5, 13, 21))
  for (kind in names(expected_empty)) {
    rec <- records[[kind]]
    out <- invoke_awkward(rec$routine)
    m <- tarnwick:::tested_mask(rec, out, graph, excluded, out[1])
    expect_identical(which(m$missing), 1L, label = kind)
    expect_identical(which(m$no_neighbours), as.integer(expected_empty[[kind]]),
                     label = kind)
    groups <- m$missing + m$no_neighbours + m$undefined + m$tested
    expect_true(all(groups == 1L), label = kind)
  }
  # The join count tests only where the focal indicator is 1: the others are "Not tested".
  jc <- records$join_count
  grid <- c(queen_grid(3), n = 9L)
  focal <- c(1, 0, 1, 0, 1, 0, 0, 1, 0)
  out <- invoke("r_localjc", x = focal, y = focal, na_flag = integer(9), graph = grid)
  m <- tarnwick:::tested_mask(jc, out, grid, logical(9), list(focal, focal))
  expect_identical(m$not_tested, focal == 0)
  expect_identical(m$tested, focal == 1)
  # Undefined: a NaN statistic, and for G the routine's code of a zero denominator (the
  # other values of x total 0 for observation 1).
  g <- tarnwick:::statistic_records$g
  x <- c(4, rep(0, 8))
  out <- invoke("r_localg", x = x, na_flag = integer(9), graph = grid)
  m <- tarnwick:::tested_mask(g, out, grid, logical(9), list(x))
  expect_true(m$undefined[1])
  expect_false(any(m$undefined[-1]))
  out$g_val[2] <- NaN
  expect_identical(which(tarnwick:::tested_mask(g, out, grid, logical(9), list(x))$undefined),
                   1:2)
  # A statistic or moment that overflows is undefined too, with a warning.
  out$g_val[3] <- Inf
  expect_warning(m <- tarnwick:::tested_mask(g, out, grid, logical(9), list(x)),
                 class = "tarnwick_warning_overflow")
  expect_identical(which(m$undefined), 1:3)
})

test_that("the adjustment runs over the tested observations only", {
  p <- c(0.01, 0.04, 0.2, 0.03, 0.5, 0.02)
  tested <- c(TRUE, TRUE, FALSE, TRUE, FALSE, TRUE)
  for (method in c("none", "fdr", "holm", "bonferroni", "BY")) {
    adj <- tarnwick:::adjust_p(p, tested, method)
    expect_identical(is.na(adj$raw), !tested)
    expect_identical(is.na(adj$value), !tested)
    expect_equal(adj$value[tested], stats::p.adjust(p[tested], method), label = method)
    expect_identical(adj$raw[tested], p[tested])
  }
})

# A classification context by hand: one observation per row of the table.
hand_context <- function(kind, code, statistic = 1, mean = 0, tested = TRUE,
                         significant = TRUE, mid_p = FALSE, ...) {
  n <- length(code)
  rec <- records[[kind]]
  list(rec = rec, code = as.integer(code), statistic = rep_len(statistic, n),
       out = list(mean = rep_len(mean, n)), tested = rep_len(tested, n),
       significant = rep_len(significant, n), no_spread = logical(n),
       by_rounding = logical(n), set = list(mid_p = mid_p), ...)
}

test_that("Moran classes are the routine's quadrant when significant, else as the table", {
  cases <- data.frame(
    code = c(1, 2, 3, 4, 0, 1, 4, 6),
    tested = c(TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, FALSE),
    significant = c(TRUE, TRUE, TRUE, TRUE, TRUE, FALSE, FALSE, FALSE),
    label = c("High-High", "Low-Low", "Low-High", "High-Low", "Undetermined",
              "Not significant", "Not significant", "Not significant"),
    quadrant = c("High-High", "Low-Low", "Low-High", "High-Low", NA, "High-High",
                 "High-Low", NA))
  for (kind in c("moran", "moran_bv")) {
    got <- tarnwick:::classify_quadrant(hand_context(kind, cases$code, tested = cases$tested,
                                                     significant = cases$significant))
    expect_identical(got$label, cases$label, label = kind)
    expect_identical(got$quadrant, cases$quadrant, label = kind)
  }
})

test_that("hot and cold spots compare with the observation's own permutation mean", {
  cases <- data.frame(statistic = c(3, 1, 2, 3, 1, NA), mean = c(2, 2, 2, 2, 2, 2),
                      significant = c(TRUE, TRUE, TRUE, FALSE, FALSE, FALSE),
                      tested = c(TRUE, TRUE, TRUE, TRUE, TRUE, FALSE),
                      label = c("Hot spot", "Cold spot", "Not significant",
                                "Not significant", "Not significant", "Not significant"),
                      quadrant = c("High", "Low", NA, "High", "Low", NA))
  for (kind in c("g", "gstar")) {
    # The routine's code (high or low against the mean of all statistics) plays no part.
    got <- tarnwick:::classify_hot_cold(hand_context(
      kind, code = c(2, 1, 1, 2, 1, 3), statistic = cases$statistic, mean = cases$mean,
      tested = cases$tested, significant = cases$significant))
    expect_identical(got$label, cases$label, label = kind)
    expect_identical(got$quadrant, cases$quadrant, label = kind)
  }
  # A statistic that differs from its mean only by rounding lies on no side.
  ctx <- hand_context("g", code = c(1, 1), statistic = c(3, 3), mean = c(2, 2))
  ctx$by_rounding <- c(TRUE, FALSE)
  expect_identical(tarnwick:::classify_hot_cold(ctx)$label, c("Not significant", "Hot spot"))
})

test_that("the tail of a mid-p value follows from the counts below, tied and above", {
  # N = 9 draws, p = min(I, N + 2 - I) / (N + 1) with I = floor(below + (tied + 2) / 2).
  cases <- data.frame(
    below = c(0, 9, 4, 4, 1, 7, 4, 0, 0),
    tied = c(0, 0, 1, 1, 8, 2, 0, 9, 0),
    above = c(9, 0, 4, 4, 0, 0, 4, 0, 8),
    side = c(FALSE, TRUE, TRUE, FALSE, FALSE, TRUE, FALSE, TRUE, TRUE),
    lower = c(TRUE, FALSE, TRUE, TRUE, FALSE, FALSE, FALSE, TRUE, TRUE))
  # Row 7 has N = 8 and I = 5 = N + 2 - I: both tails, so the side of the mean is kept.
  got <- tarnwick:::lower_tail_of_counts(cases$below, cases$tied, cases$above, cases$side)
  expect_identical(got, cases$lower)
  rank <- floor(cases$below + (cases$tied + 2) / 2)
  nperm <- cases$below + cases$tied + cases$above
  lower_p <- rank / (nperm + 1)
  upper_p <- (nperm + 2 - rank) / (nperm + 1)
  expect_true(all(lower_p[got] <= upper_p[got]))
  expect_true(all(upper_p[!got] <= lower_p[!got]))
})

test_that("Geary classes name the tail, and the quadrant comes from the values off the side", {
  # A line of five: x and its lag decide the positive sub-class when the tail that the
  # p-value measures (given here) is not the side of the mean that the code holds.
  nb <- list(1L, c(0L, 2L), c(1L, 3L), c(2L, 4L), 3L)
  graph <- c(as_csr(nb), n = 5L)
  x <- c(2, 1, -1, -2, 0.5)
  codes <- c(4, 4, 4, 2, 1)  # upper side, upper, upper, lower Low-Low, lower High-High
  tail <- function(ctx, pick, lower_side) c(TRUE, TRUE, FALSE, TRUE, FALSE)[pick]
  ctx <- hand_context("geary", codes, significant = TRUE, mid_p = TRUE, graph = graph,
                      data = list(x), excluded = logical(5), tail = tail)
  got <- tarnwick:::classify_geary(ctx)
  # 1: x > 0, lag 1 > 0; 2: x > 0, lag 0.5 > 0; 3: upper tail; 4: the code's Low-Low;
  # 5: a lower side whose p-value measures the upper tail.
  expect_identical(got$label, c("Positive (High-High)", "Positive (High-High)", "Negative",
                                "Positive (Low-Low)", "Negative"))
  expect_identical(got$quadrant, c("Negative", "Negative", "Negative", "Positive",
                                   "Positive"))
  # Without mid-p the two-sided p-value doubles the smaller tail too: the same tails.
  ctx$set$mid_p <- FALSE
  expect_identical(tarnwick:::classify_geary(ctx)$label, got$label)
  mv <- hand_context("geary_mv", c(2, 2, 1, 1), mid_p = TRUE,
                     significant = c(TRUE, TRUE, TRUE, FALSE),
                     tail = function(ctx, pick, lower_side) c(TRUE, FALSE, TRUE)[seq_along(pick)])
  expect_identical(tarnwick:::classify_geary_mv(mv)$label,
                   c("Positive", "Negative", "Positive", "Not significant"))
})

test_that("the frame has the record's columns, the classes as factors and the settings", {
  set <- list(nperm = 9L, seed = 1, alpha = 0.05, mid_p = TRUE, p_adjust = "none",
              threads = 1L, scale = TRUE)
  out <- list(stat = c(1, 2, NaN), sp_lag = c(0.5, 0.25, 0), p_val = c(0.1, 0.2, NA),
              mean = c(0, 1, NA), var = c(4, 1, NA), skew = 1:3, kurt = 1:3,
              cluster = c(1L, 2L, 5L))
  masks <- list(missing = c(FALSE, FALSE, TRUE), tested = c(TRUE, TRUE, FALSE),
                no_spread = c(FALSE, FALSE, FALSE))
  p <- list(raw = c(0.1, 0.2, NA), value = c(0.2, 0.2, NA))
  classes <- list(quadrant = c("High-High", NA, NA),
                  label = c("High-High", "Not significant", "Missing"))
  for (kind in names(records)) {
    rec <- records[[kind]]
    names(out)[1] <- tarnwick:::value_of(rec)
    res <- tarnwick:::result_frame(rec, kind, out, c(1, 2, NA), list(c(3, 4, 0)), masks, p,
                                   classes, set, quote(f()), c("a", "b", "c"))
    expect_s3_class(res, "tarnwick_result")
    expect_identical(row.names(res), c("a", "b", "c"))
    expect_identical(names(res)[1], "statistic")
    expect_identical(c("x", "lag") %in% names(res), c("x", "lag") %in% rec$columns)
    expect_identical(res$statistic, c(1, 2, NA))
    expect_identical(res$z, c(0.5, 1, NA))
    expect_identical(levels(res$cluster), tarnwick:::cluster_levels(rec))
    expect_identical(attr(res, "statistic_name"), rec$name)
    expect_identical(attr(res, "nsim"), 9L)
    if ("x" %in% rec$columns) expect_identical(res$x, c(3, 4, NA))
  }
})

test_that("every record colours each of its classes, one colour per class across records", {
  records <- tarnwick:::statistic_records
  palette <- tarnwick:::cluster_palette
  expect_false(anyDuplicated(names(palette)) > 0)
  for (kind in names(records)) {
    rec <- records[[kind]]
    # The record's own colours are the package's, and every class it can give has one.
    expect_identical(palette[names(rec$palette)], rec$palette, label = kind)
    lv <- c(tarnwick:::cluster_levels(rec),
            if (rec$graded) tarnwick:::hotspot_levels)
    expect_true(all(lv %in% names(palette)), label = kind)
    expect_true(all(names(rec$palette) %in% lv), label = kind)
    expect_true(rec$greater %in% c("upper", "lower") && nzchar(rec$folded), label = kind)
  }
})
