#!/usr/bin/env bash
# Fleet runs against their baselines, measured in the same run, in a private
# network namespace:
#   TCP/IP: 16 simulated devices updated with a 64 KiB generic image by one
#     -U --all -t TCP --jobs 16, and by one -U --devices (which has no
#     discovery to wait out), against one device's single -U and against 16
#     single -U runs one after the other (the UEI path with pooled packets,
#     as -U uses by default). Targets: the fleet within 2x one device's
#     time, and at least 5x faster than the loop;
#   USB: 8 devices on one emulated bus updated by one -U --all --jobs 8,
#     against one device alone on such a bus.
# Every run sends the same generic image with --force and without
# verification, so each device does the same work in every form. The CPU
# time (user + system) of the tool is given per device as well.
#
# Usage: bench_fleet.sh [BUILD]. Wall times do not depend much on where the
# processes run, so PLACE (see run-all.sh) is ignored.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${UPDATER_NETNS:-}" != 1 ]; then
  exec "$here/scripts/netns-run" env UPDATER_NETNS=1 bash "$0" "$build"
fi

work=$(mktemp -d)
# The runs' device locks outside the store stay within this benchmark.
export XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_RUNTIME_DIR"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
sim=$build/tools/simdevice/vorlestan-sim
updater=$build/Updater

head -c 4096 /dev/urandom > "$work/ld.bin"
head -c 262144 /dev/urandom > "$work/fw.bin"
"$build/tools/birdtool/birdtool" -o "$work/generic.bird" --firmware "$work/fw.bin@0x8000" \
  --loader "$work/ld.bin@0x2000" --build 1234 --version 2.13.0 --model Dawnick \
  --serial-offset 0x8010 --descriptor-offset 0x8100 --embed-info 512 >/dev/null
head -c 65536 "$work/fw.bin" > "$work/fw64.bin"
"$build/tools/birdtool/birdtool" -o "$work/generic64.bird" --firmware "$work/fw64.bin@0x8000" \
  --loader "$work/ld.bin@0x2000" --build 1234 --version 2.13.0 --model Dawnick \
  --serial-offset 0x8010 --descriptor-offset 0x8100 --embed-info 512 >/dev/null

serials=()
for i in $(seq 0 15); do serials+=("$(printf '40F584%02X' $((0x10 + i)))"); done
for s in "${serials[@]}"; do
  "$sim" -t 10.200.0.2:0 -n 10.200.0.2 -s "$s" -m 19 --version 2.12.4 --build 1100 > "$work/port.$s" &
  pids+=($!)
done
for s in "${serials[@]}"; do
  for _ in $(seq 50); do [ -s "$work/port.$s" ] && break; sleep 0.1; done
done

# timed LABEL COMMAND...: appends "LABEL wall user system" (seconds) to the results.
timed() {
  local label=$1
  shift
  /usr/bin/time -f "$label %e %U %S" -a -o "$work/times" "$@" > "$work/out.$label" 2>&1 ||
    { echo "$label failed:" >&2; tail -n 20 "$work/out.$label" >&2; exit 1; }
}
: > "$work/times"
# The device refuses connections for a second after its reboot.
timed one_tcp "$updater" -U -d "${serials[0]}" -f "$work/generic64.bird" -i "$work/store" -u http://127.0.0.1:9/cgi/u
sleep 1.2
timed fleet_tcp "$updater" -U --all -t TCP --jobs 16 --force --no-verify -f "$work/generic64.bird" \
  -i "$work/store" -u http://127.0.0.1:9/cgi/u
grep -q '^Updated 16, already current 0, failed 0, skipped 0$' "$work/out.fleet_tcp" ||
  { echo "fleet over TCP/IP did not update all 16:" >&2; tail -n 25 "$work/out.fleet_tcp" >&2; exit 1; }
sleep 1.2
# The same without the discovery's wait for the last reply.
list=$(IFS=,; echo "${serials[*]}")
timed devices_tcp "$updater" -U --devices "$list" --jobs 16 --force --no-verify -f "$work/generic64.bird" \
  -i "$work/store" -u http://127.0.0.1:9/cgi/u
grep -q '^Updated 16, already current 0, failed 0, skipped 0$' "$work/out.devices_tcp" ||
  { echo "fleet over TCP/IP did not update all 16:" >&2; tail -n 25 "$work/out.devices_tcp" >&2; exit 1; }
sleep 1.2
cat > "$work/sequential.sh" <<EOS
for s in ${serials[*]}; do
  "$updater" -U -d "\$s" -f "$work/generic64.bird" -i "$work/store" -u http://127.0.0.1:9/cgi/u || exit 1
done
EOS
timed sequential_tcp bash "$work/sequential.sh"

usb_extras=()
for i in $(seq 1 7); do usb_extras+=(--usb-extra "$(printf '00ABCD%02X' "$i"):19"); done
timed one_usb "$sim" --usb -s 00ABCD00 -m 19 -- "$updater" -U -d 00ABCD00 -f "$work/generic.bird" \
  -i "$work/store" -u http://127.0.0.1:9/cgi/u
timed fleet_usb "$sim" --usb -s 00ABCD00 -m 19 "${usb_extras[@]}" -- "$updater" -U --all --jobs 8 --force --no-verify \
  -f "$work/generic.bird" -i "$work/store" -u http://127.0.0.1:9/cgi/u
grep -q '^Updated 8, already current 0, failed 0, skipped 0$' "$work/out.fleet_usb" ||
  { echo "fleet over USB did not update all 8:" >&2; tail -n 25 "$work/out.fleet_usb" >&2; exit 1; }

awk '
  { wall[$1] = $2; cpu[$1] = $3 + $4 }
  END {
    r1 = wall["fleet_tcp"] / wall["one_tcp"]; r2 = wall["sequential_tcp"] / wall["fleet_tcp"]
    d1 = wall["devices_tcp"] / wall["one_tcp"]; d2 = wall["sequential_tcp"] / wall["devices_tcp"]
    printf "TCP/IP, 16 devices, 64 KiB image, targets <= 2 x one device and >= 5 x faster than 16 single runs:\n"
    printf "  one device %.2f s; 16 single runs %.2f s\n", wall["one_tcp"], wall["sequential_tcp"]
    printf "  --devices --jobs 16: %.2f s (%.2f x one device: %s; %.1f x faster: %s)\n", wall["devices_tcp"],
      d1, (d1 <= 2 ? "met" : "NOT met"), d2, (d2 >= 5 ? "met" : "NOT met")
    printf "  --all -t TCP --jobs 16: %.2f s (%.2f x one device: %s; %.1f x faster: %s; discovery listens until 2 s pass without a reply)\n",
      wall["fleet_tcp"], r1, (r1 <= 2 ? "met" : "NOT met"), r2, (r2 >= 5 ? "met" : "NOT met")
    printf "TCP/IP CPU per device: fleet %.3f s, single run %.3f s, 16 single runs %.3f s\n",
      cpu["fleet_tcp"] / 16, cpu["one_tcp"], cpu["sequential_tcp"] / 16
    printf "USB, 8 devices on one bus: one device %.2f s; --all --jobs 8 %.2f s (%.2f x one device)\n",
      wall["one_usb"], wall["fleet_usb"], wall["fleet_usb"] / wall["one_usb"]
    printf "USB CPU per device (tool and simulated bus together): fleet %.3f s, one device %.3f s\n",
      cpu["fleet_usb"] / 8, cpu["one_usb"]
  }' "$work/times"
