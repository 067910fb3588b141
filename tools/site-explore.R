# The explorer pages of the site (tools/site.sh): explore() on the README's example and on
# a space-time result, written into the folder given as the first argument, on the
# plotly.js that tools/site-assets pins (Debian's plotly package carries an older one).
out <- commandArgs(trailingOnly = TRUE)[1]
library(tarnwick)
options(tarnwick.plotly_js = normalizePath(
  "tools/site-assets/node_modules/plotly.js-dist-min/plotly.min.js"))
nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
row.names(nc) <- nc$NAME
w <- contiguity_weights(nc)
res <- local_moran_bv(1000 * nc$SID79 / nc$BIR79, nc$NWBIR79 / nc$BIR79, w, nsim = 999,
                      seed = 20261218)
explore(res, nc, file = file.path(out, "nc-moran-bv.html"), open = FALSE)

# Synthetic births by county over eight years: the 1974 births, growing fastest around
# Mecklenburg, with noise. Each county's series of G* z-scores beside the map.
years <- 1974:1981
set.seed(1)
centre <- sf::st_coordinates(sf::st_centroid(sf::st_geometry(nc)[nc$NAME == "Mecklenburg"]))
far <- sqrt(colSums((t(sf::st_coordinates(sf::st_centroid(sf::st_geometry(nc)))) -
                      as.vector(centre))^2))
long <- do.call(rbind, lapply(seq_along(years), function(k)
  data.frame(county = nc$NAME, year = years[k],
             births = nc$BIR74 * (1 + 0.04 * k * exp(-far / 1.5)) *
                      exp(rnorm(nrow(nc), 0, 0.02)))))
cube <- spacetime_cube(long, location = "county", time = "year", value = "births",
                       weights = w)
st <- local_gstar_spacetime(cube, k = 1, nsim = 199, seed = 1)
explore(st, nc, file = file.path(out, "nc-births-spacetime.html"), open = FALSE)
