#!/usr/bin/env bash
# Bulk OUT transfers of a whole 256 KiB firmware update over emulated USB
# (vorlestan-sim --usb), through the UEI path with pooled packets, against
# the fewest the chunking allows: all the bytes the command sent, divided by
# the chunk size (the OUT packet size, 512 cut to 511), rounded up. The count
# covers the whole command (sync, queries, the loader's DATA packets, the
# reboot), so it is a ceiling on the firmware transfer's own figure. The time
# of each command is printed too, and for each configuration a table of where
# it goes, step by step, from the tool's phase marks (-X 1) over RUNS runs.
# Counts do not depend on where the processes run; times do, so PLACE (see
# run-all.sh) places the device and the tool as bench_update.sh does.
#
# Usage: bench_usb_update.sh [BUILD] [RUNS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-3}
here=$(cd "$(dirname "$0")/../.." && pwd)
source "$here/tests/bench/placement.sh"
if [ "${UPDATER_NETNS:-}" != 1 ]; then
  exec "$here/scripts/netns-run" env UPDATER_NETNS=1 PLACE="$place" bash "$0" "$build" "$runs"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
serial=40F5849A
head -c 4096 /dev/urandom > "$work/ld.bin"
head -c 262144 /dev/urandom > "$work/fw.bin"
"$build/tools/birdtool/birdtool" -o "$work/fw.bird" --firmware "$work/fw.bin@0x8000" \
  --loader "$work/ld.bin@0x2000" --build 1234 --version 2.13.0 --model Dawnick --serial $serial >/dev/null
printf '%-10s %10s %12s %12s %14s %10s %8s  %s\n' max_packet block bulk_out bytes_out fewest_allowed ratio seconds case
# The device's block size bounds each byte string, and so each pooled write:
# every write ends in a short transfer, and every block's PREPARE, SUM and
# WRITE go alone, each waiting for its answer. The last case is a loader
# that leaves the bus once more after its first sync, so that the tool must
# wait for its return.
for config in "512 2048" "64 2048" "512 8192" "512 2048 loader-replug"; do
  read -r packet block fault <<<"$config"
  fault=${fault:-}
  extra=()
  [ -n "$fault" ] && extra=("--usb-$fault")
  chunk=$packet
  [ "$packet" -eq 512 ] && chunk=511
  for i in $(seq "$runs"); do
    log="$work/phases-$packet-$block-$fault-$i.log"
    # The phase table's whole command is the tool's process alone: the
    # simulated bus comes up before it starts, and that is no part of the
    # update. The seconds column keeps the outside view, bus included.
    start=$(date +%s.%N)
    "${device_cpu[@]}" timeout -k 5 600 "$build/tools/simdevice/vorlestan-sim" --usb -s $serial -m 19 \
      --max-packet $packet --block-size $block "${extra[@]}" -- \
      "${tool_cpu[@]}" env LOG="$log" bash -c 'start=$(date +%s.%N); "$@"; s=$?; end=$(date +%s.%N)
        echo "Whole $(awk -v s="$start" -v e="$end" "BEGIN { print e - s }")" >> "$LOG"; exit $s' tool \
      "$build/Updater" -U -d $serial -f "$work/fw.bird" -m 1 -i "$work" -X 1 -k "$log" \
      >"$work/out" 2>"$work/err"
    end=$(date +%s.%N)
    echo "$start $end" >> "$work/outer-$packet-$block-$fault"
  done
  line=$(grep "^vorlestan-sim: usb $serial " "$work/err")
  transfers=$(sed -E 's/.* bulk-out=([0-9]+) .*/\1/' <<<"$line")
  bytes=$(sed -E 's/.* bulk-out-bytes=([0-9]+) .*/\1/' <<<"$line")
  fewest=$(( (bytes + chunk - 1) / chunk ))
  # With the simulated bus's start and end, as the command is timed from outside.
  seconds=$(awk '{ print $2 - $1 }' "$work/outer-$packet-$block-$fault" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  awk -v p="$packet" -v k="$block" -v t="$transfers" -v b="$bytes" -v f="$fewest" -v s="$seconds" -v c="${fault:--}" \
    'BEGIN { printf "%-10s %10s %12d %12d %14d %10.3f %8.2f  %s\n", p, k, t, b, f, t / f, s, c }' >> "$work/counts"
  awk -v title="steps of the update, max packet $packet, block $block${fault:+, $fault}, placement $place" \
    -f "$here/tests/bench/phase_table.awk" "$work"/phases-$packet-$block-$fault-*.log >> "$work/tables"
done
cat "$work/counts" "$work/tables"
