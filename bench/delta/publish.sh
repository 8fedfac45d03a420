#!/usr/bin/env bash
# The operators' cost of delta updates: vy-release-sign manifest + publish of a tree without
# piece indexes (--chunk-min-file 0) and with them (the default, files of 1 MiB and more),
# beside casync make on the same tree, with the same piece sizes, SHA-256 and zstd:
#   full     a fresh publish folder / a fresh casync store
#   change   1% of the files get 4 KiB of new bytes in the middle; the re-publish and casync make
#            into the store of the first run, with the bytes each had to store anew
# casync runs twice: on the tree as one archive (casync make STORE out.caidx DIR) and on each
# file of 1 MiB and more alone (out.caibx FILE, one casync at a time), the latter what our
# indexes are. Everything is local; no server, no network. Prints figures, asserts nothing.
# The tree is that of bench/parallel_update (20,000 files of 1-64 KiB, 200 of 2-8 MiB, 4 of
# 256 MiB: about 2.7 GB) times VY_DELTA_SCALE (default 1; counts scale, sizes do not).
# Build dir: $VY_BENCH_BUILD or build-bench/; work folder under $VY_BENCH_DIR or /tmp.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${VY_BENCH_BUILD:-$repo/build-bench}
scale=${VY_DELTA_SCALE:-1}
. "$repo/bench/common.sh"
bench_build "$build" parallel_update_bench vy-release-sign
gen="$build/bench/parallel_update/parallel_update_bench"
tool="$build/tools/release-sign/vy-release-sign"
command -v casync >/dev/null || { echo "casync is not installed (scripts/setup)" >&2; exit 1; }

bench_work delta-publish
now() { date +%s.%N; }
secs() { echo "$2 - $1" | bc; }
count() { awk -v n="$1" -v s="$scale" 'BEGIN { c = int(n * s + 0.5); print (c < 1 ? 1 : c) }'; }
mb() { echo "$1 / 1000000" | bc -l; }
# Piece sizes as our default chunking takes them, for casync's --chunk-size.
sizes=${VY_DELTA_CHUNK_SIZES:-16384:65536:262144}
ca() { casync --digest=sha256 --compression=zstd --chunk-size="$sizes" "$@"; }

echo "generating the tree (scale $scale)"
for kind in small:20000 medium:200 large:4; do
  "$gen" gen "$work/gen" "${kind%%:*}" "$(count "${kind##*:}")" "$work/${kind%%:*}.list"
done
cat "$work/small.list" "$work/medium.list" "$work/large.list" >"$work/tree.list"
game=$work/gen/files/bench
files=$(wc -l <"$work/tree.list")
bytes=$(awk '{ s += $2 } END { printf "%.0f\n", s }' "$work/tree.list")
big=$(awk '$2 >= 1048576' "$work/tree.list" | wc -l)
launch=$(head -1 "$work/tree.list" | cut -d' ' -f1)
sync
printf 'tree: %d files (%d of 1 MiB and more), %.2f GB; warm page cache\n' "$files" "$big" "$(mb "$bytes")e-3"
"$tool" keygen "$work/op.key" >/dev/null 2>&1

# ours NAME MIN VERSION -> "manifestSeconds publishSeconds"; the publish lines go to $work/NAME.out
ours() {
  local t0 t1 t2
  t0=$(now)
  "$tool" manifest "$game" --channel bench --version "$3" --launch "$launch" --chunk-min-file "$2" \
    -o "$work/$1.json" 2>/dev/null
  t1=$(now)
  "$tool" publish --key "$work/op.key" "$work/$1.json" "$game" "$work/site-$1" >"$work/$1.out"
  t2=$(now)
  echo "$(secs "$t0" "$t1") $(secs "$t1" "$t2")"
}
# caTree NAME -> seconds, the tree as one archive into store-tree
caTree() {
  local t0 t1
  t0=$(now)
  ca make --store="$work/store-tree" "$work/$1.caidx" "$game" >/dev/null
  t1=$(now)
  secs "$t0" "$t1"
}
# caFiles NAME -> seconds, every file of 1 MiB and more alone into store-files
caFiles() {
  local t0 t1 n=0
  mkdir -p "$work/$1"
  t0=$(now)
  while read -r rel _; do
    n=$((n + 1))
    ca make --store="$work/store-files" "$work/$1/$n.caibx" "$game/$rel" >/dev/null
  done < <(awk '$2 >= 1048576' "$work/tree.list")
  t1=$(now)
  secs "$t0" "$t1"
}
storeBytes() { find "$1" -name '*.cacnk' -printf '%s\n' | awk '{ s += $1; n++ } END { printf "%d %.0f\n", n, s }'; }

echo "== full tree"
read -r m0 p0 <<<"$(ours plain 0 1)"
printf 'ours without indexes: manifest %.1f s, publish %.1f s, total %.1f s\n' "$m0" "$p0" "$(echo "$m0 + $p0" | bc)"
read -r m1 p1 <<<"$(ours delta 1M 1)"
printf 'ours with indexes:    manifest %.1f s, publish %.1f s, total %.1f s (x%.2f)\n' "$m1" "$p1" \
  "$(echo "$m1 + $p1" | bc)" "$(echo "($m1 + $p1) / ($m0 + $p0)" | bc -l)"
sed -n 2p "$work/delta.out" | sed 's/^/  /'
ct=$(caTree tree1)
read -r tn tb <<<"$(storeBytes "$work/store-tree")"
printf 'casync make, the tree as one archive: %.1f s (%d chunks, %.0f MB stored)\n' "$ct" "$tn" "$(mb "$tb")"
cf=$(caFiles files1)
read -r fn fb <<<"$(storeBytes "$work/store-files")"
printf 'casync make, each file of 1 MiB+ alone: %.1f s (%d chunks, %.0f MB stored)\n' "$cf" "$fn" "$(mb "$fb")"
printf 'ours with indexes / casync (tree): %.2f\n' "$(echo "($m1 + $p1) / $ct" | bc -l)"

echo "== 1% changed"
changed=$(awk 'NR % 100 == 7' "$work/tree.list" | cut -d' ' -f1)
# Every large file too, so that the big files' pieces are exercised at any scale.
changed=$(printf '%s\n%s\n' "$changed" "$(cut -d' ' -f1 "$work/large.list")" | sort -u)
nchanged=$(wc -l <<<"$changed")
while read -r rel; do
  python3 - "$game/$rel" <<'PY'
import os, sys
p = sys.argv[1]
size = os.path.getsize(p)
with open(p, "r+b") as f:
    f.seek(max(0, size // 2 - 2048))
    f.write(os.urandom(min(size, 4096)))
PY
done <<<"$changed"
changedBytes=$(grep -F -f <(printf '%s\n' "$changed" | sed 's/$/ /') "$work/tree.list" | awk '{ s += $2 } END { print s + 0 }')
sync
read -r m2 p2 <<<"$(ours delta 1M 2)"
printf 'ours with indexes:  manifest %.1f s, publish %.1f s (%d files changed, %.0f MB of whole files)\n' "$m2" "$p2" \
  "$nchanged" "$(mb "$changedBytes")"
sed -n '1,2p' "$work/delta.out" | sed 's/^/  /'
ct2=$(caTree tree2)
read -r tn2 tb2 <<<"$(storeBytes "$work/store-tree")"
printf 'casync make, tree:  %.1f s, %d new chunks, %.1f MB new in the store\n' "$ct2" $((tn2 - tn)) \
  "$(mb $((tb2 - tb)))"
cf2=$(caFiles files2)
read -r fn2 fb2 <<<"$(storeBytes "$work/store-files")"
printf 'casync make, files: %.1f s, %d new chunks, %.1f MB new in the store\n' "$cf2" $((fn2 - fn)) \
  "$(mb $((fb2 - fb)))"
