#!/usr/bin/env bash
# File store benchmark: a synthetic release of 20,000 small, 200 medium and 4 large files
# (about 2.7 GB x scale, in a temporary folder) planned cold, warm and evicted against
# openssl dgst and find, and 2,000 small files installed from nginx on loopback against aria2c.
# Usage: bench/file_store/file_store.sh [scale=1] [rounds=3] [more options of file_store_bench]
# Build dir: $VY_BENCH_BUILD or build/; $VY_BENCH_BIN names an already built binary instead.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${VY_BENCH_BUILD:-$repo/build}
scale=${1:-1}
rounds=${2:-3}
shift $(( $# > 2 ? 2 : $# ))
. "$repo/bench/common.sh"

bench_program "$build" file_store_bench bench/file_store/file_store_bench
exec "$bin" --scale "$scale" --rounds "$rounds" "$@"
