#!/usr/bin/env bash
# Neighbour construction and the raster path, each configuration in a fresh process:
# tarnwick's grid_weights() and contiguity_weights() beside spdep's cell2nb() and
# poly2nb() (with nb2listw() and the conversion), and local G* on a raster.
# Usage: bash bench/r/geometry.sh [OUT.csv]   (R_LIBS must hold the installed package)
# SPDEP_TIMEOUT (seconds, default 900) caps each spdep grid run.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="${1:-$here/../results/geometry.csv}"
Rscript --vanilla "$here/geometry.R" --header >"$out"
run() {
  echo "geometry $*" >&2
  timeout "${SPDEP_TIMEOUT:-900}" Rscript --vanilla "$here/geometry.R" "$@" >>"$out"
  local status=$?
  # 124: stopped by the timeout.
  [ $status -eq 0 ] || echo "$1,,$([ $status -eq 124 ] && echo "timed out" || echo "failed"),$2,,,,," >>"$out"
}
for n in 10000 100000 1000000 10000000; do run grid_tarnwick $n; done
# cell2nb at 10^6 takes about 15 minutes, so spdep's grids stop at 10^5 unless asked.
for n in ${SPDEP_GRID_SIZES:-10000 100000}; do run grid_spdep $n; done
for p in nc boston house_voronoi hex; do run poly_tarnwick $p; run poly_spdep $p; done
run raster_gstar 1000000 4
echo "wrote $out" >&2
