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
# What the site bundles from npm (tools/site-assets/package.json, pinned), fetched once:
# KaTeX for the formulas, plotly.js 2 for the explorer pages and explore()'s examples.
assets="$top/tools/site-assets"
if [ ! -f "$assets/node_modules/katex/dist/katex.min.js" ] ||
   [ ! -f "$assets/node_modules/plotly.js-dist-min/plotly.min.js" ] ||
   [ "$assets/package-lock.json" -nt "$assets/node_modules/.package-lock.json" ]; then
  (cd "$assets" && npm ci --no-audit --no-fund --loglevel=error)
fi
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

# pkgdown renders DEVELOPING.md beside the home page: the links between the two as pages.
sed -i 's|href="DEVELOPING\.md|href="DEVELOPING.html|g' "$top/build/site/index.html"
sed -i -e 's#href="README\.\(md\|html\)#href="index.html#g' \
  -e 's#href="bench/README\.md#href="bench/README.html#g' "$top/build/site/DEVELOPING.html"

# Formulas read offline: KaTeX, bundled into the site (pkgdown/templates/head.html loads
# it; pkgdown/assets/pkgdown.js renders \( \), \[ \] and $$ $$).
mkdir -p "$top/build/site/katex/contrib"
cp "$assets/node_modules/katex/dist/katex.min.js" "$assets/node_modules/katex/dist/katex.min.css" \
  "$top/build/site/katex/"
cp "$assets/node_modules/katex/dist/contrib/auto-render.min.js" "$top/build/site/katex/contrib/"
cp -r "$assets/node_modules/katex/dist/fonts" "$top/build/site/katex/"
cp "$assets/node_modules/katex/LICENSE" "$top/build/site/katex/LICENSE.txt"

# The search index as a script as well: a page opened from disk (file://) may not fetch()
# search.json, but it may load a script beside it.
{ printf 'window.tarnwickSearchIndex = '; cat "$top/build/site/search.json"; printf ';\n'; } \
  >"$top/build/site/search-index.js"

# The explorer of the README's example, one self-contained page (explore()).
Rscript tools/site-explore.R "$top/build/site/explore"
echo "Site written to $top/build/site/index.html"
