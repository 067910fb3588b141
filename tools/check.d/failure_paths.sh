#!/usr/bin/env bash
# Failure paths (tests/fuzz/failure_paths.R): an R session whose address space is capped
# at its own size plus 600 MB, where a workspace of 10^8 permutations (800 MB) cannot be
# had. Writes "PASSED FAILED".
set -uo pipefail
counts="$1"
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/tools/check.d/lib/reliability.sh"
ensure_package || { echo "0 1" >"$counts"; exit 0; }
# The size of an R session that has loaded the package and run a pass on 4 threads.
base_kb=$(Rscript -e 'suppressPackageStartupMessages(library(tarnwick))
  invisible(.Call("r_localg", c(0L, 1L, 2L), c(1L, 0L), c(1, 1), c(1, 2), c(0L, 0L), 9L, 1, 4L,
                  0.05, FALSE, PACKAGE = "tarnwick"))
  s <- readLines("/proc/self/status")
  cat(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmSize:", s, value = TRUE)))')
limit_kb=$((base_kb + 600 * 1024))
# The allocations themselves must fail here: without the up-front workspace check (a test
# setting), which would refuse these calls before they allocate anything.
export TARNWICK_WORKSPACE_CHECK=0
mkdir -p "$top/build"
work=$(mktemp -d "$top/build/failure-paths.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "R session: ${base_kb} kB of address space; limit ${limit_kb} kB"
# The workspace part, then one fresh session per routine whose pass takes scratch from
# R's checked allocator in more than one piece.
parts=("workspace" "calloc r_localgeary" "calloc r_localmultigeary" "calloc r_localg")
files=()
for k in "${!parts[@]}"; do
  out="$work/part$k.counts"
  files+=("$out")
  # shellcheck disable=SC2086
  (ulimit -v "$limit_kb"; timeout 900 Rscript "$top/tests/fuzz/failure_paths.R" "$limit_kb" "$out" ${parts[$k]})
  status=$?
  if [ $status -ne 0 ]; then
    echo "FAILED: the session of part '${parts[$k]}' ended with status $status"
    if [ -s "$out" ] && read -r p f <"$out"; then echo "$p $((f + 1))" >"$out"; else echo "0 1" >"$out"; fi
  fi
done
sum_counts "$counts" "${files[@]}"
read -r p f <"$counts"
echo "failure paths: $p passed, $f failed"
