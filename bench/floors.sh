#!/usr/bin/env bash
# The library against its exact floors (bench/native/floors.cpp: fused scalar, pipelined
# scalar, AVX2 4 lanes, AVX-512 8 lanes, each where the processor has its instruction set,
# and past 2^17 observations the pipelined one with pool and values on huge pages),
# interleaved in one process per configuration (A F P V4 V8 H H V8 V4 P F A rounds), over
# n = 10^3 .. 10^6 on 1, 2 and all threads. Writes results/floors.csv (or
# results/floors$BENCH_OUT.csv).
#   FLOOR_SIZES    default "1000 10000 100000 1000000"
#   FLOOR_THREADS  default "1 2 all" (all: nproc, or FLOOR_ALL on a shared machine)
#   FLOOR_ROUNDS   ABBA rounds per configuration, default 3 (6 timings of each)
#   FLOOR_STATS    default "bimoran geary g gstar jc"
#   FLOOR_KINDS    the floors to run (bench/native/floors.cpp); default all, and at 10^6
#                  "pipelined pipelined_huge" (the fused and the vector floors take 3 to 4
#                  times as long there, with no prefetch pipeline)
#   FLOOR_STATS_LARGE  the statistics from 10^5 on, default FLOOR_STATS
# nperm is 999, and 99 at 10^6 (a call on one thread would otherwise take minutes).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"
export R_HOME="$(R RHOME)"
make -s -C native >/dev/null
all=${FLOOR_ALL:-$(nproc)}
out="results/floors${BENCH_OUT:-}.csv"
mkdir -p results
echo "stat,n,nperm,threads,timings,library_ns,fused_ns,pipelined_ns,avx2_4_ns,avx512_8_ns,pipelined_huge_ns,fastest_floor,library_over_fastest,library_kernel,busy_other,load1" >"$out"
busy() {  # busy cores of the whole machine over one second
  read -r _ a b c d e f g h _ </proc/stat
  sleep 1
  read -r _ a2 b2 c2 d2 e2 f2 g2 h2 _ </proc/stat
  echo "scale=2; (($a2+$b2+$c2+$f2+$g2+$h2)-($a+$b+$c+$f+$g+$h))/100" | bc
}
for n in ${FLOOR_SIZES:-1000 10000 100000 1000000}; do
  nperm=999
  [ "$n" -ge 1000000 ] && nperm=99
  for t in ${FLOOR_THREADS:-1 2 all}; do
    [ "$t" = all ] && t=$all
    load="$(busy),$(cut -d' ' -f1 /proc/loadavg)"
    stats=${FLOOR_STATS:-bimoran geary g gstar jc}
    [ "$n" -ge 100000 ] && stats=${FLOOR_STATS_LARGE:-$stats}
    kinds=${FLOOR_KINDS:-}
    [ "$n" -ge 1000000 ] && kinds=${FLOOR_KINDS:-pipelined pipelined_huge}
    # shellcheck disable=SC2086
    FLOOR_KINDS=$kinds native/build/bench_floors "$n" "$nperm" "$t" "${FLOOR_ROUNDS:-3}" $stats |
      sed "s/\$/,$load/" | tee -a "$out"
  done
done
