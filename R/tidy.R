# sf and tidy use: the errors for other packages' calling conventions, the attributes a
# result keeps when it is subset or extended, the column prefix of as.data.frame() and the
# help page on results with sf and dplyr.


# Arguments a user function does not know, most likely sfdep's (x, nb, wt, ...) calling
# convention on tarnwick's function of the same name: a helpful error, or nothing.
check_call_style <- function(fun, nsim, ...) {
  extra <- names(substitute(list(...)))[-1L]
  if (...length() && (is.null(extra) || any(extra == "")))
    tarnwick_error(paste0(fun, "() got ", ...length(), " argument",
                          if (...length() > 1) "s", " more than it takes."),
                   fix = sfdep_hint(fun))
  sfdep_names <- c("nb", "wt", "conditional")
  if (any(extra %in% sfdep_names) || (!missing(nsim) && is.list(nsim)))
    tarnwick_error(paste0(fun, "() is tarnwick's, which takes one `weights` argument in ",
                          "place of sfdep's `nb` and `wt`."), fix = sfdep_hint(fun))
  if (length(extra))
    tarnwick_error(paste0(fun, "() has no argument", if (length(extra) > 1) "s", " ",
                          paste0("`", extra, "`", collapse = ", "), "."))
  invisible()
}

sfdep_hint <- function(fun) {
  # The functions that sfdep exports under the same names.
  shared <- fun %in% c("local_moran", "local_moran_bv", "local_g", "local_gstar")
  c(paste0("Pass weights = nb (binary weights), weights = spdep::nb2listw(nb, glist = wt, ",
           "style = \"B\") (the weights of `wt`), or weights = an sf object (queen ",
           "contiguity)."),
    if (shared) paste0("Or call sfdep::", fun, "() for sfdep's version."))
}

# A frame made from the result `from` (a subset, a frame with columns added) with its
# attributes again: the settings, the call, the cube; its own names, row names and class
# stay.
keep_attributes <- function(to, from) {
  kept <- setdiff(names(attributes(from)), c("names", "row.names", "class"))
  attributes(to)[kept] <- attributes(from)[kept]
  to
}

column_prefix <- function(prefix, x) {
  if (isTRUE(prefix)) return(paste0(attr(x, "statistic") %||% "local", "_"))
  check_string(prefix, "prefix", "NULL, TRUE or a single string", empty = TRUE)
  prefix
}

#' Results with sf and in tidy pipelines
#'
#' A result has one row per feature, in the order of the features, so it binds back to
#' the sf object it came from. `as.data.frame(res, prefix = "gstar_")` names its columns
#' after the statistic, so that the columns of several statistics bound to one sf object
#' do not collide. An unnamed data frame in [dplyr::mutate()] is unpacked into columns,
#' which gives the same columns inside a pipeline. `weights` may be the sf object itself
#' (or, inside `mutate()`, its geometry column), meaning queen contiguity.
#'
#' @section Living beside sfdep:
#' sfdep exports functions of the same names, `local_moran()`, `local_moran_bv()`,
#' `local_g()` and `local_gstar()`, with the arguments `(x, [y,] nb, wt, ...)`; whichever
#' package is attached last masks the other's. Call them with their package,
#' `tarnwick::local_gstar()` and `sfdep::local_gstar()`, when both are attached.
#' tarnwick's functions take one
#' `weights` argument; given sfdep's `nb` and `wt` (by name, or `wt` in the place of
#' `nsim`), they stop with an error that shows how to pass them:
#' `weights = spdep::nb2listw(nb, glist = wt, style = "B")`.
#'
#' @seealso [tarnwick_result] for the result's columns, [tarnwick_ggplot] for maps with
#'   ggplot2, [contiguity_weights()] for weights from geometry.
#' @examplesIf requireNamespace("sf", quietly = TRUE) && requireNamespace("spdep", quietly = TRUE)
#' nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
#' sids <- 1000 * nc$SID79 / nc$BIR79
#' w <- contiguity_weights(nc)
#' gstar <- local_gstar(sids, w, nsim = 199, seed = 1, threads = 1)
#' geary <- local_geary(sids, w, nsim = 199, seed = 1, threads = 1)
#' both <- cbind(nc, as.data.frame(gstar, prefix = "gstar_"),
#'               as.data.frame(geary, prefix = "geary_"))
#' names(both)
#'
#' if (requireNamespace("dplyr", quietly = TRUE)) {
#'   nc2 <- dplyr::mutate(nc, sids = 1000 * SID79 / BIR79,
#'                        as.data.frame(local_gstar(sids, geometry, nsim = 199, seed = 1,
#'                                                  threads = 1), prefix = TRUE))
#'   # With sf's own plot: drop the classes no county has, and use the class colours.
#'   nc2$gstar_cluster <- droplevels(nc2$gstar_cluster)
#'   plot(nc2["gstar_cluster"], pal = cluster_colors(nc2$gstar_cluster))
#' }
#' @name tarnwick_sf
NULL
