# spdep's permutation functions against tarnwick on the same graph and values, in a fresh
# process: Rscript spdep.R DATA NSIM CORES [REPS] (or --header). CORES > 1 runs spdep
# through its own multicore option (set.mcOption, set.coresOption) and tarnwick on as many
# threads. Each tool's time is the median of REPS calls (default 3). Prints one CSV line per
# function.
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "common.R"))
cols <- c("tool", "fun", "stat", "data", "n", "entries", "nsim", "cores", "seconds",
          "ns_per_draw")
if (length(args) == 1 && args[1] == "--header") {
  cat(paste(cols, collapse = ","), "\n", sep = "")
  quit(save = "no")
}
stopifnot(length(args) %in% 3:4)
what <- args[1]; nsim <- as.integer(args[2]); cores <- as.integer(args[3])
reps <- if (length(args) == 4) as.integer(args[4]) else 3L
suppressPackageStartupMessages({ library(spdep); library(tarnwick) })

d <- load_data(what)
g <- d$g
card <- diff(g$row_ptr)
# localmoran_bv refuses observations without neighbours: both tools get the graph without
# them (no-neighbour observations are nobody's neighbour in these symmetric graphs).
if (any(card == 0L)) {
  keep <- which(card > 0L)
  new_id <- integer(g$n); new_id[keep] <- seq_along(keep) - 1L
  sel <- unlist(lapply(keep, function(i) if (card[i] > 0L) (g$row_ptr[i] + 1L):g$row_ptr[i + 1L]))
  g$col_idx <- new_id[g$col_idx[sel] + 1L]
  g$row_ptr <- c(0L, cumsum(card[keep]))
  g$weights <- rep(1, length(g$col_idx))
  g$n <- length(keep)
  d$vars <- lapply(d$vars, function(v) v[keep])
  card <- card[keep]
}
n <- g$n
nb <- lapply(seq_len(n), function(i)
  if (card[i] == 0L) 0L else g$col_idx[(g$row_ptr[i] + 1L):g$row_ptr[i + 1L]] + 1L)
attr(nb, "region.id") <- as.character(seq_len(n))
class(nb) <- "nb"
lw <- nb2listw(nb, style = "B", zero.policy = TRUE)
lw_self <- nb2listw(include.self(nb), style = "B", zero.policy = TRUE)
x <- d$vars[[1]]; y <- d$vars[[2]]
invisible(if (cores > 1) { set.mcOption(TRUE); set.coresOption(cores) } else set.mcOption(FALSE))

draws <- as.numeric(nsim) * sum(as.numeric(card[card > 0]))
out <- function(tool, fun, stat, secs) {
  cat(sprintf("%s,%s,%s,%s,%d,%d,%d,%d,%.4f,%.3f\n", tool, fun, stat, what, n,
              length(g$col_idx), nsim, cores, secs, secs / draws * 1e9))
}
timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

zp <- TRUE
runs <- list(
  list("localmoran_bv", "bimoran", function() localmoran_bv(x, y, lw, nsim = nsim, iseed = 1L)),
  list("localC_perm", "geary", function() localC_perm(x, lw, nsim = nsim, zero.policy = zp, iseed = 1L)),
  list("localC_perm(2 vars)", "mgeary2",
       function() localC_perm(cbind(x, y), lw, nsim = nsim, zero.policy = zp, iseed = 1L)),
  list("localG_perm", "g", function() localG_perm(x, lw, nsim = nsim, zero.policy = zp, iseed = 1L)),
  list("localG_perm(self included)", "gstar",
       function() localG_perm(x, lw_self, nsim = nsim, zero.policy = zp, iseed = 1L)),
  list("localmoran_perm", "moran", function() localmoran_perm(x, lw, nsim = nsim, zero.policy = zp, iseed = 1L))
)
for (r in runs) {
  secs <- tryCatch(median(replicate(reps, timed(r[[3]]()))),
                   error = function(e) { message(r[[1]], ": ", conditionMessage(e)); NA })
  out("spdep", r[[1]], r[[2]], secs)
  if (r[[2]] != "moran") {
    secs <- median(replicate(reps, timed(tw_run(r[[2]], g, list(x, y), nsim, cores))))
    out("tarnwick", r[[2]], r[[2]], secs)
  }
}
