#!/usr/bin/env bash
# `make site`: installs the package into build/lib, then builds the pkgdown site (home
# page from README.md, reference, the vignettes as articles, the demo maps) into
# build/site/. Needs only what tools/setup.sh installs; reaches no network.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
# Its own library, so that a site build may run beside tests of build/lib.
lib="$top/build/site-lib"
mkdir -p "$lib"
if ! R CMD INSTALL --preclean --no-test-load --library="$lib" . >"$top/build/site-install.log" 2>&1; then
  cat "$top/build/site-install.log"
  exit 1
fi
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
rm -rf "$top/build/site"
Rscript tools/site.R

# The benchmark figures, to which the home page links: every Markdown file under bench/
# rendered beside its images, and the home page's links to them pointed at the pages.
(cd bench && find . -name '*.md' -o -name '*.png') | while read -r f; do
  mkdir -p "$top/build/site/bench/$(dirname "$f")"
  case "$f" in
    *.md)
      pandoc --standalone --from gfm --to html5 --lua-filter "$top/tools/site-md-links.lua" \
        --metadata pagetitle="tarnwick: $(head -n 1 "bench/$f" | sed 's/^# *//')" \
        --variable maxwidth=60em "bench/$f" -o "$top/build/site/bench/${f%.md}.html" ;;
    *) cp "bench/$f" "$top/build/site/bench/$f" ;;
  esac
done
sed -i 's|href="bench/README\.md|href="bench/README.html|g' "$top/build/site/index.html"
echo "Site written to $top/build/site/index.html"
