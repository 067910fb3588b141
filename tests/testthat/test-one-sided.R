# One-sided tests as a user meets them: every local function takes `alternative`; its
# p-values come from the same draws as the two-sided ones (the smaller mid-p tail is the
# two-sided value, bit for bit), never fall below 1 / (nsim + 1), point the way the
# alternative says (hot spots "greater", cold spots "less"; Geary's positive association
# "greater"), agree in distribution with spdep's one-sided permutation p-values, and do
# not depend on threads.

one_sided_fixture <- function() {
  skip_if_not_installed("spdep")
  skip_if_not_installed("sf")
  nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
  lw <- spdep::nb2listw(spdep::poly2nb(nc), style = "W")
  x <- 1000 * nc$SID79 / nc$BIR79
  list(nc = nc, lw = lw, x = x, y = nc$NWBIR79 / nc$BIR79,
       hi = as.numeric(x > stats::quantile(x, 0.7)),
       lw_b = spdep::nb2listw(spdep::poly2nb(nc), style = "B"))
}

one_sided_calls <- function(f) list(
  moran = function(...) local_moran(f$x, f$lw, ...),
  moran_bv = function(...) local_moran_bv(f$x, f$y, f$lw, ...),
  geary = function(...) local_geary(f$x, f$lw, ...),
  geary_mv = function(...) local_geary_mv(cbind(f$x, f$y), f$lw, ...),
  g = function(...) local_g(f$x, f$lw_b, ...),
  gstar = function(...) local_gstar(f$x, f$lw_b, ...),
  join_count = function(...) suppressWarnings(local_join_count(f$hi, f$lw_b, ...)),
  moran_rate = function(...) local_moran_rate(f$nc$SID74, f$nc$BIR74, f$lw, ...))

test_that("one-sided p-values are the two tails of the two-sided test's draws", {
  f <- one_sided_fixture()
  nsim <- 199
  for (nm in names(calls <- one_sided_calls(f))) {
    run <- function(alt, mid_p = TRUE, threads = 2)
      calls[[nm]](nsim = nsim, seed = 7, alternative = alt, mid_p = mid_p, threads = threads)
    two <- run("two.sided")$p_value
    g <- run("greater")$p_value
    l <- run("less")$p_value
    expect_identical(pmin(1, 2 * pmin(g, l)), two,
                     label = paste(nm, "mid-p: the smaller tail doubled"))
    for (p in list(g, l)) {
      expect_identical(is.na(p), is.na(two), label = nm)
      expect_true(all(p[!is.na(p)] >= 1 / (nsim + 1)), label = nm)
    }
    # Without mid-p, ties count in both tails: the two add up to 1 + (ties + 1) / (N + 1).
    gp <- run("greater", FALSE)$p_value
    lp <- run("less", FALSE)$p_value
    expect_true(all((gp + lp)[!is.na(gp)] >= 1 + 1 / (nsim + 1) - 1e-12), label = nm)
    expect_identical(run("greater", threads = 1), run("greater", threads = 3), label = nm)
  }
})

test_that("the alternatives point the way they say", {
  f <- one_sided_fixture()
  g <- local_g(f$x, f$lw_b, nsim = 999, seed = 3)
  hot <- local_g(f$x, f$lw_b, nsim = 999, seed = 3, alternative = "greater")
  cold <- local_g(f$x, f$lw_b, nsim = 999, seed = 3, alternative = "less")
  expect_setequal(unique(as.character(hot$cluster)), c("Hot spot", "Not significant"))
  expect_setequal(unique(as.character(cold$cluster)), c("Cold spot", "Not significant"))
  expect_true(all(hot$cluster[g$cluster == "Hot spot"] == "Hot spot"))
  # Moran's positive association: only High-High and Low-Low can be significant.
  m <- local_moran(f$x, f$lw, nsim = 999, seed = 3, alternative = "greater")
  expect_true(all(m$cluster %in% c("High-High", "Low-Low", "Not significant", "Undetermined")))
  # Geary's c small is positive association.
  pos <- local_geary(f$x, f$lw, nsim = 999, seed = 3, alternative = "greater")
  neg <- local_geary(f$x, f$lw, nsim = 999, seed = 3, alternative = "less")
  expect_false(any(pos$cluster == "Negative"))
  expect_false(any(grepl("Positive", neg$cluster)))
  expect_true(all(pos$statistic[grepl("Positive", pos$cluster)] <
                    pos$perm_mean[grepl("Positive", pos$cluster)]))
})

test_that("one-sided p-values agree in distribution with spdep's", {
  f <- one_sided_fixture()
  # spdep's localmoran_perm(alternative = "greater") gives the upper tail of the normal
  # with the permutation moments as "Pr(z > E(Ii))". (Its "Pr(z > E(Ii)) Sim" column is
  # the rank from below in spdep 1.2-7: large for large I, the other tail.)
  rho <- vapply(1:3, function(s) {
    set.seed(s)
    peer <- spdep::localmoran_perm(f$x, f$lw, nsim = 999, alternative = "greater")
    ours <- local_moran(f$x, f$lw, nsim = 999, seed = s, alternative = "greater",
                        mid_p = FALSE)
    stats::cor(ours$p_value, peer[, "Pr(z > E(Ii))"], method = "spearman")
  }, 0)
  expect_gt(min(rho), 0.9, label = toString(round(rho, 3)))
})

test_that("one-sided tests under obs, futures and on a raster give the bits of one call", {
  skip_if_not_installed("future")
  f <- one_sided_fixture()
  full <- local_gstar(f$x, f$lw_b, nsim = 99, seed = 4, alternative = "greater", threads = 2)
  part <- local_gstar(f$x, f$lw_b, nsim = 99, seed = 4, alternative = "greater", threads = 2,
                      obs = c(70, 2, 33))
  expect_identical(as.data.frame(part), as.data.frame(full[c(70, 2, 33), ]))
  old_plan <- future::plan()
  old <- options(tarnwick.chunk_size = 30)
  on.exit({
    future::plan(old_plan)
    options(old)
  })
  future::plan(future::multisession, workers = 2)
  fut <- local_gstar(f$x, f$lw_b, nsim = 99, seed = 4, alternative = "greater", threads = 2,
                     backend = "future")
  expect_identical(as.data.frame(fut), as.data.frame(full))
  jc <- suppressWarnings(local_join_count(f$hi, f$lw_b, nsim = 99, seed = 4, alternative = "less",
                                          threads = 2, backend = "future"))
  expect_identical(as.data.frame(jc), as.data.frame(suppressWarnings(
    local_join_count(f$hi, f$lw_b, nsim = 99, seed = 4, alternative = "less", threads = 2))))
  skip_if_not_installed("terra")
  elev <- terra::rast(system.file("ex/elev.tif", package = "terra"))
  out <- local_g(elev, nsim = 19, seed = 2, threads = 2, alternative = "less")
  vec <- local_g(terra::values(elev, mat = FALSE),
                 grid_weights(terra::nrow(elev), terra::ncol(elev)), nsim = 19, seed = 2,
                 threads = 2, alternative = "less")
  expect_identical(terra::values(out$p_value, mat = FALSE), vec$p_value)
})
