#!/usr/bin/env bash
# Thread starts under address-space limits: one call asking for 16 threads, in a fresh
# session under `ulimit -v` swept in steps from the session's own size upwards, at three
# problem sizes, for the package built by gcc (libgomp) and by clang (libomp). Every run
# must end with the result (the same bits as without a limit, on however many threads could
# be started) or an R error, and no limit above one that gave the result may end in an R
# error (the team must leave room for the R layer's result frame); a process that dies
# (gcc's "libgomp: Thread creation failed", clang's "OMP: Error #34", a signal) fails. Runs whose session cannot even attach the
# package and build the grid under the limit test nothing and are not counted.
#
# THREAD_STARTS_STEP_MB (default 48) and THREAD_STARTS_SPAN_MB (default 384) set the sweep;
# bench/thread_starts.sh runs it in 4 MB steps and writes the table of outcomes. JOBS runs
# that many sessions at once (default 2). Writes "PASSED FAILED".
set -uo pipefail
counts="$1"
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/tools/check.d/lib/reliability.sh"
ensure_package || { echo "0 1" >"$counts"; exit 0; }
step_mb=${THREAD_STARTS_STEP_MB:-48}
span_mb=${THREAD_STARTS_SPAN_MB:-384}
jobs=${JOBS:-2}
table=${THREAD_STARTS_TABLE:-}
mkdir -p "$top/build"
work=$(mktemp -d "$top/build/thread-starts.XXXXXX")
trap 'rm -rf "$work"' EXIT
script="$top/tests/fuzz/thread_starts.R"
passed=0
failed=0

# The package as clang builds it, beside the gcc build of R_LIBS.
builds=("gcc:-")
if command -v clang++ >/dev/null 2>&1; then
  copy_package_sources "$work/src"
  printf 'CXX17 = clang++\nCXX17FLAGS = -O2\n' >"$work/Makevars.clang"
  mkdir -p "$work/clang-lib"
  if R_MAKEVARS_USER="$work/Makevars.clang" R CMD INSTALL --no-test-load \
       --library="$work/clang-lib" "$work/src" >"$work/clang-install.log" 2>&1; then
    builds+=("clang:$work/clang-lib")
  else
    echo "FAILED: the clang build"
    tail -n 20 "$work/clang-install.log"
    failed=$((failed + 1))
  fi
fi

# side nsim span-factor [step-MB]: a 150 x 150 grid with 199 draws, 400 x 400 and
# 1000 x 1000 with 9: each is work for 16 threads, with the graph from a few MB to a few
# hundred; the largest (whose 16 workspaces alone take about a GB) over four times the span
# in steps four times as large. 700 x 700 with 99 draws in steps of 8 MB: where a team
# leaves too little room for the R layer's result frame, narrow bands of limits fail.
sizes=("150 199 1" "400 9 1" "1000 9 4" "700 99 1 8")

# One run: LIB SIDE NSIM LIMIT_KB OUT; writes "STATUS" and the output.
run_one() {
  local lib="$1" side="$2" nsim="$3" limit="$4" out="$5"
  (
    [ "$lib" != - ] && export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
    unset OMP_THREAD_LIMIT OMP_NUM_THREADS
    # Idle threads sleep: 16 threads on a machine of 2 cores would spin away its time.
    export OMP_WAIT_POLICY=passive
    ulimit -v "$limit"
    timeout -k 10 300 Rscript "$script" "$side" 16 "$nsim" >"$out" 2>&1
    echo $? >"$out.status"
  )
}
export -f run_one
export script

for b in "${builds[@]}"; do
  name=${b%%:*}
  lib=${b#*:}
  for size in "${sizes[@]}"; do
    set -- $size
    side=$1 nsim=$2 factor=$3 step=$((step_mb * factor))
    [ $# -ge 4 ] && step=$4
    ref="$work/$name-$side.ref"
    run_one "$lib" "$side" "$nsim" unlimited "$ref"
    want=$(sed -n 's/^result \([^ ]*\) .*/\1/p' "$ref")
    base=$(sed -n 's/^loaded \([0-9]*\).*/\1/p' "$ref")
    if [ -z "$want" ] || [ -z "$base" ]; then
      echo "FAILED: $name, side $side: no reference run"
      cat "$ref"
      failed=$((failed + 1))
      continue
    fi
    # From a little below the size of the loaded session to span_mb above it.
    : >"$work/jobs"
    for ((mb = -16; mb <= span_mb * factor; mb += step)); do
      limit=$((base + mb * 1024))
      echo "$lib $side $nsim $limit $work/$name-$side-$limit" >>"$work/jobs"
    done
    xargs -P "$jobs" -L 1 bash -c 'run_one "$@"' _ <"$work/jobs"
    counted=0 ok=0 errors=0 skipped=0 teams="" failed_before=$failed succeeded_below=0
    while read -r _ _ _ limit out; do
      status=$(cat "$out.status" 2>/dev/null || echo 255)
      if ! grep -q '^loaded' "$out"; then
        skipped=$((skipped + 1))
        [ -n "$table" ] && echo "$name,$side,$nsim,$limit,no session,," >>"$table"
        continue
      fi
      counted=$((counted + 1))
      got=$(sed -n 's/^result \([^ ]*\) \([0-9]*\).*/\1 \2/p' "$out")
      if [ "$status" = 0 ] && [ -n "$got" ] && [ "${got% *}" = "$want" ]; then
        ok=$((ok + 1))
        succeeded_below=1
        teams="$teams ${got#* }"
        [ -n "$table" ] && echo "$name,$side,$nsim,$limit,result,${got#* }," >>"$table"
      elif [ "$status" = 0 ] && grep -q '^error ' "$out" && [ "$succeeded_below" = 1 ]; then
        # More memory must not fail where less succeeded: the team leaves room for the
        # R layer's result frame.
        echo "FAILED: $name, side $side, nsim $nsim, ulimit -v $limit: an R error above a limit that gave the result"
        sed -n 's/^error //p' "$out" | cut -c1-160
        failed=$((failed + 1))
        [ -n "$table" ] && echo "$name,$side,$nsim,$limit,R error above a result,,\"$(sed -n 's/^error //p' "$out" | cut -c1-80)\"" >>"$table"
      elif [ "$status" = 0 ] && grep -q '^error ' "$out"; then
        errors=$((errors + 1))
        [ -n "$table" ] && echo "$name,$side,$nsim,$limit,R error,,\"$(sed -n 's/^error //p' "$out" | cut -c1-80)\"" >>"$table"
      else
        echo "FAILED: $name, side $side, nsim $nsim, ulimit -v $limit: status $status"
        tail -n 5 "$out"
        failed=$((failed + 1))
        [ -n "$table" ] && echo "$name,$side,$nsim,$limit,died ($status),," >>"$table"
      fi
    done <"$work/jobs"
    echo "$name, side $side: $counted limits from $base kB: $ok results (teams:$(echo $teams | tr ' ' '\n' | sort -n | uniq -c | awk '{printf " %sx%s", $1, $2}')), $errors R errors, $skipped without a session"
    if [ "$counted" -eq 0 ]; then
      echo "FAILED: $name, side $side: no limit left a session to test"
      failed=$((failed + 1))
    elif [ "$failed" -eq "$failed_before" ]; then
      passed=$((passed + 1))
    fi
  done
done

# The pool after a smaller team (tests/fuzz/pool_recount.R): 15 threads, 2, then 15 with
# too little address space left to start 13 more. LLVM's runtime keeps the first team's
# threads, so the clang build must run the third call on 15 without a warning; gcc's ends
# them, so there only the bits are checked.
recount="$top/tests/fuzz/pool_recount.R"
for b in "${builds[@]}"; do
  name=${b%%:*}
  lib=${b#*:}
  out="$work/$name-recount"
  (
    [ "$lib" != - ] && export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
    unset OMP_THREAD_LIMIT OMP_NUM_THREADS
    export OMP_WAIT_POLICY=passive TARNWICK_TEAM_BY_WORK=0 TARNWICK_WORKSPACE_CHECK=0
    base=$(sed -n 's/^loaded \([0-9]*\).*/\1/p' "$work/$name-150.ref")
    ulimit -v $((base + 2000 * 1024))
    timeout -k 10 300 Rscript "$recount" >"$out" 2>&1
  )
  teams=$(sed -n 's/^teams //p' "$out")
  if ! grep -q '^same TRUE' "$out"; then
    echo "FAILED: $name, pool recount: the results differ or the run died"
    tail -n 5 "$out"
    failed=$((failed + 1))
  elif [ "$name" = clang ] && { [ "$(echo $teams)" != "15 2 15" ] || ! grep -q '^warnings 0' "$out"; }; then
    echo "FAILED: clang, pool recount: teams $teams, $(sed -n 's/^warnings //p' "$out") warnings (15 2 15 and none wanted)"
    failed=$((failed + 1))
  else
    echo "$name, pool recount: teams $teams"
    passed=$((passed + 1))
  fi
done

echo "thread starts: $passed passed, $failed failed"
echo "$passed $failed" >"$counts"
