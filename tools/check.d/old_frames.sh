#!/usr/bin/env bash
# Every result frame of a table of user calls (tests/old_build/frames.R: every statistic,
# the global tests, rasters, space-time cubes and emerging hot spots, futures in chunks)
# is identical() in this build and in the build of an older commit (OLD_BUILD_COMMIT, by
# default 8493735, before each statistic was declared once in R). The older package is
# built from `git archive` into its own library; each build runs the table in its own R
# process. Writes "PASSED FAILED": one count for each build, one for the runs and one for
# the comparison.
set -uo pipefail
counts="$1"
top=$(cd "$(dirname "$0")/../.." && pwd)
commit="${OLD_BUILD_COMMIT:-8493735}"
work="$top/build/old-frames"
lib="$top/build/lib"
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
# The table as this commit has it, run on both builds (the older commit may not have it).
table="$top/tests/old_build/frames.R"
if R_LIBS="$work/lib" Rscript "$table" "$work/old.rds" >"$work/old.log" 2>&1 &&
   R_LIBS="$lib" Rscript "$table" "$work/new.rds" >"$work/new.log" 2>&1; then
  passed=$((passed + 1))
else
  echo "FAILED: a run of the table"; tail -n 20 "$work/old.log" "$work/new.log"
  echo "$passed 1" >"$counts"; exit 0
fi
verdict=$(Rscript -e "old <- readRDS('$work/old.rds'); new <- readRDS('$work/new.rds');
  same <- identical(names(old), names(new));
  differ <- if (same) names(old)[!mapply(identical, old, new)] else 'the names of the calls';
  cat(length(old), 'results:', if (same && !length(differ) && length(old) > 100) 'identical'
      else paste('DIFFER:', paste(differ, collapse = ', ')), '\n')")
echo "old build $commit against new: $verdict"
case "$verdict" in
  *identical*) passed=$((passed + 1)) ;;
  *) failed=$((failed + 1)) ;;
esac
echo "$passed $failed" >"$counts"
