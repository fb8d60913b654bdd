#!/usr/bin/env bash
# Builds every libFuzzer target with clang (ASan + UBSan) and runs each from
# its seeds in fuzz/corpus/ and the inputs earlier long runs found in
# fuzz/found/, for a given time or number of executions; what the fuzzer adds
# stays in BUILD_DIR/corpus/<target>/ for the next run.
#   scripts/fuzz.sh [--each SECONDS | --total SECONDS | --runs N] [--jobs K]
#                   [--build BUILD_DIR] [--keep] [TARGET...]
# Default: 60 s each. --runs: N executions per target, shared by K processes
# on the same corpus (--jobs, default 1). Each target ends with a line
# "fuzz: NAME: E executions in S s, cov C, ft F, corpus U".
# --keep then rewrites fuzz/found/<target>/ as the fewest inputs of
# fuzz/found/ and BUILD_DIR/corpus/ that reach what the seeds do not
# (libFuzzer's merge), to be committed after a long run.
# A crash stops the script with the fuzzer's report and leaves the input as
# crash-* in the current folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
each=60
total=""
runs=""
jobs=1
keep=""
dir="$root/build-fuzz"
names=()
while [ $# -gt 0 ]; do
  case "$1" in
    --each) each="$2"; shift 2 ;;
    --total) total="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --build) dir="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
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

# The executions, time and coverage of one target from its workers' logs.
summary() {
  local name="$1" seconds="$2"; shift 2
  local execs=0 cov=0 ft=0 corp=0 n line
  for log in "$@"; do
    n=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}' | tail -n 1)
    execs=$(( execs + ${n:-0} ))
    line=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
    n=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$line"); [ "${n:-0}" -gt "$cov" ] && cov=$n
    n=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$line"); [ "${n:-0}" -gt "$ft" ] && ft=$n
    n=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$line"); [ "${n:-0}" -gt "$corp" ] && corp=$n
  done
  echo "fuzz: $name: $execs executions in $seconds s, cov $cov, ft $ft, corpus $corp"
}

# Rewrites fuzz/found/NAME as what the corpus reaches beyond the seeds: the
# seeds are merged first, so every input merged after them adds coverage,
# and only those are kept. The merge names each input by its SHA-1.
keep_found() {
  local t="$1" name="$2" work log="$dir/$name.merge.log"
  shopt -s nullglob
  work="$(mktemp -d)"
  mkdir "$work/all"
  local inputs=("$dir/corpus/$name")
  [ -d "$root/fuzz/found/$name" ] && inputs+=("$root/fuzz/found/$name")
  if ! "$t" -merge=1 -close_fd_mask=3 "$work/all" "$root/fuzz/corpus/$name" >"$log" 2>&1 ||
     ! ls "$work/all" >"$work/seeds" ||
     ! "$t" -merge=1 -close_fd_mask=3 "$work/all" "${inputs[@]}" >>"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz: $name: the merge failed (whole output in $log)" >&2
    rm -rf "$work"
    exit 1
  fi
  rm -rf "$root/fuzz/found/$name"
  mkdir -p "$root/fuzz/found/$name"
  local f
  for f in "$work/all"/*; do
    grep -qxF "$(basename "$f")" "$work/seeds" || mv "$f" "$root/fuzz/found/$name/"
  done
  rm -rf "$work"
  rmdir "$root/fuzz/found/$name" 2>/dev/null || true
  echo "fuzz: $name: $(ls "$root/fuzz/found/$name" 2>/dev/null | wc -l) inputs kept in fuzz/found/$name"
}

for t in "${targets[@]}"; do
  name="$(basename "$t")"
  corpus="$dir/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  [ -d "$root/fuzz/found/$name" ] && seeds+=("$root/fuzz/found/$name")
  if [ -n "$runs" ]; then
    limit=(-runs=$(( (runs + jobs - 1) / jobs )))
    echo "-- $name for $runs executions in $jobs processes"
  else
    limit=(-max_total_time="$each")
    echo "-- $name for ${each}s"
  fi
  logs=()
  declare -A logOf=()
  started=$SECONDS
  for ((j = 0; j < jobs; j++)); do
    log="$dir/$name.log"
    [ "$jobs" -gt 1 ] && log="$dir/$name.$j.log"
    logs+=("$log")
    "$t" "${limit[@]}" -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 \
      "$corpus" "${seeds[@]}" >"$log" 2>&1 &
    logOf[$!]="$log"
  done
  failed=""
  while [ ${#logOf[@]} -gt 0 ]; do
    ended=""
    wait -n -p ended "${!logOf[@]}" && rc=0 || rc=$?
    [ -n "$ended" ] || break
    if [ "$rc" -ne 0 ] && [ -z "$failed" ]; then
      failed="${logOf[$ended]}"
      kill "${!logOf[@]}" 2>/dev/null || true
    fi
    unset "logOf[$ended]"
  done
  if [ -n "$failed" ]; then
    tail -n 80 "$failed"
    echo "fuzz: $name failed (whole output in $failed)" >&2
    exit 1
  fi
  tail -n 12 "${logs[0]}"
  summary "$name" $(( SECONDS - started )) "${logs[@]}"
  if [ -n "$keep" ]; then keep_found "$t" "$name"; fi
done
