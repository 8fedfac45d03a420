#!/usr/bin/env bash
# Downloads over HTTPS on a link with real latency: two network namespaces, each with a tap
# device on its own vde_switch, the switches joined by wirefilter delaying both directions
# ($VY_DL_DELAY_MS, 25 ms each way = 50 ms round trip). nginx in the server namespace serves the
# nginx-config HTTPS block (TLS + HTTP/2, a CA and certificate made here with openssl); the
# clients run in the other namespace (delayed) and in the server's own (plain loopback):
#   launcher   the built launcher's `update` into an empty folder (HTTPS, HTTP/2 by ALPN)
#   base8      the same launcher with launcher/core (the transfer code) of $VY_DL_BASE_REF (default:
#              the merge base with main) and 8 download slots
#   aria2c     -j16, HTTP/1.1 (it speaks no HTTP/2)
#   curl       --parallel --parallel-max 64 --http2 (libcurl's multiplexing, directly)
# Rows: 2,000 files of 1-64 KiB; 20,000 files of 1-8 KiB; 4 x $VY_DL_LARGE_MIB (256) MiB.
# Reported: seconds, time over the launcher's, peak resident memory, connections opened (nginx's
# $connection in its access log). Needs root (ip netns); where namespaces cannot be made it says
# so and measures through bench/parallel_update/delay_proxy.py (HTTP/1.1, a delay per request).
# Usage: bench/delayed_link/delayed_link.sh [row...]   rows: small tiny large (default: all)
# VY_DL_CLIENTS="launcher curl" runs only the clients named, VY_DL_LINKS=delayed|loopback only one
# link; VY_DL_KEEP_LOGS=<dir> keeps each run's nginx log lines there (with $msec and
# $request_time, for requests in flight over time).
# VY_DL_FORCE_PROXY=1 takes the fallback even where namespaces could be made.
# VY_DL_RUNS=3 runs every client that often, in turns (each run of all clients before the next),
# and reports min/median/max of the seconds and of the launcher's time over the client's.
# VY_DL_CMAKE_ARGS adds configure arguments to this tree's build (not the base's), e.g.
# -DVY_MULTIPLEXED_SLOTS=128; VY_DL_BASE_CMAKE_ARGS the same for the base, whose
# VY_DOWNLOAD_SLOTS is VY_DL_BASE_SLOTS (8).
# Build dirs: $VY_BENCH_BUILD (build-delayed/) and, for the base, $VY_BENCH_BUILD-base (its
# sources in $VY_BENCH_BUILD-base-src).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${VY_BENCH_BUILD:-$repo/build-delayed}
rows=${*:-small tiny large}
delay=${VY_DL_DELAY_MS:-25}
large_mib=${VY_DL_LARGE_MIB:-256}
# The base: where this branch left main, unless told otherwise.
base_ref=${VY_DL_BASE_REF:-$(git -C "$repo" merge-base HEAD main 2>/dev/null || echo main)}
server_ip=198.18.0.1 # the benchmarking range (RFC 2544), only inside these namespaces
client_ip=198.18.0.2
port=8443
tag=vydl$$
nsS=${tag}s
nsC=${tag}c
. "$repo/bench/common.sh"

bench_work delayed-link
made_ns=()
bench_cleanup_more() {
  for f in "$work"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
  for n in "${made_ns[@]}"; do ip netns del "$n" 2>/dev/null; done
}
trap 'exit 130' INT TERM

# Namespaces, taps, switches and the delaying wire; false when this machine cannot make them.
make_link() {
  [ -z "${VY_DL_FORCE_PROXY:-}" ] || return 1
  [ "$(id -u)" -eq 0 ] || return 1
  command -v vde_switch >/dev/null && command -v wirefilter >/dev/null || return 1
  ip netns add "$nsS" 2>/dev/null || return 1
  made_ns+=("$nsS")
  ip netns add "$nsC" || return 1
  made_ns+=("$nsC")
  local ns ip
  for side in S C; do
    if [ $side = S ]; then ns=$nsS ip=$server_ip; else ns=$nsC ip=$client_ip; fi
    ip netns exec "$ns" ip link set lo up || return 1
    ip netns exec "$ns" ip tuntap add dev vytap mode tap || return 1
    ip netns exec "$ns" ip addr add "$ip/24" dev vytap || return 1
    ip netns exec "$ns" ip link set vytap up || return 1
    ip netns exec "$ns" vde_switch --daemon --hub --tap vytap --sock "$work/sw$side" --pidfile "$work/sw$side.pid" \
      </dev/null >"$work/sw$side.log" 2>&1 || return 1
  done
  for _ in $(seq 50); do [ -e "$work/swS/ctl" ] && [ -e "$work/swC/ctl" ] && break; sleep 0.1; done
  # wirefilter reads commands from its standard input: an open pipe keeps it running.
  setsid bash -c "sleep infinity | exec wirefilter -v '$work/swS:$work/swC' -d $delay" </dev/null >"$work/wire.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do grep -q starting "$work/wire.log" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# tcp_rtt <host> <port>: the median of 5 TCP connects in ms, from where it runs; fails if none.
tcp_rtt() {
  python3 - "$1" "$2" <<'PY'
import socket, sys, time
ts = []
for _ in range(40):
    try:
        t = time.monotonic()
        socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=2).close()
        ts.append((time.monotonic() - t) * 1000)
        if len(ts) == 5:
            break
    except OSError:
        time.sleep(0.1)
if not ts:
    sys.exit(1)
print("%.1f" % sorted(ts)[len(ts) // 2])
PY
}

# The launcher builds: this tree, and the base ref with 8 download slots. Both name the server's
# address and pin the key of the build folder's TLS files.
build_launcher() { # <src> <build> <extra cmake args...>
  local src=$1 b=$2
  shift 2
  # A cache keeps the arguments of an earlier run: configured anew when they differ.
  if [ -f "$b/CMakeCache.txt" ] && { ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$src" "$b/CMakeCache.txt" ||
    [ "$(cat "$b/vy-bench-args" 2>/dev/null)" != "$*" ]; }; then
    rm -rf "$b/CMakeCache.txt" "$b/CMakeFiles"
  fi
  mkdir -p "$b" && echo "$*" >"$b/vy-bench-args"
  cmake -S "$src" -B "$b" -DCMAKE_BUILD_TYPE=Release -DVY_BUILD_BENCH=OFF -DVY_FAULT_POINTS=OFF -DVY_E2E_PORT=20000 \
    -DVY_E2E_TLS_PORT=$port -DVY_E2E_TLS_HOST="$1" "${@:2}" >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; return 1; }
  cmake --build "$b" -j"${VY_BENCH_JOBS:-4}" --target vylauncher_e2e_tls vy-release-sign >"$work/build.log" 2>&1 ||
    { tail -30 "$work/build.log" >&2; return 1; }
}

if make_link; then
  mode=namespaces
  host=$server_ip
  inS=(ip netns exec "$nsS")
  inC=(ip netns exec "$nsC")
  echo "link: namespaces $nsC -> $nsS through vde_switch + wirefilter -d $delay"
else
  mode=proxy
  host=127.0.0.1
  inS=()
  inC=()
  echo "link: network namespaces could not be made here (root, ip netns, vde2 needed); falling back to"
  echo "      bench/parallel_update/delay_proxy.py: plain HTTP/1.1, ${delay}x2 ms added to every request"
fi

read -r -a tree_args <<<"${VY_DL_CMAKE_ARGS:-}"
build_launcher "$repo" "$build" "$host" "${tree_args[@]}"
release_tools "$build"
launcher="$build/tests/e2e/vylauncher_e2e_tls"
# The base: this commit's tree with launcher/core (the transfer code) as in $base_ref.
base_launcher=""
base_commit=""
# Only when it runs: VY_DL_CLIENTS may leave it out.
if [[ " ${VY_DL_CLIENTS:-base8} " == *" base8 "* ]] && git -C "$repo" rev-parse --verify -q "$base_ref^{commit}" >/dev/null; then
  base_commit=$(git -C "$repo" rev-parse --short "$base_ref")
  bsrc="$build-base-src" # a fixed place: the base build's cache names its source folder
  rm -rf "$bsrc"
  mkdir -p "$bsrc" "$build-base/tests/e2e"
  git -C "$repo" archive HEAD | tar -x -C "$bsrc"
  rm -rf "$bsrc/launcher/core"
  git -C "$repo" archive "$base_ref" launcher/core | tar -x -C "$bsrc"
  # The same keys and TLS files as this tree's build, so that one certificate serves both.
  cp "$build/tests/e2e/"{e2e-tls-ca.pem,e2e-tls-ca-key.pem,e2e-tls-server-key.pem,e2e-release.pem} "$build-base/tests/e2e/"
  read -r -a base_args <<<"${VY_DL_BASE_CMAKE_ARGS:-}"
  build_launcher "$bsrc" "$build-base" "$host" -DVY_DOWNLOAD_SLOTS="${VY_DL_BASE_SLOTS:-8}" "${base_args[@]}" &&
    base_launcher="$build-base/tests/e2e/vylauncher_e2e_tls"
fi
echo "code: this tree $(git -C "$repo" rev-parse --short HEAD)$(git -C "$repo" diff --quiet || echo '+changes');" \
  "${VY_DL_CMAKE_ARGS:+($VY_DL_CMAKE_ARGS) }base8: launcher/core of ${base_ref} ${base_commit:-absent}, VY_DOWNLOAD_SLOTS=${VY_DL_BASE_SLOTS:-8}${VY_DL_BASE_CMAKE_ARGS:+ $VY_DL_BASE_CMAKE_ARGS}$([ -n "$base_launcher" ] || echo ' (not built)')"

# The server certificate: from the build's CA over its pinned key, for the server's address.
tls="$work/tls"
mkdir -p "$tls"
e2e="$build/tests/e2e"
openssl req -new -key "$e2e/e2e-tls-server-key.pem" -subj "/O=Brimwal Bench/CN=localhost" -out "$tls/req.csr" 2>/dev/null
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:%s,IP:127.0.0.1,DNS:localhost\n' \
  "$host" >"$tls/ext.cnf"
openssl x509 -req -in "$tls/req.csr" -CA "$e2e/e2e-tls-ca.pem" -CAkey "$e2e/e2e-tls-ca-key.pem" -CAcreateserial \
  -days 2 -sha256 -extfile "$tls/ext.cnf" -out "$tls/cert.pem" 2>/dev/null
cat "$tls/cert.pem" "$e2e/e2e-tls-ca.pem" >"$tls/fullchain.pem"
cp "$e2e/e2e-tls-server-key.pem" "$tls/key.pem"
ca="$e2e/e2e-tls-ca.pem"

# nginx: the tool's HTTPS block, each request logged with its protocol and connection serial.
out="$work/out"
mkdir -p "$out/v1" "$work/nginx/tmp"
if [ $mode = namespaces ]; then
  site=$("$sign" nginx-config "$out" --listen "$host:$port" --tls-cert "$tls/fullchain.pem" --tls-key "$tls/key.pem")
else
  site=$("$sign" nginx-config "$out" --listen "127.0.0.1:$port" --tls-cert "$tls/fullchain.pem" --tls-key "$tls/key.pem")
  site+=$'\n'$("$sign" nginx-config "$out" --listen "127.0.0.1:$((port + 1))")
fi
nginx_conf "$work/nginx" 1024 "sendfile on;" \
  "log_format vy '\$server_protocol \$connection \$status \$request_uri \$msec \$request_time';" \
  "access_log $work/nginx/access.log vy;" "$site" >"$work/nginx/nginx.conf"
"${inS[@]}" setsid /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/nginx/nginx.pid" ] && break; sleep 0.05; done
sleep 0.3
base_url="https://$host:$port"
if [ $mode = namespaces ]; then
  rtt=$("${inC[@]}" bash -c "$(declare -f tcp_rtt); tcp_rtt $host $port") ||
    { echo "the client namespace cannot reach nginx at $host:$port" >&2; cat "$work/nginx/error.log" >&2; exit 1; }
  echo "round trip (TCP connect, median of 5): delayed ${rtt} ms," \
    "loopback $("${inS[@]}" bash -c "$(declare -f tcp_rtt); tcp_rtt $host $port") ms"
fi
if [ $mode = proxy ]; then
  python3 "$repo/bench/parallel_update/delay_proxy.py" $((port + 2)) $((port + 1)) $((delay * 2)) &
  pids+=($!)
  sleep 0.5
fi

# gen <dir> <kind>: the row's files, 100 to a folder, and the launch program.
gen() {
  python3 - "$1" "$2" "$large_mib" <<'PY'
import os, random, sys
root, kind, large = sys.argv[1], sys.argv[2], int(sys.argv[3])
rnd = random.Random(11)
def write(rel, size):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 1 << 20)
            f.write(rnd.randbytes(n))
            left -= n
if kind == "small":
    for i in range(2000): write(f"data/{i // 100:03d}/s{i:05d}.bin", rnd.randint(1024, 64 * 1024))
elif kind == "tiny":
    for i in range(20000): write(f"data/{i // 100:03d}/t{i:05d}.bin", rnd.randint(1024, 8 * 1024))
else:
    for i in range(4): write(f"big/b{i}.pak", large << 20)
os.makedirs(os.path.join(root, "bin"), exist_ok=True)
with open(os.path.join(root, "bin/game"), "w") as f: f.write("#!/bin/sh\nexit 0\n")
os.chmod(os.path.join(root, "bin/game"), 0o755)
PY
}

logged() { wc -l <"$work/nginx/access.log" 2>/dev/null || echo 0; }
# conns <from line>: distinct connections and the protocols of the requests logged since.
conns() {
  tail -n +"$(($1 + 1))" "$work/nginx/access.log" | awk '{ c[$2] = 1; p[$1]++ } END {
    n = 0; for (k in c) n++; s = ""; for (k in p) s = s k "x" p[k] " "; printf "%d %s\n", n, s }'
}
# timed <dest> <cmd...> -> "seconds peakKiB"
timed() {
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$work/time.out" "$@" >"$work/client.out" 2>"$work/client.err" ||
    { echo "failed: $*" >&2; tail -5 "$work/client.err" >&2; }
  t1=$(date +%s.%N)
  echo "$(echo "$t1 - $t0" | bc) $(tail -1 "$work/time.out")"
}

# run_client <where: C|S> <name> <list> -> "name seconds peakKiB connections protocols"
run_client() {
  local where=$1 name=$2 list=$3 dest="$work/dest" before
  local inx=("${inC[@]}")
  [ "$where" = S ] && inx=("${inS[@]}")
  rm -rf "$dest" && mkdir -p "$dest" && chmod 755 "$dest"
  before=$(logged)
  local url=$base_url
  [ $mode = proxy ] && [ "$where" = C ] && url="http://127.0.0.1:$((port + 2))"
  local r
  case $name in
    launcher | base8)
      local exe=$launcher
      [ "$name" = base8 ] && exe=$base_launcher
      [ $mode = proxy ] && [ "$where" = C ] &&
        { echo "$name - (its HTTPS build cannot go through the HTTP/1.1 delay proxy)"; return; }
      cp "$exe" "$dest/BrimwalLauncher"
      r=$(cd "$dest" && HOME="$work/home" XDG_CONFIG_HOME="$work/home" timed "${inx[@]}" ./BrimwalLauncher update)
      grep -q "update complete" "$work/client.out" || { echo "$name failed:" >&2; tail -5 "$work/client.out" "$work/client.err" >&2; } ;;
    aria2c)
      awk -v b="$url" -v c="$channel" '{ print b "/files/" c "/" $1 "\n  out=" $1 }' "$list" >"$work/aria.txt"
      r=$(timed "${inx[@]}" aria2c -j16 --ca-certificate="$ca" --auto-save-interval=0 --file-allocation=none -q \
        --allow-overwrite=true -d "$dest" -i "$work/aria.txt") ;;
    curl)
      awk -v b="$url" -v c="$channel" -v d="$dest" '{ print "url = \"" b "/files/" c "/" $1 "\"\noutput = \"" d "/" $1 "\"" }' \
        "$list" >"$work/curl.txt"
      r=$(timed "${inx[@]}" curl -s --fail --create-dirs --cacert "$ca" --parallel --parallel-max 64 --http2 -K "$work/curl.txt") ;;
  esac
  sleep 0.2 # nginx writes the last lines as the connections close
  [ -z "${VY_DL_KEEP_LOGS:-}" ] || tail -n +"$((before + 1))" "$work/nginx/access.log" >"$VY_DL_KEEP_LOGS/$name-$where-$(date +%s%N).log"
  echo "$name $r $(conns "$before")"
}

clients=(launcher)
[ -n "$base_launcher" ] && clients+=(base8)
clients+=(aria2c curl)
# VY_DL_CLIENTS="launcher curl" runs only those (quicker while comparing two).
[ -z "${VY_DL_CLIENTS:-}" ] || read -r -a clients <<<"$VY_DL_CLIENTS"
wheres="C S"
case ${VY_DL_LINKS:-both} in delayed) wheres=C ;; loopback) wheres=S ;; esac
seq_no=0
for row in $rows; do
  realm="$work/realm-$row"
  gen "$realm" "$row"
  seq_no=$((seq_no + 1))
  "$sign" manifest "$realm" --channel "$channel" --version "$row" --launch bin/game -o "$work/$row.json" >/dev/null 2>&1
  "$sign" publish --key "$key" "$work/$row.json" "$realm" "$out" >/dev/null
  (cd "$realm" && find . -type f -printf '%P %s\n' | sort) >"$work/$row.list"
  files=$(wc -l <"$work/$row.list")
  bytes=$(awk '{ s += $2 } END { printf "%.0f\n", s }' "$work/$row.list")
  rm -rf "$realm"
  printf '\n%s: %d files, %.1f MB\n' "$row" "$files" "$(echo "$bytes / 1000000" | bc -l)"
  runs=${VY_DL_RUNS:-1}
  if [ "$runs" -le 1 ]; then
    printf '  %-9s %-8s %9s %9s %9s %6s  %s\n' link client seconds "x launcher" peakMiB conns "protocols (requests)"
  else
    printf '  %-9s %-8s %-20s %-17s %9s %6s  (min/median/max of %d runs)\n' link client seconds "launcher / this" peakMiB conns "$runs"
  fi
  for where in $wheres; do
    link=delayed
    [ $where = S ] && link=loopback
    : >"$work/rows"
    for run in $(seq "$runs"); do
      for c in "${clients[@]}"; do echo "$run $(run_client $where "$c" "$work/$row.list")" >>"$work/rows"; done
    done
    if [ "$runs" -gt 1 ]; then
      # Per client: min/median/max of its seconds and of the launcher's seconds over its own in
      # the same run; the peak and connections of its last run.
      awk -v link="$link" '
        function mmm(list,   n, a, i, j, t) {
          n = split(list, a, " ")
          for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
          return sprintf("%.2f/%.2f/%.2f", a[1], a[int((n + 1) / 2)], a[n])
        }
        $3 == "-" { next }
        { run = $1; name = $2; t[run, name] = $3; peak[name] = $4; n[name] = $5; if (!(name in seen)) { seen[name] = 1; order[++k] = name } }
        END {
          for (i = 1; i <= k; i++) {
            name = order[i]; secs = ""; ratios = ""
            for (key in t) {
              split(key, p, SUBSEP)
              if (p[2] != name) continue
              secs = secs " " t[key]
              if ((p[1], "launcher") in t) ratios = ratios " " t[p[1], "launcher"] / t[key]
            }
            printf "  %-9s %-8s %-20s %-17s %9d %6s\n", link, name, mmm(secs), ratios == "" ? "-" : mmm(ratios), peak[name] / 1024, n[name]
          }
        }' "$work/rows"
      continue
    fi
    lt=$(awk '$2 == "launcher" { print $3 }' "$work/rows")
    while read -r _ line; do
      read -r name t peak n protos <<<"$line"
      if [ "$t" = "-" ]; then printf '  %-9s %-8s %s\n' "$link" "$name" "${line#* - }"; continue; fi
      ratio=-
      [ -n "$lt" ] && [ "$lt" != "-" ] && ratio=$(printf '%.2f' "$(echo "$t / $lt" | bc -l)")
      printf '  %-9s %-8s %9.2f %9s %9d %6s  %s\n' "$link" "$name" "$t" "$ratio" $((peak / 1024)) "$n" "$protos"
    done <"$work/rows"
  done
  rm -rf "$out/objects" "$out/files" "$work/dest"
  mkdir -p "$out/objects" "$out/files"
done
