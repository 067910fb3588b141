#!/usr/bin/env bash
# Builds that would give wrong results must not build: the package installed with
# -ffast-math or -ffinite-math-only from a user's Makevars (R_MAKEVARS_USER) must fail, with
# the package's own message in the install log. Each build stops at its first source file.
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
message="must not be compiled with -ffast-math or -ffinite-math-only"

# case NAME MAKEVARS-LINE...
refused() {
  local name="$1" dir="$work/$1"
  shift
  mkdir -p "$dir/lib"
  printf '%s\n' "$@" >"$dir/Makevars"
  if R_MAKEVARS_USER="$dir/Makevars" R CMD INSTALL --no-test-load --library="$dir/lib" \
       "$work/src" >"$dir/install.log" 2>&1; then
    echo "FAILED: the build with $name was installed"
    failed=$((failed + 1))
  elif grep -F -- "$message" "$dir/install.log" >/dev/null; then
    echo "ok: the build with $name stops with the message"
    passed=$((passed + 1))
  else
    echo "FAILED: the build with $name failed without the message:"
    tail -n 20 "$dir/install.log"
    failed=$((failed + 1))
  fi
  rm -rf "$work/src/src"/*.o
}

refused "gcc -ffast-math" "CXX17FLAGS = -O2 -ffast-math"
refused "gcc -ffinite-math-only" "CXX17FLAGS = -O2 -ffinite-math-only"
if command -v clang++ >/dev/null 2>&1; then
  refused "clang -ffast-math" "CXX17 = clang++" "CXX17FLAGS = -O2 -ffast-math"
fi

echo "build flags: $passed passed, $failed failed"
echo "$passed $failed" >"$counts"
