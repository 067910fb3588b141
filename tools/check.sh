#!/usr/bin/env bash
# Builds the package and runs every test suite; ends with one line "N passed, N failed".
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build="$top/build"
lib="$build/lib"
mkdir -p "$lib"
passed=0
failed=0
# Parallel jobs of every build and test run of the check: JOBS, by default the cores. The
# stages read it too (cmake, ctest, the sanitizer builds, R CMD INSTALL through MAKEFLAGS).
export JOBS="${JOBS:-$(nproc)}"
export MAKEFLAGS="-j$JOBS"
echo "== jobs: $JOBS"

count() {  # count NAME PASSED FAILED
  echo "== $1: $2 passed, $3 failed"
  passed=$((passed + $2))
  failed=$((failed + $3))
}

# The package, installed into a private library.
# --preclean: objects left by an earlier build of other sources would be linked as they
# are, since the package build does not track the headers the sources include.
if R CMD INSTALL --preclean --no-test-load --library="$lib" . >"$build/install.log" 2>&1; then
  count "install" 1 0
else
  cat "$build/install.log"
  count "install" 0 1
fi
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"

# Native tests over the C API (GoogleTest under CTest).
if cmake -S tests/native -B "$build/native" -DCMAKE_BUILD_TYPE=Release >"$build/cmake.log" 2>&1 &&
   cmake --build "$build/native" -j "$JOBS" >>"$build/cmake.log" 2>&1; then
  (cd "$build/native" && ctest --output-on-failure -j "$JOBS") | tee "$build/ctest.log"
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$build/ctest.log" | tail -n 1)
  total=$(echo "$line" | sed -E 's/.* out of ([0-9]+).*/\1/')
  nfail=$(echo "$line" | sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/')
  if [ -n "$line" ]; then count "native" $((total - nfail)) "$nfail"; else count "native" 0 1; fi
else
  cat "$build/cmake.log"
  count "native build" 0 1
fi

# R-level tests (testthat), counted by expectation.
Rscript tools/run-testthat.R "$top/tests/testthat" "$build/testthat.counts"
if [ -s "$build/testthat.counts" ]; then
  read -r tp tf <"$build/testthat.counts"
  count "testthat" "$tp" "$tf"
else
  count "testthat" 0 1
fi

for extra in tools/check.d/*.sh; do
  [ -e "$extra" ] || continue
  out="$build/$(basename "$extra" .sh).counts"
  rm -f "$out"
  bash "$extra" "$out"
  if [ -s "$out" ]; then
    read -r ep ef <"$out"
    count "$(basename "$extra" .sh)" "$ep" "$ef"
  else
    count "$(basename "$extra" .sh)" 0 1
  fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
