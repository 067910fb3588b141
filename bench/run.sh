#!/usr/bin/env bash
# Benchmark driver. Usage:
#   bash bench/run.sh [--quick] [PART...]
# PART is any of native, r, spdep, scale, lanes, report (default: native r spdep report;
# scale and lanes run only when named, scale also with FULL=1). Every configuration runs in a fresh process so that its
# peak resident size is its own.
#
#   --quick   a slice that takes about a minute: n = 10^4 and 10^5, nperm 999, 1 thread and
#             all threads, one repetition (results go to results/*-quick.csv)
#   FULL=1    the complete grid: every statistic, size, thread count and permutation count
#             with more repetitions (results go to results/*-full.csv)
# Environment variables override one dimension of whatever plan is selected:
#   BENCH_STATS    e.g. "bimoran floor_gm"   (native: bimoran geary mgeary1 mgeary2 mgeary5
#                  g gstar floor_mod floor_gm; R level: bimoran geary mgeary1 mgeary2 mgeary5
#                  g gstar)
#   BENCH_SIZES    e.g. "100000 1000000"
#   BENCH_NPERMS   e.g. "999"
#   BENCH_THREADS  e.g. "1 15"            ("all" means every core)
#   BENCH_REPS     repetitions per configuration (median reported)
#   BENCH_OUT      suffix of the result files, e.g. "-mine" gives results/native-mine.csv
#   BENCH_APPEND=1 append to the result files instead of starting them afresh
# Example, the engine against the bare loop at one size:
#   BENCH_STATS="bimoran floor_gm" BENCH_SIZES=100000 BENCH_THREADS="1 all" bash bench/run.sh native
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"
export R_HOME="$(R RHOME)"
ALL="$(nproc)"

quick=0
parts=()
for a in "$@"; do
  case "$a" in
    --quick) quick=1 ;;
    native|r|spdep|scale|report|lanes) parts+=("$a") ;;
    *) echo "unknown argument: $a" >&2; exit 2 ;;
  esac
done
if [ ${#parts[@]} -eq 0 ]; then
  parts=(native r spdep report)
  [ "${FULL:-0}" = 1 ] && parts=(native r spdep scale report)
fi

suffix=""
[ "${FULL:-0}" = 1 ] && suffix="-full"
[ $quick = 1 ] && suffix="-quick"
suffix="${BENCH_OUT:-$suffix}"
mkdir -p results figures

# The package as it is in the working tree, installed from a copy into bench/lib, so that the
# build leaves no objects in src/ and the R parts measure the current sources.
install_pkg() {
  [ -n "${pkg_installed:-}" ] && return 0
  local tmp
  tmp="$(mktemp -d)"
  mkdir -p "$tmp/tarnwick" lib
  (cd .. && cp -r DESCRIPTION NAMESPACE LICENSE R src "$tmp/tarnwick/")
  [ -d ../man ] && cp -r ../man "$tmp/tarnwick/"
  rm -f "$tmp"/tarnwick/src/*.o "$tmp"/tarnwick/src/*.so
  R CMD INSTALL --no-docs --no-html --no-test-load -l lib "$tmp/tarnwick" >"$tmp/install.log" 2>&1 \
    || { cat "$tmp/install.log" >&2; exit 1; }
  rm -rf "$tmp"
  export R_LIBS="$here/lib${R_LIBS:+:$R_LIBS}"
  pkg_installed=1
}

threads_of() {  # expands "all" to the core count
  local out=()
  for t in $1; do [ "$t" = all ] && out+=("$ALL") || out+=("$t"); done
  echo "${out[*]}"
}

# One native configuration list entry: "SIZE NPERM REPS STATS... | THREADS..."
native_plan() {
  local light="bimoran geary mgeary1 mgeary2 mgeary5 g gstar floor_mod floor_gm"
  local heavy="bimoran floor_mod floor_gm"
  if [ $quick = 1 ]; then
    echo "10000 999 1 $light | 1 $ALL"
    echo "100000 999 1 bimoran geary floor_mod floor_gm | 1 $ALL"
  elif [ "${FULL:-0}" = 1 ]; then
    echo "10000 999 5 $light | 1 2 4 $ALL"
    echo "10000 9999 3 $light | 1 2 4 $ALL"
    echo "100000 999 3 $light | 1 2 4 $ALL"
    echo "100000 9999 3 $light | 1 2 4 $ALL"
    echo "1000000 999 3 $light | 1 2 4 $ALL"
  else
    echo "10000 999 5 $light | 1 2 4 $ALL"
    echo "10000 9999 3 $light | 1 2 4 $ALL"
    echo "100000 999 3 $light | 1 2 4 $ALL"
    echo "100000 9999 1 $heavy | 1 2 4 $ALL"
    # At 10^6 one thread needs about six minutes per call at nperm 999 (random access
    # over megabytes of pool and values), so the bare loops run at nperm 99 there, with
    # the engine at both counts.
    echo "1000000 999 1 bimoran | 1 2 4 $ALL"
    echo "1000000 99 1 bimoran floor_mod floor_gm floor_gm_huge | 1 2 4 $ALL"
  fi
}

# Applies the BENCH_* overrides to one plan line and calls run_one SIZE NPERM REPS STAT THREADS.
expand_plan() {
  local fn="$1"
  shift
  while read -r line; do
    local left="${line%%|*}" right="${line#*|}"
    read -r size nperm reps stats <<<"$left"
    if [ -n "${BENCH_SIZES:-}" ]; then
      case " $BENCH_SIZES " in *" $size "*) ;; *) continue ;; esac
    fi
    if [ -n "${BENCH_NPERMS:-}" ]; then
      case " $BENCH_NPERMS " in *" $nperm "*) ;; *) continue ;; esac
    fi
    stats="${BENCH_STATS:-$stats}"
    local threads
    threads="$(threads_of "${BENCH_THREADS:-$right}")"
    reps="${BENCH_REPS:-$reps}"
    for s in $stats; do
      for t in $threads; do "$fn" "$size" "$nperm" "$reps" "$s" "$t"; done
    done
  done
}

run_native_one() {
  local size="$1" nperm="$2" reps="$3" stat="$4" t="$5"
  echo "native $stat n=$size nperm=$nperm threads=$t reps=$reps" >&2
  native/build/bench_native "$stat" "$size" "$nperm" "$t" "$reps" >>"$native_csv"
}

part_native() {
  make -s -C native >/dev/null
  native_csv="results/native$suffix.csv"
  [ "${BENCH_APPEND:-0}" = 1 ] && [ -s "$native_csv" ] || native/build/bench_native --header >"$native_csv"
  native_plan | expand_plan run_native_one
  echo "wrote bench/$native_csv" >&2
}

# R level: "DATA NPERM REPS STATS... | THREADS..."; DATA is a grid size or a named graph.
r_plan() {
  local stats="bimoran geary mgeary1 mgeary2 mgeary5 g gstar"
  if [ $quick = 1 ]; then
    echo "10000 999 1 bimoran geary | 1 $ALL"
    echo "elect80 999 1 bimoran | 1 $ALL"
  elif [ "${FULL:-0}" = 1 ]; then
    for d in 10000 100000 1000000 elect80 house; do
      echo "$d 999 3 $stats | 1 2 4 $ALL"
      echo "$d 9999 3 $stats | 1 2 4 $ALL"
    done
  else
    echo "10000 999 3 $stats | 1 2 4 $ALL"
    echo "10000 9999 1 $stats | 1 $ALL"
    echo "100000 999 1 $stats | 1 2 4 $ALL"
    echo "1000000 999 1 bimoran geary mgeary2 g gstar | $ALL"
    echo "elect80 999 3 $stats | 1 2 4 $ALL"
    echo "elect80 9999 3 $stats | 1 2 4 $ALL"
    echo "house 999 3 $stats | 1 2 4 $ALL"
  fi
}

run_r_one() {
  local data="$1" nperm="$2" reps="$3" stat="$4" t="$5"
  echo "R $stat data=$data nsim=$nperm threads=$t reps=$reps" >&2
  Rscript --vanilla r/one.R "$stat" "$data" "$nperm" "$t" "$reps" >>"$r_csv"
}

part_r() {
  install_pkg
  r_csv="results/rlevel$suffix.csv"
  [ "${BENCH_APPEND:-0}" = 1 ] && [ -s "$r_csv" ] || Rscript --vanilla r/one.R --header >"$r_csv"
  r_plan | expand_plan run_r_one
  echo "wrote bench/$r_csv" >&2
}

# spdep's permutation functions on the same graphs and values: serial, and on all cores
# through spdep's own multicore option, each tool the median of the same number of calls.
# Larger grids only with FULL=1 (they take long).
part_spdep() {
  install_pkg
  local csv="results/spdep$suffix.csv"
  [ "${BENCH_APPEND:-0}" = 1 ] && [ -s "$csv" ] || Rscript --vanilla r/spdep.R --header >"$csv"
  local datas="10000 elect80" nsims="999"
  [ $quick = 1 ] && datas="elect80"
  [ "${FULL:-0}" = 1 ] && datas="10000 100000 elect80 house" && nsims="999 9999"
  for d in ${BENCH_SIZES:-$datas}; do
    for ns in ${BENCH_NPERMS:-$nsims}; do
      for t in 1 "$ALL"; do
        echo "spdep data=$d nsim=$ns cores=$t reps=${BENCH_REPS:-3}" >&2
        Rscript --vanilla r/spdep.R "$d" "$ns" "$t" "${BENCH_REPS:-3}" >>"$csv"
      done
    done
  done
  echo "wrote bench/$csv" >&2
}

# n = 10^7 through the R interface, all cores, nsim 99, with the measured peak memory.
part_scale() {
  install_pkg
  local csv="results/scale$suffix.csv"
  Rscript --vanilla r/one.R --header >"$csv"
  local n="${BENCH_SIZES:-10000000}"
  for s in ${BENCH_STATS:-bimoran}; do
    for iface in call exported; do
      echo "scale $s n=$n nsim=99 threads=$ALL interface=$iface" >&2
      BENCH_INTERFACE=$iface Rscript --vanilla r/one.R "$s" "$n" 99 "$ALL" 1 >>"$csv"
    done
  done
  echo "wrote bench/$csv" >&2
}

# The engine against the one before it, side by side in one run: the sources of BASELINE (a
# git ref, default blocks-done) built into native/build-baseline; each configuration runs
# on the baseline, then on the current build, then (one thread) on the current build with
# one observation in flight (TARNWICK_LANES=1), and the whole plan BENCH_ROUNDS times over
# (default 2), so that the report can take each configuration's fastest run on a shared
# machine. Rows have kind "baseline", "engine", "one_lane" or "floor" (the bare loop).
# Sizes 10^2 .. 10^6 (nperm 99 at 10^6), every statistic at 10^4 and 10^5 on one thread.
# Writes results/lanes.csv; spdep on the 100 x 100 grid: results/lanes-spdep.csv.
part_lanes() {
  make -s -C native >/dev/null
  local ref="${BASELINE:-blocks-done}" base="$here/native/baseline"
  rm -rf "$base"
  mkdir -p "$base"
  git -C "$here/.." archive "$ref" src | tar -x -C "$base"
  make -s -C native SRC_DIR="$base/src" BUILD=build-baseline >/dev/null
  local csv="results/lanes${BENCH_OUT:-}.csv"
  [ "${BENCH_APPEND:-0}" = 1 ] && [ -s "$csv" ] || native/build/bench_native --header >"$csv"
  both() {  # SIZE NPERM REPS STAT THREADS
    echo "lanes $4 n=$1 nperm=$2 threads=$5 reps=$3" >&2
    if [ "${4#floor}" = "$4" ]; then
      native/build-baseline/bench_native "$4" "$1" "$2" "$5" "$3" | sed 's/^engine,/baseline,/' >>"$csv"
      if [ "$5" = 1 ]; then
        TARNWICK_LANES=1 native/build/bench_native "$4" "$1" "$2" "$5" "$3" |
          sed 's/^engine,/one_lane,/' >>"$csv"
      fi
    fi
    native/build/bench_native "$4" "$1" "$2" "$5" "$3" >>"$csv"
  }
  local all_stats="bimoran geary mgeary1 mgeary2 mgeary5 g gstar floor_gm"
  local round
  for round in $(seq "${BENCH_ROUNDS:-2}"); do
    {
      echo "10000 999 3 ${BENCH_STATS:-$all_stats} | 1"
      echo "100000 999 1 ${BENCH_STATS:-$all_stats} | 1"
      echo "100 999 9 bimoran | 1 2 4 8 $ALL"
      echo "1000 999 5 bimoran | 1 2 4 8 $ALL"
      echo "10000 999 3 bimoran floor_gm | 2 4 8 $ALL"
      echo "100000 999 1 bimoran floor_gm | 2 4 8 $ALL"
      echo "1000000 99 1 bimoran floor_gm | 1 2 4 8 $ALL"
    } | while read -r line; do
      local left="${line%%|*}" right="${line#*|}"
      read -r size nperm reps stats <<<"$left"
      if [ -n "${BENCH_SIZES:-}" ]; then
        case " $BENCH_SIZES " in *" $size "*) ;; *) continue ;; esac
      fi
      for st in $stats; do
        for t in $right; do both "$size" "$nperm" "$reps" "$st" "$t"; done
      done
    done
  done
  echo "wrote bench/$csv" >&2
}

part_report() {
  Rscript --vanilla r/report.R "$suffix"
}

for p in "${parts[@]}"; do
  echo "== $p ($(date -u +%H:%M:%S) UTC)" >&2
  "part_$p"
done
