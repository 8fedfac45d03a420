#!/usr/bin/env bash
# Whether small files should resume too: what a partial under .vylauncher/partial/ (its record,
# the rename out of that folder) would cost where most files are small, against what it could
# save. Two Release launchers from this tree, paired in each round: as built (files under 1 MiB
# come whole, beside their destination) and the same with every file resumable. Each installs
# into an empty folder from nginx on loopback (plain HTTP/1.1):
#   tiny:   20,000 files of 1-8 KiB
#   small:  2,000 files of 64-960 KiB
# and, for what resuming saves, the tiny row is cut once by killing the launcher when half the
# files are in: the bytes nginx sent again on the next run, for both builds.
# Usage: bench/resume/small_partials.sh [rounds=3]. Build dirs: $VY_BENCH_BUILD (build-partials/)
# and $VY_BENCH_BUILD-all.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${VY_BENCH_BUILD:-$repo/build-partials}
rounds=${1:-3}
. "$repo/bench/common.sh"

bench_work small-partials
trap 'exit 130' INT TERM
port=$(freeport)
build_launcher() {  # <src> <build>
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DVY_BUILD_BENCH=OFF -DVY_FAULT_POINTS=OFF -DVY_E2E_PORT="$port" \
    >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; return 1; }
  cmake --build "$2" -j"${VY_BENCH_JOBS:-4}" --target vylauncher_e2e vy-release-sign >"$work/build.log" 2>&1 ||
    { tail -30 "$work/build.log" >&2; return 1; }
}
build_launcher "$repo" "$build"
release_tools "$build"
asBuilt="$build/tests/e2e/vylauncher_e2e"
# The same tree with no size below which a file does not resume; the same release key.
src="$build-all-src"
rm -rf "$src"
mkdir -p "$src" "$build-all/tests/e2e"
git -C "$repo" archive HEAD | tar -x -C "$src"
git -C "$repo" diff HEAD | (cd "$src" && git apply --allow-empty 2>/dev/null || true)
sed -i 's/^inline constexpr std::int64_t kResumeMinBytes = .*/inline constexpr std::int64_t kResumeMinBytes = 1;/' \
  "$src/launcher/core/store/partial_file.h"
grep -q 'kResumeMinBytes = 1;' "$src/launcher/core/store/partial_file.h" || { echo "kResumeMinBytes not found" >&2; exit 1; }
cp "$build/tests/e2e/"{e2e-tls-ca.pem,e2e-tls-ca-key.pem,e2e-tls-server-key.pem,e2e-release.pem} "$build-all/tests/e2e/"
build_launcher "$src" "$build-all"
allResume="$build-all/tests/e2e/vylauncher_e2e"

mkdir -p "$work/nginx"
nginx_conf "$work/nginx" 1024 "log_format sent '\$uri \$body_bytes_sent';" "access_log $work/nginx/access.log sent;" \
  "sendfile on;" "keepalive_requests 1000000;" "server { listen 127.0.0.1:$port; root $work/out; }" >"$work/nginx/nginx.conf"

realm() {  # <kind>: published into $work/out
  rm -rf "$work/src" "$work/out"
  python3 - "$work/src" "$1" <<'PY'
import os, random, sys
root, kind = sys.argv[1], sys.argv[2]
rnd = random.Random(7)
count, lo, hi = (20000, 1024, 8 * 1024) if kind == "tiny" else (2000, 64 * 1024, 960 * 1024)
for i in range(count):
    path = os.path.join(root, "data/%03d/f%05d.bin" % (i // 100, i))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f: f.write(rnd.randbytes(rnd.randint(lo, hi)))
os.makedirs(os.path.join(root, "bin"))
with open(os.path.join(root, "bin/game"), "w") as f: f.write("#!/bin/sh\nexit 0\n")
os.chmod(os.path.join(root, "bin/game"), 0o755)
PY
  "$sign" manifest "$work/src" --channel "$channel" --version 1 --launch bin/game -o "$work/r.json" >/dev/null
  "$sign" publish --key "$key" "$work/r.json" "$work/src" "$work/out" >/dev/null
  total=$(find "$work/src/data" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f", s }')
  rm -rf "$work/src"
}
game=$work/game
fresh() { rm -rf "$game" "$work/home"; mkdir -p "$game" "$work/home"; cp "$1" "$game/BrimwalLauncher"; }
launch() {  # <args...>
  (cd "$game" && exec env -i PATH=/usr/bin:/bin HOME="$work/home" TMPDIR="$work/home" XDG_CONFIG_HOME="$work/home" \
    ./BrimwalLauncher "$@" >"$work/out.txt" 2>&1)
}
timed() {  # <launcher>: seconds of a whole update into an empty folder
  fresh "$1"
  local t0 t1
  t0=$(date +%s.%N)
  launch update || { echo "update failed:" >&2; tail -5 "$work/out.txt" >&2; return 1; }
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}
# cut <launcher>: killed once half the files are in; the bytes nginx sent for files beyond
# their total on both runs.
cut() {
  fresh "$1"
  : >"$work/nginx/access.log"
  kill -USR1 "$nginx_pid"  # reopen the log
  sleep 0.2
  (launch update) &
  local pid=$!
  for _ in $(seq 6000); do
    [ "$(find "$game/data" -type f -name 'f*.bin' 2>/dev/null | wc -l)" -ge 10000 ] && break
    sleep 0.01
  done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  launch update || { echo "second update failed:" >&2; tail -5 "$work/out.txt" >&2; return 1; }
  sleep 0.2
  awk -v t="$total" '$1 ~ /\/files\/.*\/data\// { s += $2 } END { print s - t }' "$work/nginx/access.log"
}
mmm() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f / %.3f / %.3f", v[1], v[int((NR + 1) / 2)], v[NR] }'; }

nginx_run "$work/nginx" "$port"
nginx_alone "$work/nginx" "$port"
echo "code: $(git -C "$repo" rev-parse --short HEAD)$(git -C "$repo" diff --quiet || echo '+changes'); rounds $rounds; min / median / max"
for kind in tiny small; do
  realm "$kind"
  : >"$work/a"
  : >"$work/b"
  for _ in $(seq "$rounds"); do
    timed "$asBuilt" >>"$work/a"
    timed "$allResume" >>"$work/b"
  done
  printf '%-5s %s bytes: seconds, as built %s, every file resumable %s; ratio of medians %.3f\n' "$kind" "$total" \
    "$(mmm <"$work/a")" "$(mmm <"$work/b")" "$(echo "$(median <"$work/b") / $(median <"$work/a")" | bc -l)"
  if [ "$kind" = tiny ]; then
    printf '%-5s killed at half: bytes sent again, as built %s, every file resumable %s\n' "$kind" \
      "$(cut "$asBuilt")" "$(cut "$allResume")"
  fi
done
