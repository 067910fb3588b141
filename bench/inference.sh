#!/usr/bin/env bash
# G*'s inferences against each other: the own value held (the routine's), drawn (the
# default of local_gstar()) and the analytical z, on queen grids of 10^4 to 10^6 cells
# (10^7 with BENCH_LARGE=1), nperm 999, 1 and 4 threads; one process per size.
# Writes bench/results/inference.csv (BENCH_OUT overrides the suffix).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$here/results/inference${BENCH_OUT:-}.csv"
rm -f "$out"
sizes="${BENCH_SIZES:-10000 100000 1000000}"
[ "${BENCH_LARGE:-0}" = 1 ] && sizes="$sizes 10000000"
for n in $sizes; do
  for t in ${BENCH_THREADS:-1 4}; do
    reps=3
    [ "$n" -ge 1000000 ] && reps=1
    Rscript "$here/r/inference.R" "$n" "${BENCH_NPERM:-999}" "$t" "$reps" "$out"
  done
done
echo "wrote $out"
