#!/usr/bin/env bash
# Runs each built fuzz target for a bounded time; any crash fails the run.
set -euo pipefail
build=${1:-build-fuzz}; seconds=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
found=0
for bin in "$build"/tests/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  found=1
  name=$(basename "$bin")
  corpus=$(mktemp -d)
  [ -d "$here/corpus/$name" ] && cp -r "$here/corpus/$name/." "$corpus/"
  echo "== $name ($seconds s)"
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
  rc=${PIPESTATUS[0]}
  rm -rf "$corpus"
  [ "$rc" -eq 0 ] || { echo "fuzz target $name failed"; exit 1; }
done
[ $found -eq 1 ] || { echo "no fuzz targets built"; exit 1; }
