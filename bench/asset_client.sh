#!/usr/bin/env bash
# Asset client benchmark: nginx on loopback serves a large set (4 files of 256 MiB x scale)
# and a small set (2,000 files of 1 to 64 KiB); (a) our Fetch into a writing, hashing
# writer and (b) the curl command line (-K, one reused connection) fetch them, interleaved.
# Usage: bench/asset_client.sh [scale=1] [rounds=3]
# Build dir: $VY_BENCH_BUILD or build/; $VY_BENCH_BIN names an already built binary instead.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${VY_BENCH_BUILD:-$repo/build}
scale=${1:-1}
rounds=${2:-3}
. "$repo/bench/common.sh"

bench_program "$build" asset_client_bench bench/asset_client_bench

bench_work asset-client

echo "generating data (scale $scale) in $work"
"$bin" gen "$work/root" "$scale"

port=$(freeport)
mkdir -p "$work/nginx"
nginx_conf "$work/nginx" 256 "access_log off;" "sendfile on;" "tcp_nopush on;" "keepalive_requests 100000;" \
  "keepalive_timeout 65;" "server { listen 127.0.0.1:$port; root $work/root; }" >"$work/nginx/nginx.conf"
nginx_run "$work/nginx" "$port"

echo "SHA-256 through OpenSSL EVP: $(openssl speed -evp sha256 -seconds 1 -bytes 16384 2>/dev/null | tail -1)"
"$bin" run "$work/root" "http://127.0.0.1:$port" "$rounds"
