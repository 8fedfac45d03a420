#!/usr/bin/env bash
# Publishing into an object store beside rclone, and a player's download from it, on a
# loopback Swift cluster (tests/support/swift_store: three object servers, three replicas):
#   full     vy-release-sign publish of the tree to s3:// against rclone copy --transfers 16 of
#            the same folder to the same store
#   change   1% of the files rewritten: the re-publish against rclone copy of the changed folder
#            onto its earlier copy
#   player   the tree downloaded by the launcher's download step (16 at once) straight from the
#            bucket, through the nginx caching front (cold, then warm), and from a local nginx
#            folder
# The tree is that of bench/parallel_update (20,000 files of 1-64 KiB, 200 of 2-8 MiB, 4 of
# 256 MiB: about 2.7 GB) times VY_OBJECT_SCALE (default 1; counts scale, sizes do not).
# Then the bytes the bucket holds after a third release and prune --keep 2, by folder
# (VY_OBJECT_NO_PLAYER=1 stops there). Prints figures, asserts nothing. Build dir: $VY_BENCH_BUILD or build-bench/; work folder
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

publish() { # manifest -> seconds; prints the tool's line to stderr
  local t0 t1
  "$tool" manifest "$game" --channel bench --version "$1" --launch "$launch" -o "$work/m.json" 2>/dev/null
  t0=$(now)
  "$tool" publish --key "$work/op.key" "$work/m.json" "$game" s3://realm/ours >&2 || return 1
  t1=$(now)
  secs "$t0" "$t1"
}
rcl() { # -> seconds
  local t0 t1
  t0=$(now)
  # rclone's S3 library refuses plain http when a CA bundle is named in the environment.
  env -u AWS_CA_BUNDLE rclone copy --transfers 16 --checkers 16 "$game" store:realm/rclone >"$work/rclone.log" 2>&1 ||
    { tail -3 "$work/rclone.log" >&2; return 1; }
  t1=$(now)
  secs "$t0" "$t1"
}

echo "== full tree"
ours_full=$(publish 1) || exit 1
rclone_full=$(rcl) || exit 1
printf 'full: ours %.1f s (%.1f MB/s), rclone %.1f s (%.1f MB/s), ours/rclone %.2f\n' "$ours_full" \
  "$(echo "$bytes / 1000000 / $ours_full" | bc -l)" "$rclone_full" "$(echo "$bytes / 1000000 / $rclone_full" | bc -l)" \
  "$(echo "$ours_full / $rclone_full" | bc -l)"

echo "== 1% changed"
changed=$(awk 'NR % 100 == 7' "$work/tree.list" | cut -d' ' -f1)
nchanged=$(wc -l <<<"$changed")
while read -r rel; do
  # The same size, new bytes: rclone sees a newer modification time, publish a new digest.
  python3 - "$game/$rel" <<'PY'
import os, sys
p = sys.argv[1]
size = os.path.getsize(p)
with open(p, "r+b") as f:
    f.write(os.urandom(min(size, 4096)))
PY
done <<<"$changed"
ours_change=$(publish 2) || exit 1
rclone_change=$(rcl) || exit 1
printf 'change (%d files): ours %.1f s, rclone %.1f s, ours/rclone %.2f\n' "$nchanged" "$ours_change" \
  "$rclone_change" "$(echo "$ours_change / $rclone_change" | bc -l)"

echo "== bytes stored"
# A third release (another 1% changed), then prune --keep 2: what the bucket holds for the two
# kept releases, by folder, beside the game's own size.
while read -r rel; do
  python3 - "$game/$rel" <<'PY'
import os, sys
p = sys.argv[1]
with open(p, "r+b") as f:
    f.write(os.urandom(min(os.path.getsize(p), 4096)))
PY
done < <(awk 'NR % 100 == 13' "$work/tree.list" | cut -d' ' -f1)
publish 3 >/dev/null || exit 1
"$tool" prune s3://realm/ours --keep 2 >/dev/null
stored_total=0
for folder in objects files chunks indexes history v1; do
  b=$(env -u AWS_CA_BUNDLE rclone size --json "store:realm/ours/$folder" 2>/dev/null |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["bytes"])' || echo 0)
  stored_total=$((stored_total + b))
  printf 'stored %-8s %8.1f MB  %5.2f x the game\n' "$folder" "$(echo "$b / 1000000" | bc -l)" \
    "$(echo "$b / $bytes" | bc -l)"
done
printf 'stored in all %8.1f MB  %5.2f x the game (three releases, prune --keep 2)\n' \
  "$(echo "$stored_total / 1000000" | bc -l)" "$(echo "$stored_total / $bytes" | bc -l)"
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
nginx_start front "$("$tool" nginx-config --upstream "$PUBLIC_URL/ours" --cache "$work/cache" \
  --listen "127.0.0.1:$front_port")" "$front_port"
player() { # base -> seconds
  rm -rf "$work/dest"
  "$gen" install "$1" "$work/player.list" "$work/dest" 16 | awk '{ print $3 }'
}
store_s=$(player "$PUBLIC_URL/ours")
cold_s=$(player "http://127.0.0.1:$front_port")
warm_s=$(player "http://127.0.0.1:$front_port")
folder_s=$(player "http://127.0.0.1:$folder_port")
for row in "straight from the bucket:$store_s" "nginx caching front, cold:$cold_s" \
  "nginx caching front, warm:$warm_s" "local nginx folder:$folder_s"; do
  t=${row##*:}
  printf 'player, %-27s %7.1f s  %7.1f MB/s  %5.2f x the folder'"'"'s time\n' "${row%:*}" "$t" \
    "$(echo "$bytes / 1000000 / $t" | bc -l)" "$(echo "$t / $folder_s" | bc -l)"
done
