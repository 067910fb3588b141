# Neighbour input: every accepted form of one graph must reach the routines as the same
# zero-based compressed-row graph, islands as empty rows, region ids kept.

expected_graph <- function() {
  nb <- iface_nb_list()
  list(row_ptr = as.integer(c(0, cumsum(lengths(nb)))),
       col_idx = as.integer(unlist(nb) - 1L),
       weights = unlist(lapply(seq_along(nb), function(i) iface_weight_of(i, nb[[i]]))))
}

test_that("every form of the same weighted graph gives the same prepared graph", {
  want <- expected_graph()
  m <- iface_dense()
  forms <- list(base_matrix = m, listw = iface_listw(),
                prepared = as_tarnwick_weights(m))
  if (requireNamespace("Matrix", quietly = TRUE)) {
    forms$dgCMatrix <- methods::as(Matrix::Matrix(m, sparse = TRUE), "CsparseMatrix")
    forms$dgTMatrix <- methods::as(forms$dgCMatrix, "TsparseMatrix")
    forms$dgRMatrix <- methods::as(forms$dgCMatrix, "RsparseMatrix")
  }
  for (form in names(forms)) {
    w <- as_tarnwick_weights(forms[[form]])
    expect_s3_class(w, "tarnwick_weights")
    expect_identical(w$n, 26L, label = form)
    expect_identical(w$row_ptr, want$row_ptr, label = form)
    expect_identical(w$col_idx, want$col_idx, label = form)
    expect_equal(w$weights, want$weights, label = form)
    expect_identical(w$region_id, paste0("r", 1:26), label = form)
  }
})

test_that("an nb object gives binary weights and its island an empty row", {
  w <- as_tarnwick_weights(iface_spdep_nb())
  want <- expected_graph()
  expect_identical(w$row_ptr, want$row_ptr)
  expect_identical(w$col_idx, want$col_idx)
  expect_identical(w$weights, rep(1, length(want$col_idx)))
  expect_identical(w$row_ptr[27] - w$row_ptr[26], 0L)
  res <- local_geary(iface_x(), iface_spdep_nb(), nsim = 19, seed = 1, threads = 1)
  expect_identical(as.character(res$cluster[26]), "No neighbours")
  expect_true(is.na(res$p_value[26]))
})

test_that("stored zeros of a sparse matrix are neighbours, zeros of a base matrix are not", {
  skip_if_not_installed("Matrix")
  # Observation 1 lists 2 (weight 0, stored) and 3 (weight 2); 2 and 3 list each other.
  sp <- Matrix::sparseMatrix(i = c(1, 1, 2, 3), j = c(2, 3, 3, 2), x = c(0, 2, 1, 1),
                             dims = c(4, 4))
  w_sparse <- as_tarnwick_weights(sp)
  expect_identical(w_sparse$row_ptr, c(0L, 2L, 3L, 4L, 4L))
  expect_identical(w_sparse$col_idx, c(1L, 2L, 2L, 1L))
  expect_identical(w_sparse$weights, c(0, 2, 1, 1))
  w_dense <- as_tarnwick_weights(as.matrix(sp))
  expect_identical(w_dense$row_ptr, c(0L, 1L, 2L, 3L, 3L))
  expect_identical(w_dense$col_idx, c(2L, 2L, 1L))
  # The zero-weight neighbour counts among the k + 1 terms of local G*.
  x <- c(1, 2, 3, 4)
  g_sparse <- local_gstar(x, w_sparse, nsim = 0, threads = 1)$statistic[1]
  g_dense <- local_gstar(x, w_dense, nsim = 0, threads = 1)$statistic[1]
  expect_equal(g_sparse, (3 * 2 + 1) / 3 / 10)
  expect_equal(g_dense, (3 + 1) / 2 / 10)
})

test_that("symmetric, pattern and triplet matrices are read as general numeric ones", {
  skip_if_not_installed("Matrix")
  full <- matrix(c(0, 1, 2, 1, 0, 0, 2, 0, 0), 3)
  sym <- Matrix::forceSymmetric(Matrix::Matrix(full, sparse = TRUE), "U")
  expect_identical(as_tarnwick_weights(sym)$weights, as_tarnwick_weights(full)$weights)
  pat <- Matrix::Matrix(full != 0, sparse = TRUE)
  expect_identical(as_tarnwick_weights(pat)$weights, rep(1, 4))
  # Duplicated triplets add up, as Matrix itself reads them.
  dup <- Matrix::sparseMatrix(i = c(1, 1, 2), j = c(2, 2, 1), x = c(1, 2, 5), dims = c(2, 2),
                              repr = "T")
  expect_identical(as_tarnwick_weights(dup)$weights, c(3, 5))
})

test_that("bad neighbour input is refused with a message that names 'weights'", {
  bad_ptr <- structure(list(n = 2L, row_ptr = c(0L, 2L, 1L), col_idx = c(1L, 0L),
                            weights = c(1, 1), region_id = NULL, source = "hand"),
                       class = "tarnwick_weights")
  bad_idx <- bad_ptr
  bad_idx$row_ptr <- c(0L, 1L, 2L)
  bad_idx$col_idx <- c(1L, 2L)
  na_w <- iface_dense()
  na_w[2, 1] <- NA
  inf_w <- iface_dense()
  inf_w[3, 4] <- Inf
  dup_ids <- bad_idx
  dup_ids$col_idx <- c(1L, 0L)
  dup_ids$region_id <- c("a", "a")
  cases <- list(
    list(dup_ids, "distinct character ids"),
    list(list(1, 2), "It is of class \"list\""),
    list(data.frame(a = 1:2), "data frame"),
    list("queen", "It is of class \"character\""),
    list(matrix(1, 2, 3), "square"),
    list(matrix("a", 2, 2), "numeric"),
    list(na_w, "contains NA"),
    list(inf_w, "observation 3 is Inf"),
    list(bad_ptr, "`row_ptr` must rise"),
    list(bad_idx, "indices in \\[0, n\\)"),
    list(structure(list(1L, 5L), class = "nb"), "outside 1..2")
  )
  for (case in cases)
    expect_error(as_tarnwick_weights(case[[1]]), case[[2]])
  # The routines see only checked graphs; a row that lists a neighbour more often than
  # there are other observations is refused as a 'weights' error.
  twice <- structure(list(n = 2L, row_ptr = c(0L, 2L, 3L), col_idx = c(1L, 1L, 0L),
                          weights = c(1, 1, 1), region_id = NULL, source = "hand"),
                     class = "tarnwick_weights")
  expect_error(local_g(c(1, 2), twice, nsim = 9, threads = 1),
               "^`weights` must be a neighbour graph that tarnwick can read",
               class = "tarnwick_error_weights")
})

test_that("the printed graph reports its size, its islands and its source", {
  out <- capture.output(print(as_tarnwick_weights(iface_listw())))
  expect_match(out[1], "26 observations, 80 neighbour entries")
  expect_true(any(grepl("no neighbours: 1 observation", out)))
  expect_true(any(grepl("listw \\(style custom\\)", out)))
})
