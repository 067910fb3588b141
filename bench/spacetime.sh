#!/usr/bin/env bash
# Space-time benchmarks, each configuration in a fresh process so that its peak resident
# size is its own.
# Usage:
#   bash bench/spacetime.sh
#       G* and emerging hot spots at two sizes (3,000 polygons x 20 steps, 10^5 raster cells
#       x 30 layers), nsim 999 (BENCH_NSIM), on one thread and on all cores
#       (results: bench/results/spacetime.csv, bench/r/spacetime.R);
#   bash bench/spacetime.sh windows [WINDOW ...]
#       emerging hot spots of the 10^5-cell x 30-step raster cube under each window
#       (default: neighbourhood cube step), the space-time outlier analysis and the
#       Mann-Kendall test, nsim 199 (BENCH_NSIM) on at most 4 threads (BENCH_THREADS; a
#       shared machine), the 1-minute load beside each figure
#       (results: bench/results/spacetime-windows.csv, bench/r/spacetime_windows.R).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(dirname "$here")"
lib="${BENCH_LIB:-$top/build/lib}"
if [ ! -d "$lib/tarnwick" ]; then
  mkdir -p "$lib"
  R CMD INSTALL --preclean --no-test-load --library="$lib" "$top" >/dev/null
fi
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
what="${1:-sizes}"
case "$what" in
  sizes)
    out="$here/results/spacetime.csv"
    nsim="${BENCH_NSIM:-999}"
    echo "case,locations,steps,threads,nsim,cube_s,graph_s,gstar_s,classes_s,total_s,peak_mb" >"$out"
    for c in polygons raster; do
      for t in 1 "$(nproc)"; do
        Rscript "$here/r/spacetime.R" "$c" "$t" "$nsim" | tee -a "$out"
      done
    done
    ;;
  windows)
    shift
    windows=("$@")
    [ ${#windows[@]} -gt 0 ] || windows=(neighbourhood cube step)
    out="$here/results/spacetime-windows.csv"
    nsim="${BENCH_NSIM:-199}"
    threads="${BENCH_THREADS:-4}"
    echo "what,locations,steps,threads,nsim,seconds,peak_mb,load1" >"$out"
    Rscript "$here/r/spacetime_windows.R" mann_kendall 1 0 | tee -a "$out"
    for w in "${windows[@]}" outliers; do
      Rscript "$here/r/spacetime_windows.R" "$w" "$threads" "$nsim" | tee -a "$out"
    done
    ;;
  *)
    echo "usage: bash bench/spacetime.sh [windows [WINDOW ...]]" >&2
    exit 2
    ;;
esac
