#!/usr/bin/env bash
# A trickling primary with a healthy mirror: how long the built launcher's update takes with
# the default stall thresholds, beside the same update from a healthy primary. The primary is
# a small loopback server that sends game files (and, in the last mode, the release too) one
# byte a second; the mirror serves the same published realm at full speed.
# Usage: bench/stall/stall.sh [rounds=3] [files=8] [MiB per file=4]
# Build dir: $VY_BENCH_BUILD or build/ (configured with tests: the launcher build that fails
# over to a mirror and its key come from there).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${VY_BENCH_BUILD:-$repo/build}
rounds=${1:-3}
files=${2:-8}
mib=${3:-4}
. "$repo/bench/common.sh"

cmake --build "$build" -j"${VY_BENCH_JOBS:-4}" --target vylauncher_e2e_mirror vy-release-sign >/dev/null
launcher="$build/tests/e2e/vylauncher_e2e_mirror"
release_tools "$build"
port=$(sed -n 's/^VY_E2E_PORT:STRING=//p' "$build/CMakeCache.txt")
primary=$((port + 1))
mirror=$((port + 2))

bench_work stall

mkdir -p "$work/realm/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/realm/bin/game"
chmod 755 "$work/realm/bin/game"
for i in $(seq "$files"); do head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/realm/data$i.pak"; done
"$sign" manifest "$work/realm" --channel "$channel" --version 1 --launch bin/game -o "$work/realm.json" >/dev/null
"$sign" publish --key "$key" "$work/realm.json" "$work/realm" "$work/out" >/dev/null
mkdir -p "$work/mirror-root"
ln -s "$work/out" "$work/mirror-root/mirror"

# The primary: serves the published folder; paths starting with a trickled prefix go out one
# byte a second after their headers.
cat >"$work/primary.py" <<'PY'
import http.server, os, sys, time
root, port, trickled = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        path = self.path.split("?")[0]
        local = os.path.join(root, path.lstrip("/"))
        if not os.path.isfile(local):
            self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers(); return
        data = open(local, "rb").read()
        self.send_response(200); self.send_header("Content-Length", str(len(data))); self.end_headers()
        try:
            if any(path.startswith(p) for p in trickled):
                for b in data:
                    self.wfile.write(bytes([b])); self.wfile.flush(); time.sleep(1)
            else:
                self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
http.server.ThreadingHTTPServer.daemon_threads = True
http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
PY
python3 -m http.server "$mirror" --bind 127.0.0.1 --directory "$work/mirror-root" >/dev/null 2>&1 &
pids+=($!)

startPrimary() {
  python3 "$work/primary.py" "$work/out" "$primary" "$@" &
  pids+=($!)
  for _ in $(seq 100); do
    if python3 -c "import socket; socket.create_connection(('127.0.0.1', $primary), 1)" 2>/dev/null; then return; fi
    sleep 0.05
  done
  echo "primary did not start" >&2
  exit 1
}
stopPrimary() {
  local last=$((${#pids[@]} - 1))
  kill "${pids[$last]}"; wait "${pids[$last]}" 2>/dev/null || true
  unset "pids[$last]"
}

update() {
  local game="$work/game-$1"
  rm -rf "$game" "$work/env"; mkdir -p "$game" "$work/env"
  cp "$launcher" "$game/vylauncher"
  local t0 t1
  t0=$(date +%s.%N)
  env -i PATH=/usr/bin:/bin HOME="$work/env" TMPDIR="$work/env" XDG_CONFIG_HOME="$work/env" \
    "$game/vylauncher" update >"$work/out.txt" 2>&1 || { cat "$work/out.txt" >&2; exit 1; }
  t1=$(date +%s.%N)
  awk "BEGIN { print $t1 - $t0 }"
}

echo "update of $files files of $mib MiB, channel $channel, default stall thresholds"
for r in $(seq "$rounds"); do
  startPrimary
  healthy=$(update healthy)
  stopPrimary
  startPrimary "/files/"
  files_trickle=$(update files)
  stopPrimary
  startPrimary "/files/" "/v1/"
  all_trickle=$(update all)
  stopPrimary
  printf 'round %d: healthy %.2f s | game files trickle %.2f s (+%.2f) | release and files trickle %.2f s (+%.2f)\n' \
    "$r" "$healthy" "$files_trickle" "$(awk "BEGIN { print $files_trickle - $healthy }")" "$all_trickle" \
    "$(awk "BEGIN { print $all_trickle - $healthy }")"
done
