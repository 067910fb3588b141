#!/usr/bin/env bash
# The documentation site as a reader meets it: `make site` builds it into build/site/,
# then, where chromium is installed, every page is opened in headless chromium
# (tools/site-check/check.js, playwright-core from npm) and fails on a page that does not
# load, a broken link or anchor of the site, a missing image, a JavaScript or console
# error, a formula left as raw TeX, anything loaded from outside the site, a search box
# that finds nothing (over HTTP and from disk, file://), or an explorer page whose two
# views are not linked or that shows no legend of its classes. Screenshots of the home page and of the
# first article go to build/site-check/. The checker is first run on two small fixture
# sites, one clean and one with each of these faults, so that it is known to find them.
# Writes "PASSED FAILED": the site build, the checker's fixture cases, and one per page.
set -uo pipefail
counts="$1"
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
mkdir -p build
passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() { echo "FAILED: $1"; failed=$((failed + 1)); }

if bash tools/site.sh >build/site.log 2>&1; then
  pass
else
  tail -n 40 build/site.log
  fail "make site (log: build/site.log)"
fi

# A topic that _pkgdown.yml does not list yet is shown under "Other topics": say so.
grep -h "help topics not listed in _pkgdown.yml" build/site.log || true

chromium=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$chromium" ] || ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "site: chromium, node or npm is not installed; the browser check is skipped"
  echo "$passed $failed" >"$counts"
  exit 0
fi

check_dir="$top/tools/site-check"
if [ ! -f "$check_dir/node_modules/playwright-core/package.json" ] ||
   [ "$check_dir/package-lock.json" -nt "$check_dir/node_modules/.package-lock.json" ]; then
  if ! (cd "$check_dir" && npm ci --no-audit --no-fund --loglevel=error) >build/site-npm.log 2>&1; then
    cat build/site-npm.log
    fail "npm ci of the browser check (log: build/site-npm.log)"
    echo "$passed $failed" >"$counts"
    exit 0
  fi
fi

# The checker on its fixtures: the clean site passes, and every fault of the broken one
# is reported.
fixture="$check_dir/fixture"
scratch="$top/build/site-check-fixture"
rm -rf "$scratch"
mkdir -p "$scratch"
if node "$check_dir/check.js" "$fixture/clean" "$scratch/shots" "$scratch/clean.counts" "$chromium" \
     >"$scratch/clean.log" 2>&1; then
  pass
else
  cat "$scratch/clean.log"
  fail "the browser check rejects the clean fixture site"
fi
node "$check_dir/check.js" "$fixture/broken" "$scratch/shots" "$scratch/broken.counts" "$chromium" \
  >"$scratch/broken.log" 2>&1
[ "$(cat "$scratch/broken.counts" 2>/dev/null)" = "0 3" ] && pass ||
  fail "the broken fixture site: 3 pages with problems expected, counts $(cat "$scratch/broken.counts" 2>/dev/null)"
while IFS='|' read -r page fault; do
  if awk -v p="FAIL $page" -v f="$fault" '
       $0 == p { on = 1; next } /^(FAIL|ok) / { on = 0 } on && index($0, f) { hit = 1 }
       END { exit !hit }' "$scratch/broken.log"; then
    pass
  else
    cat "$scratch/broken.log"
    fail "the browser check did not report '$fault' on $page of the broken fixture"
  fi
done <<'CASES'
index.html|broken link: /missing.html
index.html|broken anchor: /page.html#nowhere
index.html|broken image: missing.png
index.html|the search box gives no result for
page.html|JavaScript error: undefinedFunctionOfTheSite is not defined
page.html|loads https://example.org/library.js from outside the site
page.html|raw TeX left on the page
index.html|when the site is opened from disk (file://)
empty.html|console error: a console error
empty.html|broken image:
CASES

# The site itself, every page.
rm -rf build/site-check
if [ -f build/site/index.html ]; then
  node "$check_dir/check.js" build/site build/site-check build/site-pages.counts "$chromium" \
    | tee build/site-check.log | grep -v '^ok '
  if [ -s build/site-pages.counts ]; then
    read -r pp pf <build/site-pages.counts
    passed=$((passed + pp))
    failed=$((failed + pf))
  else
    fail "the browser check of build/site did not finish"
  fi
  for shot in home.png article.png search-file.png nc-moran-bv.png nc-births-spacetime.png; do
    [ -s "build/site-check/$shot" ] && pass || fail "no screenshot build/site-check/$shot"
  done
fi
echo "$passed $failed" >"$counts"
