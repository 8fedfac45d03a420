#!/usr/bin/env bash
# The update's download step (every file flushed and renamed, folders flushed) with 1 to 16
# downloads at once, beside aria2c -j16 and curl -K in the same run, nginx on loopback:
#   small   2,000 files of 1-64 KiB: W sweep and aria2c -j16
#   slow    the same through a front that holds every request 50 ms: W sweep and aria2c -j16
#   large   4 x 256 MiB: W=1, W=8 and curl -K (one connection)
#   tree    20,000 small, 200 of 2-8 MiB and 4 x 256 MiB (about 2.7 GB): W=8, W=16 and aria2c -j16
#   growth  1,000 to 300,000 tiny files: install and check per file, the release fetch alone
# Peak memory is the maximum resident size (/usr/bin/time). Usage: parallel_update.sh [part...]
# The slow part takes VY_SLOW_ROUNDS (1) rounds of VY_SLOW_W ("16 8 4 2 1").
# Build dir: $VY_BENCH_BUILD or build-bench/; work folder under $VY_BENCH_DIR or /tmp.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${VY_BENCH_BUILD:-$repo/build-bench}
parts=${*:-small slow large}
. "$repo/bench/common.sh"
bench_build "$build" parallel_update_bench
bin="$build/bench/parallel_update/parallel_update_bench"

bench_work parallel-update

served=$work/served
mkdir -p "$served" "$work/nginx/tmp"
port=$(freeport)
nginx_conf "$work/nginx" 1024 "access_log off;" "sendfile on;" "tcp_nopush on;" "keepalive_requests 1000000;" \
  "keepalive_timeout 65;" "server { listen 127.0.0.1:$port; root $served; }" >"$work/nginx/nginx.conf"
nginx_run "$work/nginx" "$port"
base=http://127.0.0.1:$port

# ours <base> <list> <W> -> "files bytes seconds peakKiB"
ours() {
  rm -rf "$work/dest"
  local out
  out=$( { /usr/bin/time -f "%M" "$bin" install "$1" "$2" "$work/dest" "$3" 2>"$work/time.err"; } )
  echo "$out $(tail -1 "$work/time.err")"
}
# aria <base> <list> -> "seconds peakKiB"
aria() {
  rm -rf "$work/dest" && mkdir -p "$work/dest"
  awk -v b="$1" '{ print b "/files/bench/" $1 "\n  out=" $1 }' "$2" >"$work/aria.txt"
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$work/time.err" aria2c -j16 --auto-save-interval=0 --file-allocation=none -q \
    --allow-overwrite=true -d "$work/dest" -i "$work/aria.txt"
  t1=$(date +%s.%N)
  echo "$(echo "$t1 - $t0" | bc) $(tail -1 "$work/time.err")"
}
# curlk <base> <list> -> "seconds peakKiB"
curlk() {
  rm -rf "$work/dest" && mkdir -p "$work/dest"
  awk -v b="$1" -v d="$work/dest" '{ print "url = \"" b "/files/bench/" $1 "\"\noutput = \"" d "/" $1 "\"" }' "$2" >"$work/curl.txt"
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$work/time.err" curl -s --create-dirs -K "$work/curl.txt"
  t1=$(date +%s.%N)
  echo "$(echo "$t1 - $t0" | bc) $(tail -1 "$work/time.err")"
}
mb() { echo "scale=1; $1 / 1000000 / $2" | bc; }
fps() { echo "scale=0; $1 / $2" | bc; }

# sweep <title> <base> <list> <rounds> <W...>: rounds interleave aria2c and every W; medians.
sweep() {
  local title=$1 b=$2 list=$3 rounds=$4
  shift 4
  local files bytes
  files=$(wc -l <"$list")
  bytes=$(awk '{ s += $2 } END { printf "%.0f\n", s }' "$list")
  : >"$work/runs"
  for _ in $(seq "$rounds"); do
    echo "aria $(aria "$b" "$list")" >>"$work/runs"
    for w in "$@"; do
      read -r _ _ t peak <<<"$(ours "$b" "$list" "$w")"
      echo "$w $t $peak" >>"$work/runs"
    done
  done
  local at apeak
  at=$(awk '$1 == "aria" { print $2 }' "$work/runs" | median)
  apeak=$(awk '$1 == "aria" { print $3 }' "$work/runs" | sort -n | tail -1)
  printf '%s: %d files, %.1f MB, median of %d rounds; aria2c -j16: %.2f s, %s files/s, %s MB/s, peak %d MiB\n' \
    "$title" "$files" "$(echo "$bytes / 1000000" | bc -l)" "$rounds" "$at" "$(fps "$files" "$at")" \
    "$(mb "$bytes" "$at")" $((apeak / 1024))
  printf '  %-4s %9s %9s %9s %9s %12s %12s\n' W seconds files/s MB/s peakMiB "speed/aria" "memory/aria"
  for w in "$@"; do
    local t peak
    t=$(awk -v w="$w" '$1 == w { print $2 }' "$work/runs" | median)
    peak=$(awk -v w="$w" '$1 == w { print $3 }' "$work/runs" | sort -n | tail -1)
    printf '  %-4s %9.2f %9s %9s %9d %12.2f %12.2f\n' "$w" "$t" "$(fps "$files" "$t")" "$(mb "$bytes" "$t")" \
      $((peak / 1024)) "$(echo "$at / $t" | bc -l)" "$(echo "$peak / $apeak" | bc -l)"
  done
  echo "  every run (W or aria, seconds, peak KiB): $(tr '\n' ';' <"$work/runs")"
}

for part in $parts; do
  case $part in
    small)
      [ -f "$work/small.list" ] || "$bin" gen "$served" small 2000 "$work/small.list"
      sweep "small" "$base" "$work/small.list" 3 1 2 4 8 16 ;;
    slow)
      [ -f "$work/small.list" ] || "$bin" gen "$served" small 2000 "$work/small.list"
      dport=$(freeport)
      python3 "$repo/bench/parallel_update/delay_proxy.py" "$dport" "$port" 50 &
      pids+=($!)
      await "$dport"
      # shellcheck disable=SC2086  # a list of W
      sweep "slow (50 ms per request)" "http://127.0.0.1:$dport" "$work/small.list" "${VY_SLOW_ROUNDS:-1}" ${VY_SLOW_W:-16 8 4 2 1} ;;
    large)
      "$bin" gen "$served" large 4 "$work/large.list"
      bytes=$(awk '{ s += $2 } END { printf "%.0f\n", s }' "$work/large.list")
      read -r ct cpeak <<<"$(curlk "$base" "$work/large.list")"
      printf 'large: 4 x 256 MiB; curl -K: %.2f s, %s MB/s, peak %d MiB\n' "$ct" "$(mb "$bytes" "$ct")" $((cpeak / 1024))
      for w in 1 8; do
        read -r _ _ t peak <<<"$(ours "$base" "$work/large.list" "$w")"
        printf '  W=%-3s %.2f s, %s MB/s, peak %d MiB, time/curl %.2f\n' "$w" "$t" "$(mb "$bytes" "$t")" $((peak / 1024)) \
          "$(echo "$t / $ct" | bc -l)"
      done
      read -r ct2 _ <<<"$(curlk "$base" "$work/large.list")"
      printf '  curl -K again: %.2f s\n' "$ct2"
      rm -rf "$served/files/bench/large" ;;
    tree)
      [ -f "$work/tsmall.list" ] || "$bin" gen "$served" small 20000 "$work/tsmall.list"
      "$bin" gen "$served" medium 200 "$work/medium.list"
      "$bin" gen "$served" large 4 "$work/large.list"
      cat "$work/tsmall.list" "$work/medium.list" "$work/large.list" >"$work/tree.list"
      sweep "tree" "$base" "$work/tree.list" 1 8 16 ;;
    growth)
      printf 'growth (tiny files of 64-512 B, W=8)\n  %-7s %9s %11s %9s %9s %11s\n' files install "us/file" peakMiB check "us/file"
      for n in 1000 10000 100000 300000; do
        rm -rf "$served/files/bench/tiny"
        "$bin" gen "$served" tiny "$n" "$work/tiny.list"
        read -r _ _ t peak <<<"$(ours "$base" "$work/tiny.list" 8)"
        read -r _ ct _ <<<"$( { /usr/bin/time -f "%M" "$bin" check "$work/dest" "$work/tiny.list" 2>"$work/ctime.err"; } )"
        printf '  %-7s %9.2f %11.1f %9d %9.2f %11.1f  check peak %d MiB\n' "$n" "$t" "$(echo "$t * 1000000 / $n" | bc -l)" \
          $((peak / 1024)) "$ct" "$(echo "$ct * 1000000 / $n" | bc -l)" $(($(tail -1 "$work/ctime.err") / 1024))
      done
      "$bin" release "$served" "$work/tiny.list"
      echo "  fetch + decode + validate of that release: $( { /usr/bin/time -f 'peak %M KiB' "$bin" fetch "$base" 2>&1; } | tr '\n' ' ')" ;;
  esac
done
