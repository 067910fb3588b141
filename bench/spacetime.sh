#!/usr/bin/env bash
# Space-time G* and emerging hot spots at two sizes (3,000 polygons x 20 steps, 10^5
# raster cells x 30 layers), nsim 999, on one thread and on all cores; each configuration
# in a fresh process so that its peak resident size is its own.
# Usage: bash bench/spacetime.sh   (results: bench/results/spacetime.csv)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(dirname "$here")"
lib="${BENCH_LIB:-$top/build/lib}"
if [ ! -d "$lib/tarnwick" ]; then
  mkdir -p "$lib"
  R CMD INSTALL --preclean --no-test-load --library="$lib" "$top" >/dev/null
fi
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
out="$here/results/spacetime.csv"
nsim="${BENCH_NSIM:-999}"
echo "case,locations,steps,threads,nsim,cube_s,graph_s,gstar_s,classes_s,total_s,peak_mb" >"$out"
for c in polygons raster; do
  for t in 1 "$(nproc)"; do
    Rscript "$here/r/spacetime.R" "$c" "$t" "$nsim" | tee -a "$out"
  done
done
