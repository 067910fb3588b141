#!/usr/bin/env bash
# Emerging hot spots of a 10^5-cell x 30-step raster cube under each window, the
# space-time outlier analysis and the Mann-Kendall test, each in a fresh process (peak
# resident size its own). At most 4 threads (a shared machine); the 1-minute load is
# written beside each figure.
# Usage: bash bench/spacetime_windows.sh   (results: bench/results/spacetime-windows.csv)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(dirname "$here")"
lib="${BENCH_LIB:-$top/build/lib}"
if [ ! -d "$lib/tarnwick" ]; then
  mkdir -p "$lib"
  R CMD INSTALL --preclean --no-test-load --library="$lib" "$top" >/dev/null
fi
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
out="$here/results/spacetime-windows.csv"
nsim="${BENCH_NSIM:-199}"
threads="${BENCH_THREADS:-4}"
echo "what,locations,steps,threads,nsim,seconds,peak_mb,load1" >"$out"
Rscript "$here/r/spacetime_windows.R" mann_kendall 1 0 | tee -a "$out"
for w in neighbourhood cube step outliers; do
  Rscript "$here/r/spacetime_windows.R" "$w" "$threads" "$nsim" | tee -a "$out"
done
