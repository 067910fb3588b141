# The five routines on hostile random graphs, called directly; writes their results to the
# file given as the first argument. Run once with an older build of the package and once
# with this one: the two files must hold identical() results.
args <- commandArgs(trailingOnly = TRUE)
suppressMessages(loadNamespace("tarnwick"))
routines <- list(
  r_bi_localmoran = c("x", "y"), r_localgeary = "x", r_localmultigeary = "x_list",
  r_localg = "x", r_localgstar = "x"
)
set.seed(20261218)
# A graph of n observations: rows of 0 to 12 entries drawn with repeats removed, some self
# entries, zero and negative weights, empty rows; some observations excluded.
hostile_graph <- function(n) {
  k <- sample(0:12, n, replace = TRUE, prob = c(3, rep(1, 12)))
  rows <- lapply(seq_len(n), function(i) {
    cand <- setdiff(sample.int(n, min(n, k[i] + 1L)) - 1L, if (runif(1) < 0.9) i - 1L)
    utils::head(cand, k[i])
  })
  col <- as.integer(unlist(rows))
  w <- sample(c(1, 0.5, 2, 0, -1, 1e-300, 3.25), length(col), replace = TRUE,
              prob = c(8, 2, 2, 1, 1, 0.2, 1))
  list(row_ptr = as.integer(c(0, cumsum(lengths(rows)))), col_idx = col, weights = w)
}
values <- function(n, kind) {
  switch(kind,
         ties = as.numeric(sample(-2:2, n, replace = TRUE)),
         spread = rnorm(n) * 10^sample(-3:3, n, replace = TRUE),
         positive = rexp(n),
         constant = rep(1.5, n))
}
results <- list()
for (case in 1:24) {
  n <- sample(c(2, 3, 7, 40, 300), 1)
  g <- hostile_graph(n)
  kind <- c("ties", "spread", "positive", "constant")[(case - 1) %% 4 + 1]
  x <- values(n, kind)
  y <- values(n, if (kind == "constant") "ties" else kind)
  na <- as.integer(runif(n) < 0.15)
  for (r in names(routines)) {
    data <- switch(r, r_bi_localmoran = list(x, y), r_localmultigeary = list(list(x, y)),
                   list(x))
    for (threads in c(1L, 4L)) {
      call <- c(list(r), g, data, list(na, as.integer(sample(c(0, 9, 99), 1)),
                                       as.double(case), threads,
                                       sample(c(0.05, 1), 1), case %% 2 == 0),
                list(PACKAGE = "tarnwick"))
      res <- do.call(.Call, call)
      attr(res, "threads") <- NULL  # the team that ran, which newer builds report
      results[[paste(case, r, threads)]] <- res
    }
  }
}
saveRDS(results, args[1])
cat(length(results), "results\n")
