#!/usr/bin/env bash
# Downloads cut short and resumed, the bandwidth limit and pause, through the test build's
# loopback launcher and nginx on loopback (its access log counts the bytes it sent):
#   cut:   a 1 GiB file cut at 90 %, once by the server (nginx stopped and started again: the
#          launcher's next attempt resumes) and once by killing the launcher (the next run
#          resumes); the bytes nginx sent beyond the file's size.
#   limit: update --download-limit=2M, 8M and 50M with 4 large files and with 2,000 small
#          ones over HTTP/1.1: the mean rate of the whole update (bytes / wall time), and the
#          same files with no limit.
#   pause: pause_bench: the last byte after a pause, the first after resume.
#   pieces: a delta update of a 1 GiB file (its middle quarter new pieces) cut at 90 %, by the server and
#          by a kill: the bytes sent beyond what an uncut update took.
# Usage: bench/resume/resume.sh [cut|pieces|limit|pause|all=all]
# Build dir: $VY_BENCH_BUILD or build/ (configured with tests: the launcher and its key come
# from there). Uses the e2e port: run it while no e2e test runs.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${VY_BENCH_BUILD:-$repo/build}
what=${1:-all}

cmake --build "$build" -j3 --target vylauncher_e2e vy-release-sign pause_bench >/dev/null
launcher="$build/tests/e2e/vylauncher_e2e"
sign="$build/tools/release-sign/vy-release-sign"
key="$build/tests/e2e/e2e-release.pem"
port=$(sed -n 's/^VY_E2E_PORT:STRING=//p' "$build/CMakeCache.txt")
channel=$(sed -n 's/^VY_CHANNEL:STRING=//p' "$build/CMakeCache.txt")
pausebench="$build/bench/resume/pause_bench"

work=$(mktemp -d "${VY_BENCH_DIR:-/tmp}/resume-bench.XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  [ -f "$work/nginx/nginx.pid" ] && kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# nginx serving a published folder on the e2e port, at most rate bytes a second per request
# (0: no limit), logging each request's bytes and Range.
startNginx() {
  local root=$1 rate=$2
  mkdir -p "$work/nginx/tmp"
  cat >"$work/nginx/nginx.conf" <<CONF
daemon on;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  log_format sent '\$uri \$status \$body_bytes_sent "\$http_range"';
  access_log $work/nginx/access.log sent;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server { listen 127.0.0.1:${nginxPort:-$port}; root $root; limit_rate $rate; }
}
CONF
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>/dev/null
  for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/${nginxPort:-$port}") 2>/dev/null && return 0; sleep 0.05; done
  echo "nginx did not start" >&2
  exit 1
}
stopNginx() {
  kill "$(cat "$work/nginx/nginx.pid")"
  while [ -f "$work/nginx/nginx.pid" ]; do sleep 0.01; done
}

# A published realm of the given files: realm <name> <count> <bytes each>.
realm() {
  local name=$1 count=$2 bytes=$3
  mkdir -p "$work/$name/src/bin"
  printf '#!/bin/sh\nexit 0\n' >"$work/$name/src/bin/game"
  chmod 755 "$work/$name/src/bin/game"
  for i in $(seq "$count"); do head -c "$bytes" /dev/urandom >"$work/$name/src/data$i.pak"; done
  "$sign" manifest "$work/$name/src" --channel "$channel" --version 1 --launch bin/game -o "$work/$name/r.json" >/dev/null
  "$sign" publish --key "$key" "$work/$name/r.json" "$work/$name/src" "$work/$name/out" >/dev/null
}

game=$work/game
runLauncher() {
  env -i PATH=/usr/bin:/bin HOME="$work/env" TMPDIR="$work/env" XDG_CONFIG_HOME="$work/env" \
    "$game/vylauncher" "$@" >>"$work/launcher.txt" 2>&1
}
# The same in the background, as the launcher's own process: $! is the launcher.
startLauncher() {
  (exec env -i PATH=/usr/bin:/bin HOME="$work/env" TMPDIR="$work/env" XDG_CONFIG_HOME="$work/env" \
    "$game/vylauncher" "$@" >>"$work/launcher.txt" 2>&1) &
}

# A byte-counting TCP relay on the e2e port in front of nginx on another: it counts every byte
# it hands the launcher, and on SIGUSR1 drops every connection it carries (a server that cuts).
cat >"$work/relay.py" <<'PY'
import asyncio, signal, sys
listen, upstream, counter = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
sent = 0
conns = set()
async def pipe(r, w, count):
    global sent
    try:
        while data := await r.read(1 << 20):
            w.write(data)
            await w.drain()
            if count:
                sent += len(data)
                open(counter, "w").write(str(sent))
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        w.close()
async def handle(cr, cw):
    ur, uw = await asyncio.open_connection("127.0.0.1", upstream)
    conns.add((cw, uw))
    await asyncio.gather(pipe(cr, uw, False), pipe(ur, cw, True))
    conns.discard((cw, uw))
def cut():
    for cw, uw in list(conns):
        cw.transport.abort(); uw.transport.abort()
async def main():
    asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, cut)
    server = await asyncio.start_server(handle, "127.0.0.1", listen)
    await server.serve_forever()
asyncio.run(main())
PY
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
relayed() { cat "$work/relayed" 2>/dev/null || echo 0; }
freshGame() {
  rm -rf "$game" "$work/env"
  mkdir -p "$game" "$work/env"
  cp "$launcher" "$game/vylauncher"
}
# The bytes nginx sent for paths matching a pattern.
sentFor() { awk -v p="$1" '$1 ~ p { s += $3 } END { print s + 0 }' "$work/nginx/access.log"; }
partialBytes() { stat -c %s "$game"/.vylauncher/partial/*.part 2>/dev/null | head -1 || echo 0; }
# Waits until the file's partial holds at least n bytes.
awaitPartial() {
  local n=$1
  for _ in $(seq 20000); do
    local have
    have=$(partialBytes)
    [ "${have:-0}" -ge "$n" ] && return 0
    sleep 0.005
  done
  echo "the partial never reached $n bytes" >&2
  exit 1
}

cut() {
  local size=$((1024 * 1024 * 1024)) at=$((1024 * 1024 * 1024 * 9 / 10)) rounds=${ROUNDS:-3}
  realm big 1 "$size"
  local behind
  behind=$(freeport)
  echo "cut: a 1 GiB file, nginx at 100 MB/s a request behind a counting relay, cut at 90 % ($rounds rounds)"
  local how
  for how in server kill; do
    local again=()
    for _ in $(seq "$rounds"); do
      freshGame
      rm -f "$work/relayed" "$work/nginx/access.log"
      nginxPort=$behind startNginx "$work/big/out" 100m
      python3 "$work/relay.py" "$port" "$behind" "$work/relayed" &
      local relay=$!
      for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
      startLauncher update
      local pid=$!
      awaitPartial "$at"
      if [ "$how" = server ]; then
        kill -USR1 "$relay"  # the launcher's next attempt resumes
        wait "$pid" || { cat "$work/launcher.txt" >&2; exit 1; }
      else
        kill -9 "$pid"
        wait "$pid" 2>/dev/null || true
        runLauncher update || { cat "$work/launcher.txt" >&2; exit 1; }
      fi
      kill "$relay"; wait "$relay" 2>/dev/null || true
      stopNginx
      # Everything relayed is the file, the release envelope and the small game program.
      local envelope
      envelope=$(awk '$1 !~ /data1.pak/ { s += $3 } END { print s + 0 }' "$work/nginx/access.log")
      again+=($(( $(relayed) - size - envelope )))
      grep 'data1.pak' "$work/nginx/access.log" | sed 's/^/    /'
    done
    local sorted
    sorted=$(printf '%s\n' "${again[@]}" | sort -n)
    printf '  %-6s bytes sent again: min %d, median %d, max %d (%.2f %% of the file at the median)\n' "$how" \
      "$(head -1 <<<"$sorted")" "$(sed -n "$(( (rounds + 1) / 2 ))p" <<<"$sorted")" "$(tail -1 <<<"$sorted")" \
      "$(awk "BEGIN { print $(sed -n "$(( (rounds + 1) / 2 ))p" <<<"$sorted") * 100 / $size }")"
  done
  rm -rf "$work/big"
}

# A delta update of a 1 GiB file whose middle quarter is new: that quarter comes as pieces (a
# file that changed much more comes whole, each piece costing a request). Cut when 90 % of the
# bytes came, by the server and by a kill; sent again: what the relay handed over beyond what an
# update that was never cut took.
pieces() {
  local size=$((1024 * 1024 * 1024)) rounds=${ROUNDS:-3} d=$work/pc
  mkdir -p "$d/src/bin"
  printf '#!/bin/sh\nexit 0\n' >"$d/src/bin/game"
  chmod 755 "$d/src/bin/game"
  head -c "$size" /dev/urandom >"$d/v1.pak"
  {
    head -c $((size * 3 / 8)) "$d/v1.pak"
    head -c $((size / 4)) /dev/urandom
    tail -c $((size - size * 3 / 8 - size / 4)) "$d/v1.pak"
  } >"$d/v2.pak"
  local behind
  behind=$(freeport)
  nginxPort=$behind startNginx "$d/out" 100m
  python3 "$work/relay.py" "$port" "$behind" "$work/relayed" &
  local relay=$!
  pids+=("$relay")
  for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
  publishAs() {
    cp "$d/v$1.pak" "$d/src/data1.pak"
    "$sign" manifest "$d/src" --channel "$channel" --version "$1" --launch bin/game -o "$d/r$1.json" >/dev/null 2>&1
    "$sign" publish --key "$key" "$d/r$1.json" "$d/src" "$d/out" >/dev/null 2>&1
  }
  publishAs 1
  freshGame
  runLauncher update || { cat "$work/launcher.txt" >&2; exit 1; }
  rm -rf "$d/v1game"
  cp -a "$game" "$d/v1game"
  publishAs 2
  rm -f "$d/src/data1.pak"
  fromV1() { rm -rf "$game"; cp -a "$d/v1game" "$game"; }
  # What an update that is never cut takes.
  fromV1
  local before
  before=$(relayed)
  runLauncher update || { cat "$work/launcher.txt" >&2; exit 1; }
  local whole=$(( $(relayed) - before ))
  echo "pieces: a 1 GiB file, its middle quarter new; an update never cut took $whole bytes ($rounds rounds)"
  local how
  for how in server kill; do
    local again=()
    for _ in $(seq "$rounds"); do
      fromV1
      before=$(relayed)
      startLauncher update
      local pid=$!
      for _ in $(seq 40000); do [ $(( $(relayed) - before )) -ge $(( whole * 9 / 10 )) ] && break; sleep 0.005; done
      if [ "$how" = server ]; then
        kill -USR1 "$relay"
        wait "$pid" || { cat "$work/launcher.txt" >&2; exit 1; }
      else
        kill -9 "$pid"
        wait "$pid" 2>/dev/null || true
        runLauncher update || { cat "$work/launcher.txt" >&2; exit 1; }
      fi
      again+=($(( $(relayed) - before - whole )))
    done
    local sorted
    sorted=$(printf '%s\n' "${again[@]}" | sort -n)
    printf '  %-6s bytes sent again: min %d, median %d, max %d (%.2f %% of the file at the median)\n' "$how" \
      "$(head -1 <<<"$sorted")" "$(sed -n "$(( (rounds + 1) / 2 ))p" <<<"$sorted")" "$(tail -1 <<<"$sorted")" \
      "$(awk "BEGIN { print $(sed -n "$(( (rounds + 1) / 2 ))p" <<<"$sorted") * 100 / $size }")"
  done
  kill "$relay"; wait "$relay" 2>/dev/null || true
  stopNginx
  rm -rf "$d"
}

limit() {
  echo "limit: the mean rate of the whole update over HTTP/1.1 (1 MB = 1,048,576 bytes)"
  for spec in "2M 4 $((10 * 1024 * 1024))" "8M 4 $((40 * 1024 * 1024))" "50M 4 $((250 * 1024 * 1024))" \
    "2M 2000 32768" "8M 2000 131072"; do
    read -r rate count bytes <<<"$spec"
    realm "r$rate-$count" "$count" "$bytes"
    startNginx "$work/r$rate-$count/out" 0
    for limitArg in "--download-limit=$rate" ""; do
      freshGame
      local t0 t1
      t0=$(date +%s.%N)
      # shellcheck disable=SC2086
      runLauncher update $limitArg || { cat "$work/launcher.txt" >&2; exit 1; }
      t1=$(date +%s.%N)
      local total=$((count * bytes))
      printf '  %-22s %5d files of %9d bytes: %7.2f s, %8.2f MB/s\n' "${limitArg:-no limit}" "$count" "$bytes" \
        "$(awk "BEGIN { print $t1 - $t0 }")" "$(awk "BEGIN { print $total / ($t1 - $t0) / 1048576 }")"
    done
    stopNginx
    rm -rf "$work/r$rate-$count"
  done
}

pause() {
  local size=$((1024 * 1024 * 1024))
  realm pause 1 "$size"
  startNginx "$work/pause/out" 100m
  echo "pause: a 1 GiB file, nginx at 100 MB/s, paused at a quarter"
  "$pausebench" "http://127.0.0.1:$port" "$channel" data1.pak "$size" 9 | sed 's/^/  /'
  stopNginx
  rm -rf "$work/pause"
}

case "$what" in
  cut) cut ;;
  pieces) pieces ;;
  limit) limit ;;
  pause) pause ;;
  all) cut; pieces; limit; pause ;;
  *) echo "usage: $0 [cut|pieces|limit|pause|all]" >&2; exit 2 ;;
esac
