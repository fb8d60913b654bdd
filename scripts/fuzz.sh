#!/usr/bin/env bash
# Builds every libFuzzer target with clang (ASan + UBSan) and runs each from
# its seeds in fuzz/corpus/ for a given time; what the fuzzer adds stays in
# BUILD_DIR/corpus/<target>/ for the next run.
#   scripts/fuzz.sh [--each SECONDS | --total SECONDS] [--build BUILD_DIR] [TARGET...]
# Default: 60 s each. A crash stops the script with the fuzzer's report and
# leaves the input as crash-* in the current folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
each=60
total=""
dir="$root/build-fuzz"
names=()
while [ $# -gt 0 ]; do
  case "$1" in
    --each) each="$2"; shift 2 ;;
    --total) total="$2"; shift 2 ;;
    --build) dir="$2"; shift 2 ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    *) names+=("$1"); shift ;;
  esac
done

"$root/scripts/install-deps.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DHFAMP_FUZZ=ON -DHFAMP_TESTS=OFF -DHFAMP_BENCH=OFF >/dev/null
ninja -C "$dir" fuzz_all

targets=()
if [ ${#names[@]} -gt 0 ]; then
  for n in "${names[@]}"; do targets+=("$dir/fuzz/$n"); done
else
  shopt -s nullglob
  for t in "$dir"/fuzz/fuzz_*; do [ -f "$t" ] && [ -x "$t" ] && targets+=("$t"); done
fi
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets" >&2; exit 1; }
if [ -n "$total" ]; then
  each=$(( total / ${#targets[@]} ))
  [ "$each" -lt 10 ] && each=10
fi

for t in "${targets[@]}"; do
  name="$(basename "$t")"
  corpus="$dir/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  echo "-- $name for ${each}s"
  log="$dir/$name.log"
  if ! "$t" -max_total_time="$each" -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 \
    "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    tail -n 80 "$log"
    echo "fuzz: $name failed (whole output in $log)" >&2
    exit 1
  fi
  tail -n 12 "$log"
done
