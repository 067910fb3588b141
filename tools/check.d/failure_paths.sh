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
echo "R session: ${base_kb} kB of address space; limit ${limit_kb} kB"
(ulimit -v "$limit_kb"; timeout 900 Rscript "$top/tests/fuzz/failure_paths.R" "$limit_kb" "$counts")
status=$?
if [ $status -ne 0 ]; then
  echo "FAILED: the failure-path session ended with status $status"
  [ -s "$counts" ] && read -r p f <"$counts" || { p=0; f=0; }
  echo "$p $((f + 1))" >"$counts"
fi
