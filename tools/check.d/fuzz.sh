#!/usr/bin/env bash
# Hostile-input fuzzing of the five routines and the user functions (tests/fuzz): the
# fixed regression cases, then 20,000 seeded random calls in batches of 1,000, each batch
# in a child R process under a memory cap and a timeout. Writes "PASSED FAILED".
# FUZZ_SEED and FUZZ_CALLS override the defaults; a failure prints its replay command.
set -uo pipefail
counts="$1"
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/tools/check.d/lib/reliability.sh"
ensure_package || { echo "0 1" >"$counts"; exit 0; }

seed="${FUZZ_SEED:-20261218}"
calls="${FUZZ_CALLS:-20000}"
mkdir -p "$top/build"
work=$(mktemp -d "$top/build/fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Huge nperm values must fail to allocate, not run: 8 GiB of address space per child.
(
  ulimit -v 8388608
  Rscript "$top/tests/fuzz/fuzz.R" regressions "$work/regressions.counts"
  Rscript "$top/tests/fuzz/fuzz.R" run "$seed" "$calls" 1000 "$work/batches.counts" 300
)
sum_counts "$counts" "$work/regressions.counts" "$work/batches.counts"
