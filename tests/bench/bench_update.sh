#!/usr/bin/env bash
# Whole-command update figures, in a private network namespace, over TCP/IP
# to the simulated device: the DATA path and the UEI path with pooled
# packets, each against the protocol's floor, that is the number of
# request-reply exchanges the DATA path needs times the raw TCP round trip to
# the same device, measured in the same run.
#
# Every command also pays fixed costs that are no exchanges of the transfer:
# starting the process, connecting, the loader, and the reboot wait. So each
# path is run with a 256 KiB image and with a one-chunk image, and the
# difference between the two is set against the floor of the chunks that
# make it. The whole-command times are printed too, with a table of where
# they go, step by step, from the tool's phase marks (-X 1).
#
# Usage: bench_update.sh [BUILD] [RUNS]. PLACE says where the processes run:
#   free      wherever the scheduler puts them (the default);
#   together  the tool, the raw probe and the device on processor 0;
#   apart     the device on processor 0, the tool and the raw probe on 1.
# On a virtual machine whose idle processors halt, a wake-up across
# processors costs tens of microseconds, more than a whole exchange on one
# processor. Left free, each connection ends up in one placement or the
# other by chance, and the baseline is as much a lottery as the tool; the
# two fixed placements compare like with like.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-5}
here=$(cd "$(dirname "$0")/../.." && pwd)
source "$here/tests/bench/placement.sh"
if [ "${UPDATER_NETNS:-}" != 1 ]; then
  exec "$here/scripts/netns-run" env UPDATER_NETNS=1 PLACE="$place" bash "$0" "$build" "$runs"
fi

work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT

big=262144
small=2048
block=2048
loader=4096
head -c $loader /dev/urandom > "$work/ld.bin"
for size in $big $small; do
  head -c $size /dev/urandom > "$work/fw$size.bin"
  "$build/tools/birdtool/birdtool" -o "$work/fw$size.bird" --firmware "$work/fw$size.bin@0x8000" \
    --loader "$work/ld.bin@0x2000" --build 1234 --version 2.13.0 --model Dawnick --serial 40F5849A \
    --embed-info 512 >/dev/null
done

"${device_cpu[@]}" "$build/tools/simdevice/vorlestan-sim" -t 10.200.0.2:0 -n 10.200.0.2 -s 40F5849A -m 19 --block-size $block \
  > "$work/port" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -n1 "$work/port")

update() {  # MODE SIZE RUN: prints the tool's own "Update time" in seconds
  local log="$work/phases-$1-$2-$3.log" start end
  start=$(date +%s.%N)
  "${tool_cpu[@]}" "$build/Updater" -U -d 40F5849A -f "$work/fw$2.bird" -m "$1" -i "$work/store" \
    -X 1 -k "$log" > "$work/out"
  end=$(date +%s.%N)
  echo "Whole $(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }')" >> "$log"
  sed -n 's/^Update time: \(.*\) sec$/\1/p' "$work/out"
  sleep 1.1  # the device refuses connections for a second after its reboot
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# DATA exchanges per firmware chunk: ceil(chunk/26) DATA, then SUM and WRITE.
per_chunk=$(( (block + 25) / 26 + 2 ))
# Exchanges of the whole 256 KiB DATA update: INIT, PREPARE, the loader's
# DATA and SUM, LOAD, the firmware's PREPARE and its chunks.
exchanges=$(( 1 + 1 + (loader + 25) / 26 + 1 + 1 + 1 + (big / block) * per_chunk ))
extra=$(( (big - small) / block * per_chunk ))

: > "$work/results"
for i in $(seq "$runs"); do
  rtt=$("${tool_cpu[@]}" "$build/tests/bench/rtt_probe" 10.200.0.2 "$port" 3000)
  echo "$rtt $(update 0 $big "$i") $(update 0 $small "$i") $(update 1 $big "$i") $(update 1 $small "$i")" >> "$work/results"
done
# Each run's own figures, in microseconds: the raw round trip and the DATA
# path's cost per exchange of the difference.
awk -v extra="$extra" '{ printf "run %d: raw %.2f us, DATA %.2f us per exchange\n", NR, $1, ($2 - $3) * 1e6 / extra }' "$work/results"
column() { awk -v c="$1" '{ print $c }' "$work/results" | median; }
rtt=$(column 1)
data_big=$(column 2); data_small=$(column 3); uei_big=$(column 4); uei_small=$(column 5)
awk -v rtt="$rtt" -v ex="$exchanges" -v extra="$extra" -v runs="$runs" -v place="$place" \
    -v db="$data_big" -v ds="$data_small" -v ub="$uei_big" -v us="$uei_small" 'BEGIN {
  floor = ex * rtt / 1e6; efloor = extra * rtt / 1e6
  dd = db - ds; ud = ub - us
  printf "placement %s, medians of %d runs; raw round trip %.2f us\n", place, runs, rtt
  printf "whole command, 256 KiB: DATA %.3f s (floor %.3f s for %d exchanges: %.2f x), UEI+pooled %.3f s (%.2f x faster than DATA)\n",
    db, floor, ex, db / floor, ub, db / ub
  printf "256 KiB minus one chunk: DATA %.4f s for %d exchanges, floor %.4f s: %.2f x floor | UEI+pooled %.4f s: %.1f x faster than DATA\n",
    dd, extra, efloor, dd / efloor, ud, (ud > 0 ? dd / ud : 0) }'
# Where the whole command's time goes, from the tool's phase marks.
for mode in 0 1; do
  name=DATA; [ "$mode" = 1 ] && name=UEI+pooled
  awk -v title="steps of the 256 KiB update, $name, placement $place" -f "$here/tests/bench/phase_table.awk" \
    "$work"/phases-$mode-$big-*.log
done
