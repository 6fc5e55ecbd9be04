#!/usr/bin/env bash
# Runs every benchmark program; each reports its figures beside a baseline
# measured in the same run. The figures against the simulated device are
# taken twice: as the scheduler places the threads, and with the whole
# process on one processor, where waking another processor does not come
# into it. Like the tests, they run inside the private network namespace
# (the sharing server's discovery responder opens multicast sockets).
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
isolate="$here/../../scripts/netns-run"
for bin in "$build"/tests/bench/bench_*; do
  [ -x "$bin" ] || continue
  echo "== $(basename "$bin")"
  "$isolate" "$bin" --benchmark_counters_tabular=true
  case "$(basename "$bin")" in
    bench_sim_*)
      echo "== $(basename "$bin"), on one processor"
      "$isolate" taskset -c 0 "$bin" --benchmark_counters_tabular=true --benchmark_filter=-Idle ;;
  esac
done
for s in "$here"/bench_*.sh; do
  [ -f "$s" ] || continue
  for place in free together apart; do
    echo "== $(basename "$s"), placement $place"
    PLACE=$place bash "$s" "$build"
  done
done
