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

if [ -n "${VY_BENCH_BIN:-}" ]; then
  bin=$VY_BENCH_BIN
else
  cmake -S "$repo" -B "$build" -DVY_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target asset_client_bench >/dev/null
  bin="$build/bench/asset_client_bench"
fi

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers may run as another user
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "generating data (scale $scale) in $work"
"$bin" gen "$work/root" "$scale"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  keepalive_timeout 65;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/root;
  }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.05
done

echo "SHA-256 through OpenSSL EVP: $(openssl speed -evp sha256 -seconds 1 -bytes 16384 2>/dev/null | tail -1)"
"$bin" run "$work/root" "http://127.0.0.1:$port" "$rounds"
