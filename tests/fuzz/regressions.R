# Fixed cases from fuzzing failures, replayed on every run. Each case is a call in the
# fuzzer's form (kind, target, args, n) and what must come of it: an error matching
# expect_error, or (expect_result = TRUE) a well-formed result.

path3 <- list(row_ptr = c(0L, 1L, 3L, 4L), col_idx = c(1L, 0L, 2L, 1L), weights = c(1, 1, 1, 1))
line5 <- local({
  m <- matrix(0, 5, 5)
  m[cbind(1:4, 2:5)] <- 1
  m + t(m)
})

# A workspace that the machine cannot provide: the allocation message, or the up-front
# check's, which names the least room it found (the address space under the fuzzer's
# limit, the memory available, ...). A routine called directly gives the library's text
# as it is; a user function gives it as the bullet of its own message.
workspace_text <- paste0("2147483647 permutations on [0-9]+ threads need [0-9.]+ GiB of ",
                         "permutation workspace, more than the [0-9.]+ [KMGT]iB of [^\n]+")
huge_workspace_error <- paste0(
  "^(Memory allocation failed in OpenMP parallel region\\.|", workspace_text, "|",
  "`nsim` permutations on `threads` threads need more memory than the process has\\.\nx ",
  workspace_text, "\\.\ni Use a smaller `nsim` or fewer `threads`\\.)$")

regression_cases <- list(
  # Seed 1, call 572 (and calls 1558, 2314, 3283, 4487, 17893): a hand-built graph whose
  # 'n' is not a number ended in "cannot coerce type 'builtin' to vector of type
  # 'integer'" instead of naming the broken graph.
  weights_n_not_a_number = list(
    call = list(kind = "user", target = "as_tarnwick_weights", n = 1L,
                args = list(structure(list(n = sum, row_ptr = 0:1, col_idx = integer(0),
                                           weights = double(0)),
                                      class = "tarnwick_weights"))),
    expect_error = "^`weights` must be a neighbour graph"),
  weights_n_not_a_number_in_local_g = list(
    call = list(kind = "user", target = "local_g", n = 1L,
                args = list(x = 1, weights = structure(list(n = quote(n), row_ptr = 0:1,
                                                            col_idx = integer(0),
                                                            weights = double(0)),
                                                       class = "tarnwick_weights"),
                            nsim = 9, seed = 1, threads = 1)),
    expect_error = "^`weights` must be a neighbour graph"),

  # Seed 1, call 8 (and 44, 535, 1448, 4277): a workspace that cannot be allocated
  # reached the user as "'weights': Memory allocation failed ...", blaming the graph.
  # The fuzzer runs under a memory cap, so 2^31 - 1 permutations cannot be allocated; on
  # two threads they need 32 GiB, which a machine with less memory refuses up front.
  alloc_failure_message_unchanged = list(
    call = list(kind = "user", target = "local_g", n = 5L,
                args = list(x = as.numeric(1:5), weights = line5,
                            nsim = .Machine$integer.max, seed = 1, threads = 2)),
    expect_error = huge_workspace_error),
  alloc_failure_message_routine = list(
    call = list(kind = "routine", target = "r_localgeary", n = 3L,
                args = c(path3, list(x = c(1, 2, 3), na_flag = integer(3),
                                     nperm = .Machine$integer.max, seed = 1, nthreads = 2L,
                                     alpha = 0.05, mid_p = FALSE))),
    expect_error = huge_workspace_error)
)
