#!/usr/bin/env bash
# The full sweep of thread starts under address-space limits (tools/check.d/thread_starts.sh
# in 4 MB steps, 16 MB for the largest grid): every outcome into
# bench/results/thread_starts.csv and a summary per build and size into
# bench/results/thread_starts.md. JOBS sessions at once (default 4).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
csv="$top/bench/results/thread_starts.csv"
md="$top/bench/results/thread_starts.md"
echo "build,side,nsim,limit_kb,outcome,team,message" >"$csv"
mkdir -p "$top/build"
THREAD_STARTS_STEP_MB=4 THREAD_STARTS_TABLE="$csv" JOBS=${JOBS:-4} \
  bash "$top/tools/check.d/thread_starts.sh" "$top/build/thread_starts_bench.counts" |
  tee "$top/build/thread_starts_bench.log"
{
  echo "# Thread starts under ulimit -v ($(date -u +%Y-%m-%d), $(nproc) cores, shared machine)"
  echo
  echo "One call of local_geary() asking for 16 threads per fresh session, the limit swept"
  echo "upwards from the session's own size. \"died\" would be a dead session (none is allowed)."
  echo
  echo "| build | grid | nsim | limits | results | teams (min-max) | R errors | died | no session |"
  echo "|---|---|---|---|---|---|---|---|---|"
  tail -n +2 "$csv" | awk -F, '
    { key = $1 "," $2 "," $3; keys[key] = 1; n[key]++ }
    $5 == "result" { r[key]++; t = $6 + 0; if (!(key in lo) || t < lo[key]) lo[key] = t;
                     if (t > hi[key]) hi[key] = t }
    $5 == "R error" { e[key]++ }
    $5 ~ /^died/ { d[key]++ }
    $5 == "no session" { s[key]++ }
    END { for (k in keys) { split(k, f, ",");
      printf "| %s | %s x %s | %s | %d | %d | %s | %d | %d | %d |\n", f[1], f[2], f[2], f[3],
        n[k] - s[k], r[k], (k in lo) ? lo[k] "-" hi[k] : "-", e[k], d[k], s[k] } }' | sort
} >"$md"
cat "$md"
