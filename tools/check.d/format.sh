#!/usr/bin/env bash
# The C++ sources of the library and of the native tests are in the format of .clang-format:
# clang-format --dry-run --Werror on every file of src/ and tests/native/; the R sources of
# R/ and tests/testthat/ pass the linters of .lintr (lines of at most 100 columns, as the
# C++). One count per file; a file that fails is listed with the command that shows why.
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

# The R sources, all in one R session (lintr reads .lintr at the top of the tree): a line
# "<count of lints> <file>" per file.
r_passed=0
r_failed=0
if ! Rscript -e 'quit(status = !requireNamespace("lintr", quietly = TRUE))' >/dev/null 2>&1; then
  echo "FAILED: lintr is not installed (tools/setup.sh installs it)"
  r_failed=1
else
  r_files=()
  for f in R/*.R tests/testthat/*.R; do
    [ -e "$f" ] && r_files+=("$f")
  done
  while read -r n f; do
    if [ "$n" = "0" ]; then
      r_passed=$((r_passed + 1))
    else
      echo "FAILED: $f has $n lints; run: Rscript -e 'lintr::lint(\"$f\")'"
      r_failed=$((r_failed + 1))
    fi
  done < <(Rscript -e 'for (f in commandArgs(TRUE))
    cat(length(lintr::lint(f, cache = FALSE)), f, "\n")' "${r_files[@]}" 2>/dev/null)
  if [ $((r_passed + r_failed)) -ne ${#r_files[@]} ]; then
    echo "FAILED: lintr did not report on every R file"
    r_failed=$((r_failed + ${#r_files[@]} - r_passed - r_failed))
  fi
fi
echo "format: $r_passed R files lint-free, $r_failed not"
echo "$((passed + r_passed)) $((failed + r_failed))" >"$counts"
