#!/usr/bin/env bash
# A recovery inside a fleet run against the same recovery alone, measured in
# the same run. An LPC chip waits in its boot ROM (the double paces every byte
# at the line rate, 115200 baud) and boots into a hub once recovered;
# -U --all --recover recovers it with a 64 KiB image, waits for the hub,
# then updates it. "alone": the chip and nothing else on the bus; "beside":
# the chip and 4 hubs that need the same update. The figure is the tool's
# time beside over its time alone: the good hubs' updates run while the
# recovery holds the serial line, so they should cost next to nothing. The
# recovery's own time (from its JSON start line to its reboot phase: the
# fingerprint, the server, the erase and every byte of the image; not the
# wait for the hub after) is also set against the line floor of the bytes
# that crossed, as bench_recovery.sh does: (in + out) * 10 / 115200.
#
# Usage: bench_fleet_recover.sh [BUILD] [RUNS]. PLACE (see run-all.sh) is
# ignored: wall times hardly depend on it.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-3}
here=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${UPDATER_NETNS:-}" != 1 ]; then
  exec "$here/scripts/netns-run" env UPDATER_NETNS=1 bash "$0" "$build" "$runs"
fi
baud=115200
size=65536
chip=40F584A0
ids=(1 2 3 4)
build_number=77
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
sim=$build/tools/simdevice/vorlestan-sim
birdtool=$build/tools/birdtool/birdtool

mkdir -p "$work/catalogue/$chip" "$work/catalogue/recovery"
head -c $size /dev/urandom > "$work/recovery.bin"
"$birdtool" -o "$work/catalogue/$chip/$build_number.bird" --firmware "$work/recovery.bin@0" --build $build_number \
  --version 1.2.3 --serial $chip --model Dawnick --embed-info 512 --fingerprint "$(IFS=,; echo "${ids[*]}")" >/dev/null
printf '%s\nFW\n' $build_number > "$work/catalogue/$chip/latest"
printf '%s;1.2.3\n' $build_number > "$work/catalogue/$chip/builds.txt"
printf '%s\n%s\n' $chip $build_number > "$work/catalogue/recovery/$(printf '%08X_%08X_%08X_%08X' "${ids[@]}")"
head -c 4096 /dev/urandom > "$work/ld.bin"
head -c 65536 /dev/urandom > "$work/fw.bin"
"$birdtool" -o "$work/generic.bird" --firmware "$work/fw.bin@0x8000" --loader "$work/ld.bin@0x2000" \
  --build 1234 --version 2.13.0 --model Dawnick --serial-offset 0x8010 --descriptor-offset 0x8100 \
  --embed-info 512 >/dev/null

"$build/tools/update-server/update-server" --catalogue "$work/catalogue" > "$work/server-port" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/server-port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(head -n1 "$work/server-port")/cgi/u"

hubs=()
for i in 1 2 3 4; do hubs+=(--usb-extra "$(printf '40F584B%d' "$i"):19"); done

# run LABEL SIM-ARGS...: one timed run; appends "LABEL tool recovery in out".
run() {
  local label=$1
  shift
  rm -rf "$work/store" "$work/lpc0"
  timeout -k 5 600 "$sim" --usb "$@" \
    --lpc-rom "$work/lpc0:uid=$(IFS=,; echo "${ids[*]}"):reboot-serial=$chip:port=1-7:pace" \
    -- /usr/bin/time -f "tool %e" -o "$work/tool" "$build/Updater" -U --all --recover --recovery-ports "$work/lpc0" \
    -f "$work/generic.bird" -u "$url" -i "$work/store" --json > "$work/out" 2> "$work/err" ||
    { echo "$label failed:" >&2; tail -n 20 "$work/out" "$work/err" >&2; exit 1; }
  jq -e 'select(.event == "summary") | .ok and .recovered == 1' "$work/out" >/dev/null ||
    { echo "$label: the chip was not recovered and updated:" >&2; tail -n 5 "$work/out" >&2; exit 1; }
  local recovery in out
  # Seconds from the recovery's start line to its reboot phase.
  recovery=$(jq -r 'select((.event == "start" and .command == "recover") or (.phase == "reboot" and (has("serial") | not))) | .time' \
    "$work/out" | /usr/bin/python3 -c '
import sys, datetime
t = [datetime.datetime.strptime(line.strip(), "%Y-%m-%dT%H:%M:%S.%fZ") for line in sys.stdin if line.strip()]
print((t[-1] - t[0]).total_seconds())')
  read -r in out < <(sed -n 's/^vorlestan-sim: lpc-rom .* bytes-in=\([0-9]*\) bytes-out=\([0-9]*\).*/\1 \2/p' "$work/err")
  echo "$label $(awk '$1 == "tool" { print $2 }' "$work/tool") $recovery $in $out" >> "$work/times"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: > "$work/times"
for _ in $(seq "$runs"); do
  # The bus's own hub runs the image already: "already current" at once.
  run alone -s 40F584B0 -m 19 --version 2.13.0 --build 1234
  run beside -s 40F584B0 -m 19 --version 2.13.0 --build 1234 "${hubs[@]}"
done
awk -v baud=$baud '{ floor = ($4 + $5) * 10 / baud
  printf "%-6s tool %.3f s, recovery %.3f s, %d bytes in, %d out, floor %.3f s: %.3f x\n", $1, $2, $3, $4, $5,
         floor, $3 / floor }' "$work/times"
alone=$(awk '$1 == "alone" { print $2 }' "$work/times" | median)
beside=$(awk '$1 == "beside" { print $2 }' "$work/times" | median)
floor_ratio=$(awk -v baud=$baud '$1 == "alone" { print $3 / (($4 + $5) * 10 / baud) }' "$work/times" | median)
awk -v a="$alone" -v b="$beside" -v f="$floor_ratio" -v runs="$runs" 'BEGIN {
  printf "LPC recovery of 65536 bytes, medians of %d runs: alone %.3f s, beside 4 hubs %.3f s: %.3f x; ", runs, a, b, b / a
  printf "the recovery alone is %.3f x the line floor of its bytes\n", f }'
