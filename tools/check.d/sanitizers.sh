#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer runs (tests/sanitizer):
#   1. the native suite (tests/native sources) built sanitized into build/asan-native and
#      run as one process with LeakSanitizer on; a deliberate leak shows LSan reports;
#   2. the package built sanitized into build/asan-lib, then the testthat suite and a
#      shorter fuzz run in R started with the sanitizer runtimes preloaded (R's own leaks
#      at exit are not ours, so LSan is off there; the native run covers leaks).
# Any "runtime error:" or sanitizer report counts as a failure. Writes "PASSED FAILED".
set -uo pipefail
counts="$1"
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/tools/check.d/lib/reliability.sh"
mkdir -p "$top/build"
exec 9>"$top/build/sanitizers.lock"
flock 9
log="$top/build/sanitizers"
rm -rf "$log"
mkdir -p "$log"
passed=0
failed=0
pass() { echo "ok: $1"; passed=$((passed + 1)); }
fail() { echo "FAILED: $1"; failed=$((failed + 1)); }
reports() { grep -E 'runtime error:|ERROR: (AddressSanitizer|LeakSanitizer)|SUMMARY: (Address|Undefined|Leak)Sanitizer' "$1"; }
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
jobs="${JOBS:-$(nproc)}"

# 1. Native suite.
native="$top/build/asan-native"
if cmake -S "$top/tests/sanitizer" -B "$native" >"$log/native-build.log" 2>&1 &&
   cmake --build "$native" -j "$jobs" >>"$log/native-build.log" 2>&1; then
  pass "sanitized native build"
  (cd "$native" &&
    ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:abort_on_error=0" OMP_WAIT_POLICY=passive \
      timeout 1200 ./tarnwick_tests_sanitized) >"$log/native.log" 2>&1
  status=$?
  summary=$(grep -E '^\[  (PASSED|FAILED)  \] [0-9]+ test' "$log/native.log")
  echo "${summary:-no GoogleTest summary}"
  if [ $status -eq 0 ] && ! reports "$log/native.log" >/dev/null; then
    pass "native suite under ASan/UBSan/LSan"
  else
    reports "$log/native.log" | head -n 20
    grep -E '^\[  FAILED  \]' "$log/native.log" | head -n 20
    tail -n 30 "$log/native.log"
    fail "native suite under ASan/UBSan/LSan (exit status $status)"
  fi
  ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0" "$native/leak_canary" >"$log/canary.log" 2>&1
  if grep -q 'SUMMARY: AddressSanitizer: .* leaked in 2 allocation' "$log/canary.log"; then
    pass "LeakSanitizer reports the deliberate leaks of R_chk_calloc and of a worker's malloc"
  else
    cat "$log/canary.log" | tail -n 20
    fail "LeakSanitizer did not report the deliberate leaks"
  fi
else
  tail -n 40 "$log/native-build.log"
  fail "sanitized native build"
fi

# 2. The package, sanitized.
asan_lib="$top/build/asan-lib"
src="$top/build/asan-src"
rm -rf "$asan_lib"
mkdir -p "$asan_lib"
copy_package_sources "$src"
if R_MAKEVARS_USER="$top/tests/sanitizer/Makevars.asan" \
   R CMD INSTALL --no-test-load --library="$asan_lib" "$src" >"$log/install.log" 2>&1 &&
   nm -D "$asan_lib/tarnwick/libs/tarnwick.so" | grep __asan_ >/dev/null; then
  pass "sanitized package build"
  preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
  run_r() {  # run_r LOG ARGS...: Rscript with the sanitized package and runtimes
    local out="$1"
    shift
    LD_PRELOAD="$preload" R_LIBS="$asan_lib" OMP_WAIT_POLICY=passive \
      ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=4096:handle_segv=1" \
      timeout 1800 Rscript "$@" >"$out" 2>&1
  }
  run_r "$log/testthat.log" "$top/tools/run-testthat.R" "$top/tests/testthat" "$log/testthat.counts"
  status=$?
  if [ -s "$log/testthat.counts" ]; then read -r tp tf <"$log/testthat.counts"; else tp=0 tf=1; fi
  echo "testthat under ASan/UBSan: $tp expectations passed, $tf failed"
  if [ $status -eq 0 ] && [ "$tf" -eq 0 ] && ! reports "$log/testthat.log" >/dev/null; then
    pass "testthat suite under ASan/UBSan"
  else
    reports "$log/testthat.log" | head -n 20
    tail -n 30 "$log/testthat.log"
    fail "testthat suite under ASan/UBSan"
  fi
  # Fewer calls than the plain fuzz run; a capped allocation size stands in for ulimit -v,
  # which ASan's shadow memory rules out.
  run_r "$log/fuzz.log" "$top/tests/fuzz/fuzz.R" run "${FUZZ_SEED:-20261218}" \
    "${ASAN_FUZZ_CALLS:-4000}" 500 "$log/fuzz.counts" 600
  if [ -s "$log/fuzz.counts" ]; then read -r fp ff <"$log/fuzz.counts"; else fp=0 ff=1; fi
  grep -E '^(fuzz|FAILED|FUZZ FAILURE|  replay)' "$log/fuzz.log" | head -n 30
  if reports "$log/fuzz.log" >/dev/null; then
    reports "$log/fuzz.log" | head -n 20
    ff=$((ff + 1))
  fi
  passed=$((passed + fp))
  failed=$((failed + ff))
else
  tail -n 40 "$log/install.log"
  fail "sanitized package build"
fi

echo "sanitizers: $passed passed, $failed failed (logs in $log)"
echo "$passed $failed" >"$counts"
