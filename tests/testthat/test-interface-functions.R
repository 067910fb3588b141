# The five user functions against their routines: the same graph, data, exclusion flags
# and settings must reach the routine, and its lists must come back as the documented
# columns, classes and attributes.

fixture <- function() {
  x <- iface_x()
  x[3] <- NA
  y <- iface_y()
  y[11] <- NaN
  list(w = as_tarnwick_weights(iface_listw()), x = x, y = y)
}

# Each user function, the routine it calls, the data the routine should see and the
# name of the statistic in the routine's list.
function_table <- function(f) {
  na_x <- is.na(f$x)
  na_xy <- na_x | is.na(f$y)
  zero_na <- function(v, na) replace(v, na, 0)
  # Local Geary does not change when the values are shifted; without scaling they are
  # centred, so that a common offset cancels exactly.
  centred <- function(v, na) zero_na(v - mean(v[!na]), na)
  list(
    moran = list(fun = function(...) local_moran(f$x, f$w, ...),
                 routine = "r_bi_localmoran", stat = "bimoran", na = na_x,
                 data = list(zero_na(f$x, na_x), zero_na(f$x, na_x))),
    moran_bv = list(fun = function(...) local_moran_bv(f$x, f$y, f$w, ...),
                    routine = "r_bi_localmoran", stat = "bimoran", na = na_xy,
                    data = list(zero_na(f$x, na_xy), zero_na(f$y, na_xy))),
    geary = list(fun = function(...) local_geary(f$x, f$w, ...), routine = "r_localgeary",
                 stat = "geary", na = na_x, data = list(centred(f$x, na_x))),
    geary_mv = list(fun = function(...) local_geary_mv(cbind(a = f$x, b = f$y), f$w, ...),
                    routine = "r_localmultigeary", stat = "geary", na = na_xy,
                    data = list(list(centred(f$x, na_xy), centred(f$y, na_xy)))),
    g = list(fun = function(...) local_g(f$y, f$w, ...), routine = "r_localg",
             stat = "g_val", na = is.na(f$y), data = list(zero_na(f$y, is.na(f$y)))),
    gstar = list(fun = function(...) local_gstar(f$y, f$w, ...), routine = "r_localgstar_drawn",
                 stat = "gstar_val", na = is.na(f$y), data = list(zero_na(f$y, is.na(f$y))))
  )
}

test_that("each function returns its routine's values, codes and moments", {
  f <- fixture()
  for (case in names(function_table(f))) {
    entry <- function_table(f)[[case]]
    for (mid_p in c(FALSE, TRUE)) {
      args <- list(nsim = 199, seed = 17, alpha = 0.2, mid_p = mid_p, threads = 2)
      if (!case %in% c("g", "gstar")) args$scale <- FALSE
      res <- do.call(entry$fun, args)
      # The routine is asked for its codes uncleared.
      ref <- iface_routine(entry$routine, f$w, entry$data, entry$na, nsim = 199, seed = 17,
                           alpha = 1, mid_p = mid_p)
      label <- paste(case, "mid_p", mid_p)
      # The routine's placeholder 0 of an observation without a value becomes NA.
      absent <- res$cluster %in% c("Missing", "No neighbours", "Undefined")
      expect_true(any(absent))
      expect_identical(res$statistic, replace(ref[[entry$stat]], absent, NA), label = label)
      # The routine's folded value kept; the two-sided p-value doubles the smaller tail
      # (for Geary without mid-p the routine's tail is the side of the mean, no smaller).
      expect_identical(res$p_folded, replace(ref$p_val, absent, NA), label = label)
      doubled <- pmin(1, 2 * replace(ref$p_val, absent, NA))
      if (case %in% c("geary", "geary_mv") && !mid_p) {
        # The smaller tail from the counts of the same draws: A at or above, B below.
        cnt <- iface_routine(entry$routine, f$w, entry$data, entry$na, nsim = 199,
                             seed = 17, alpha = 1, mid_p = mid_p, obs = seq_along(f$x))
        A <- cnt$n_above + cnt$n_tied
        doubled <- replace(pmin(1, 2 * (pmin(A, 199 - A) + 1) / 200), absent, NA)
      }
      expect_identical(res$p_raw, doubled, label = label)
      expect_identical(res$p_value, res$p_raw, label = label)
      expect_identical(res$perm_mean, ref$mean, label = label)
      expect_identical(res$perm_var, ref$var, label = label)
      expect_identical(res$perm_skew, ref$skew, label = label)
      expect_identical(res$perm_kurt, ref$kurt, label = label)
      expect_identical(res$routine_code, ref$cluster, label = label)
      expect_identical(res$z, (res$statistic - ref$mean) / sqrt(ref$var), label = label)
      expect_identical(as.character(res$cluster[entry$na]),
                       rep("Missing", sum(entry$na)), label = label)
      if (case %in% c("moran", "moran_bv"))
        expect_identical(res$lag, replace(ref$sp_lag, absent, NA))
    }
  }
})

test_that("the caller's data are never modified", {
  f <- fixture()
  x <- f$x
  keep <- unserialize(serialize(x, NULL))
  local_moran_bv(x, f$y, f$w, nsim = 19, seed = 1, threads = 1)
  expect_identical(x, keep)
  m <- cbind(a = f$x, b = f$y)
  keep_m <- m + 0
  local_geary_mv(m, f$w, nsim = 9, seed = 1, threads = 1)
  expect_identical(m, keep_m)
})

test_that("an infinite value excludes its observation, with one warning", {
  f <- fixture()
  # Each argument with infinite values at 8 and 20; the result equals the one with NA.
  with_inf <- function(v) replace(v, c(8, 20), c(Inf, -Inf))
  with_na <- function(v) replace(v, c(8, 20), NA)
  calls <- list(
    moran_x = function(t) local_moran_bv(t(f$x), f$y, f$w, nsim = 99, seed = 2,
                                         threads = 1),
    moran_y = function(t) local_moran_bv(f$x, t(f$y), f$w, nsim = 99, seed = 2,
                                         threads = 1),
    geary = function(t) local_geary(t(f$x), f$w, nsim = 99, seed = 2, threads = 1),
    geary_mv = function(t) local_geary_mv(data.frame(a = f$x, b = t(f$y)), f$w, nsim = 99,
                                          seed = 2, threads = 1),
    g = function(t) local_g(t(f$y), f$w, nsim = 99, seed = 2, threads = 1),
    gstar = function(t) local_gstar(t(f$y), f$w, nsim = 99, seed = 2, threads = 1)
  )
  argument <- c(moran_x = "`x`", moran_y = "`y`", geary = "`x`", geary_mv = "`x\\[\\[\"b\"\\]\\]`",
                g = "`x`", gstar = "`x`")
  for (case in names(calls)) {
    warnings <- character(0)
    res <- withCallingHandlers(calls[[case]](with_inf), warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    expect_length(warnings, 1)
    expect_match(warnings, paste0("^Infinite values are treated as missing\\.\nx ",
                                  argument[[case]], " has 2 infinite values \\(observations ",
                                  "r8, r20\\)\\.$"), label = case)
    ref <- calls[[case]](with_na)
    expect_identical(as.data.frame(res), as.data.frame(ref), label = case)
    expect_identical(as.character(res$cluster[c(8, 20)]), c("Missing", "Missing"))
  }
  # Without region ids the warning counts positions, and names at most five.
  x <- replace(iface_x(), 1:7, Inf)
  expect_warning(local_g(x + 10, unname(iface_dense()), nsim = 9, threads = 1),
                 "7 infinite values \\(observations 1, 2, 3, 4, 5, \\.\\.\\.\\)")
})

test_that("scaling standardises every variable over the usable observations", {
  f <- fixture()
  usable <- !is.na(f$x) & !is.na(f$y)
  sx <- replace(f$x, !usable, 0)
  sy <- replace(f$y, !usable, 0)
  sx[usable] <- iface_standardise(f$x[usable])
  sy[usable] <- iface_standardise(f$y[usable])
  res <- local_moran_bv(f$x, f$y, f$w, nsim = 9, seed = 2, threads = 1)
  ref <- iface_routine("r_bi_localmoran", f$w, list(sx, sy), !usable, nsim = 9, seed = 2)
  valued <- usable & seq_along(usable) != 26  # 26 has no neighbours
  expect_equal(res$statistic[valued], ref$bimoran[valued], tolerance = 1e-14)
  expect_true(all(is.na(res$statistic[!valued])))
  mv <- local_geary_mv(data.frame(a = f$x, b = f$y), f$w, nsim = 9, seed = 2, threads = 1)
  ref_mv <- iface_routine("r_localmultigeary", f$w, list(list(sx, sy)), !usable, nsim = 9,
                          seed = 2)
  expect_equal(mv$statistic[valued], ref_mv$geary[valued], tolerance = 1e-14)
  # A constant variable is centred only.
  flat <- local_geary(rep(3, 26), f$w, nsim = 9, seed = 2, threads = 1)
  expect_identical(flat$statistic[1:25], rep(0, 25))
})

test_that("one variable is read from any container, an sf geometry dropped", {
  f <- fixture()
  uni <- local_geary(f$x, f$w, nsim = 99, seed = 8, threads = 1)
  cols <- c("statistic", "p_raw", "perm_mean", "perm_var", "perm_skew", "perm_kurt")
  containers <- list(matrix(f$x), data.frame(v = f$x), list(v = f$x))
  if (requireNamespace("tibble", quietly = TRUE)) containers$tibble <- tibble::tibble(v = f$x)
  if (requireNamespace("sf", quietly = TRUE))
    containers$sf <- sf::st_sf(v = f$x, geometry = sf::st_sfc(lapply(1:26, function(k)
      sf::st_point(c(k, 0)))))
  for (x in containers) {
    mv <- local_geary_mv(x, f$w, nsim = 99, seed = 8, threads = 1)
    expect_identical(as.data.frame(mv)[cols], as.data.frame(uni)[cols])
    if (!is.matrix(x) && !identical(class(x), "list")) {
      one <- local_geary(x, f$w, nsim = 99, seed = 8, threads = 1)
      expect_identical(as.data.frame(one), as.data.frame(uni))
    }
  }
  expect_error(local_geary(data.frame(a = f$x, b = f$x), f$w),
               "`x` must be one numeric column.\nx It is a data frame with 2 columns.")
})

test_that("named values must follow the region ids of the weights", {
  f <- fixture()
  ids <- paste0("r", 1:26)
  swapped <- ids[c(1:4, 6, 5, 7:26)]
  x <- setNames(f$x, swapped)
  cases <- list(
    list(quote(local_g(x, f$w)), "`x`"),
    list(quote(local_moran_bv(unname(x), x, f$w)), "`y`"),
    list(quote(local_geary_mv(cbind(a = f$x, b = f$y, deparse.level = 0) |>
                                `rownames<-`(swapped), f$w)), "`x\\[\\[\"a\"\\]\\]`"),
    list(quote(local_geary_mv(list(a = f$x, b = x), f$w)), "`x\\[\\[\"b\"\\]\\]`"),
    list(quote(local_geary_mv(data.frame(a = f$x, b = f$y, row.names = swapped), f$w)),
         "`x\\[\\[\"a\"\\]\\]`")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), paste0(case[[2]], " is named in another order than the ",
                                         "region ids of `weights`\\.\nx At position 5 it ",
                                         "has \"r6\" where the weights have \"r5\""),
                 label = deparse(case[[1]]))
  # Names in the order of the ids, or no names at all, are accepted.
  same <- local_g(setNames(f$y, ids), f$w, nsim = 9, seed = 1, threads = 1)
  plain <- local_g(f$y, f$w, nsim = 9, seed = 1, threads = 1)
  expect_identical(as.data.frame(same), as.data.frame(plain))
  # Without region ids, the names of x label the rows and y must follow them.
  m <- unname(iface_dense())
  expect_error(local_moran_bv(setNames(f$x, ids), setNames(f$y, swapped), m),
               "`y` is named in another order than the names of `x`")
  # Names that are other ids altogether (county names against the weights' "1", "2", ...)
  # are not a reordering: reordering by them would make every value missing.
  other <- setNames(f$x, paste0("county", 1:26))
  err <- tryCatch(local_g(other, f$w), error = conditionMessage)
  expect_match(err, "`x` has names that are not the region ids of `weights`", fixed = TRUE)
  expect_match(err, "unname\\(\\)")
  expect_no_match(err, "match\\(ids")
})

test_that("an explicit seed fixes the result for every thread count", {
  f <- fixture()
  one <- local_geary(f$x, f$w, nsim = 99, seed = 123, threads = 1)
  four <- local_geary(f$x, f$w, nsim = 99, seed = 123, threads = 4)
  expect_identical(as.data.frame(one), as.data.frame(four))
  other <- local_geary(f$x, f$w, nsim = 99, seed = 124, threads = 1)
  expect_false(identical(one$p_raw, other$p_raw))
})

test_that("seed = NULL draws a recorded seed from R's generator", {
  f <- fixture()
  set.seed(42)
  a <- local_g(f$y, f$w, nsim = 99, threads = 1)
  set.seed(42)
  b <- local_g(f$y, f$w, nsim = 99, threads = 1)
  set.seed(43)
  c <- local_g(f$y, f$w, nsim = 99, threads = 1)
  expect_identical(as.data.frame(a), as.data.frame(b))
  expect_identical(attr(a, "seed"), attr(b, "seed"))
  expect_false(identical(attr(a, "seed"), attr(c, "seed")))
  s <- attr(a, "seed")
  expect_true(s >= 1 && s < 2^53 && s == floor(s))
  again <- local_g(f$y, f$w, nsim = 99, seed = s, threads = 1)
  expect_identical(as.data.frame(again), as.data.frame(a))
})

test_that("threads come from the argument, the option, the cores, capped by the library", {
  f <- fixture()
  old_opt <- options(tarnwick.threads = 2)
  # The request itself runs, however small the fixture (a test setting: the library would
  # otherwise size the team by the work, see test-threads.R).
  old_env <- Sys.getenv("TARNWICK_TEAM_BY_WORK", unset = NA)
  on.exit({
    options(old_opt)
    if (is.na(old_env)) Sys.unsetenv("TARNWICK_TEAM_BY_WORK") else
      Sys.setenv(TARNWICK_TEAM_BY_WORK = old_env)
  })
  Sys.setenv(TARNWICK_TEAM_BY_WORK = "0")
  skip_if(nzchar(Sys.getenv("OMP_THREAD_LIMIT")), "OMP_THREAD_LIMIT is set for this run")
  run <- function(...) attr(local_g(f$y, f$w, nsim = 9, seed = 1, ...), "threads")
  expect_identical(run(), 2L)
  expect_identical(run(threads = 3), 3L)
  options(tarnwick.threads = NULL)
  cores <- if (requireNamespace("parallelly", quietly = TRUE)) parallelly::availableCores()
           else parallel::detectCores()
  # The library uses at most 64 threads, or 4 per core above 16 cores.
  cap <- if (parallel::detectCores() > 16) 4L * parallel::detectCores() else 64L
  expect_identical(run(), as.integer(min(cores, cap)))
  expect_identical(run(threads = 1000), cap)
  out <- capture.output(print(local_g(f$y, f$w, nsim = 9, seed = 1, threads = 1000)))
  expect_match(out[2], paste0(cap, " threads$"))
  options(tarnwick.threads = 0)
  expect_error(run(), "tarnwick.threads")
})

test_that("p_adjust adjusts the p-values, and the classes follow the adjusted values", {
  f <- fixture()
  table <- function_table(f)
  chosen <- c("High-High", "Low-Low", "Low-High", "High-Low", "Positive (High-High)",
              "Positive (Low-Low)", "Positive (Other)", "Positive", "Negative", "Hot spot",
              "Cold spot")
  for (case in names(table)) {
    entry <- table[[case]]
    for (method in c("fdr", "bonferroni")) {
      args <- list(nsim = 499, seed = 3, alpha = 0.3, p_adjust = method, threads = 1)
      if (!case %in% c("g", "gstar")) args$scale <- FALSE
      res <- do.call(entry$fun, args)
      raw <- iface_routine(entry$routine, f$w, entry$data, entry$na, nsim = 499, seed = 3,
                           alpha = 1, mid_p = TRUE)
      raw$p_val <- pmin(1, 2 * raw$p_val)  # two-sided: twice the smaller tail
      tested <- !is.na(res$statistic)
      adjusted <- stats::p.adjust(replace(raw$p_val, !tested, NA), method)
      label <- paste(case, method)
      expect_identical(res$p_value, adjusted, label = label)
      expect_identical(attr(res, "p_adjust"), method, label = label)
      # Significant: adjusted p at most alpha, with a direction to name.
      directed <- !is.na(res$quadrant)
      expect_identical(res$cluster %in% chosen, tested & adjusted <= 0.3 & directed,
                       label = label)
      expect_gt(sum(tested & raw$p_val <= 0.3), sum(res$cluster %in% chosen))
    }
  }
})

test_that("codes become the documented labels", {
  w <- as_tarnwick_weights(iface_listw())
  x <- iface_x()
  x[5] <- 0           # bivariate Moran: no quadrant for a zero value
  x[9] <- NA
  bv <- local_moran_bv(x, iface_y(), w, nsim = 99, seed = 1, threads = 1, scale = FALSE,
                       alpha = 1)
  expect_identical(as.character(bv$cluster[c(5, 9, 26)]),
                   c("Undetermined", "Missing", "No neighbours"))
  quad <- ifelse(x > 0, ifelse(bv$lag > 0, "High-High", "High-Low"),
                 ifelse(bv$lag > 0, "Low-High", "Low-Low"))
  quad[x == 0 | bv$lag == 0] <- "Undetermined"
  shown <- setdiff(1:25, 9)
  expect_identical(as.character(bv$cluster[shown]), quad[shown])
  expect_identical(bv$routine_code[shown], match(quad[shown], c("High-High", "Low-Low", "Low-High",
                                                        "High-Low"), nomatch = 0L))
  # Local G: a value equal to the total leaves a zero denominator, "Undefined".
  g <- local_g(c(5, rep(0, 25)), w, nsim = 9, seed = 1, threads = 1)
  expect_identical(as.character(g$cluster[1]), "Undefined")
  expect_identical(g$routine_code[1], 3L)
  # Local G*: a total of 0 leaves every observation undefined but the island.
  gs <- local_gstar(replace(rep(0, 26), 2, NA), w, nsim = 9, seed = 1, threads = 1)
  expect_identical(as.character(gs$cluster),
                   c("Undefined", "Missing", rep("Undefined", 23), "No neighbours"))
  mv <- local_geary_mv(cbind(iface_x(), iface_y()), w, nsim = 99, seed = 1, threads = 1,
                       alpha = 1)
  expect_setequal(as.character(mv$cluster[1:25]), c("Positive", "Negative"))
  expect_identical(levels(g$cluster), c("Hot spot", "Cold spot", "Not significant",
                                        "Undefined", "No neighbours", "Missing"))
})

test_that("nsim = 0 gives p-values of 1 and no significant class", {
  w <- as_tarnwick_weights(iface_listw())
  res <- local_geary(iface_x(), w, nsim = 0, threads = 1)
  expect_identical(res$p_value[1:25], rep(1, 25))
  expect_identical(as.character(unique(res$cluster[1:25])), "Not significant")
})

test_that("moments that the number of draws does not define are NA, for every statistic", {
  w <- as_tarnwick_weights(iface_listw())
  x <- iface_x() + 5
  calls <- list(
    moran = function(nsim) local_moran(x, w, nsim = nsim, seed = 1, threads = 1),
    moran_bv = function(nsim) local_moran_bv(x, iface_y(), w, nsim = nsim, seed = 1, threads = 1),
    geary = function(nsim) local_geary(x, w, nsim = nsim, seed = 1, threads = 1),
    geary_mv = function(nsim) local_geary_mv(cbind(x, iface_y()), w, nsim = nsim, seed = 1,
                                             threads = 1),
    g = function(nsim) local_g(x, w, nsim = nsim, seed = 1, threads = 1),
    gstar = function(nsim) local_gstar(x, w, nsim = nsim, seed = 1, threads = 1))
  # nsim, then whether the mean and whether the spread moments are defined.
  cases <- list(list(0, FALSE, FALSE), list(1, TRUE, FALSE), list(2, TRUE, TRUE))
  for (kind in names(calls)) for (case in cases) {
    res <- calls[[kind]](case[[1]])
    info <- paste(kind, "nsim =", case[[1]])
    tested <- !is.na(res$p_raw)
    expect_gt(sum(tested), 20, label = info)
    expect_identical(all(!is.na(res$perm_mean[tested])), case[[2]], info = info)
    expect_identical(all(is.na(res$perm_mean[tested])), !case[[2]], info = info)
    for (m in c("perm_var", "perm_skew", "perm_kurt"))
      expect_identical(all(is.na(res[[m]][tested])), !case[[3]], info = paste(info, m))
    if (!case[[3]]) expect_true(all(is.na(res$z)), info = info)
  }
})

test_that("bad arguments are refused with a message naming the argument", {
  w <- as_tarnwick_weights(iface_listw())
  x <- iface_x()
  cases <- list(
    list(quote(local_geary(x[-1], w)),
         paste0("`x` must have one value per observation of `weights`.\n",
                "x It has 25 values; `weights` describes 26")),
    list(quote(local_moran_bv(x, x[1:3], w)),
         "`y` must have one value per observation of `weights`.\nx It has 3 values"),
    list(quote(local_geary(as.character(x), w)), "`x` must be a numeric vector"),
    list(quote(local_g(factor(x), w)), "It is a factor"),
    list(quote(local_g(as.Date("2026-01-01") + 1:26, w)),
         "`x` must be a numeric vector.\nx It is an object of class \"Date\""),
    list(quote(local_geary(x, list(1))),
         "`weights` must be a neighbour graph that tarnwick can read.\nx It is of class \"list\""),
    list(quote(local_geary(x, w, nsim = -1)), "`nsim` must be a single whole number"),
    list(quote(local_geary(x, w, nsim = 9.5)), "`nsim`"),
    list(quote(local_geary(x, w, nsim = 2^31)), "`nsim`"),
    list(quote(local_geary(x, w, nsim = NA)), "`nsim`"),
    list(quote(local_geary(x, w, nsim = c(9, 9))), "`nsim`"),
    list(quote(local_geary(x, w, alpha = 1.5)), "`alpha` must be a single number in \\[0, 1\\]"),
    list(quote(local_geary(x, w, alpha = NA)), "`alpha`"),
    list(quote(local_geary(x, w, alpha = "0.05")), "`alpha`"),
    list(quote(local_geary(x, w, p_adjust = "fwer")), "`p_adjust` must be one of"),
    list(quote(local_geary(x, w, p_adjust = NA)), "`p_adjust`"),
    list(quote(local_geary(x, w, mid_p = NA)), "`mid_p` must be TRUE or FALSE"),
    list(quote(local_geary(x, w, scale = "yes")), "`scale`"),
    list(quote(local_geary(x, w, seed = 1.5)), "`seed` must be NULL or a single whole"),
    list(quote(local_geary(x, w, seed = "a")), "`seed`"),
    list(quote(local_geary(x, w, threads = 0)), "`threads` must be a single whole number"),
    list(quote(local_geary_mv(cbind(x, x)[, 0], w)), "at least one variable"),
    list(quote(local_geary_mv(data.frame(a = x, b = letters[1:26]), w)), "x\\[\\[\"b\"\\]\\]"),
    list(quote(local_geary_mv(cbind(x, x)[-1, ], w)),
         "`x` must have one row per observation of `weights`.\nx It has 25 rows"),
    list(quote(local_geary_mv("x", w)), "`x` must be a numeric matrix")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("a result is a classed data frame with its settings and region ids", {
  f <- fixture()
  # 26 observations are work for one thread: the team that ran is recorded.
  res <- local_moran_bv(f$x, f$y, f$w, nsim = 99, seed = 9, alpha = 0.1, mid_p = TRUE,
                        p_adjust = "holm", threads = 2)
  expect_s3_class(res, c("tarnwick_result", "data.frame"), exact = TRUE)
  expect_identical(names(res), c("statistic", "x", "lag", "p_value", "p_raw", "p_folded", "z",
                                 "perm_mean", "perm_var", "perm_skew", "perm_kurt",
                                 "quadrant", "cluster", "significance", "routine_code"))
  expect_identical(row.names(res), paste0("r", 1:26))
  expect_identical(attributes(res)[c("statistic", "nsim", "seed", "alpha", "mid_p",
                                     "p_adjust", "threads", "scale")],
                   list(statistic = "moran_bv", nsim = 99L, seed = 9, alpha = 0.1,
                        mid_p = TRUE, p_adjust = "holm", threads = 1L, scale = TRUE))
  plain <- as.data.frame(res)
  expect_identical(class(plain), "data.frame")
  expect_null(attr(plain, "seed"))
  expect_identical(plain$p_value, res$p_value)
  # Subsets keep the settings; a single column is a plain vector.
  part <- res[res$cluster != "Missing", c("statistic", "cluster")]
  expect_s3_class(part, "tarnwick_result")
  expect_identical(attributes(part)[c("seed", "nsim", "mid_p", "threads")],
                   attributes(res)[c("seed", "nsim", "mid_p", "threads")])
  expect_match(capture.output(print(part))[2], "99 permutations, seed 9")
  expect_identical(res[, "p_value"], res$p_value)
  # Without region ids in the graph the names of x are used.
  m <- iface_dense()
  dimnames(m) <- NULL
  x <- setNames(iface_x(), paste0("cell", 1:26))
  expect_identical(row.names(local_g(x + 5, m, nsim = 9, threads = 1))[1:2],
                   c("cell1", "cell2"))
  expect_identical(nrow(local_g(numeric(0), matrix(0, 0, 0), nsim = 9, threads = 1)), 0L)
})

test_that("print and summary report the settings and the counts by cluster", {
  f <- fixture()
  res <- local_geary(f$x, f$w, nsim = 99, seed = 4, p_adjust = "fdr", threads = 1)
  out <- capture.output(print(res, n = 3))
  expect_match(out[1], "local Geary, 26 observations")
  expect_match(out[2], "99 permutations, seed 4, alpha 0.05, fdr-adjusted")
  expect_true(any(grepl("^\\.\\.\\. 23 more rows", out)))
  s <- summary(res)
  expect_identical(as.vector(s$counts), as.vector(table(res$cluster)))
  expect_identical(s$tested, sum(!is.na(res$p_raw)))
  expect_true(any(grepl("Missing", capture.output(print(s)))))
})

# The current plot replayed into an uncompressed PDF, as lines: maps place their titles,
# legends and polygons at draw time, so what they draw is only known once drawn.
replayed_pdf <- function() {
  shown <- grDevices::recordPlot()
  file <- tempfile(fileext = ".pdf")
  on.exit(unlink(file))
  here <- grDevices::dev.cur()
  grDevices::pdf(file, compress = FALSE, useKerning = FALSE)
  grDevices::replayPlot(shown)
  grDevices::dev.off()
  grDevices::dev.set(here)
  readLines(file, warn = FALSE)
}

# Every string the current plot draws (the PDF's text operators).
drawn_strings <- function() {
  lines <- replayed_pdf()
  ops <- regmatches(lines, regexpr("\\((\\\\.|[^\\\\)])*\\) Tj", lines))
  strings <- substr(ops, 2L, nchar(ops) - 4L)
  gsub("\\\\(.)", "\\1", strings)
}

# Every fill colour the current plot draws, as "#RRGGBB".
drawn_fills <- function() {
  lines <- grep("^[0-9.]+ [0-9.]+ [0-9.]+ (rg|scn)$", replayed_pdf(), value = TRUE)
  rgb <- matrix(as.numeric(unlist(strsplit(sub(" (rg|scn)$", "", lines), " "))), ncol = 3,
                byrow = TRUE)
  unique(grDevices::rgb(rgb[, 1], rgb[, 2], rgb[, 3]))
}

test_that("plots draw a scatter without geometry and a map with it", {
  f <- fixture()
  bv <- local_moran_bv(f$x, f$y, f$w, nsim = 19, seed = 1, threads = 1)
  g <- local_gstar(f$y, f$w, nsim = 19, seed = 1, threads = 1)
  grDevices::pdf(NULL)
  grDevices::dev.control("enable")
  on.exit(grDevices::dev.off())
  for (res in list(bv, g)) {
    expect_identical(plot(res), res)
    # The legend lists the classes drawn: no point for "Missing" or "No neighbours".
    text <- drawn_strings()
    expect_true(any(grepl("^Not significant \\(", text)))
    expect_false(any(grepl("^(Missing|No neighbours) \\(", text)))
  }
  expect_error(plot(g, type = "map"), "needs `geometry`")
  skip_if_not_installed("sf")
  cells <- lapply(0:25, function(k) {
    r <- k %/% 5
    c <- k %% 5
    sf::st_polygon(list(cbind(c + c(0, 1, 1, 0, 0), r + c(0, 0, 1, 1, 0))))
  })
  geom <- sf::st_sfc(cells)
  expect_identical(plot(bv, geometry = geom), bv)
  expect_true(all(c("Missing (2)", "No neighbours (1)") %in% drawn_strings()))
  expect_identical(plot(g, geometry = sf::st_sf(id = 1:26, geometry = geom),
                        col = c("Not significant" = "orange")), g)
  expect_true(grDevices::rgb(t(grDevices::col2rgb("orange")), maxColorValue = 255) %in%
                drawn_fills())
  expect_identical(plot(g, geometry = geom, palette = unname(cluster_colors(g)),
                        legend = "topleft"), g)
  expect_error(plot(g, geometry = geom[1:5]), "It has 5 features; the result has 26 rows")
})

test_that("cluster_colors gives every class its own colour, replaced by a palette", {
  f <- fixture()
  bv <- local_moran_bv(f$x, f$y, f$w, nsim = 19, seed = 1, threads = 1)
  cols <- cluster_colors(bv)
  expect_identical(names(cols), levels(bv$cluster))
  expect_false(anyDuplicated(cols) > 0)
  expect_identical(cluster_colors(bv$cluster), cols)
  mine <- cluster_colors(bv, c("High-High" = "black"))
  expect_identical(mine[["High-High"]], "black")
  expect_identical(mine[-1], cols[-1])
  expect_error(cluster_colors(bv, c("red", "blue")), "one colour for each of the 9 classes")
  expect_error(cluster_colors(bv, c("Hot spot" = "red")), "does not have: Hot spot")
})
