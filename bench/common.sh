# shellcheck shell=bash disable=SC2034  # sets variables for the scripts that source it
# What the bench scripts share; sourced after `set -euo pipefail`:
#   . "$repo/bench/common.sh"
# It sets repo (the checkout) when the script has not, and defines the helpers below. A script
# that starts servers adds their process ids to pids; bench_work makes $work and removes it,
# and stops those processes, on exit.
repo=${repo:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
pids=()

# A port on 127.0.0.1 that nothing listens on now.
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# Whether something listens on the port.
inuse() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Waits up to 10 s for a listener on the port; fails if none comes.
await() { for _ in $(seq 200); do inuse "$1" && return 0; sleep 0.05; done; return 1; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# bench_build <build dir> <target...>: a Release build of the bench programs and the tools,
# without tests.
bench_build() {
  local b=$1
  shift
  cmake -S "$repo" -B "$b" -DCMAKE_BUILD_TYPE=Release -DVY_BUILD_BENCH=ON -DVY_BUILD_TESTS=OFF >/dev/null
  cmake --build "$b" -j"${VY_BENCH_JOBS:-4}" --target "$@" >/dev/null
}
# bench_program <build dir> <target> <path in the build dir>: bin names the bench program:
# $VY_BENCH_BIN when set, else the target built in a developer's build folder, whose other
# settings (its build type, its tests) stay as they are.
bench_program() {
  bin=${VY_BENCH_BIN:-}
  if [ -z "$bin" ]; then
    cmake -S "$repo" -B "$1" -DVY_BUILD_BENCH=ON >/dev/null
    cmake --build "$1" -j"${VY_BENCH_JOBS:-4}" --target "$2" >/dev/null
    bin="$1/$3"
  fi
}

# release_tools <build dir>: sign, key and channel of a build configured with tests (whose e2e
# launchers trust that key).
release_tools() {
  sign="$1/tools/release-sign/vy-release-sign"
  key="$1/tests/e2e/e2e-release.pem"
  channel=$(sed -n 's/^VY_CHANNEL:STRING=//p' "$1/CMakeCache.txt")
}

# loopback_launcher <build dir>: a Release build of the launcher that reaches its server at
# http://127.0.0.1:$port, and of the tools; sets port, launcher, sign, key and channel. The port
# is compiled in: chosen free when the build folder is first configured, and chosen again when
# something else listens there now.
loopback_launcher() {
  port=$(sed -n 's/^VY_E2E_PORT:[A-Z]*=//p' "$1/CMakeCache.txt" 2>/dev/null || true)
  if [ -z "$port" ] || inuse "$port"; then port=$(freeport); fi
  cmake -S "$repo" -B "$1" -DCMAKE_BUILD_TYPE=Release -DVY_BUILD_BENCH=OFF -DVY_FAULT_POINTS=OFF \
    -DVY_E2E_PORT="$port" >/dev/null
  cmake --build "$1" -j"${VY_BENCH_JOBS:-4}" --target vylauncher_e2e vy-release-sign >/dev/null
  launcher="$1/tests/e2e/vylauncher_e2e"
  release_tools "$1"
}

# bench_work <name>: a fresh work folder $work under $VY_BENCH_DIR or /tmp, readable by nginx
# workers that run as another user, removed on exit after every process in pids is stopped.
# A script may define bench_cleanup_more (run after the processes stop) and set bench_keep to
# a note, to keep the folder.
bench_work() {
  work=$(mktemp -d "${VY_BENCH_DIR:-/tmp}/$1.XXXXXX")
  chmod 755 "$work"
  trap bench_cleanup EXIT
}
bench_cleanup() {
  set +e
  # A process started in a group of its own (setsid) goes with its group.
  for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  if declare -F bench_cleanup_more >/dev/null; then bench_cleanup_more; fi
  if [ -n "${bench_keep:-}" ]; then echo "kept $work ($bench_keep)"; else rm -rf "$work"; fi
}

# nginx_conf <dir> <worker connections> <http directive...>: an nginx.conf whose pid, logs and
# temporary files stay in dir, on standard output.
nginx_conf() {
  local d=$1 connections=$2
  shift 2
  cat <<CONF
daemon off;
worker_processes 2;
pid $d/nginx.pid;
error_log $d/error.log warn;
events { worker_connections $connections; }
http {
CONF
  printf '  %s\n' "$@"
  cat <<CONF
  client_body_temp_path $d/tmp/body;
  proxy_temp_path $d/tmp/proxy;
  fastcgi_temp_path $d/tmp/fastcgi;
  uwsgi_temp_path $d/tmp/uwsgi;
  scgi_temp_path $d/tmp/scgi;
}
CONF
}
# nginx_run <dir> [port...]: nginx on dir/nginx.conf in the background (its id in nginx_pid
# and pids), then waits for each port.
nginx_run() {
  local d=$1
  shift
  mkdir -p "$d/tmp"
  /usr/sbin/nginx -p "$d" -c "$d/nginx.conf" -e "$d/error.log" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  for p in "$@"; do await "$p"; done
}
# nginx_alone <dir> <port>: another run may have taken the port between the check and the
# bind, and a launcher built for it would then talk to that run's server. Fails unless the
# nginx of nginx_run is alive and the listener on the port is its own.
nginx_alone() {
  sleep 0.2
  if ! kill -0 "$nginx_pid" 2>/dev/null || [ "$(cat "$1/nginx.pid" 2>/dev/null)" != "$nginx_pid" ] ||
    ! ss -ltnpH "sport = :$2" | grep -q "pid=$nginx_pid,"; then
    echo "nginx did not get 127.0.0.1:$2 to itself:" >&2
    cat "$1/error.log" >&2
    return 1
  fi
}
