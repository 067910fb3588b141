#!/usr/bin/env bash
# Builds that would give wrong results must not be installed: the package built with
# -ffast-math or -ffinite-math-only from a user's Makevars (R_MAKEVARS_USER) must fail to
# compile, with the package's own message in the install log (each build stops at its
# first source file); built with flags that no macro reveals (-funsafe-math-optimizations,
# -freciprocal-math, clang's -fno-honor-nans) it must fail its test load, refused by the
# library's self-test.
# Writes "PASSED FAILED".
set -uo pipefail
counts="$1"
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/tools/check.d/lib/reliability.sh"
mkdir -p "$top/build"
work=$(mktemp -d "$top/build/build-flags.XXXXXX")
trap 'rm -rf "$work"' EXIT
copy_package_sources "$work/src"
passed=0
failed=0
compile_message="must not be compiled with -ffast-math or -ffinite-math-only"
load_message="this build of tarnwick gives wrong results"

# refused WHEN NAME MAKEVARS-LINE...: the build with these Makevars must not install, and
# its install log must hold the package's message. WHEN is "compile" (the sources refuse
# the flags, so the install skips its test load) or "load" (flags that change results
# without a macro to tell: the library's self-test of known bit patterns refuses them when
# the install's test load runs).
refused() {
  local when="$1" name="$2" dir="$work/$2" expect="$compile_message" test_load="--no-test-load"
  local ok="stops with the message"
  shift 2
  if [ "$when" = load ]; then
    expect="$load_message"
    test_load=""
    ok="is refused when it loads"
  fi
  mkdir -p "$dir/lib"
  printf '%s\n' "$@" >"$dir/Makevars"
  if R_MAKEVARS_USER="$dir/Makevars" R CMD INSTALL $test_load --library="$dir/lib" \
       "$work/src" >"$dir/install.log" 2>&1; then
    echo "FAILED: the build with $name was installed"
    failed=$((failed + 1))
  elif grep -F -- "$expect" "$dir/install.log" >/dev/null; then
    echo "ok: the build with $name $ok"
    passed=$((passed + 1))
  else
    echo "FAILED: the build with $name failed without the message:"
    tail -n 20 "$dir/install.log"
    failed=$((failed + 1))
  fi
  rm -rf "$work/src/src"/*.o
}

refused compile "gcc -ffast-math" "CXX17FLAGS = -O2 -ffast-math"
refused compile "gcc -ffinite-math-only" "CXX17FLAGS = -O2 -ffinite-math-only"
if command -v clang++ >/dev/null 2>&1; then
  refused compile "clang -ffast-math" "CXX17 = clang++" "CXX17FLAGS = -O2 -ffast-math"
fi

refused load "gcc -O3 -funsafe-math-optimizations" "CXX17FLAGS = -O3 -funsafe-math-optimizations"
refused load "gcc -O2 -freciprocal-math" "CXX17FLAGS = -O2 -freciprocal-math"
if command -v clang++ >/dev/null 2>&1; then
  refused load "clang -O2 -fno-honor-nans" "CXX17 = clang++" "CXX17FLAGS = -O2 -fno-honor-nans"
fi

echo "build flags: $passed passed, $failed failed"
echo "$passed $failed" >"$counts"
