#!/usr/bin/env bash
# Delta updates end to end: what one update costs over the wire, in time and in memory, for
# the built launcher with piece indexes, the same launcher given a release without indexes
# (whole files), casync and zsync, all from one nginx on loopback in the same run:
#   overwrite  a 1 GiB file with 1 MiB overwritten in the middle
#   insert     the same with 1 MiB inserted in the middle
#   rename     a 256 MiB file renamed
#   tree       2,000 small files (1-64 KiB), 10% of them rewritten, and a 256 MiB file with
#              0.5% changed (32 regions of 40 KiB)
#   new        a 1 GiB file that the folder never had (nothing to reuse)
#   scattered  a 2 GiB file with 40 regions of 64 KiB overwritten, spread evenly
# Bytes over the wire are nginx's $bytes_sent of every request a client made (headers
# included); peak memory is the maximum resident size (/usr/bin/time). Data comes from
# AES-CTR of zeros under fixed keys, so every run and machine sees the same bytes.
# Usage: bench/delta/delta.sh [--quick] [workload...]   (default: all six; --quick: 64 MiB for
# 1 GiB, 16 MiB for 256 MiB, 128 MiB for 2 GiB, 200 small files). VY_DELTA_KEEP=1 keeps the work folder.
# Build dir: $VY_BENCH_BUILD or build-delta/ (Release, the loopback launcher); work folder
# under $VY_BENCH_DIR or /tmp.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${VY_BENCH_BUILD:-$repo/build-delta}
quick=
if [ "${1:-}" = "--quick" ]; then
  quick=1
  shift
fi
workloads=${*:-overwrite insert rename tree new scattered}
if [ -n "$quick" ]; then
  big=$((64 << 20)) mid=$((16 << 20)) small=200 huge=$((128 << 20))
else
  big=$((1 << 30)) mid=$((256 << 20)) small=2000 huge=$((2 << 30))
fi

. "$repo/bench/common.sh"
loopback_launcher "$build"

bench_work delta
[ -z "${VY_DELTA_KEEP:-}" ] || bench_keep="nginx stopped"
trap 'exit 130' INT TERM

# One nginx: the launcher's site as nginx-config lays it out, and beside it a plain folder for
# casync's store and zsync's files on a second port. Every request's bytes go to one log.
other=$(freeport)
mkdir -p "$work/nginx" "$work/out" "$work/served"
site=$("$sign" nginx-config "$work/out" --listen "127.0.0.1:$port")
nginx_conf "$work/nginx" 1024 "sendfile on;" "keepalive_requests 1000000;" \
  "log_format sent '\$server_port \$status \$bytes_sent \$request_uri';" "access_log $work/nginx/access.log sent;" \
  "$site" "server { listen 127.0.0.1:$other; root $work/served; }" >"$work/nginx/nginx.conf"
nginx_run "$work/nginx" "$port" "$other"
nginx_alone "$work/nginx" "$port"
echo "nginx pid ${pids[0]} on 127.0.0.1:$port (launcher) and :$other (casync, zsync); load: $(uptime)"
echo "branch $(git -C "$repo" rev-parse --abbrev-ref HEAD) at $(git -C "$repo" rev-parse --short HEAD)"

# rnd <seed> <bytes>: the same bytes for the same seed, everywhere.
rnd() {
  head -c "$2" /dev/zero | openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' "$1")" -iv 0 2>/dev/null
}
# overwrite <file> <offset> <seed> <bytes>: in place.
overwrite() { rnd "$3" "$4" | dd of="$1" bs=1M seek="$2" oflag=seek_bytes conv=notrunc status=none; }
game() {
  mkdir -p "$1/bin"
  printf '#!/bin/sh\nexit 0\n' >"$1/bin/game"
  chmod 755 "$1/bin/game"
}

# publish <realm> [manifest option...]: signs and lays out the realm's release (the next
# sequence each time) -> seconds.
publish() {
  local realm=$1 t0 t1
  shift
  t0=$(date +%s.%N)
  "$sign" manifest "$realm" --channel "$channel" --version "$(date +%s%N)" --launch bin/game "$@" \
    -o "$work/realm.json" >/dev/null 2>"$work/publish.err" || { cat "$work/publish.err" >&2; exit 1; }
  "$sign" publish --key "$key" "$work/realm.json" "$realm" "$work/out" >/dev/null 2>"$work/publish.err" ||
    { cat "$work/publish.err" >&2; exit 1; }
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}

# measure <name> <command...>: runs it, then appends "name bytes seconds peakKiB indexBytes" to
# the workload's rows; bytes are those nginx sent from the line count it had before, indexBytes
# those of the piece indexes among them (the launcher's indexes/, casync's .caibx/.caidx).
measure() {
  local name=$1 before t0 t1
  shift
  sync
  before=$(wc -l <"$work/nginx/access.log")
  t0=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$work/time.txt" "$@" >"$work/run.txt" 2>&1 ||
    { echo "$name failed:" >&2; cat "$work/run.txt" >&2; exit 1; }
  t1=$(date +%s.%N)
  sleep 0.3 # nginx logs a request once its last byte is out, which may trail the client's exit
  local bytes
  bytes=$(tail -n +"$((before + 1))" "$work/nginx/access.log" |
    awk '{ s += $3; if ($4 ~ /indexes\/|\.caibx$|\.caidx$/) x += $3 } END { printf "%.0f %.0f\n", s, x }')
  echo "$name ${bytes% *} $(echo "$t1 - $t0" | bc) $(tail -1 "$work/time.txt") ${bytes#* }" >>"$work/rows"
}

# launch <folder> <command>: the launcher copy in the folder, with an environment of its own
# (a script, so that /usr/bin/time measures the launcher).
cat >"$work/launch" <<SH
#!/bin/sh
cd "\$1" && exec env -i PATH=/usr/bin:/bin HOME="$work/env" TMPDIR="$work/env" XDG_CONFIG_HOME="$work/env" ./vylauncher "\$2"
SH
chmod 755 "$work/launch"
launch() { "$work/launch" "$@"; }
fresh() {
  rm -rf "$1"
  mkdir -p "$1" "$work/env"
  cp "$launcher" "$1/vylauncher"
  launch "$1" update >/dev/null
}

# same <realm> <folder>: every file of the realm is in the folder with the same bytes.
same() {
  (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/want.sum"
  (cd "$2" && sha256sum -c --quiet "$work/want.sum") >/dev/null ||
    { echo "$2 does not hold $1" >&2; exit 1; }
}

# run <title> <old realm> <new realm> <changed bytes> <blob>: every client updates from old
# to new; blob is the one large file's path in new (and its old path in old), for zsync and
# for casync's blob index, or "" for the tree (casync then takes the folder).
run() {
  local title=$1 old=$2 new=$3 changed=$4 blob=$5 oldblob=${6:-$5}
  : >"$work/rows"
  local total
  total=$(du -sb --apparent-size "$new" | cut -f1)

  # Both launcher folders start from the old release, installed by the launcher itself (a
  # renamed file is found through the release the folder was last updated to).
  local pub_old
  pub_old=$(publish "$old")
  fresh "$work/g-index"
  fresh "$work/g-whole"

  local pub_whole pub_index
  pub_whole=$(publish "$new" --chunk-min-file 0)
  measure "launcher-whole" "$work/launch" "$work/g-whole" update
  same "$new" "$work/g-whole"
  pub_index=$(publish "$new")
  measure "launcher-index" "$work/launch" "$work/g-index" update
  same "$new" "$work/g-index"
  local said
  said=$(grep -o 'downloading [^;]*; the rest is already on this computer' "$work/run.txt" | head -1 || true)

  # casync: a store served by the same nginx; the old file (or folder) is the seed.
  rm -rf "$work/served/store" "$work/ca-out"
  local t0 t1 ca_make
  t0=$(date +%s.%N)
  if [ -n "$blob" ]; then
    casync make --store="$work/served/store" "$work/served/new.caibx" "$new/$blob" >/dev/null
    t1=$(date +%s.%N)
    local seed=()
    [ -f "$old/$oldblob" ] && seed=(--seed="$old/$oldblob")
    measure "casync" casync extract --store="http://127.0.0.1:$other/store" "${seed[@]}" \
      "http://127.0.0.1:$other/new.caibx" "$work/ca-out"
    cmp -s "$work/ca-out" "$new/$blob" || { echo "casync got other bytes" >&2; exit 1; }
  else
    casync make --store="$work/served/store" "$work/served/new.caidx" "$new" >/dev/null
    t1=$(date +%s.%N)
    measure "casync" casync extract --store="http://127.0.0.1:$other/store" --seed="$old" \
      "http://127.0.0.1:$other/new.caidx" "$work/ca-out"
    same "$new" "$work/ca-out"
  fi
  ca_make=$(echo "$t1 - $t0" | bc)

  # zsync: the large file only (it syncs one file against one seed).
  local zfile=${blob:-$ZBLOB}
  local zold=${oldblob:-$ZBLOB}
  rm -f "$work/served/new.bin" "$work/served/new.zsync" "$work/z-out"
  ln "$new/$zfile" "$work/served/new.bin"
  zsyncmake -o "$work/served/new.zsync" -u "http://127.0.0.1:$other/new.bin" "$work/served/new.bin" >/dev/null 2>&1
  local zseed=()
  [ -f "$old/$zold" ] && zseed=(-i "$old/$zold")
  (cd "$work" && measure "zsync" zsync -q "${zseed[@]}" -o "$work/z-out" "http://127.0.0.1:$other/new.zsync")
  cmp -s "$work/z-out" "$new/$zfile" || { echo "zsync got other bytes" >&2; exit 1; }
  rm -rf "$work/served/store" "$work/ca-out" "$work/z-out" "$work/z-out.zs-old" "$work/served/new."*

  local cab whb
  cab=$(awk '$1 == "casync" { print $2 }' "$work/rows")
  cat_t=$(awk '$1 == "casync" { print $3 }' "$work/rows")
  whb=$(awk '$1 == "launcher-whole" { print $2 }' "$work/rows")
  printf '\n%s: %s bytes in the new release, %s bytes changed\n' "$title" "$total" "$changed"
  printf '  publish: old %.1f s; new without indexes %.1f s, with indexes %.1f s; casync make %.1f s\n' \
    "$pub_old" "$pub_whole" "$pub_index" "$ca_make"
  [ -n "$said" ] && printf '  the launcher said: %s\n' "$said"
  printf '  %-15s %14s %10s %10s %9s %9s %11s %11s %11s\n' client bytes MB "index MB" seconds peakMiB "bytes/cas" \
    "bytes/whole" "time/cas"
  while read -r name bytes secs peak ixb; do
    local zs=""
    [ "$name" = zsync ] && [ -z "$blob" ] && zs=" (the $((mid >> 20)) MiB file only)"
    printf '  %-15s %14d %10.2f %10.2f %9.2f %9d %11.3f %11.4f %11.2f%s\n' "$name" "$bytes" \
      "$(echo "$bytes / 1000000" | bc -l)" "$(echo "$ixb / 1000000" | bc -l)" "$secs" $((peak / 1024)) "$(echo "$bytes / $cab" | bc -l)" \
      "$(echo "$bytes / $whb" | bc -l)" "$(echo "$secs / $cat_t" | bc -l)" "$zs"
  done <"$work/rows"
  rm -rf "$work/g-index" "$work/g-whole" "$work/old" "$work/new"
}

ZBLOB=
for w in $workloads; do
  rm -rf "$work/old" "$work/new"
  mkdir -p "$work/old/data" "$work/new/data"
  game "$work/old"
  game "$work/new"
  case $w in
    overwrite)
      rnd 1 "$big" >"$work/old/data/big.pak"
      cp "$work/old/data/big.pak" "$work/new/data/big.pak"
      overwrite "$work/new/data/big.pak" $((big / 2)) 2 $((1 << 20))
      run "overwrite: $((big >> 20)) MiB file, 1 MiB overwritten in the middle" "$work/old" "$work/new" $((1 << 20)) \
        data/big.pak ;;
    insert)
      rnd 1 "$big" >"$work/old/data/big.pak"
      { head -c $((big / 2)) "$work/old/data/big.pak"; rnd 2 $((1 << 20)); tail -c +$((big / 2 + 1)) "$work/old/data/big.pak"; } \
        >"$work/new/data/big.pak"
      run "insert: $((big >> 20)) MiB file, 1 MiB inserted in the middle" "$work/old" "$work/new" $((1 << 20)) \
        data/big.pak ;;
    rename)
      rnd 3 "$mid" >"$work/old/data/a.pak"
      ln "$work/old/data/a.pak" "$work/new/data/b.pak"
      run "rename: $((mid >> 20)) MiB file renamed" "$work/old" "$work/new" 0 data/b.pak data/a.pak ;;
    tree)
      python3 - "$work/old" "$small" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
for i in range(n):
    path = os.path.join(root, f"data/s{i // 100:03d}/f{i:05d}.bin")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(rnd.randbytes(rnd.randint(1024, 64 * 1024)))
PY
      rnd 4 "$mid" >"$work/old/data/media.pak"
      rm -rf "$work/new" && cp -al "$work/old" "$work/new"
      # Every tenth small file rewritten (a new inode: old/ keeps the other bytes).
      changed=0
      while read -r f; do
        s=$(stat -c %s "$f")
        rm "$f"
        rnd $((1000 + changed)) "$s" >"$f"
        changed=$((changed + s))
      done < <(find "$work/new/data" -name 'f*.bin' | sort | awk 'NR % 10 == 1')
      rm "$work/new/data/media.pak"
      cp "$work/old/data/media.pak" "$work/new/data/media.pak"
      region=$((40 << 10))
      [ -n "$quick" ] && region=$((2560))
      for k in $(seq 0 31); do overwrite "$work/new/data/media.pak" $((k * (mid / 32) + mid / 64)) $((50 + k)) "$region"; done
      changed=$((changed + 32 * region))
      ZBLOB=data/media.pak
      run "tree: $small small files with 10% rewritten, a $((mid >> 20)) MiB file with 0.5% changed" \
        "$work/old" "$work/new" "$changed" "" ;;
    scattered)
      rnd 6 "$huge" >"$work/old/data/pack.pak"
      cp "$work/old/data/pack.pak" "$work/new/data/pack.pak"
      for k in $(seq 0 39); do overwrite "$work/new/data/pack.pak" $((k * (huge / 40) + huge / 80)) $((100 + k)) 65536; done
      run "scattered: $((huge >> 20)) MiB file, 40 regions of 64 KiB overwritten" "$work/old" "$work/new" \
        $((40 << 16)) data/pack.pak ;;
    new)
      rnd 5 "$big" >"$work/new/data/new.pak"
      run "new: a $((big >> 20)) MiB file the folder never had" "$work/old" "$work/new" "$big" data/new.pak ;;
    *) echo "unknown workload $w" >&2; exit 2 ;;
  esac
done
