#!/usr/bin/env bash
# Bit-for-bit agreement of the ten compute functions across builds and thread counts
# (tests/exactness): the library and a driver compiled by gcc and by clang, each at -O0
# and -O2, write the bits of every output over hostile inputs; every file must equal the
# one of gcc -O2 on one thread. Thread counts 1 to twice the cores for the -O2 builds.
# Writes "PASSED FAILED": one count per compared file and per build.
set -uo pipefail
counts="$1"
top=$(cd "$(dirname "$0")/../.." && pwd)
work="$top/build/exactness"
mkdir -p "$top/build"
# One run at a time in the build directory (two checks of one tree may overlap).
exec 9>"$top/build/exactness.lock"
flock 9
rm -rf "$work"
mkdir -p "$work"
passed=0
failed=0
cores=$(nproc)
all_threads=$(seq 1 $((2 * cores)))
r_home=$(R RHOME)
r_include=$(Rscript -e 'cat(R.home("include"))')
read -r -a exact_flags <"$top/src/exact_flags"
common=(-std=c++17 "${exact_flags[@]}" -fopenmp -I"$top/src" -I"$r_include"
        -DTARNWICK_R_HOME="\"$r_home\"")
link=(-L"$r_home/lib" -lR -Wl,-rpath,"$r_home/lib")

# build NAME COMPILER OPT: compiles every library source and the driver into $work/NAME.
build() {
  local name="$1" cxx="$2" opt="$3" dir="$work/$1" f objs=()
  mkdir -p "$dir"
  for f in "$top"/src/*.cpp "$top"/tests/exactness/driver.cpp; do
    "$cxx" "${common[@]}" "$opt" -c "$f" -o "$dir/$(basename "$f" .cpp).o" || return 1
    objs+=("$dir/$(basename "$f" .cpp).o")
  done
  "$cxx" -fopenmp "${objs[@]}" "${link[@]}" -o "$dir/driver"
}

builds=("gcc-O2 g++ -O2" "gcc-O0 g++ -O0" "clang-O2 clang++ -O2" "clang-O0 clang++ -O0")
for b in "${builds[@]}"; do
  set -- $b
  if build "$1" "$2" "$3" >"$work/$1.log" 2>&1; then
    passed=$((passed + 1))
  else
    echo "FAILED: the $1 build"
    cat "$work/$1.log"
    failed=$((failed + 1))
  fi
done

# Every requested thread runs, however small the input: the engine would otherwise cap the
# team by the work, and the thread counts would not all be exercised.
export TARNWICK_TEAM_BY_WORK=0

# Every bit must agree, NaNs included, for every thread count and across builds: the
# library writes every NaN result as R's NaN, whatever sign and payload the arithmetic made.
ref="$work/gcc-O2/out.1.raw"
for b in "${builds[@]}"; do
  set -- $b
  [ -x "$work/$1/driver" ] || continue
  case "$1" in
    *-O2) threads=$all_threads ;;
    *) threads="1 3 $cores" ;;
  esac
  # shellcheck disable=SC2086
  if ! timeout 600 "$work/$1/driver" "$work/$1/out" $threads >"$work/$1.run.log" 2>&1; then
    echo "FAILED: the $1 driver did not finish"
    tail -n 20 "$work/$1.run.log"
    failed=$((failed + 1))
    continue
  fi
  same=0 total=0
  for t in $threads; do
    total=$((total + 1))
    ok=1
    if [ "$t" != 1 ] && ! cmp -s "$work/$1/out.1.raw" "$work/$1/out.$t.raw"; then
      ok=0
      echo "FAILED: $1 with $t threads differs from $1 with 1 thread; first differing words:"
      diff <(tr ' ' '\n' <"$work/$1/out.1.raw" | nl) <(tr ' ' '\n' <"$work/$1/out.$t.raw" | nl) | head -n 6
    fi
    if [ "$work/$1/out.$t.raw" != "$ref" ] && ! cmp -s "$ref" "$work/$1/out.$t.raw"; then
      ok=0
      echo "FAILED: $1 with $t threads differs from gcc-O2 with 1 thread; first differing words:"
      diff <(tr ' ' '\n' <"$work/gcc-O2/out.1.hex" | nl) \
           <(tr ' ' '\n' <"$work/$1/out.$t.hex" | nl) | head -n 6
    fi
    if [ $ok = 1 ]; then passed=$((passed + 1)); same=$((same + 1)); else failed=$((failed + 1)); fi
  done
  echo "$1: $same of $total thread counts identical to gcc-O2, every bit"
done
# Every kernel of the engine (TARNWICK_LANES): 8 lanes (AVX-512) and 4 (AVX2) where the
# processor has them, the fused one-lane loop, the pipelined one (forced at every size),
# and the plain kernel of 8 lanes, the definition the vector kernels are held to: the same
# bits as the default (the kernel the processor's calibration chose), on every build.
for mode in 8 4 1 pipelined plain; do
  for b in "${builds[@]}"; do
    set -- $b
    [ -x "$work/$1/driver" ] || continue
    dir="$work/$1-lanes-$mode"
    mkdir -p "$dir"
    if ! TARNWICK_LANES=$mode timeout 600 "$work/$1/driver" "$dir/out" 1 3 >"$dir.run.log" 2>&1; then
      echo "FAILED: the $1 driver with TARNWICK_LANES=$mode did not finish"
      failed=$((failed + 1))
      continue
    fi
    for t in 1 3; do
      if cmp -s "$ref" "$dir/out.$t.raw"; then
        passed=$((passed + 1))
        echo "$1 with TARNWICK_LANES=$mode on $t threads: identical to gcc-O2, every bit"
      else
        echo "FAILED: $1 with TARNWICK_LANES=$mode on $t threads differs from gcc-O2"
        failed=$((failed + 1))
      fi
    done
  done
done
flags=$(grep -m1 '^flags' /proc/cpuinfo 2>/dev/null)
if [[ " $flags " == *" avx512f "* && " $flags " == *" avx512vl "* && " $flags " == *" avx512dq "* ]]; then
  echo "the 8-lane kernel ran: the processor has AVX-512 F, VL and DQ"
else
  echo "SKIPPED: the 8-lane kernel (no AVX-512 F/VL/DQ here): TARNWICK_LANES=8 ran the widest kernel this processor has"
fi

[ -s "$ref" ] && echo "compared $(wc -c <"$ref") bytes of raw output per run"
echo "$passed $failed" >"$counts"
