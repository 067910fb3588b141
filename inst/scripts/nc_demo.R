# Nine local statistics on the 100 North Carolina counties (sudden infant deaths,
# 1974-78 and 1979-84): the six of continuous values, the quantile LISA of one and of two
# variables and LOSH, with a printed summary and one cluster map per statistic; the
# significance map of G*, local Moran of raw and EB-standardised rates, the global tests.
# Usage: Rscript nc_demo.R OUTPUT_DIR
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[1] else file.path(tempdir(), "tarnwick-demo")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

suppressPackageStartupMessages({
  library(tarnwick)
  library(sf)
  library(spdep)
})

nc <- st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
row.names(nc) <- nc$NAME                      # county names become the region ids
nc$sids79 <- 1000 * nc$SID79 / nc$BIR79      # deaths per 1000 live births, 1979-84
nc$sids74 <- 1000 * nc$SID74 / nc$BIR74      # the same for 1974-78
nc$nwbir79 <- nc$NWBIR79 / nc$BIR79          # share of non-white births, 1979-84

# Queen contiguity, row-standardised; converted once and reused by every call.
lw <- nb2listw(poly2nb(nc), style = "W")
w <- as_tarnwick_weights(lw)

nsim <- 9999
seed <- 20261218
rule <- strrep("-", 78)
section <- function(title) cat("\n", rule, "\n", title, "\n", rule, "\n", sep = "")

section("North Carolina counties: the neighbour graph")
print(w)

timed <- function(expr) {
  t <- system.time(value <- expr)[["elapsed"]]
  attr(value, "elapsed") <- t
  value
}

results <- list(
  moran    = timed(local_moran(nc$sids79, w, nsim = nsim, seed = seed)),
  moran_bv = timed(local_moran_bv(nc$sids79, nc$nwbir79, w, nsim = nsim, seed = seed)),
  geary    = timed(local_geary(nc$sids79, w, nsim = nsim, seed = seed)),
  geary_mv = timed(local_geary_mv(data.frame(sids74 = nc$sids74, sids79 = nc$sids79,
                                             nwbir79 = nc$nwbir79),
                                  w, nsim = nsim, seed = seed)),
  g        = timed(local_g(nc$sids79, w, nsim = nsim, seed = seed)),
  # With a false discovery rate over 100 counties nothing is left at 0.05; at 0.1 the
  # clusters that survive the adjustment show.
  gstar    = timed(local_gstar(nc$sids79, w, nsim = nsim, seed = seed, p_adjust = "fdr",
                               alpha = 0.1))
)

titles <- c(
  moran    = "Local Moran: SIDS rate 1979-84",
  moran_bv = "Bivariate local Moran: SIDS rate 1979-84 against the lag of non-white births",
  geary    = "Local Geary: SIDS rate 1979-84",
  geary_mv = "Multivariate local Geary: SIDS 1974-78, SIDS 1979-84, non-white births",
  g        = "Local G: SIDS rate 1979-84",
  gstar    = "Local G*: SIDS rate 1979-84 (FDR-adjusted p-values, alpha 0.1)"
)

for (k in names(results)) {
  section(titles[[k]])
  res <- results[[k]]
  print(summary(res))
  cat(sprintf("\nelapsed %.3f s on %d threads\n", attr(res, "elapsed"), attr(res, "threads")))
  top <- as.data.frame(res)
  top <- top[!is.na(top$p_value), ]
  top <- utils::head(top[order(top$p_value, -abs(top$z)), c("statistic", "p_value", "z",
                                                          "quadrant", "cluster")], 5)
  cat("\nMost significant counties:\n")
  print(top, digits = 4)

  file <- file.path(out_dir, paste0("nc-", gsub("_", "-", k), ".png"))
  png(file, width = 1400, height = 600, res = 150)
  plot(res, geometry = nc, main = titles[[k]])
  invisible(dev.off())
  cat("map: ", file, "\n", sep = "")
}

# The Moran scatter plot of the bivariate statistic.
file <- file.path(out_dir, "nc-moran-bv-scatter.png")
png(file, width = 1000, height = 900, res = 150)
plot(results$moran_bv, main = "Moran scatter plot\nSIDS rate against lagged non-white births",
     xlab = "SIDS rate 1979-84 (standardised)",
     ylab = "lag of the share of non-white births (standardised)")
invisible(dev.off())
cat("scatter plot: ", file, "\n", sep = "")

# The cluster map and the significance map of G*, side by side.
file <- file.path(out_dir, "nc-gstar-significance.png")
gstar <- local_gstar(nc$sids79, w, nsim = nsim, seed = seed)
png(file, width = 2400, height = 620, res = 150)
par(mfrow = c(1, 2))
plot(gstar, geometry = nc, main = "Local G*: hot and cold spots, SIDS rate 1979-84")
plot(gstar, geometry = nc, type = "significance",
     main = "Local G*: significance of the same test")
invisible(dev.off())
cat("\nsignificance map: ", file, "\n", sep = "")

# Rates with small denominators: the raw rate SID74 / BIR74 against its empirical Bayes
# standardisation (Assuncao and Reis 1999).
section("Rates: local Moran of the raw SIDS rate 1974-78 and of its EB standardisation")
raw <- local_moran(nc$sids74, w, nsim = nsim, seed = seed)
eb <- local_moran_rate(nc$SID74, nc$BIR74, w, nsim = nsim, seed = seed)
births <- nc$BIR74
cat("A raw rate is noisy where births are few: the county with the fewest births (",
    nc$NAME[which.min(births)], ", ", min(births), ") had ", nc$SID74[which.min(births)],
    " deaths, a rate of ", format(nc$sids74[which.min(births)], digits = 3),
    " per 1000; the largest (", nc$NAME[which.max(births)], ", ", max(births), " births) ",
    format(nc$sids74[which.max(births)], digits = 3), ".\n", sep = "")
cat("The standardisation divides each rate's deviation from the state rate by the spread\n",
    "it would have with that county's births if the risk were the same everywhere.\n", sep = "")
moved <- as.character(raw$cluster) != as.character(eb$cluster)
cat(sprintf("\n%d of 100 counties change class; they are:\n", sum(moved)))
print(data.frame(births = births[moved], raw_rate = round(nc$sids74[moved], 2),
                 raw_class = raw$cluster[moved], eb_class = eb$cluster[moved],
                 row.names = nc$NAME[moved]))
cat(sprintf("\nmedian births of the counties that change class: %.0f (all counties: %.0f)\n",
            stats::median(births[moved]), stats::median(births)))
file <- file.path(out_dir, "nc-rates.png")
png(file, width = 2400, height = 620, res = 150)
par(mfrow = c(1, 2))
plot(raw, geometry = nc, main = "Local Moran of the raw rate SID74 / BIR74")
plot(eb, geometry = nc, main = "Local Moran of the EB-standardised rate")
invisible(dev.off())
cat("rate maps: ", file, "\n", sep = "")

section("Global tests: SIDS rate 1979-84")
print(global_moran(nc$sids79, w, nsim = nsim, seed = seed, alternative = "greater"))
print(global_geary(nc$sids79, w, nsim = nsim, seed = seed, alternative = "greater"))

# The same call on one thread gives the same result bit for bit.
section("Reproducibility")
one <- local_moran_bv(nc$sids79, nc$nwbir79, w, nsim = nsim, seed = seed, threads = 1)
same <- identical(as.data.frame(one), as.data.frame(results$moran_bv))
cat(sprintf("bivariate local Moran on 1 thread and on %d threads: %s\n",
            attr(results$moran_bv, "threads"), if (same) "identical" else "DIFFERENT"))
set.seed(1)
a <- local_g(nc$sids79, w, nsim = 999)
set.seed(1)
b <- local_g(nc$sids79, w, nsim = 999)
cat(sprintf("local G with seed = NULL after set.seed(1), twice: seed %s, %s\n",
            format(attr(a, "seed"), scientific = FALSE),
            if (identical(as.data.frame(a), as.data.frame(b))) "identical" else "DIFFERENT"))
if (!same) quit(status = 1)
# The quantile LISA: counties in the top fifth of the SIDS rate with neighbours there too,
# and (multivariate) counties in the top third of both the rate and the share of
# non-white births among counties that are too.
section("Quantile LISA: the top fifth of the SIDS rate 1979-84, and with non-white births")
ql <- local_quantile_lisa(nc$sids79, w, k = 5, q = 5, nsim = nsim, seed = seed)
print(attr(ql, "quantiles"))
print(table(ql$cluster))
cat("quantile clusters:", paste(rownames(ql)[ql$cluster %in% "Quantile cluster"],
                                collapse = ", "), "\n")
qmv <- local_quantile_lisa_mv(data.frame(sids79 = nc$sids79, nwbir79 = nc$nwbir79), w,
                              k = 3, q = 3, nsim = nsim, seed = seed)
print(attr(qmv, "quantiles"))
print(table(qmv$cluster))
file <- file.path(out_dir, "nc-quantile-lisa.png")
png(file, width = 2400, height = 760, res = 150)
par(mfrow = c(1, 2))
plot(ql, geometry = nc, main = "Quantile LISA: top fifth of the SIDS rate 1979-84")
plot(qmv, geometry = nc, main = "Top third of the SIDS rate and of non-white births")
invisible(dev.off())
cat("quantile LISA maps: ", file, "\n", sep = "")
cat("\nAll maps are in ", normalizePath(out_dir), "\n", sep = "")

# LOSH: where the SIDS rate 1979-84 is locally volatile (high local variance, the upper
# tail), with its map.
section("LOSH: local spatial heteroskedasticity of the SIDS rate 1979-84")
losh <- local_losh(nc$sids79, w, nsim = nsim, seed = seed)
print(table(losh$cluster))
print(head(as.data.frame(losh)[order(losh$p_value), c("statistic", "p_value", "cluster")], 5))
file <- file.path(out_dir, "nc-losh.png")
png(file, width = 1600, height = 760, res = 150)
plot(losh, geometry = nc, main = "LOSH: SIDS rate 1979-84 (high local variance)")
invisible(dev.off())
cat("LOSH map: ", file, "\n", sep = "")
