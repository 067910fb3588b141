# Tables and figures of the side-by-side run of the engine against its baseline build
# (bench/run.sh lanes): results/lanes-summary.md, figures/lanes_*.png.
#   Rscript --vanilla bench/r/lanes_report.R [SUFFIX]
args <- commandArgs(trailingOnly = TRUE)
suffix <- if (length(args)) args[1] else ""
here <- normalizePath(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(), value = TRUE))), ".."))
d <- read.csv(file.path(here, "results", paste0("lanes", suffix, ".csv")))
d$stat <- as.character(d$stat)
# Per configuration, the faster of repeated lines (a rerun appends).
d <- d[order(d$min_s), ]
d <- d[!duplicated(paste(d$kind, d$stat, d$n, d$nperm, d$threads)), ]
pick <- function(kind, stat, n, nperm, threads, col = "min_s") {
  r <- d[d$kind == kind & d$stat == stat & d$n == n & d$nperm == nperm & d$threads == threads, ]
  if (nrow(r)) r[[col]][1] else NA_real_
}
fmt <- function(x, digits = 2) ifelse(is.na(x), "-", formatC(x, format = "f", digits = digits))
out <- character()
md_table <- function(df) {
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(df, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}

# 1. ns per draw on one thread.
stats <- c("bimoran", "geary", "mgeary1", "mgeary2", "mgeary5", "g", "gstar")
rows <- list()
for (n in c(10000, 100000)) for (s in stats) {
  b <- pick("baseline", s, n, 999, 1, "ns_per_draw_var")
  e <- pick("engine", s, n, 999, 1, "ns_per_draw_var")
  o <- pick("one_lane", s, n, 999, 1, "ns_per_draw_var")
  f <- pick("floor", "floor_gm", n, 999, 1, "ns_per_draw")
  rows[[length(rows) + 1]] <- data.frame(
    n = format(n, big.mark = ",", scientific = FALSE), stat = s, baseline_ns = fmt(b),
    one_lane_ns = fmt(o), engine_ns = fmt(e), engine_over_baseline = fmt(e / b),
    bare_loop_ns = fmt(f), engine_over_bare = fmt(e / f))
}
t1 <- do.call(rbind, rows)
out <- c(out, "### ns per draw, one thread, nperm 999 (multivariate Geary: per draw and variable)", "",
         md_table(t1), "")

# 2. seconds by thread count, bivariate Moran.
sizes <- sort(unique(d$n[d$stat == "bimoran" & d$kind == "engine"]))
threads <- sort(unique(d$threads))
rows <- list()
for (n in sizes) {
  np <- if (n >= 1e6) 99 else 999
  for (k in c("baseline", "engine")) {
    v <- sapply(threads, function(t) pick(k, "bimoran", n, np, t))
    # Slower than some smaller thread count, by more than 5 %?
    worse <- sapply(seq_along(v), function(j) j > 1 && !is.na(v[j]) &&
                      any(v[seq_len(j - 1)] < v[j] / 1.05, na.rm = TRUE))
    rows[[length(rows) + 1]] <- data.frame(
      n = format(n, big.mark = ",", scientific = FALSE), nperm = np, build = k,
      t(setNames(paste0(fmt(v * 1000, 1), ifelse(worse, " *", "")), paste0("T", threads))),
      check.names = FALSE)
  }
}
t2 <- do.call(rbind, rows)
out <- c(out, "### Bivariate Moran, milliseconds by thread count (T1 .. T16; * slower than a smaller count by more than 5 %)", "",
         md_table(t2), "")

# 3. all-core speed-up, engine against the bare loop.
tall <- max(threads)
rows <- list()
for (n in c(10000, 100000, 1000000)) {
  np <- if (n >= 1e6) 99 else 999
  se <- pick("engine", "bimoran", n, np, 1) / pick("engine", "bimoran", n, np, tall)
  sb <- pick("baseline", "bimoran", n, np, 1) / pick("baseline", "bimoran", n, np, tall)
  sf <- pick("floor", "floor_gm", n, np, 1) / pick("floor", "floor_gm", n, np, tall)
  rows[[length(rows) + 1]] <- data.frame(
    n = format(n, big.mark = ",", scientific = FALSE), nperm = np, baseline_speedup = fmt(sb),
    engine_speedup = fmt(se), bare_loop_speedup = fmt(sf),
    engine_over_bare = paste0(fmt(100 * se / sf, 0), " %"))
}
t3 <- do.call(rbind, rows)
out <- c(out, paste0("### Speed-up on ", tall, " threads against one"), "", md_table(t3), "")
# 4. spdep on the same grid, one core.
sp_file <- file.path(here, "results", paste0("lanes-spdep", suffix, ".csv"))
if (file.exists(sp_file)) {
  sp <- read.csv(sp_file)
  best <- function(tool, stat) {
    v <- sp$seconds[sp$tool == tool & sp$stat == stat & sp$cores == 1]
    if (length(v)) min(v) else NA_real_
  }
  rows <- list()
  for (s in c("bimoran", "geary", "mgeary2", "g", "gstar")) {
    fun <- sp$fun[sp$tool == "spdep" & sp$stat == s][1]
    a <- best("spdep", s); e <- best("tarnwick_engine", s); b <- best("tarnwick_baseline", s)
    rows[[length(rows) + 1]] <- data.frame(
      spdep_function = fun, spdep_s = fmt(a, 2), baseline_s = fmt(b, 3), engine_s = fmt(e, 3),
      spdep_over_baseline = fmt(a / b, 1), spdep_over_engine = fmt(a / e, 1))
  }
  out <- c(out, "### spdep against tarnwick, 100 x 100 queen grid, nsim 999, one core (fastest of the runs)", "",
           md_table(do.call(rbind, rows)), "")
}
writeLines(out, file.path(here, "results", paste0("lanes-summary", suffix, ".md")))

# Figures.
png(file.path(here, "figures", paste0("lanes_ns_per_draw", suffix, ".png")), 900, 450)
par(mfrow = c(1, 2), mar = c(7, 4, 3, 1))
for (n in c(10000, 100000)) {
  m <- rbind(baseline = sapply(stats, function(s) pick("baseline", s, n, 999, 1, "ns_per_draw_var")),
             engine = sapply(stats, function(s) pick("engine", s, n, 999, 1, "ns_per_draw_var")))
  barplot(m, beside = TRUE, las = 2, col = c("grey70", "steelblue"), ylab = "ns per draw (per variable)",
          main = paste0("n = ", format(n, big.mark = ",", scientific = FALSE), ", one thread, nperm 999"))
  abline(h = pick("floor", "floor_gm", n, 999, 1, "ns_per_draw"), lty = 2)
  legend("topright", c("baseline", "engine", "bare loop"), fill = c("grey70", "steelblue", NA),
         border = c("black", "black", NA), lty = c(NA, NA, 2), bty = "n")
}
dev.off()

png(file.path(here, "figures", paste0("lanes_threads", suffix, ".png")), 900, 500)
par(mar = c(4, 4, 3, 1))
cols <- hcl.colors(length(sizes), "Dark 3")
ylim <- range(d$min_s[d$stat == "bimoran"], na.rm = TRUE)
plot(NA, xlim = range(threads), ylim = ylim, log = "xy", xlab = "threads", ylab = "seconds",
     main = "Bivariate Moran by thread count (solid: engine, dashed: baseline)")
for (j in seq_along(sizes)) {
  n <- sizes[j]
  np <- if (n >= 1e6) 99 else 999
  lines(threads, sapply(threads, function(t) pick("engine", "bimoran", n, np, t)), col = cols[j], lwd = 2, type = "b")
  lines(threads, sapply(threads, function(t) pick("baseline", "bimoran", n, np, t)), col = cols[j], lty = 2)
}
legend("bottomleft", paste0("n = ", format(sizes, big.mark = ","), ifelse(sizes >= 1e6, " (nperm 99)", "")),
       col = cols, lwd = 2, bty = "n")
dev.off()
cat("wrote results/lanes-summary", suffix, ".md and figures/lanes_*", suffix, ".png\n", sep = "")
