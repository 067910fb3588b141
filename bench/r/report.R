# Tables (Markdown) and figures (PNG) from the CSV results: Rscript report.R [SUFFIX]
# Reads bench/results/{native,rlevel,spdep,scale}SUFFIX.csv where present, writes
# bench/results/summarySUFFIX.md and bench/figures/*SUFFIX.png.
args <- commandArgs(trailingOnly = TRUE)
suffix <- if (length(args)) args[1] else ""
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
root <- normalizePath(file.path(here, ".."))
res_dir <- file.path(root, "results"); fig_dir <- file.path(root, "figures")
dir.create(fig_dir, showWarnings = FALSE)
read_res <- function(name) {
  f <- file.path(res_dir, paste0(name, suffix, ".csv"))
  if (file.exists(f) && length(readLines(f)) > 1) utils::read.csv(f, stringsAsFactors = FALSE) else NULL
}
native <- read_res("native"); rlev <- read_res("rlevel"); sp <- read_res("spdep")
scale_res <- read_res("scale")

out <- character()
emit <- function(...) out <<- c(out, paste0(...))
md_table <- function(df) {
  fmt <- vapply(df, function(v) if (is.numeric(v)) formatC(v, format = "fg", digits = 4, flag = "")
                else as.character(v), character(nrow(df)))
  if (is.null(dim(fmt))) fmt <- matrix(fmt, nrow = 1)
  fmt[is.na(df) | fmt == "NA"] <- "-"
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(fmt, 1, function(r) paste("|", paste(trimws(r), collapse = " | "), "|")), "")
}
mb <- function(kb) round(kb / 1024, 1)
fmt_n <- function(n) {
  e <- floor(log10(n) + 1e-9)
  ifelse(is.finite(e) & n == 10^e, paste0("1e", e), as.character(n))
}
speedup <- function(d, keys) {
  base <- d[d$threads == 1, c(keys, "median_s")]
  names(base)[names(base) == "median_s"] <- "t1"
  m <- merge(d, base, by = keys, all.x = TRUE, sort = FALSE)
  m$speedup <- m$t1 / m$median_s
  if ("min_s" %in% names(d)) {
    b <- d[d$threads == 1, c(keys, "min_s")]
    names(b)[names(b) == "min_s"] <- "b1"
    m <- merge(m, b, by = keys, all.x = TRUE, sort = FALSE)
    m$speedup_best <- m$b1 / m$min_s
  }
  m
}
stat_order <- c("bimoran", "geary", "mgeary1", "mgeary2", "mgeary5", "g", "gstar",
                "floor_mod", "floor_gm")
cols <- c(bimoran = "black", geary = "red3", mgeary1 = "orange3", mgeary2 = "darkgoldenrod",
          mgeary5 = "brown", g = "blue3", gstar = "purple", floor_mod = "grey50",
          floor_gm = "darkgreen", floor_gm_huge = "cyan4")

if (!is.null(native)) {
  nat <- speedup(native, c("stat", "n", "nperm"))
  nat <- nat[order(match(nat$stat, stat_order), nat$n, nat$nperm, nat$threads), ]
  all_t <- max(nat$threads)
  emit("## Native benchmark", "")
  emit("Seconds per inference call (median of `reps`), ns per draw (= time / (n_processed ",
       "* nperm * mean k); per variable for the multivariate Geary), speed-up over one ",
       "thread, peak resident MB of the process (VmHWM; includes the embedded R, about ",
       "50 MB), the part of the peak added by the inference calls, and the engine's ",
       "theoretical workspace threads * (12 n + 8 nperm) + 4 n. `busy_other`, where ",
       "recorded: cores kept busy by other processes during the configuration.", "")
  tab <- data.frame(stat = nat$stat, n = fmt_n(nat$n), nperm = nat$nperm, threads = nat$threads,
                    reps = nat$reps, median_s = round(nat$median_s, 4),
                    ns_draw = round(nat$ns_per_draw, 2),
                    ns_draw_var = ifelse(nat$nvar > 1, round(nat$ns_per_draw_var, 2), NA),
                    speedup = round(nat$speedup, 2), peak_MB = mb(nat$hwm_peak_kb),
                    call_MB = mb(nat$hwm_peak_kb - nat$hwm_data_kb),
                    ws_theory_MB = round(nat$ws_theory_bytes / 2^20, 1))
  if ("other_busy_cores" %in% names(nat)) tab$busy_other <- nat$other_busy_cores
  out <- c(out, md_table(tab))

  # Engine against the bare loop.
  nat$ns_best <- nat$ns_per_draw * nat$min_s / nat$median_s
  keep <- c("stat", "n", "nperm", "threads", "ns_per_draw", "speedup", "ns_best", "speedup_best")
  fl <- nat[nat$kind == "floor", keep]
  fm <- fl[fl$stat == "floor_mod", -1]
  names(fm)[4:7] <- c("floor_mod_ns", "floor_mod_speedup", "floor_mod_ns_best", "floor_mod_speedup_best")
  fg <- fl[fl$stat == "floor_gm", -1]
  names(fg)[4:7] <- c("floor_gm_ns", "floor_gm_speedup", "floor_gm_ns_best", "floor_gm_speedup_best")
  eng <- nat[nat$kind == "engine", keep]
  cmp <- merge(merge(eng, fm, by = c("n", "nperm", "threads")), fg, by = c("n", "nperm", "threads"))
  cmp <- cmp[order(match(cmp$stat, stat_order), cmp$n, cmp$nperm, cmp$threads), ]
  one <- cmp[cmp$threads == 1, ]
  emit("## Engine against the bare loop", "")
  emit("One thread: the engine's ns per draw over the bare loop's (target: at most 1.5 ",
       "against each, at every n). `floor_mod` divides like `rng_int`, `floor_gm` uses ",
       "the per-slot reciprocal that the engine uses. `ratio_gm_best` compares the fastest ",
       "repetitions (less sensitive to other load on the machine).", "")
  out <- c(out, md_table(data.frame(stat = one$stat, n = fmt_n(one$n), nperm = one$nperm,
    engine_ns = round(one$ns_per_draw, 2), floor_mod_ns = round(one$floor_mod_ns, 2),
    floor_gm_ns = round(one$floor_gm_ns, 2),
    ratio_mod = round(one$ns_per_draw / one$floor_mod_ns, 2),
    ratio_gm = round(one$ns_per_draw / one$floor_gm_ns, 2),
    ratio_gm_best = round(one$ns_best / one$floor_gm_ns_best, 2),
    met_1.5x_gm = ifelse(one$ns_per_draw / one$floor_gm_ns <= 1.5, "yes", "no"))))
  allc <- cmp[cmp$threads == all_t, ]
  emit("All ", all_t, " threads: the engine's speed-up over one thread against the bare ",
       "loop's (target at n = 10^5 and 10^6: at least 90% of the bare loop's).", "")
  rel <- allc$speedup / allc$floor_gm_speedup
  out <- c(out, md_table(data.frame(stat = allc$stat, n = fmt_n(allc$n), nperm = allc$nperm,
    engine_speedup = round(allc$speedup, 2), floor_mod_speedup = round(allc$floor_mod_speedup, 2),
    floor_gm_speedup = round(allc$floor_gm_speedup, 2),
    engine_over_floor_gm = round(rel, 2),
    best_engine_over_floor_gm = round(allc$speedup_best / allc$floor_gm_speedup_best, 2),
    met_90pct = ifelse(allc$n >= 1e5, ifelse(rel >= 0.9, "yes", "no"), "(n/a)"),
    engine_ns = round(allc$ns_per_draw, 3), floor_gm_ns = round(allc$floor_gm_ns, 3))))

  # Figures: time against n, ns per draw against n, speed-up against threads.
  png(file.path(fig_dir, paste0("native_time_vs_n", suffix, ".png")), 1000, 500, res = 100)
  op <- par(mfrow = c(1, 2), mar = c(4.2, 4.2, 2.5, 1))
  for (t in c(1, all_t)) {
    d <- nat[nat$nperm == 999 & nat$threads == t, ]
    plot(NA, xlim = range(nat$n), ylim = range(nat$median_s[nat$nperm == 999]), log = "xy",
         xlab = "n (queen grid, k about 8)", ylab = "seconds per inference call",
         main = sprintf("native, nperm 999, %d thread%s", t, if (t > 1) "s" else ""))
    for (s in unique(d$stat)) {
      e <- d[d$stat == s, ]; e <- e[order(e$n), ]
      lines(e$n, e$median_s, type = "b", pch = 19, col = cols[s], lty = if (startsWith(s, "floor")) 2 else 1)
    }
    legend("topleft", legend = unique(d$stat), col = cols[unique(d$stat)], lty = ifelse(startsWith(unique(d$stat), "floor"), 2, 1),
           pch = 19, cex = 0.7, bty = "n")
  }
  par(op); dev.off()

  png(file.path(fig_dir, paste0("native_ns_per_draw", suffix, ".png")), 1000, 500, res = 100)
  op <- par(mfrow = c(1, 2), mar = c(4.2, 4.2, 2.5, 1))
  for (t in c(1, all_t)) {
    d <- nat[nat$threads == t, ]
    d$key <- paste(d$stat, d$nperm)
    plot(NA, xlim = range(nat$n), ylim = c(0, max(d$ns_per_draw_var) * 1.05), log = "x",
         xlab = "n (queen grid)", ylab = "ns per draw (per variable for mgeary)",
         main = sprintf("native, %d thread%s; dotted: nperm 9999", t, if (t > 1) "s" else ""))
    for (key in unique(d$key)) {
      e <- d[d$key == key, ]; e <- e[order(e$n), ]
      s <- e$stat[1]
      lines(e$n, e$ns_per_draw_var, type = "b", pch = if (startsWith(s, "floor")) 1 else 19,
            col = cols[s], lty = if (e$nperm[1] == 999) 1 else 3, lwd = if (startsWith(s, "floor")) 2 else 1)
    }
    ss <- unique(d$stat)
    legend("topleft", legend = ss, col = cols[ss], pch = ifelse(startsWith(ss, "floor"), 1, 19), cex = 0.7, bty = "n")
  }
  par(op); dev.off()

  png(file.path(fig_dir, paste0("native_speedup", suffix, ".png")), 1000, 500, res = 100)
  sizes <- intersect(c(1e5, 1e6), unique(nat$n))
  if (!length(sizes)) sizes <- max(nat$n)
  op <- par(mfrow = c(1, length(sizes)), mar = c(4.2, 4.2, 2.5, 1))
  for (nn in sizes) {
    # the permutation count with the bare loops at this size (10^6: 99)
    np <- nat$nperm[nat$n == nn & nat$kind == "floor"]
    np <- if (length(np)) as.numeric(names(which.max(table(np)))) else 999
    d <- nat[nat$n == nn & nat$nperm == np, ]
    plot(NA, xlim = c(1, all_t), ylim = c(1, max(all_t, d$speedup, na.rm = TRUE)), xlab = "threads",
         ylab = "speed-up over 1 thread", main = sprintf("native, n = %s, nperm %d", fmt_n(nn), np))
    abline(0, 1, col = "grey80")
    for (s in unique(d$stat)) {
      e <- d[d$stat == s, ]; e <- e[order(e$threads), ]
      lines(e$threads, e$speedup, type = "b", pch = 19, col = cols[s], lty = if (startsWith(s, "floor")) 2 else 1)
    }
    ss <- unique(d$stat)
    legend("topleft", legend = c(ss, "ideal"), col = c(cols[ss], "grey80"),
           lty = c(ifelse(startsWith(ss, "floor"), 2, 1), 1), cex = 0.7, bty = "n")
  }
  par(op); dev.off()
}

if (!is.null(rlev)) {
  rl <- speedup(rlev, c("stat", "data", "nsim"))
  rl <- rl[order(match(rl$stat, stat_order), suppressWarnings(as.numeric(rl$data)), rl$data, rl$nsim, rl$threads), ]
  emit("## R-level benchmark", "")
  emit("Through `", rl$interface[1], "` functions; seconds per call (median of `reps`, ",
       "including the R code around the routine), ns per draw, speed-up, peak resident MB ",
       "of the Rscript process over the calls (VmHWM reset after loading the data), and ",
       "the part of it above the resident size before the calls. `native_ratio` is the ",
       "R-level time over the native time of the same configuration where both exist.", "")
  key <- function(stat, n, nsim, t) paste(stat, n, nsim, t)
  nat_t <- if (!is.null(native)) setNames(native$median_s, key(native$stat, native$n, native$nperm, native$threads)) else numeric()
  ratio <- nat_t[key(rl$stat, rl$data, rl$nsim, rl$threads)]
  data_lab <- ifelse(grepl("^[0-9]+$", rl$data), paste("grid", fmt_n(as.numeric(ifelse(grepl("^[0-9]+$", rl$data), rl$data, NA)))), rl$data)
  out <- c(out, md_table(data.frame(stat = rl$stat, data = data_lab, n = rl$n, nsim = rl$nsim,
    threads = rl$threads, reps = rl$reps, median_s = round(rl$median_s, 4),
    ns_draw = round(rl$ns_per_draw, 2), speedup = round(rl$speedup, 2),
    peak_MB = mb(rl$hwm_call_kb), call_MB = mb(rl$hwm_call_kb - rl$rss_before_kb),
    native_ratio = round(rl$median_s / ratio, 2),
    busy_other = if ("other_busy_cores" %in% names(rl)) rl$other_busy_cores else NA)))

  png(file.path(fig_dir, paste0("r_time_vs_n", suffix, ".png")), 1000, 500, res = 100)
  op <- par(mfrow = c(1, 2), mar = c(4.2, 4.2, 2.5, 1))
  grid_rows <- rl[grepl("^[0-9]+$", rl$data) & rl$nsim == 999, ]
  grid_rows$nn <- as.numeric(grid_rows$data)
  for (t in c(1, max(rl$threads))) {
    d <- grid_rows[grid_rows$threads == t, ]
    yl <- range(c(grid_rows$median_s, if (!is.null(sp)) sp$seconds[sp$nsim == 999 & sp$tool == "spdep"]), na.rm = TRUE)
    plot(NA, xlim = range(grid_rows$nn), ylim = yl, log = "xy", xlab = "n (queen grid)",
         ylab = "seconds per call", main = sprintf("R level, nsim 999, %d thread%s", t, if (t > 1) "s" else ""))
    for (s in unique(d$stat)) {
      e <- d[d$stat == s, ]; e <- e[order(e$nn), ]
      lines(e$nn, e$median_s, type = "b", pch = 19, col = cols[s])
    }
    if (!is.null(sp)) {
      e <- sp[sp$tool == "spdep" & sp$nsim == 999 & sp$cores == t & grepl("^[0-9]+$", sp$data), ]
      points(as.numeric(e$data), e$seconds, pch = 4, col = ifelse(e$stat %in% names(cols), cols[e$stat], "grey30"), cex = 1.3)
    }
    ss <- unique(d$stat)
    legend("topleft", legend = c(ss, "spdep (x)"), col = c(cols[ss], "grey30"), pch = c(rep(19, length(ss)), 4), cex = 0.7, bty = "n")
  }
  par(op); dev.off()

  png(file.path(fig_dir, paste0("r_speedup", suffix, ".png")), 1000, 500, res = 100)
  op <- par(mfrow = c(1, 2), mar = c(4.2, 4.2, 2.5, 1))
  all_t <- max(rl$threads)
  for (dd in intersect(c("100000", "elect80"), unique(rl$data))) {
    d <- rl[rl$data == dd & rl$nsim == 999, ]
    plot(NA, xlim = c(1, all_t), ylim = c(1, all_t), xlab = "threads", ylab = "speed-up over 1 thread",
         main = sprintf("R level, %s, nsim 999", if (dd == "100000") "grid 1e5" else paste(dd, "(n = 3107)")))
    abline(0, 1, col = "grey80")
    for (s in unique(d$stat)) {
      e <- d[d$stat == s, ]; e <- e[order(e$threads), ]
      lines(e$threads, e$speedup, type = "b", pch = 19, col = cols[s])
    }
    legend("topleft", legend = unique(d$stat), col = cols[unique(d$stat)], lty = 1, cex = 0.7, bty = "n")
  }
  par(op); dev.off()
}

if (!is.null(sp)) {
  emit("## spdep against tarnwick", "")
  emit("Same graph (binary weights) and values; spdep serial, and with `cores` > 1 through ",
       "`set.mcOption(TRUE)` and `set.coresOption(cores)`; tarnwick on as many threads ",
       "(median of 3 calls). ns per draw counts nsim * sum of k.", "")
  s1 <- sp[sp$tool == "spdep", ]; t1 <- sp[sp$tool == "tarnwick", ]
  m <- merge(s1, t1[, c("stat", "data", "nsim", "cores", "seconds")], by = c("stat", "data", "nsim", "cores"),
             all.x = TRUE, suffixes = c("_spdep", "_tarnwick"))
  m <- m[order(m$data, m$nsim, m$cores, match(m$stat, c(stat_order, "moran"))), ]
  out <- c(out, md_table(data.frame(fun = m$fun, data = m$data, n = m$n, nsim = m$nsim, cores = m$cores,
    spdep_s = m$seconds_spdep, spdep_ns_draw = round(m$ns_per_draw, 1), tarnwick_s = m$seconds_tarnwick,
    spdep_over_tarnwick = round(m$seconds_spdep / m$seconds_tarnwick, 1))))
}

if (!is.null(scale_res)) {
  emit("## Scale", "")
  s <- scale_res
  E <- s$entries; n <- s$n; T <- s$threads; P <- s$nsim
  nres <- ifelse(s$stat == "bimoran", 7 * 8 + 4, 6 * 8 + 4)   # result vectors, bytes per observation
  inputs <- 4 * (n + 1) + 12 * E + 8 * n * ifelse(s$stat == "bimoran", 2, 1)
  ws_alloc <- T * (12 * n + 8 * P + n) + 4 * n
  ws_touch <- T * (4 * n + 8 * P) + 4 * n
  out <- c(out, md_table(data.frame(stat = s$stat, n = n, entries = E, nsim = P, threads = T,
    interface = s$interface, seconds = s$median_s, ns_draw = s$ns_per_draw,
    peak_total_MB = mb(pmax(s$hwm_build_kb, s$hwm_call_kb)),
    before_call_MB = mb(s$rss_before_kb), peak_call_MB = mb(s$hwm_call_kb),
    added_by_call_MB = mb(s$hwm_call_kb - s$rss_before_kb),
    pred_inputs_MB = round(inputs / 2^20, 1), pred_results_MB = round(nres * n / 2^20, 1),
    pred_ws_alloc_MB = round(ws_alloc / 2^20, 1), pred_ws_touched_MB = round(ws_touch / 2^20, 1))))
}

writeLines(out, file.path(res_dir, paste0("summary", suffix, ".md")))
cat("wrote", file.path("bench/results", paste0("summary", suffix, ".md")), "and figures\n")
