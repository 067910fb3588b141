#!/usr/bin/env bash
# Long-run benchmarks: blocking cost of the inference pass, Ctrl-C to control, conversion
# times, the cost of progress chunks and backend = "future" with 1, 2 and 4 workers.
# Usage: bash bench/longruns.sh [LIB_UNBLOCKED [LIB_BEFORE]]
#   LIB_UNBLOCKED  a library holding the package built without blocks (for the blocking
#                  cost); LIB_BEFORE one holding the package before the whole-vector
#                  conversions. Either part is left out when its library is not given.
#   PARTS="engine interrupt convert progress future" selects parts (default: all).
# Results go to bench/results/longruns.csv (part,label,n,threads,seconds,min), appended
# to when APPEND=1.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(cd "$here/.." && pwd)"
lib="${LIB:-$top/build/lib}"
unblocked="${1:-}"
before="${2:-}"
out="$here/results/longruns.csv"
run() {  # run LIBRARY ARGS...
  local l="$1"; shift
  R_LIBS="$l" Rscript "$here/r/longruns.R" "$@" | tee -a "$out"
}
parts="${PARTS:-engine interrupt convert progress future}"
want() { [[ " $parts " == *" $1 "* ]]; }
[ "${APPEND:-0}" = 1 ] || echo "part,label,n,threads,seconds,min" >"$out"
# Blocked against unblocked, alternating so that a change of machine load hits both.
want engine && for round in 1 2 3; do
  for t in 1 8; do
    run "$lib" engine 10000 "$t" 7 blocked
    [ -n "$unblocked" ] && run "$unblocked" engine 10000 "$t" 7 unblocked
  done
  run "$lib" engine 1000000 8 1 blocked
  [ -n "$unblocked" ] && run "$unblocked" engine 1000000 8 1 unblocked
done
want interrupt && for t in 1 4 16; do run "$lib" interrupt 1000000 "$t"; done
if want convert; then
  run "$lib" convert 1000000 5 after
  [ -n "$before" ] && run "$before" convert 1000000 5 before
fi
want progress && for round in 1 2; do
  run "$lib" progress 1000000 8 none
  run "$lib" progress 1000000 8 chunks
done
want future && for w in 1 2 4; do run "$lib" future 1000000 "$w"; done
true
