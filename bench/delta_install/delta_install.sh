#!/usr/bin/env bash
# A file of VY_DELTA_MIB (256) MiB with VY_DELTA_CHANGED_KIB (1024) KiB overwritten in its
# middle, installed over its old version by the launcher's installer from nginx on loopback:
# whole (as a release without a piece index) and as the pieces it lacks, VY_DELTA_ROUNDS (3)
# rounds each. Prints mode, seconds, bytes over the network and requests for every round.
# VY_DELTA_DELAY_MS puts bench/parallel_update/delay_proxy.py in front, holding every request
# that long (a link's round trip).
# Build dir: $VY_BENCH_BUILD or build-bench/ (VY_DELTA_BIN: a driver already built, no build);
# VY_DELTA_OTHER_BIN: a second driver (another build) run in turn with the first on the same
# data, its rows prefixed "other-"; work folder under $VY_BENCH_DIR or /tmp.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${VY_BENCH_BUILD:-$repo/build-bench}
mib=${VY_DELTA_MIB:-256}
changed=${VY_DELTA_CHANGED_KIB:-1024}
rounds=${VY_DELTA_ROUNDS:-3}
bin=${VY_DELTA_BIN:-}
. "$repo/bench/common.sh"
if [ -z "$bin" ]; then
  bench_build "$build" delta_install_bench
  bin="$build/bench/delta_install/delta_install_bench"
fi

bench_work delta-install

served=$work/served
mkdir -p "$served" "$work/nginx/tmp"
"$bin" gen "$served" "$work/old.pak" "$mib" "$changed" "$work/list"
echo "file: $(cat "$work/list")"
port=$(freeport)
nginx_conf "$work/nginx" 1024 "access_log off;" "sendfile on;" "keepalive_requests 1000000;" \
  "server { listen 127.0.0.1:$port; root $served; }" >"$work/nginx/nginx.conf"
nginx_run "$work/nginx" "$port"
base=http://127.0.0.1:$port
if [ -n "${VY_DELTA_DELAY_MS:-}" ]; then
  dport=$(freeport)
  python3 "$repo/bench/parallel_update/delay_proxy.py" "$dport" "$port" "$VY_DELTA_DELAY_MS" &
  pids+=($!)
  await "$dport"
  base=http://127.0.0.1:$dport
fi
other=${VY_DELTA_OTHER_BIN:-}
for _ in $(seq "$rounds"); do
  for mode in whole delta; do
    "$bin" run "$base" "$work/list" "$work/old.pak" "$work/dest" "$mode"
    [ -z "$other" ] || "$other" run "$base" "$work/list" "$work/old.pak" "$work/dest" "$mode" | sed 's/^/other-/'
  done
done
