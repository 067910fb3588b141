#!/usr/bin/env bash
# The main job on real data: installs the package into build/lib, runs nine local
# statistics on the North Carolina counties, local G* on an elevation raster and
# emerging hot spots on yearly PM10 at German stations and a synthetic raster series; the
# summary and the maps go to build/demo/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
lib="$top/build/lib"
out="$top/build/demo"
mkdir -p "$lib" "$out"
echo "Installing tarnwick into $lib"
# --preclean: stale objects from an earlier build would be linked as they are.
if ! R CMD INSTALL --preclean --no-test-load --library="$lib" . >"$top/build/demo-install.log" 2>&1; then
  cat "$top/build/demo-install.log"
  exit 1
fi
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
{
  Rscript "$top/inst/scripts/nc_demo.R" "$out"
  Rscript "$top/inst/scripts/raster_demo.R" "$out"
  Rscript "$top/inst/scripts/spacetime_demo.R" "$out"
} 2>&1 | tee "$out/summary.txt"
echo "Summary written to $out/summary.txt"
