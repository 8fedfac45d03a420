#!/usr/bin/env bash
# Publishing into an object store beside rclone, and a player's download from it, on a
# loopback Swift cluster (tests/support/swift_store: three object servers, three replicas):
#   full     vy-release-sign publish of the tree to s3:// against rclone copy --transfers 16 of
#            the same folder to the same store
#   change   1% of the files rewritten: the re-publish against rclone copy of the changed folder
#            onto its earlier copy
#   stored   the bytes the bucket holds after a third release and prune --keep 2, by folder
# each VY_OBJECT_RUNS times (default 3), then min / median / max; with VY_OBJECT_BASELINE=PATH
# another vy-release-sign build publishes the same trees beside ours in every run.
#   player   the tree downloaded by the launcher's download step (16 at once) straight from the
#            bucket, through the nginx caching front (cold, then warm), and from a local nginx
#            folder
# The tree is that of bench/parallel_update (20,000 files of 1-64 KiB, 200 of 2-8 MiB, 4 of
# 256 MiB: about 2.7 GB) times VY_OBJECT_SCALE (default 1; counts scale, sizes do not).
# VY_OBJECT_NO_PLAYER=1 stops before the player. Prints figures, asserts nothing. Build dir: $VY_BENCH_BUILD or build-bench/; work folder
# under $VY_BENCH_DIR or /tmp.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${VY_BENCH_BUILD:-$repo/build-bench}
scale=${VY_OBJECT_SCALE:-1}
. "$repo/bench/common.sh"
bench_build "$build" parallel_update_bench vy-release-sign
gen="$build/bench/parallel_update/parallel_update_bench"
tool="$build/tools/release-sign/vy-release-sign"

bench_work object-store
bench_cleanup_more() { "$repo/tests/support/swift_store" stop "$work/swift"; }
now() { date +%s.%N; }
secs() { echo "$2 - $1" | bc; }
count() { awk -v n="$1" -v s="$scale" 'BEGIN { c = int(n * s + 0.5); print (c < 1 ? 1 : c) }'; }

echo "generating the tree (scale $scale)"
for kind in small:20000 medium:200 large:4; do
  "$gen" gen "$work/gen" "${kind%%:*}" "$(count "${kind##*:}")" "$work/${kind%%:*}.list"
done
cat "$work/small.list" "$work/medium.list" "$work/large.list" >"$work/tree.list"
game=$work/gen/files/bench
files=$(wc -l <"$work/tree.list")
bytes=$(awk '{ s += $2 } END { printf "%.0f\n", s }' "$work/tree.list")
launch=$(head -1 "$work/tree.list" | cut -d' ' -f1)
printf 'tree: %d files, %.2f GB\n' "$files" "$(echo "$bytes / 1000000000" | bc -l)"

echo "starting Swift (${SWIFT_WORKERS:-4} workers per server)"
SWIFT_WORKERS=${SWIFT_WORKERS:-4} "$repo/tests/support/swift_store" start "$work/swift" realm >/dev/null
set -a
# shellcheck disable=SC1091
. "$work/swift/env"
set +a
export AWS_ENDPOINT_URL=$S3_ENDPOINT
export RCLONE_CONFIG_STORE_TYPE=s3 RCLONE_CONFIG_STORE_PROVIDER=Other RCLONE_CONFIG_STORE_ENDPOINT=$S3_ENDPOINT \
  RCLONE_CONFIG_STORE_ACCESS_KEY_ID=$AWS_ACCESS_KEY_ID RCLONE_CONFIG_STORE_SECRET_ACCESS_KEY=$AWS_SECRET_ACCESS_KEY \
  RCLONE_CONFIG_STORE_REGION=$AWS_REGION RCLONE_CONFIG_STORE_FORCE_PATH_STYLE=true
"$tool" keygen "$work/op.key" >/dev/null

# The tools to compare: ours, and with VY_OBJECT_BASELINE=PATH another build of
# vy-release-sign (say, main's) publishing the same tree into its own prefix in the same run.
tools=(ours)
[ -n "${VY_OBJECT_BASELINE:-}" ] && tools=(base ours)
tool_of() { if [ "$1" = base ]; then echo "$VY_OBJECT_BASELINE"; else echo "$tool"; fi; }
# Each tool keeps what it learnt of the game folder where operators' machines keep it.
export XDG_CACHE_HOME=$work/xdg-cache

publish() { # who prefix version -> "seconds bytes-written"; the tool's lines go to stderr
  local t0 t1 exe out
  exe=$(tool_of "$1")
  "$exe" manifest "$game" --channel bench --version "$3" --launch "$launch" -o "$work/m.json" 2>/dev/null
  t0=$(now)
  out=$("$exe" publish --key "$work/op.key" "$work/m.json" "$game" "s3://realm/$2" 2>&1) || { echo "$out" >&2; return 1; }
  t1=$(now)
  echo "$out" | grep -v '^publish: [a-z/ ]* [0-9]* of' >&2
  # "publish: done in 5.9 s: 46 written (14.2 MB)": what the release wrote.
  echo "$(secs "$t0" "$t1") $(echo "$out" | sed -n 's/^publish: done in .*written (\(.*\))$/\1/p' | tr -d ' ')"
}
rcl() { # prefix -> seconds
  local t0 t1
  t0=$(now)
  # rclone's S3 library refuses plain http when a CA bundle is named in the environment.
  env -u AWS_CA_BUNDLE rclone copy --transfers 16 --checkers 16 "$game" "store:realm/$1" >"$work/rclone.log" 2>&1 ||
    { tail -3 "$work/rclone.log" >&2; return 1; }
  t1=$(now)
  secs "$t0" "$t1"
}
change() { # NR % 100 == $1: those files get new bytes at the same size
  while read -r rel; do
    python3 - "$game/$rel" <<'PY'
import os, sys
p = sys.argv[1]
with open(p, "r+b") as f:
    f.write(os.urandom(min(os.path.getsize(p), 4096)))
PY
  done < <(awk -v k="$1" 'NR % 100 == k' "$work/tree.list" | cut -d' ' -f1)
}
stored() { # prefix -> bytes below it
  env -u AWS_CA_BUNDLE rclone size --json "store:realm/$1" 2>/dev/null |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["bytes"])' || echo 0
}
ratio() { echo "$1 / $2" | bc -l; }
runs=${VY_OBJECT_RUNS:-3}
: >"$work/results"
for ((run = 1; run <= runs; run++)); do
  echo "== run $run of $runs"
  if [ "$run" -gt 1 ]; then
    rm -rf "$work/gen"
    for kind in small:20000 medium:200 large:4; do
      "$gen" gen "$work/gen" "${kind%%:*}" "$(count "${kind##*:}")" "$work/${kind%%:*}.list"
    done
  fi
  # The order alternates between runs, so that neither tool always finds a warmer store.
  order=("${tools[@]}")
  [ $((run % 2)) -eq 0 ] && [ "${#tools[@]}" -eq 2 ] && order=(ours base)
  rclone_full=$(rcl "rclone$run/") || exit 1
  for who in "${order[@]}"; do
    read -r t b < <(publish "$who" "$who$run/" 1) || exit 1
    printf 'full  %-4s %6.1f s  %5.2f x rclone (%.1f s)  wrote %s\n' "$who" "$t" "$(ratio "$t" "$rclone_full")" \
      "$rclone_full" "$b"
    echo "$run full $who $(ratio "$t" "$rclone_full")" >>"$work/results"
  done
  change 7
  rclone_change=$(rcl "rclone$run/") || exit 1
  for who in "${order[@]}"; do
    read -r t b < <(publish "$who" "$who$run/" 2) || exit 1
    printf 'change %-4s %6.1f s  %5.2f x rclone (%.1f s)  wrote %s\n' "$who" "$t" "$(ratio "$t" "$rclone_change")" \
      "$rclone_change" "$b"
    echo "$run change $who $(ratio "$t" "$rclone_change")" >>"$work/results"
  done
  # A third release (another 1% changed), then prune --keep 2: what the bucket holds for the
  # two kept releases, by folder, beside the game's own size.
  change 13
  for who in "${order[@]}"; do
    read -r t b < <(publish "$who" "$who$run/" 3) || exit 1
    printf 'third  %-4s %6.1f s  wrote %s\n' "$who" "$t" "$b"
    "$(tool_of "$who")" prune "s3://realm/$who$run/" --keep 2 >/dev/null 2>&1
    total=0
    line=""
    for folder in objects files chunks indexes history v1; do
      f=$(stored "$who$run/$folder")
      total=$((total + f))
      line+=$(printf ' %s %.2f' "$folder" "$(ratio "$f" "$bytes")")
    done
    printf 'stored %-4s %7.1f MB  %5.2f x the game:%s\n' "$who" "$(echo "$total / 1000000" | bc -l)" \
      "$(ratio "$total" "$bytes")" "$line"
    echo "$run stored $who $(ratio "$total" "$bytes")" >>"$work/results"
  done
done
echo "== min / median / max of $runs runs"
for what in full change stored; do
  for who in "${tools[@]}"; do
    awk -v w="$what" -v t="$who" '$2 == w && $3 == t { print $4 }' "$work/results" | sort -g |
      awk -v w="$what" -v t="$who" '{ v[NR] = $1 } END {
        printf "%-6s %-4s %5.2f / %5.2f / %5.2f %s\n", w, t, v[1], v[int((NR + 1) / 2)], v[NR],
          (w == "stored" ? "x the game" : "x rclone") }'
  done
done
[ -n "${VY_OBJECT_NO_PLAYER:-}" ] && exit 0

echo "== player download (16 at once)"
"$tool" manifest "$game" --channel bench --version 2 --launch "$launch" -o "$work/m.json" 2>/dev/null
"$tool" publish --key "$work/op.key" "$work/m.json" "$game" "$work/site" >/dev/null
# The list the download step takes: path size sha256 of the published release.
python3 - "$work/m.json" >"$work/player.list" <<'PY'
import json, sys
for f in json.load(open(sys.argv[1]))["files"]:
    print(f["path"], f["size"], f["sha256"])
PY
nginx_start() { # name block port
  mkdir -p "$work/$1"
  {
    [ "$(id -u)" -eq 0 ] && echo "user root;"
    nginx_conf "$work/$1" 1024 "access_log off;" "sendfile on;" "keepalive_requests 1000000;" "$2"
  } >"$work/$1/nginx.conf"
  nginx_run "$work/$1" "$3"
}
folder_port=$(freeport)
nginx_start folder "$("$tool" nginx-config "$work/site" --listen "127.0.0.1:$folder_port")" "$folder_port"
front_port=$(freeport)
nginx_start front "$("$tool" nginx-config --upstream "$PUBLIC_URL/ours$runs" --cache "$work/cache" \
  --listen "127.0.0.1:$front_port")" "$front_port"
player() { # base -> seconds
  rm -rf "$work/dest"
  "$gen" install "$1" "$work/player.list" "$work/dest" 16 | awk '{ print $3 }'
}
store_s=$(player "$PUBLIC_URL/ours$runs")
cold_s=$(player "http://127.0.0.1:$front_port")
warm_s=$(player "http://127.0.0.1:$front_port")
folder_s=$(player "http://127.0.0.1:$folder_port")
for row in "straight from the bucket:$store_s" "nginx caching front, cold:$cold_s" \
  "nginx caching front, warm:$warm_s" "local nginx folder:$folder_s"; do
  t=${row##*:}
  printf 'player, %-27s %7.1f s  %7.1f MB/s  %5.2f x the folder'"'"'s time\n' "${row%:*}" "$t" \
    "$(echo "$bytes / 1000000 / $t" | bc -l)" "$(echo "$t / $folder_s" | bc -l)"
done
