#!/usr/bin/env bash
# The update's download step of this tree beside the same step of a base build (default: where
# this branch left main) and curl --parallel --parallel-max 64 --http2, all over HTTPS with
# HTTP/2 from nginx on loopback, in the same rounds (the order turns each round):
#   k8   20,000 files of 1-8 KiB, 100 a folder
#   k64  2,000 files of 1-64 KiB, 100 a folder
# Both builds choose their own number in flight (64 over HTTP/2); each run is a whole process,
# timed from outside. Reports min/median/max of the seconds and of the ratios within a round.
# Usage: disk_update.sh [rounds=3] [row...]. VY_BENCH_BASE_REF: the base; VY_BENCH_STRACE=1
# also counts the system calls of one run of each build (strace -f -c).
# Build dirs: $VY_BENCH_BUILD (build-bench/) and $VY_BENCH_BUILD-base (sources in -base-src).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${VY_BENCH_BUILD:-$repo/build-bench}
rounds=${1:-3}
shift $(($# > 0 ? 1 : 0))
rows=${*:-k8 k64}
base_ref=${VY_BENCH_BASE_REF:-$(git -C "$repo" merge-base HEAD main)}
. "$repo/bench/common.sh"
bench_build "$build" parallel_update_bench
bin="$build/bench/parallel_update/parallel_update_bench"
bsrc="$build-base-src"
base_commit=$(git -C "$repo" rev-parse "$base_ref")
# Extracted again only for another base: the files' new times would rebuild it all.
if [ "$(cat "$bsrc/.base-commit" 2>/dev/null)" != "$base_commit" ]; then
  rm -rf "$bsrc" && mkdir -p "$bsrc"
  git -C "$repo" archive "$base_commit" | tar -x -C "$bsrc"
  echo "$base_commit" >"$bsrc/.base-commit"
fi
(repo=$bsrc && bench_build "$build-base" parallel_update_bench)
base_bin="$build-base/bench/parallel_update/parallel_update_bench"
echo "base: $(git -C "$repo" rev-parse --short "$base_ref"), this tree: $(git -C "$repo" rev-parse --short HEAD)$(
  git -C "$repo" diff --quiet HEAD -- launcher || echo ' with changes')"

bench_work disk-update
served=$work/served
mkdir -p "$served" "$work/nginx/tmp"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 1 \
  -subj /CN=127.0.0.1 -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null
export VY_BENCH_CA=$work/cert.pem
port=$(freeport)
nginx_conf "$work/nginx" 4096 "access_log off;" "sendfile on;" "keepalive_requests 1000000;" \
  "server { listen 127.0.0.1:$port ssl http2; ssl_certificate $work/cert.pem; ssl_certificate_key $work/key.pem; root $served; }" \
  >"$work/nginx/nginx.conf"
nginx_run "$work/nginx" "$port"
url=https://127.0.0.1:$port

# run <who> <list> -> seconds of the whole process
run() {
  rm -rf "$work/dest" && mkdir -p "$work/dest"
  local t0 t1
  t0=$(date +%s.%N)
  case $1 in
    base) "$base_bin" install "$url" "$2" "$work/dest" 0 >/dev/null 2>"$work/err" ;;
    ours) "$bin" install "$url" "$2" "$work/dest" 0 >/dev/null 2>"$work/err" ;;
    curl) curl -s --fail --create-dirs --cacert "$VY_BENCH_CA" --parallel --parallel-max 64 --http2 -K "$work/curl.txt" \
      2>"$work/err" ;;
  esac || { echo "$1 failed: $(tail -3 "$work/err")" >&2; return 1; }
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}
# stats: min/median/max of the numbers on standard input
stats() { sort -g | awk '{ v[NR] = $1 } END { printf "%.2f/%.2f/%.2f", v[1], v[int((NR + 1) / 2)], v[NR] }'; }

for row in $rows; do
  count=20000
  [ "$row" = k64 ] && count=2000
  rm -rf "$served/files"
  "$bin" gen "$served" "$row" "$count" "$work/$row.list"
  awk -v b="$url" -v d="$work/dest" '{ print "url = \"" b "/files/bench/" $1 "\"\noutput = \"" d "/" $1 "\"" }' \
    "$work/$row.list" >"$work/curl.txt"
  : >"$work/runs"
  order=(base ours curl)
  for r in $(seq "$rounds"); do
    declare -A t=()
    for who in "${order[@]}"; do t[$who]=$(run "$who" "$work/$row.list"); done
    echo "$r ${t[base]} ${t[ours]} ${t[curl]}" >>"$work/runs"
    order=("${order[@]:1}" "${order[0]}")
  done
  bytes=$(awk '{ s += $2 } END { printf "%.1f", s / 1000000 }' "$work/$row.list")
  printf '%s: %d files, %s MB, %d rounds, seconds and ratios min/median/max\n' "$row" "$count" "$bytes" "$rounds"
  printf '  base %s   this %s   curl %s\n' "$(awk '{ print $2 }' "$work/runs" | stats)" \
    "$(awk '{ print $3 }' "$work/runs" | stats)" "$(awk '{ print $4 }' "$work/runs" | stats)"
  printf '  base/curl %s   this/curl %s   this/base %s\n' "$(awk '{ print $2 / $4 }' "$work/runs" | stats)" \
    "$(awk '{ print $3 / $4 }' "$work/runs" | stats)" "$(awk '{ print $3 / $2 }' "$work/runs" | stats)"
  echo "  every round (base this curl): $(awk '{ printf "%s %s %s; ", $2, $3, $4 }' "$work/runs")"
  if [ -n "${VY_BENCH_STRACE:-}" ]; then
    for who in base ours; do
      b=$bin
      [ $who = base ] && b=$base_bin
      rm -rf "$work/dest" && mkdir -p "$work/dest"
      strace -f -c -o "$work/strace.txt" "$b" install "$url" "$work/$row.list" "$work/dest" 0 >/dev/null 2>&1
      echo "  system calls per file, $who:"
      awk -v n="$count" '$NF ~ /^[a-z_0-9]+$/ && $1 ~ /^[0-9.]+$/ && $4 ~ /^[0-9]+$/ {
        calls = $4; errs = ($5 ~ /^[0-9]+$/) ? $5 : 0; if (calls / n >= 0.5) printf "    %-16s %6.2f calls %6.2f failed\n", $NF, calls / n, errs / n }' \
        "$work/strace.txt"
    done
  fi
done
