#!/usr/bin/env bash
# The caller's peak memory with and without `output =`: local_gstar() on a rook grid,
# nsim 99, at 10^6 and 10^7 observations (SIZES), as a raster and as a vector, each call
# in a process of its own. In-memory calls run at 10^6 only unless IN_MEMORY_10E7=1 (about
# 3.5 GB at 10^7).
# Usage: bash bench/output_memory.sh   (THREADS=4, SIZES="1e6 1e7")
# Results: bench/results/output_memory.csv
#   (mode,n,threads,inputs_mb,peak_mb,above_inputs_mb,result_mb,disk_mb,bytes_per_obs,seconds)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(cd "$here/.." && pwd)"
export R_LIBS="${LIB:-$top/build/lib}"
threads="${THREADS:-4}"
out="$here/results/output_memory.csv"
echo "mode,n,threads,inputs_mb,peak_mb,above_inputs_mb,result_mb,disk_mb,bytes_per_obs,seconds" >"$out"
for n in ${SIZES:-1e6 1e7}; do
  for mode in raster_memory raster_tif vector_memory vector_gpkg; do
    if [[ "$mode" == *memory && "$n" == 1e7 && "${IN_MEMORY_10E7:-0}" != 1 ]]; then continue; fi
    Rscript "$here/r/output_memory.R" "$n" "$mode" "$threads" | tee -a "$out"
  done
done
