#!/usr/bin/env bash
# A file of VY_DELTA_MIB (256) MiB with VY_DELTA_CHANGED_KIB (1024) KiB overwritten in its
# middle, installed over its old version by the launcher's installer from nginx on loopback:
# whole (as a release without a piece index) and as the pieces it lacks, VY_DELTA_ROUNDS (3)
# rounds each. Prints mode, seconds, bytes over the network and requests for every round.
# VY_DELTA_DELAY_MS puts bench/parallel_update/delay_proxy.py in front, holding every request
# that long (a link's round trip).
# Build dir: $VY_BENCH_BUILD or build-bench/ (VY_DELTA_BIN: a driver already built, no build);
# work folder under $VY_BENCH_DIR or /tmp.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${VY_BENCH_BUILD:-$repo/build-bench}
mib=${VY_DELTA_MIB:-256}
changed=${VY_DELTA_CHANGED_KIB:-1024}
rounds=${VY_DELTA_ROUNDS:-3}
bin=${VY_DELTA_BIN:-}
if [ -z "$bin" ]; then
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVY_BUILD_BENCH=ON -DVY_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j3 --target delta_install_bench >/dev/null
  bin="$build/bench/delta_install/delta_install_bench"
fi

work=$(mktemp -d "${VY_BENCH_DIR:-/tmp}/delta-install.XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
await() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

served=$work/served
mkdir -p "$served" "$work/nginx/tmp"
"$bin" gen "$served" "$work/old.pak" "$mib" "$changed" "$work/list"
echo "file: $(cat "$work/list")"
port=$(freeport)
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server { listen 127.0.0.1:$port; root $served; }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=($!)
await "$port"
base=http://127.0.0.1:$port
if [ -n "${VY_DELTA_DELAY_MS:-}" ]; then
  dport=$(freeport)
  python3 "$repo/bench/parallel_update/delay_proxy.py" "$dport" "$port" "$VY_DELTA_DELAY_MS" &
  pids+=($!)
  await "$dport"
  base=http://127.0.0.1:$dport
fi
for _ in $(seq "$rounds"); do
  for mode in whole delta; do "$bin" run "$base" "$work/list" "$work/old.pak" "$work/dest" "$mode"; done
done
