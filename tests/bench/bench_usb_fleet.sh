#!/usr/bin/env bash
# A bench of 8 hubs on one emulated USB bus updated by one
# -U --all --jobs 8, against one hub alone on such a bus updated by -U -d,
# measured in the same run. Both send the same generic image with --force
# and without verification. Each form is timed twice: from outside, with the
# simulated bus coming up and going (the emulation's own cost, which grows
# with the number of devices on the bus), and the tool's process alone.
# RUNS runs of each; the medians are reported.
#
# Usage: bench_usb_fleet.sh [BUILD] [RUNS]. Wall times do not depend much on
# where the processes run, so PLACE (see run-all.sh) is ignored.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-3}
here=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${UPDATER_NETNS:-}" != 1 ]; then
  exec "$here/scripts/netns-run" env UPDATER_NETNS=1 bash "$0" "$build" "$runs"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sim=$build/tools/simdevice/vorlestan-sim
updater=$build/Updater

head -c 4096 /dev/urandom > "$work/ld.bin"
head -c 65536 /dev/urandom > "$work/fw.bin"
"$build/tools/birdtool/birdtool" -o "$work/generic.bird" --firmware "$work/fw.bin@0x8000" \
  --loader "$work/ld.bin@0x2000" --build 1234 --version 2.13.0 --model Dawnick \
  --serial-offset 0x8010 --descriptor-offset 0x8100 --embed-info 512 >/dev/null
extras=()
for i in $(seq 1 7); do extras+=(--usb-extra "$(printf '00ABCD%02X' "$i"):19"); done

# run LABEL SIM-ARGS... -- UPDATER-ARGS...: one timed run; appends
# "LABEL outside tool" (seconds) to the results.
run() {
  local label=$1
  shift
  local simargs=()
  while [ "$1" != -- ]; do simargs+=("$1"); shift; done
  shift
  rm -rf "$work/store"
  local start end
  start=$(date +%s.%N)
  timeout -k 5 300 "$sim" --usb "${simargs[@]}" -- /usr/bin/time -f "tool %e" -o "$work/tool" \
    "$updater" "$@" -f "$work/generic.bird" -i "$work/store" -u http://127.0.0.1:9/cgi/u --force --no-verify \
    > "$work/out" 2>&1 || { echo "$label failed:" >&2; tail -n 20 "$work/out" >&2; exit 1; }
  end=$(date +%s.%N)
  echo "$label $(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }') $(awk '$1 == "tool" { print $2 }' "$work/tool")" \
    >> "$work/times"
}
: > "$work/times"
for _ in $(seq "$runs"); do
  run one -s 00ABCD00 -m 19 -- -U -d 00ABCD00
  run fleet -s 00ABCD00 -m 19 "${extras[@]}" -- -U --all --jobs 8
  grep -q '^Updated 8, already current 0, failed 0, skipped 0$' "$work/out" ||
    { echo "the bench did not update all 8:" >&2; tail -n 25 "$work/out" >&2; exit 1; }
done
# The bus alone, with nothing run under it: what the emulation adds.
for _ in $(seq "$runs"); do
  for form in "one -s 00ABCD00 -m 19" "fleet -s 00ABCD00 -m 19 ${extras[*]}"; do
    read -r label args <<<"$form"
    start=$(date +%s.%N)
    # shellcheck disable=SC2086
    "$sim" --usb $args -- true 2>/dev/null
    end=$(date +%s.%N)
    echo "bus_$label $(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }') 0" >> "$work/times"
  done
done

awk '
  function median(list, n,    v, i, j, s) {
    split(list, v, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { s = v[j]; v[j] = v[j - 1]; v[j - 1] = s }
    return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  { outside[$1] = outside[$1] " " $2; tool[$1] = tool[$1] " " $3; n[$1]++ }
  END {
    o1 = median(outside["one"], n["one"]); o8 = median(outside["fleet"], n["fleet"])
    t1 = median(tool["one"], n["one"]); t8 = median(tool["fleet"], n["fleet"])
    b1 = median(outside["bus_one"], n["bus_one"]); b8 = median(outside["bus_fleet"], n["bus_fleet"])
    printf "USB bench, 8 hubs on one emulated bus, -U --all --jobs 8 against one hub -U -d (medians of %d runs)\n", n["one"]
    printf "  tool alone:   one hub %.2f s, 8 hubs %.2f s: %.2f x one hub\n", t1, t8, t8 / t1
    printf "  with the bus: one hub %.2f s, 8 hubs %.2f s: %.2f x one hub\n", o1, o8, o8 / o1
    printf "  the emulated bus alone coming up and going: 1 hub %.2f s, 8 hubs %.2f s\n", b1, b8
  }' "$work/times"
