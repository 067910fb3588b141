#!/usr/bin/env bash
# The global tests at 10^6 observations (a 1000 x 1000 rook grid) against spdep's
# moran.test() and geary.test() (tests/large/global_spdep.R): the moments under
# randomisation must not overflow and must agree to rounding. A few minutes, most of them
# spdep's. Writes "PASSED FAILED".
set -uo pipefail
counts="$1"
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/tools/check.d/lib/reliability.sh"
ensure_package || { echo "0 1" >"$counts"; exit 0; }
mkdir -p "$top/build"
work=$(mktemp -d "$top/build/global-large.XXXXXX")
trap 'rm -rf "$work"' EXIT
Rscript "$top/tests/large/global_spdep.R" 1000 "$work/counts"
sum_counts "$counts" "$work/counts"
