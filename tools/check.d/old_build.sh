#!/usr/bin/env bash
# The five routines give identical() results in this build and in the build of an older
# commit (OLD_BUILD_COMMIT, by default c7e676d, before the R layer was redesigned) on
# hostile random graphs (tests/old_build/calls.R). The older package is built from
# `git archive` into its own library; each build runs in its own R process.
# Writes "PASSED FAILED": one count per compared result file, and one for each build.
set -uo pipefail
counts="$1"
top=$(cd "$(dirname "$0")/../.." && pwd)
commit="${OLD_BUILD_COMMIT:-c7e676d}"
work="$top/build/old-build"
rm -rf "$work"
mkdir -p "$work/src" "$work/lib"
if ! git -C "$top" cat-file -e "$commit^{commit}" 2>/dev/null; then
  echo "skipped: commit $commit is not in this clone (a shallow clone?)"
  echo "0 0" >"$counts"
  exit 0
fi
passed=0
failed=0
git -C "$top" archive "$commit" | tar -x -C "$work/src"
if R CMD INSTALL --no-test-load --library="$work/lib" "$work/src" >"$work/install.log" 2>&1; then
  passed=$((passed + 1))
else
  echo "FAILED: the build of $commit"; tail -n 20 "$work/install.log"
  echo "0 1" >"$counts"; exit 0
fi
lib="$top/build/lib"
if R_LIBS="$work/lib" Rscript "$top/tests/old_build/calls.R" "$work/old.rds" >"$work/old.log" 2>&1 &&
   R_LIBS="$lib" Rscript "$top/tests/old_build/calls.R" "$work/new.rds" >"$work/new.log" 2>&1; then
  passed=$((passed + 1))
else
  echo "FAILED: a run of the calls"; tail -n 20 "$work/old.log" "$work/new.log"
  echo "$passed 1" >"$counts"; exit 0
fi
verdict=$(Rscript -e "old <- readRDS('$work/old.rds'); new <- readRDS('$work/new.rds');
  same <- identical(names(old), names(new)) && all(mapply(identical, old, new));
  tested <- sum(sapply(new, function(r) sum(!is.na(r\$p_val) & r\$p_val < 1)));
  cat(length(old), 'results,', tested, 'p-values below 1:',
      if (same && tested > 1000) 'identical' else 'DIFFER or too few tested', '\n')")
echo "old build against new: $verdict"
case "$verdict" in
  *identical*) passed=$((passed + 1)) ;;
  *) failed=$((failed + 1)) ;;
esac
echo "$passed $failed" >"$counts"
