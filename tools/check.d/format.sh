#!/usr/bin/env bash
# The C++ sources of the library and of the native tests are in the format of .clang-format:
# clang-format --dry-run --Werror on every file of src/ and tests/native/. One count per
# file; an unformatted file is listed with the command that formats it.
# Writes "PASSED FAILED".
set -uo pipefail
counts="$1"
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
passed=0
failed=0
if ! command -v clang-format >/dev/null; then
  echo "FAILED: clang-format is not installed (tools/setup.sh installs it)"
  echo "0 1" >"$counts"
  exit 0
fi
for f in src/*.h src/*.cpp tests/native/*.h tests/native/*.cpp; do
  [ -e "$f" ] || continue
  if clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
    passed=$((passed + 1))
  else
    echo "FAILED: $f is not formatted; run: clang-format -i $f"
    failed=$((failed + 1))
  fi
done
echo "format: $passed files formatted, $failed not"
echo "$passed $failed" >"$counts"
