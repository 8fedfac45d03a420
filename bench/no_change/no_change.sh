#!/usr/bin/env bash
# The start a player waits through: the built launcher's `update` of a game folder that is
# already current, beside `find -printf '%s %T@'` of the same folder, nginx on loopback.
#   tiny     1,000 / 10,000 / 100,000 files of 64-512 B ($VY_NC_SIZES): no-change update ÷ find
#   tree     20,000 small files, 200 of 2-8 MiB and 4 x 256 MiB: no-change update ÷ find, then
#            the check with the hash cache deleted ÷ openssl dgst -sha256 over 15 round-robin lists
#   change   the tree, then 200 small files and one 256 MiB file changed on the server: update
#            ÷ aria2c -j16 fetching just those files into an empty folder, then `sync FILE...`
#   memory   300,000 tiny files ($VY_NC_MEMORY): peak memory of the no-change update and the check,
#            rounds interleaved between the launchers
# Every launcher given in $VY_NC_BEFORE (launchers built with the same port) runs side by side
# with this tree's, each in its own copy of the game folder; medians of $VY_NC_ROUNDS (5) runs.
# Usage: bench/no_change/no_change.sh [part...]   (default: tiny); VY_NC_KEEP=1 keeps the folders,
# VY_NC_PERF=FILE records one more run of this tree's launcher with perf.
# Build dir: $VY_BENCH_BUILD or build-nochange/ (Release, with the loopback launcher).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${VY_BENCH_BUILD:-$repo/build-nochange}
parts=${*:-tiny}
rounds=${VY_NC_ROUNDS:-5}

. "$repo/bench/common.sh"
loopback_launcher "$build"
launchers=("$launcher")
names=(this)
i=0
for b in ${VY_NC_BEFORE:-}; do
  launchers+=("$b")
  names+=("before$i")
  i=$((i + 1))
done

bench_work no-change
[ -z "${VY_NC_KEEP:-}" ] || bench_keep="nginx on $port stopped"

mkdir -p "$work/nginx" "$work/out"
site=$("$sign" nginx-config "$work/out" --listen "127.0.0.1:$port")
nginx_conf "$work/nginx" 1024 "access_log off;" "sendfile on;" "keepalive_requests 1000000;" "$site" \
  >"$work/nginx/nginx.conf"
nginx_run "$work/nginx" "$port"
nginx_alone "$work/nginx" "$port"
echo "nginx $$ pid ${pids[0]} alone on 127.0.0.1:$port; load: $(uptime)"

# spread: min/median/max of the numbers on standard input.
spread() { sort -g | awk '{ v[NR] = $1 } END { printf "%s/%s/%s", v[1], v[int((NR + 1) / 2)], v[NR] }'; }

# gen <dir> <tiny N> | <tree>: the realm's files, 100 to a folder, and its launch program.
gen() {
  python3 - "$@" <<'PY'
import os, random, sys
root, kind = sys.argv[1], sys.argv[2]
rnd = random.Random(7)
def write(rel, size):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 1 << 20)
            f.write(rnd.randbytes(n))
            left -= n
if kind == "tiny":
    for i in range(int(sys.argv[3])):
        write(f"data/{i // 100:05d}/f{i:06d}.bin", rnd.randint(64, 512))
else:
    for i in range(20000):
        write(f"data/{i // 100:05d}/s{i:06d}.bin", rnd.randint(1024, 64 * 1024))
    for i in range(200):
        write(f"media/m{i:03d}.pak", rnd.randint(2 << 20, 8 << 20))
    for i in range(4):
        write(f"big/b{i}.pak", 256 << 20)
os.makedirs(os.path.join(root, "bin"), exist_ok=True)
with open(os.path.join(root, "bin/game"), "w") as f:
    f.write("#!/bin/sh\nexit 0\n")
os.chmod(os.path.join(root, "bin/game"), 0o755)
PY
}

# publish <realm>: signs and lays out the realm's release (a new sequence each time).
publish() {
  "$sign" manifest "$1" --channel "$channel" --version "$(date +%s%N)" --launch bin/game -o "$work/realm.json" >/dev/null
  "$sign" publish --key "$key" "$work/realm.json" "$1" "$work/out" >/dev/null
}

# run <launcher> <game> <command...> -> "seconds peakKiB"; the launcher runs from the folder.
run() {
  local exe=$1 game=$2
  shift 2
  local t0 t1
  t0=$(date +%s.%N)
  env -i PATH=/usr/bin:/bin HOME="$work/env" TMPDIR="$work/env" XDG_CONFIG_HOME="$work/env" \
    /usr/bin/time -f "%M" -o "$work/time.txt" "$game/vylauncher" "$@" >"$work/run.txt" 2>&1 ||
    { echo "$exe $* in $game failed:" >&2; cat "$work/run.txt" >&2; kill "$$"; exit 1; } # $$: the script, not this $(...)
  t1=$(date +%s.%N)
  echo "$(echo "$t1 - $t0" | bc) $(tail -1 "$work/time.txt")"
}
# fresh <launcher> <game>: an empty folder with the launcher in it, installed by its update
# -> "seconds peakKiB" of that install.
fresh() {
  rm -rf "$2" "$work/env"
  mkdir -p "$2" "$work/env"
  cp "$1" "$2/vylauncher"
  run "$1" "$2" update
}
findwalk() {
  local t0 t1
  t0=$(date +%s.%N)
  find "$1" -printf '%s %T@\n' >/dev/null
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}

# nochange <title>: every launcher installs its own copy, then rounds interleave find and each
# launcher's no-change update.
nochange() {
  local title=$1 n=${#launchers[@]}
  for k in $(seq 0 $((n - 1))); do echo "install${names[$k]} $(fresh "${launchers[$k]}" "$work/game$k")" >"$work/install$k"; done
  : >"$work/runs"
  for _ in $(seq "$rounds"); do
    echo "find $(findwalk "$work/game0")" >>"$work/runs"
    for k in $(seq 0 $((n - 1))); do echo "${names[$k]} $(run "${launchers[$k]}" "$work/game$k" update)" >>"$work/runs"; done
  done
  if [ -n "${VY_NC_PERF:-}" ]; then
    # One more run of this tree's launcher under perf, for a profile of where the time goes.
    (cd "$work/game0" && env -i PATH=/usr/bin:/bin HOME="$work/env" TMPDIR="$work/env" XDG_CONFIG_HOME="$work/env" \
      perf record -q -F 2000 -g -o "$VY_NC_PERF" ./vylauncher update >/dev/null 2>&1)
  fi
  local ft
  ft=$(awk '$1 == "find" { print $2 }' "$work/runs" | median)
  printf '%s: find -printf %.3f s (median of %d)\n' "$title" "$ft" "$rounds"
  for k in $(seq 0 $((n - 1))); do
    local t peak
    t=$(awk -v w="${names[$k]}" '$1 == w { print $2 }' "$work/runs" | median)
    peak=$(awk -v w="${names[$k]}" '$1 == w { print $3 }' "$work/runs" | sort -n | tail -1)
    local it ipeak
    read -r _ it ipeak <"$work/install$k"
    printf '  %-8s no-change update %.2f s = %.1f x find, peak %d MiB; install %.2f s, peak %d MiB\n' "${names[$k]}" \
      "$t" "$(echo "$t / $ft" | bc -l)" $((peak / 1024)) "$it" $((ipeak / 1024))
  done
}

for part in $parts; do
  case $part in
    tiny)
      for size in ${VY_NC_SIZES:-1000 10000 100000}; do
        rm -rf "$work/realm" && mkdir -p "$work/realm"
        gen "$work/realm" tiny "$size"
        publish "$work/realm"
        nochange "tiny $size"
      done ;;
    tree)
      rm -rf "$work/realm" && mkdir -p "$work/realm"
      gen "$work/realm" tree
      publish "$work/realm"
      nochange "tree (20,205 files, 2.7 GB)"
      # Cold check: nothing cached, every file hashed. openssl gets the same files in 15 lists.
      find "$work/game0" -path "$work/game0/.vylauncher" -prune -o -type f ! -name vylauncher -print |
        awk '{ print > ("'"$work"'/list" (NR % 15)) }'
      : >"$work/cold"
      for _ in $(seq 3); do
        t0=$(date +%s.%N)
        hashers=()
        for l in "$work"/list*; do
          xargs -a "$l" -d '\n' openssl dgst -sha256 >/dev/null &
          hashers+=($!)
        done
        wait "${hashers[@]}" # a bare wait would also wait for nginx
        t1=$(date +%s.%N)
        echo "openssl $(echo "$t1 - $t0" | bc)" >>"$work/cold"
        for k in $(seq 0 $((${#launchers[@]} - 1))); do
          rm -f "$work/game$k/.vylauncher/hashes.json" "$work/game$k/.vylauncher/hashes.bin"
          echo "${names[$k]} $(run "${launchers[$k]}" "$work/game$k" check)" >>"$work/cold"
        done
      done
      ot=$(awk '$1 == "openssl" { print $2 }' "$work/cold" | median)
      printf 'cold check (hash cache deleted): openssl dgst over 15 lists %.2f s (min/median/max %s)\n' "$ot" \
        "$(awk '$1 == "openssl" { print $2 }' "$work/cold" | spread)"
      for k in $(seq 0 $((${#launchers[@]} - 1))); do
        t=$(awk -v w="${names[$k]}" '$1 == w { print $2 }' "$work/cold" | median)
        # Each round's check over that round's openssl: the ratio of paired runs.
        ratios=$(awk -v w="${names[$k]}" '$1 == "openssl" { o = $2 } $1 == w { printf "%.3f\n", $2 / o }' "$work/cold" | spread)
        printf '  %-8s check %.2f s = %.2f x openssl (per round min/median/max %s)\n' "${names[$k]}" "$t" \
          "$(echo "$t / $ot" | bc -l)" "$ratios"
      done ;;
    change)
      # The 1% change: 200 small files and one 256 MiB file differ between two releases that
      # are published in turn, so every round is the same change (there and back).
      if [ ! -f "$work/realm/big/b0.pak" ]; then
        rm -rf "$work/realm" && mkdir -p "$work/realm"
        gen "$work/realm" tree
      fi
      rm -rf "$work/realm2" && cp -al "$work/realm" "$work/realm2"
      find "$work/realm2/data" -name 's*.bin' | sort | awk 'NR % 100 == 1' | head -200 >"$work/changed"
      echo "$work/realm2/big/b0.pak" >>"$work/changed"
      python3 - "$work/changed" <<'PY'
import os, random, sys
rnd = random.Random(11)
for path in open(sys.argv[1]).read().split("\n"):
    if not path:
        continue
    size = os.path.getsize(path)
    os.unlink(path)  # a new inode: realm/ keeps the other version through its hard link
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 1 << 20)
            f.write(rnd.randbytes(n))
            left -= n
PY
      sed "s|^$work/realm2/||" "$work/changed" >"$work/changed.rel"
      bytes=$(sed "s|^|$work/realm2/|" "$work/changed.rel" | xargs -d '\n' stat -c %s | awk '{ s += $1 } END { print s }')
      publish "$work/realm"
      for k in $(seq 0 $((${#launchers[@]} - 1))); do fresh "${launchers[$k]}" "$work/game$k" >/dev/null; done
      # aria2c gets the same files by path from the same nginx into an empty folder, then
      # `sync FILE...` fsyncs each of them (aria2c has no fsync of its own).
      : >"$work/change"
      for r in $(seq "$rounds"); do
        if [ $((r % 2)) = 1 ]; then side=realm2; else side=realm; fi
        publish "$work/$side"
        awk -v u="http://127.0.0.1:$port/files/$channel/" '{ print u $0; print "  out=" $0 }' "$work/changed.rel" >"$work/aria.txt"
        rm -rf "$work/aria" && mkdir -p "$work/aria"
        sync
        t0=$(date +%s.%N)
        aria2c -q -j16 --file-allocation=falloc --allow-overwrite=true --auto-file-renaming=false \
          -d "$work/aria" -i "$work/aria.txt"
        (cd "$work/aria" && xargs -a "$work/changed.rel" -d '\n' sync --)
        t1=$(date +%s.%N)
        echo "aria2c $(echo "$t1 - $t0" | bc)" >>"$work/change"
        cmp -s "$work/aria/big/b0.pak" "$work/$side/big/b0.pak" || { echo "aria2c got other bytes" >&2; exit 1; }
        for k in $(seq 0 $((${#launchers[@]} - 1))); do
          sync
          echo "${names[$k]} $(run "${launchers[$k]}" "$work/game$k" update)" >>"$work/change"
          cmp -s "$work/game$k/big/b0.pak" "$work/$side/big/b0.pak" || { echo "${names[$k]} did not update" >&2; exit 1; }
        done
      done
      at=$(awk '$1 == "aria2c" { print $2 }' "$work/change" | median)
      printf '1%% change (%d files, %d bytes): aria2c -j16 + sync %.2f s (median of %d)\n' \
        "$(wc -l <"$work/changed.rel")" "$bytes" "$at" "$rounds"
      for k in $(seq 0 $((${#launchers[@]} - 1))); do
        t=$(awk -v w="${names[$k]}" '$1 == w { print $2 }' "$work/change" | median)
        peak=$(awk -v w="${names[$k]}" '$1 == w { print $3 }' "$work/change" | sort -n | tail -1)
        printf '  %-8s update %.2f s = %.2f x aria2c, peak %d MiB\n' "${names[$k]}" "$t" "$(echo "$t / $at" | bc -l)" \
          $((peak / 1024))
      done ;;
    memory)
      size=${VY_NC_MEMORY:-300000}
      rm -rf "$work/realm" && mkdir -p "$work/realm"
      gen "$work/realm" tiny "$size"
      publish "$work/realm"
      printf 'memory at %d tiny files (peak resident, min/median/max of %d rounds)\n' "$size" "$rounds"
      for k in $(seq 0 $((${#launchers[@]} - 1))); do fresh "${launchers[$k]}" "$work/game$k" >/dev/null; done
      : >"$work/memory"
      for _ in $(seq "$rounds"); do
        for k in $(seq 0 $((${#launchers[@]} - 1))); do
          echo "update${names[$k]} $(run "${launchers[$k]}" "$work/game$k" update)" >>"$work/memory"
          echo "check${names[$k]} $(run "${launchers[$k]}" "$work/game$k" check)" >>"$work/memory"
        done
      done
      for k in $(seq 0 $((${#launchers[@]} - 1))); do
        for c in update check; do
          printf '  %-8s %-16s %s s, peak %s MiB\n' "${names[$k]}" "$([ $c = update ] && echo no-change update || echo check)" \
            "$(awk -v w="$c${names[$k]}" '$1 == w { print $2 }' "$work/memory" | spread)" \
            "$(awk -v w="$c${names[$k]}" '$1 == w { print int($3 / 1024) }' "$work/memory" | spread)"
        done
      done
      for k in $(seq 0 $((${#launchers[@]} - 1))); do rm -rf "$work/game$k"; done ;;
    *) echo "unknown part $part" >&2; exit 2 ;;
  esac
done
