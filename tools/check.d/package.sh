#!/usr/bin/env bash
# The package as it is shipped: `R CMD build` (which builds the vignettes) and then
# `R CMD check --no-manual` of the tarball, which must end with "Status: OK" (no error,
# warning or note). Between the two, the tarball is installed as the README says and
# every article must be listed by browseVignettes(). The testthat stage of `make check` has already run the tests on the
# installed package, so the check skips them unless TARNWICK_CHECK_TESTS=1.
# Writes "PASSED FAILED": the build, the articles of the install, and the check.
set -uo pipefail
counts="$1"
top=$(cd "$(dirname "$0")/../.." && pwd)
work="$top/build/package"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
passed=0
failed=0
lib="$top/build/lib"
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
if R CMD build "$top" >build.log 2>&1 && [ -f tarnwick_*.tar.gz ]; then
  passed=$((passed + 1))
  # The README's install (the tarball into a library of one's own): browseVignettes()
  # must then list every article of vignettes/.
  mkdir -p readme-lib
  if R CMD INSTALL --library=readme-lib tarnwick_*.tar.gz >readme-install.log 2>&1 &&
     R_LIBS="$work/readme-lib${R_LIBS:+:$R_LIBS}" Rscript -e '
       listed <- tools::file_path_sans_ext(basename(vignette(package = "tarnwick")$results[, "Item"]))
       wanted <- tools::file_path_sans_ext(list.files(file.path(commandArgs(TRUE)[1], "vignettes"),
                                                      pattern = "[.]Rmd$"))
       missing <- setdiff(wanted, listed)
       if (length(missing)) stop("not listed by browseVignettes(): ", paste(missing, collapse = ", "))
       cat(length(listed), "articles listed by browseVignettes(\"tarnwick\")\n")' "$top" \
       >readme-vignettes.log 2>&1; then
    passed=$((passed + 1))
  else
    cat readme-install.log readme-vignettes.log | tail -n 20
    echo "FAILED: the README's install does not list every article (log: $work/readme-vignettes.log)"
    failed=$((failed + 1))
  fi
  tests=(--no-tests)
  [ "${TARNWICK_CHECK_TESTS:-0}" = 1 ] && tests=()
  # No repository is reachable from the check machines; the check needs none. The library
  # is installed without its debugging information, as a binary package is shipped (some
  # 2 MB of a 2.5 MB library); its symbols stay, for the check of the compiled code.
  _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_SHLIB_STRIP_=true R_STRIP_SHARED_LIB="strip --strip-debug" \
    R CMD check --no-manual "${tests[@]}" tarnwick_*.tar.gz >check.log 2>&1
  if grep -q '^Status: OK$' check.log; then
    passed=$((passed + 1))
  else
    grep -E 'WARNING|NOTE|ERROR|^Status' check.log
    echo "FAILED: R CMD check of the tarball is not clean (log: $work/check.log)"
    failed=$((failed + 1))
  fi
else
  tail -n 40 build.log
  echo "FAILED: R CMD build (log: $work/build.log)"
  failed=$((failed + 1))
fi
echo "$passed $failed" >"$counts"
