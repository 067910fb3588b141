#!/usr/bin/env bash
# The library against its exact floors (bench/native/floors.cpp), interleaved in one
# process per configuration (A B C C B A rounds), over n = 10^3 .. 10^6 on 1, 2 and all
# threads. Writes results/floors.csv (or results/floors$BENCH_OUT.csv).
#   FLOOR_SIZES    default "1000 10000 100000 1000000"
#   FLOOR_THREADS  default "1 2 all"
#   FLOOR_ROUNDS   ABBA rounds per configuration, default 3 (6 timings of each)
#   FLOOR_STATS    default "bimoran geary g gstar"
# nperm is 999, and 99 at 10^6 (a call on one thread would otherwise take minutes).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"
export R_HOME="$(R RHOME)"
make -s -C native >/dev/null
all=$(nproc)
out="results/floors${BENCH_OUT:-}.csv"
mkdir -p results
echo "stat,n,nperm,threads,timings,library_ns,vector_floor_ns,scalar_floor_ns,library_over_vector,library_over_scalar,busy_other" >"$out"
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
    load=$(busy)
    native/build/bench_floors "$n" "$nperm" "$t" "${FLOOR_ROUNDS:-3}" ${FLOOR_STATS:-bimoran geary g gstar} |
      sed "s/\$/,$load/" | tee -a "$out"
  done
done
