#!/usr/bin/env bash
# Hostile envelope bodies: peak memory (max RSS from /usr/bin/time -v, and the program's own
# VmHWM) and time of decoding each one through the release envelope decoder.
# Usage: bench/hostile_json/hostile_json.sh [MiB=64]
# Build dir: $VY_BENCH_BUILD or build/; $VY_BENCH_BIN names an already built binary instead.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${VY_BENCH_BUILD:-$repo/build}
mib=${1:-64}
. "$repo/bench/common.sh"

bench_program "$build" hostile_json_bench bench/hostile_json/hostile_json_bench

bench_work hostile-json

for kind in nested objects zeros unknown-array unknown-string release-string; do
  "$bin" gen "$kind" "$work/$kind.json" "$mib"
  printf '%-15s ' "$kind"
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -v "$bin" decode "$work/$kind.json" 2>"$work/time.txt" | tr -d '\n'
    printf ' | max RSS %s kB | %s s\n' \
      "$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")" \
      "$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")"
  else
    "$bin" decode "$work/$kind.json"
  fi
  rm -f "$work/$kind.json"
done
