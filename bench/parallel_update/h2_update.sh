#!/usr/bin/env bash
# The update's download step over HTTPS with HTTP/2 against HTTPS with HTTP/1.1 and plain http,
# beside aria2c -j16, on loopback: 2,000 files of 1-64 KiB from nginx straight, and through a
# front that holds every request 50 ms (delay_proxy.py behind the TLS nginx).
#   W 0 is the launcher's own choice (8 over HTTP/1.1, 64 once the server answered over HTTP/2).
# Usage: h2_update.sh [rounds]  (median of rounds, 1 by default); VY_H2_W: the fixed W to run
# over HTTP/2 besides (default 16). Build dir: $VY_BENCH_BUILD or
# build-bench/; work folder under $VY_BENCH_DIR or /tmp.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${VY_BENCH_BUILD:-$repo/build-bench}
rounds=${1:-1}
. "$repo/bench/common.sh"
bench_build "$build" parallel_update_bench
bin="$build/bench/parallel_update/parallel_update_bench"

bench_work h2-update

served=$work/served
mkdir -p "$served" "$work/nginx/tmp"
"$bin" gen "$served" small 2000 "$work/small.list" >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 1 \
  -subj /CN=127.0.0.1 -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null
export VY_BENCH_CA=$work/cert.pem

plain=$(freeport) delayed=$(freeport) h2=$(freeport) h1=$(freeport) h2slow=$(freeport) h1slow=$(freeport)
tls="ssl_certificate $work/cert.pem; ssl_certificate_key $work/key.pem;"
pass="proxy_http_version 1.1; proxy_set_header Connection \"\"; proxy_buffering off;"
nginx_conf "$work/nginx" 4096 "access_log off;" "sendfile on;" "keepalive_requests 1000000;" \
  "upstream slow { server 127.0.0.1:$delayed; keepalive 256; }" \
  "server { listen 127.0.0.1:$plain; root $served; }" \
  "server { listen 127.0.0.1:$h2 ssl http2; $tls root $served; }" \
  "server { listen 127.0.0.1:$h1 ssl; $tls root $served; }" \
  "server { listen 127.0.0.1:$h2slow ssl http2; $tls location / { proxy_pass http://slow; $pass } }" \
  "server { listen 127.0.0.1:$h1slow ssl; $tls location / { proxy_pass http://slow; $pass } }" >"$work/nginx/nginx.conf"
nginx_run "$work/nginx"
python3 "$repo/bench/parallel_update/delay_proxy.py" "$delayed" "$plain" 50 &
pids+=($!)
for p in $plain $delayed $h2 $h1 $h2slow $h1slow; do await "$p"; done

# ours <base> <W> -> "seconds connections"
ours() {
  rm -rf "$work/dest"
  local t
  t=$("$bin" install "$1" "$work/small.list" "$work/dest" "$2" 2>"$work/err" | awk '{ print $3 }')
  echo "$t $(awk '/connections opened/ { print $3 }' "$work/err")"
}
aria() {
  rm -rf "$work/dest" && mkdir -p "$work/dest"
  awk -v b="$1" '{ print b "/files/bench/" $1 "\n  out=" $1 }' "$work/small.list" >"$work/aria.txt"
  local t0 t1
  t0=$(date +%s.%N)
  aria2c -j16 --auto-save-interval=0 --file-allocation=none -q --allow-overwrite=true --ca-certificate="$VY_BENCH_CA" \
    -d "$work/dest" -i "$work/aria.txt"
  t1=$(date +%s.%N)
  echo "$(echo "$t1 - $t0" | bc) -"
}
run() {  # <label> <command...>: median seconds of the rounds, and the connections of each
  local label=$1
  shift
  for _ in $(seq "$rounds"); do "$@"; done >"$work/rows"
  printf '  %-32s %7.2f s   connections: %s\n' "$label" "$(awk '{ print $1 }' "$work/rows" | median)" \
    "$(awk '{ print $2 }' "$work/rows" | tr '\n' ' ')"
}
for link in loopback "50 ms per request"; do
  if [ "$link" = loopback ]; then a=$h2 b=$h1 c=$plain; else a=$h2slow b=$h1slow c=$delayed; fi
  echo "$link: 2,000 files of 1-64 KiB, median of $rounds"
  run "HTTPS HTTP/2, W auto (64)" ours "https://127.0.0.1:$a" 0
  for w in ${VY_H2_W:-16}; do run "HTTPS HTTP/2, W $w" ours "https://127.0.0.1:$a" "$w"; done
  run "HTTPS HTTP/1.1, W auto (8)" ours "https://127.0.0.1:$b" 0
  run "plain http HTTP/1.1, W 8" ours "http://127.0.0.1:$c" 8
  run "aria2c -j16, plain http" aria "http://127.0.0.1:$c"
  run "aria2c -j16, HTTPS HTTP/1.1" aria "https://127.0.0.1:$b"
done
