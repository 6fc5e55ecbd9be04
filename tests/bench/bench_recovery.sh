#!/usr/bin/env bash
# Whole-command recovery figure: -U -t RECOVER of a 64 KiB image through the
# LPC boot-ROM double at 115200 baud, with the double pacing every byte at
# the line rate (10 bit times a character). The baseline is the line floor
# of the bytes that crossed in that same run, as the double counts them at
# exit: every exchange is a request and then its answer, so the two
# directions do not overlap and the floor is (in + out) * 10 / 115200.
# Everything else the command does (process start, the server requests,
# the ROM's answers turning round) shows as the ratio above 1.
#
# Usage: bench_recovery.sh [BUILD] [RUNS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-3}
here=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${UPDATER_NETNS:-}" != 1 ]; then
  exec "$here/scripts/netns-run" env UPDATER_NETNS=1 bash "$0" "$build" "$runs"
fi

baud=115200
size=65536
serial=00ABCDEF
build_number=77
ids=(11 22223333 DEADBEEF 4)
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT

mkdir -p "$work/catalogue/$serial" "$work/catalogue/recovery"
head -c $size /dev/urandom > "$work/fw.bin"
"$build/tools/birdtool/birdtool" -o "$work/catalogue/$serial/$build_number.bird" --firmware "$work/fw.bin@0" \
  --build $build_number --version 1.2.3 --serial $serial --fingerprint "$(IFS=,; echo "${ids[*]}")" >/dev/null
printf '%s\nFW\n' $build_number > "$work/catalogue/$serial/latest"
printf '%s;1.2.3\n' $build_number > "$work/catalogue/$serial/builds.txt"
printf '%s\n%s\n' $serial $build_number > "$work/catalogue/recovery/$(printf '%08X_%08X_%08X_%08X' 0x11 0x22223333 0xDEADBEEF 0x4)"

"$build/tools/update-server/update-server" --catalogue "$work/catalogue" > "$work/server-port" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/server-port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(head -n1 "$work/server-port")/cgi/u"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now() { date +%s.%N; }

: > "$work/results"
for i in $(seq "$runs"); do
  rm -rf "$work/store" "$work/rom-out" "$work/rom-err"
  "$build/tools/lpc-rom/lpc-rom" --pace --device-id 0x11,0x22223333,0xDEADBEEF,0x4 --flash "$work/flash.bin" \
    > "$work/rom-out" 2> "$work/rom-err" &
  rom=$!
  for _ in $(seq 50); do [ -s "$work/rom-out" ] && break; sleep 0.1; done
  port=$(head -n1 "$work/rom-out")
  start=$(now)
  "$build/Updater" -U -t RECOVER -s "$port" -o $baud -u "$url" -i "$work/store" > "$work/out"
  end=$(now)
  kill "$rom"; wait "$rom" || true
  cmp -s -n $size "$work/fw.bin" "$work/flash.bin" || { echo "run $i: flash does not hold the image" >&2; exit 1; }
  # "lpc-rom: IN bytes in, OUT out, ..."
  read -r in out < <(sed -n 's/^lpc-rom: \([0-9]*\) bytes in, \([0-9]*\) out.*/\1 \2/p' "$work/rom-err")
  awk -v s="$start" -v e="$end" -v i="$in" -v o="$out" 'BEGIN { print e - s, i, o }' >> "$work/results"
done
awk -v baud=$baud '{ floor = ($2 + $3) * 10 / baud
  printf "run %d: %.3f s, %d bytes in, %d out, floor %.3f s: %.3f x\n", NR, $1, $2, $3, floor, $1 / floor }' "$work/results"
ratio=$(awk -v baud=$baud '{ print $1 / (($2 + $3) * 10 / baud) }' "$work/results" | median)
time=$(awk '{ print $1 }' "$work/results" | median)
echo "recovery of $size bytes at $baud baud, median of $runs runs: $time s, $ratio x the line floor of its bytes"
