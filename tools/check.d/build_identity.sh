#!/usr/bin/env bash
# Two builds of one version that compute the local join count differently (a copy of the
# sources whose join-count p-value counts ties the other way) have different build
# fingerprints; a checkpoint kept by one is not reused by the other (each gives its own
# single-process bits from a folder the other filled), and a worker running the other
# build is refused (tests/large/build_identity.R). Writes "PASSED FAILED".
set -uo pipefail
counts="$1"
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/tools/check.d/lib/reliability.sh"
ensure_package || { echo "0 1" >"$counts"; exit 0; }
mkdir -p "$top/build"
work=$(mktemp -d "$top/build/build-identity.XXXXXX")
trap 'rm -rf "$work"' EXIT
copy_package_sources "$work/src"
sed -i 's/return pvalue_upper_tail(c, nperm, mid_p);/return pvalue_upper_tail(c, nperm, !mid_p);/' \
  "$work/src/src/localjc.cpp"
if ! grep -q '!mid_p' "$work/src/src/localjc.cpp"; then
  echo "FAILED: the join count's p-value line was not found to change"
  echo "0 1" >"$counts"
  exit 0
fi
mkdir -p "$work/lib"
if ! R CMD INSTALL --no-test-load --library="$work/lib" "$work/src" >"$work/install.log" 2>&1; then
  echo "FAILED: the other build"
  tail -n 20 "$work/install.log"
  echo "0 1" >"$counts"
  exit 0
fi
folder="$work/checkpoint"
Rscript "$top/tests/large/build_identity.R" "$folder" "$work/this.rds" "$work/lib" &&
  R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" Rscript "$top/tests/large/build_identity.R" "$folder" "$work/other.rds"
verdict=$(Rscript -e "a <- readRDS('$work/this.rds'); b <- readRDS('$work/other.rds');
  ok <- c(fingerprints = a\$fingerprint != b\$fingerprint,
          own_bits = a\$same && b\$same,
          not_reused = b\$files_before > 0 && b\$files_after == 2 * b\$files_before,
          other_worker_refused = grepl('runs another build of tarnwick', a\$other, fixed = TRUE));
  cat(paste(names(ok), ok), sep = '\n'); cat('passed', sum(ok), 'failed', sum(!ok), '\n')")
echo "$verdict"
p=$(echo "$verdict" | sed -n 's/^passed \([0-9]*\) failed \([0-9]*\).*/\1/p')
f=$(echo "$verdict" | sed -n 's/^passed \([0-9]*\) failed \([0-9]*\).*/\2/p')
echo "${p:-0} ${f:-1}" >"$counts"
