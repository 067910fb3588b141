# Shared helpers of the reliability checks (fuzz, failure paths, sanitizers, exactness).
# Sourced, not run: tools/check.sh runs only the *.sh files directly in tools/check.d.

# Copies the package sources into $1 without any object files left in src/, so that a
# build with other flags compiles everything afresh.
copy_package_sources() {
  local dest="$1"
  rm -rf "$dest"
  mkdir -p "$dest"
  (cd "$top" && cp -r DESCRIPTION NAMESPACE R src "$dest"/ &&
    for extra in LICENSE man inst configure cleanup; do [ -e "$extra" ] && cp -r "$extra" "$dest"/; done)
  rm -f "$dest"/src/*.o "$dest"/src/*.so
}

# Makes tarnwick loadable: the library of R_LIBS if it has it (tools/check.sh installs
# there), otherwise a fresh install into build/reliability-lib.
ensure_package() {
  if Rscript -e 'suppressPackageStartupMessages(library(tarnwick))' >/dev/null 2>&1; then
    return 0
  fi
  local lib="$top/build/reliability-lib" src="$top/build/reliability-src"
  mkdir -p "$lib"
  copy_package_sources "$src"
  if ! R CMD INSTALL --no-test-load --library="$lib" "$src" >"$top/build/reliability-install.log" 2>&1; then
    cat "$top/build/reliability-install.log"
    return 1
  fi
  export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
}

# sum_counts OUT FILE...: adds the "PASSED FAILED" lines of the files into OUT; a missing
# or empty file counts as one failure.
sum_counts() {
  local out="$1" p=0 f=0 a b file
  shift
  for file in "$@"; do
    if [ -s "$file" ] && read -r a b <"$file"; then
      p=$((p + a)); f=$((f + b))
    else
      echo "no counts from $(basename "$file")"
      f=$((f + 1))
    fi
  done
  echo "$p $f" >"$out"
}
