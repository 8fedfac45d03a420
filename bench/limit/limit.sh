#!/usr/bin/env bash
# The bandwidth limit, measured through the built launcher: `update --download-limit=R` into an
# empty folder, R = 2M, 8M and 50M (MiB a second), with 2,000 files and with 4 large ones, over
# HTTPS with HTTP/2 and with HTTP/1.1 from nginx on loopback. A TCP relay in front of nginx
# counts what the launcher's end acknowledged every 100 ms; the mean is taken over 30 s from the first
# byte (or up to the last byte, should the downloads end sooner), so the final flush and the
# checks after the downloads are not in it. The 2,000 files are sized to last 32 s at R; the large
# files are 4 x $VY_LIMIT_LARGE_MIB (512) MiB, and the run is ended once its window is over.
# No limit: the whole update's seconds straight from nginx (no relay), this tree's launcher and
# one built from where this branch left main (or $VY_LIMIT_BASE_REF) paired in one run.
# VY_LIMIT_ONLY=limited or nolimit runs only those rows.
# VY_LIMIT_LINK=delayed measures the limited rows over the delayed link instead: nginx and the
# relay in one network namespace, the launcher in another, joined by vde_switch and wirefilter
# delaying each way $VY_DL_DELAY_MS (25) ms, as bench/delayed_link makes it (needs root).
# Usage: bench/limit/limit.sh [rounds=3]; VY_LIMIT_ROWS="small large", VY_LIMIT_RATES="2M 8M 50M",
# VY_LIMIT_PROTOCOLS="h2 h1". Build dirs: $VY_BENCH_BUILD (build-limit/, build-limit-delayed/ for
# the delayed link) and $VY_BENCH_BUILD-base.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${VY_BENCH_BUILD:-$repo/build-limit}
rounds=${1:-3}
rows=${VY_LIMIT_ROWS:-small large}
rates=${VY_LIMIT_RATES:-2M 8M 50M}
protocols=${VY_LIMIT_PROTOCOLS:-h2 h1}
large_mib=${VY_LIMIT_LARGE_MIB:-512}
# The base: where this branch left main, unless told otherwise.
base_ref=${VY_LIMIT_BASE_REF:-$(git -C "$repo" merge-base HEAD main 2>/dev/null || echo main)}
only=${VY_LIMIT_ONLY:-}
link=${VY_LIMIT_LINK:-loopback}
. "$repo/bench/common.sh"

bench_work limit-bench
trap 'exit 130' INT TERM
host=127.0.0.1
inS=()
inC=()
if [ "$link" = delayed ]; then
  build=${VY_BENCH_BUILD:-$repo/build-limit-delayed}
  host=198.18.0.1 # the benchmarking range (RFC 2544), only inside these namespaces
  tag=vylim$$
  made_ns=()
  bench_cleanup_more() {
    for f in "$work"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
    for n in "${made_ns[@]}"; do ip netns del "$n" 2>/dev/null; done
  }
  [ "$(id -u)" -eq 0 ] && command -v vde_switch >/dev/null && command -v wirefilter >/dev/null ||
    { echo "the delayed link needs root, vde_switch and wirefilter" >&2; exit 1; }
  for side in s c; do
    ip netns add "$tag$side"
    made_ns+=("$tag$side")
    if [ $side = s ]; then ip=$host; else ip=198.18.0.2; fi
    ip netns exec "$tag$side" ip link set lo up
    ip netns exec "$tag$side" ip tuntap add dev vytap mode tap
    ip netns exec "$tag$side" ip addr add "$ip/24" dev vytap
    ip netns exec "$tag$side" ip link set vytap up
    ip netns exec "$tag$side" vde_switch --daemon --hub --tap vytap --sock "$work/sw$side" --pidfile "$work/sw$side.pid" \
      </dev/null >"$work/sw$side.log" 2>&1
  done
  for _ in $(seq 50); do [ -e "$work/sws/ctl" ] && [ -e "$work/swc/ctl" ] && break; sleep 0.1; done
  # wirefilter reads commands from its standard input: an open pipe keeps it running.
  setsid bash -c "sleep infinity | exec wirefilter -v '$work/sws:$work/swc' -d ${VY_DL_DELAY_MS:-25}" </dev/null \
    >"$work/wire.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do grep -q starting "$work/wire.log" 2>/dev/null && break; sleep 0.1; done
  inS=(ip netns exec "${tag}s")
  inC=(ip netns exec "${tag}c")
  # A refused connect takes one round trip.
  echo "link: namespaces through vde_switch + wirefilter -d ${VY_DL_DELAY_MS:-25} (each way); round trip" \
    "$("${inC[@]}" python3 -c '
import socket, sys, time
ts = []
for _ in range(5):
    t = time.monotonic()
    try: socket.create_connection((sys.argv[1], 9), timeout=2).close()
    except OSError: pass
    ts.append((time.monotonic() - t) * 1000)
print("%.1f ms (a refused connect, median of 5)" % sorted(ts)[2])' "$host")"
fi
# Waits for a listener on 127.0.0.1:port where the server runs.
server_await() { "${inS[@]}" bash -c "$(declare -f inuse await); await $1"; }

port=$(freeport)
behind=$(freeport)
# build_launcher <src> <build>: the HTTPS launcher that reaches 127.0.0.1:$port, and the tools.
build_launcher() {
  local src=$1 b=$2
  cmake -S "$src" -B "$b" -DCMAKE_BUILD_TYPE=Release -DVY_BUILD_BENCH=OFF -DVY_FAULT_POINTS=OFF \
    -DVY_E2E_TLS_PORT="$port" -DVY_E2E_TLS_HOST="$host" >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; return 1; }
  cmake --build "$b" -j"${VY_BENCH_JOBS:-4}" --target vylauncher_e2e_tls vy-release-sign >"$work/build.log" 2>&1 ||
    { tail -30 "$work/build.log" >&2; return 1; }
}
build_launcher "$repo" "$build"
release_tools "$build"
launcher="$build/tests/e2e/vylauncher_e2e_tls"
# The base: the same keys and TLS files, so that one certificate serves both.
if [ "$link" = loopback ] && [ "$only" != limited ]; then
  bsrc="$build-base-src"
  rm -rf "$bsrc"
  mkdir -p "$bsrc" "$build-base/tests/e2e"
  git -C "$repo" archive "$base_ref" | tar -x -C "$bsrc"
  cp "$build/tests/e2e/"{e2e-tls-ca.pem,e2e-tls-ca-key.pem,e2e-tls-server-key.pem,e2e-release.pem} "$build-base/tests/e2e/"
  build_launcher "$bsrc" "$build-base"
  base_launcher="$build-base/tests/e2e/vylauncher_e2e_tls"
fi
echo "code: this tree $(git -C "$repo" rev-parse --short HEAD)$(git -C "$repo" diff --quiet || echo '+changes')," \
  "base $base_ref $(git -C "$repo" rev-parse --short "$base_ref")"

# The server certificate, from the build's CA over its pinned key.
e2e="$build/tests/e2e"
tls="$work/tls"
mkdir -p "$tls"
openssl req -new -key "$e2e/e2e-tls-server-key.pem" -subj "/O=Brimwal Bench/CN=localhost" -out "$tls/req.csr" 2>/dev/null
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:%s,IP:127.0.0.1,DNS:localhost\n' \
  "$host" >"$tls/ext.cnf"
openssl x509 -req -in "$tls/req.csr" -CA "$e2e/e2e-tls-ca.pem" -CAkey "$e2e/e2e-tls-ca-key.pem" -CAcreateserial \
  -days 2 -sha256 -extfile "$tls/ext.cnf" -out "$tls/cert.pem" 2>/dev/null
cat "$tls/cert.pem" "$e2e/e2e-tls-ca.pem" >"$tls/fullchain.pem"

# A relay on the launcher's port in front of nginx that writes "seconds bytes" every 100 ms:
# the bytes the launcher's end received so far (TLS records, headers included).
cat >"$work/relay.py" <<'PY'
import asyncio, socket, struct, sys, time
listen, upstream, samples, host = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
# Counted as the launcher's side acknowledged them (tcpi_bytes_acked), not as they were handed to
# this relay's send buffer, which holds megabytes that have not reached the launcher yet.
def acked(sock):
    try:
        return struct.unpack_from("Q", sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 232), 120)[0]
    except OSError:
        return 0
live = {}
closed = 0
async def pipe(r, w):
    try:
        while data := await r.read(1 << 18):
            w.write(data)
            await w.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        w.close()
async def handle(cr, cw):
    global closed
    sock = cw.get_extra_info("socket")
    live[id(cw)] = sock
    ur, uw = await asyncio.open_connection("127.0.0.1", upstream)
    await asyncio.gather(pipe(cr, uw), pipe(ur, cw))
    closed += acked(sock)
    del live[id(cw)]
async def sample():
    with open(samples, "w", buffering=1) as f:
        start = time.monotonic()
        while True:
            f.write("%.3f %d\n" % (time.monotonic() - start, closed + sum(acked(s) for s in live.values())))
            await asyncio.sleep(0.1)
async def main():
    server = await asyncio.start_server(handle, host, listen)
    asyncio.ensure_future(sample())
    await server.serve_forever()
asyncio.run(main())
PY

# nginx <listen port> <h1|h2> <root>: nginx alone on the port (restarted for each).
nginx_pid=""
serve() {
  local p=$1 proto=$2 root=$3 http2=""
  [ "$proto" = h2 ] && http2=" http2"
  [ -z "$nginx_pid" ] || { kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; }
  mkdir -p "$work/nginx/tmp"
  nginx_conf "$work/nginx" 1024 "access_log off;" "sendfile on;" "keepalive_requests 1000000;" \
    "server { listen 127.0.0.1:$p ssl$http2; ssl_certificate $tls/fullchain.pem; ssl_certificate_key $e2e/e2e-tls-server-key.pem; root $root; }" \
    >"$work/nginx/nginx.conf"
  "${inS[@]}" /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  server_await "$p"
  [ "$link" = delayed ] || nginx_alone "$work/nginx" "$p"
}
relay_pid=""
relay_start() {
  rm -f "$work/samples"
  "${inS[@]}" python3 "$work/relay.py" "$port" "$behind" "$work/samples" "$host" &
  relay_pid=$!
  pids+=("$relay_pid")
  "${inS[@]}" bash -c "$(declare -f await); inuse() { (exec 3<>/dev/tcp/$host/\$1) 2>/dev/null; }; await $port"
}
relay_stop() { kill "$relay_pid"; wait "$relay_pid" 2>/dev/null || true; relay_pid=""; }

# realm <dir> <count> <bytes each>: published into <dir>/out.
realm() {
  local d=$1 count=$2 bytes=$3
  rm -rf "$d"
  mkdir -p "$d/src/bin" "$d/src/data"
  printf '#!/bin/sh\nexit 0\n' >"$d/src/bin/game"
  chmod 755 "$d/src/bin/game"
  python3 - "$d/src/data" "$count" "$bytes" <<'PY'
import os, sys
root, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(count):
    folder = os.path.join(root, "%03d" % (i // 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%05d.bin" % i), "wb") as f:
        left = size
        while left > 0:
            n = min(left, 1 << 22)
            f.write(os.urandom(n))
            left -= n
PY
  "$sign" manifest "$d/src" --channel "$channel" --version 1 --launch bin/game -o "$d/r.json" >/dev/null 2>&1
  "$sign" publish --key "$key" "$d/r.json" "$d/src" "$d/out" >/dev/null 2>&1
  rm -rf "$d/src"
}

game=$work/game
fresh() { rm -rf "$game" "$work/home"; mkdir -p "$game" "$work/home"; cp "$1" "$game/BrimwalLauncher"; }
start() {  # <launcher> <args...>: in the background, its id in run_pid
  local exe=$1
  shift
  fresh "$exe"
  (cd "$game" && exec "${inC[@]}" env -i PATH=/usr/bin:/bin HOME="$work/home" TMPDIR="$work/home" \
    XDG_CONFIG_HOME="$work/home" ./BrimwalLauncher update "$@" >"$work/out.txt" 2>&1) &
  run_pid=$!
  pids+=("$run_pid")
}
# mean_of <samples>: MiB/s over 30 s from the first byte, or up to the last byte; and the window.
mean_of() {
  awk '{ t[NR] = $1; b[NR] = $2 } END {
    for (i = 1; i <= NR && b[i] == 0; i++) {}
    s = i; e = s
    for (j = s; j <= NR && t[j] - t[s] <= 30.0001; j++) if (b[j] > b[e]) e = j
    if (e == s) { print "0 0"; exit }
    printf "%.3f %.1f\n", (b[e] - b[s]) / (t[e] - t[s]) / 1048576, t[e] - t[s] }' "$1"
}

# limited <launcher> <rate>: one run through the relay, ended once 31 s of bytes came (or it ends).
limited() {
  relay_start
  start "$1" "--download-limit=$2"
  for _ in $(seq 900); do
    kill -0 "$run_pid" 2>/dev/null || break
    awk 'BEGIN { s = -1 } $2 > 0 && s < 0 { s = $1 } END { exit !(s >= 0 && $1 - s > 31) }' "$work/samples" 2>/dev/null && break
    sleep 0.1
  done
  kill "$run_pid" 2>/dev/null || true
  wait "$run_pid" 2>/dev/null || true
  relay_stop
  mean_of "$work/samples"
}
# unlimited <launcher>: the seconds of a whole update straight from nginx.
unlimited() {
  local t0 t1
  t0=$(date +%s.%N)
  start "$1"
  wait "$run_pid" || { echo "update failed:" >&2; tail -5 "$work/out.txt" >&2; return 1; }
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}
mmm() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f / %.3f / %.3f", v[1], v[int((NR + 1) / 2)], v[NR] }'; }
# off: no limit, through the relay (the delayed link's own rate); sized as 50M.
mib() { if [ "$1" = off ]; then echo $((50 * 1048576)); else echo $(( ${1%M} * 1048576 )); fi; }

echo "rounds: $rounds; min / median / max"
for row in $rows; do
  for rate in $rates; do
    r=$(mib "$rate")
    if [ "$row" = small ]; then count=2000 each=$(( r * 32 / 2000 )); else count=4 each=$(( large_mib * 1048576 )); fi
    # The large files serve every rate.
    [ "$row" = large ] && [ -d "$work/realm/out" ] || realm "$work/realm" "$count" "$each"
    for proto in $protocols; do
      serve "$behind" "$proto" "$work/realm/out"
      : >"$work/means"
      [ "$only" != nolimit ] || continue
      for _ in $(seq "$rounds"); do limited "$launcher" "$rate" >>"$work/means"; done
      printf '%-5s %4d x %9d B  %s limit %-3s: MiB/s %s  (%s of the limit at the median; windows %s s)\n' \
        "$row" "$count" "$each" "$proto" "$rate" "$(awk '{ print $1 }' "$work/means" | mmm)" \
        "$(awk -v r="${rate%M}" '{ print r == "off" ? 0 : $1 / r * 100 - 100 }' "$work/means" | sort -g | awk '{ v[NR] = $1 } END { printf "%+.1f %%", v[int((NR + 1) / 2)] }')" \
        "$(awk '{ print $2 }' "$work/means" | tr '\n' ' ')"
    done
    # No limit, once per row: the large row's files, the 2,000 files at the 8M size.
    if [ "$link" = loopback ] && [ "$only" != limited ] && { { [ "$row" = large ] && [ "$rate" = "$(echo "$rates" | awk '{ print $1 }')" ]; } ||
      { [ "$row" = small ] && [ "$rate" = 8M ]; }; }; then
      for proto in $protocols; do
        serve "$port" "$proto" "$work/realm/out"
        : >"$work/ours"
        : >"$work/base"
        for _ in $(seq "$rounds"); do
          unlimited "$launcher" >>"$work/ours"
          unlimited "$base_launcher" >>"$work/base"
        done
        printf '%-5s %4d x %9d B  %s no limit: seconds, this tree %s, %s %s; pair by pair this / base %s\n' "$row" \
          "$count" "$each" "$proto" "$(mmm <"$work/ours")" "$(git -C "$repo" rev-parse --short "$base_ref")" \
          "$(mmm <"$work/base")" "$(paste "$work/ours" "$work/base" | awk '{ print $1 / $2 }' | mmm)"
      done
    fi
    [ "$row" = large ] || rm -rf "$work/realm"
    rm -rf "$game"
  done
  rm -rf "$work/realm"
done
