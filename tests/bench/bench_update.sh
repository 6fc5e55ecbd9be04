#!/usr/bin/env bash
# Whole-command update figures, in a private network namespace: the time to
# update a 256 KiB firmware image over TCP/IP on the DATA path and on the UEI
# path with pooled packets, against the protocol's floor: the number of
# request-reply exchanges the DATA path needs times the raw TCP round trip to
# the same simulated device, measured in the same run.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${UPDATER_NETNS:-}" != 1 ]; then
  exec "$here/scripts/netns-run" env UPDATER_NETNS=1 bash "$0" "$build"
fi

work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT

size=262144
block=2048
loader=4096
head -c $size /dev/urandom > "$work/fw.bin"
head -c $loader /dev/urandom > "$work/ld.bin"
"$build/tools/birdtool/birdtool" -o "$work/fw.bird" --firmware "$work/fw.bin@0x8000" --loader "$work/ld.bin@0x2000" \
  --build 1234 --version 2.13.0 --model Dawnick --serial 40F5849A --embed-info 512 >/dev/null

"$build/tools/simdevice/vorlestan-sim" -t 10.200.0.2:0 -n 10.200.0.2 -s 40F5849A -m 19 --block-size $block \
  > "$work/port" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -n1 "$work/port")

update() {  # prints the tool's own "Update time" in seconds
  "$build/Updater" -U -d 40F5849A -f "$work/fw.bird" -m "$1" -i "$work/store" | sed -n 's/^Update time: \(.*\) sec$/\1/p'
}

# Exchanges of the DATA path: INIT, PREPARE + ceil(n/26) DATA + SUM for the
# loader, LOAD, then PREPARE and per chunk ceil(c/26) DATA + SUM + WRITE.
exchanges=$(( 1 + 1 + (loader + 25) / 26 + 1 + 1 + 1 + (size / block) * ((block + 25) / 26 + 2) ))

runs=3
for i in $(seq $runs); do
  rtt=$("$build/tests/bench/rtt_probe" 10.200.0.2 "$port" 3000)
  data=$(update 0)
  uei=$(update 1)
  awk -v rtt="$rtt" -v ex="$exchanges" -v data="$data" -v uei="$uei" -v i="$i" 'BEGIN {
    floor = ex * rtt / 1e6
    printf "run %d: raw round trip %.1f us, %d exchanges, floor %.3f s | DATA path %.3f s = %.2f x floor | UEI+pooled %.3f s, %.1f x faster than DATA\n",
      i, rtt, ex, floor, data, data / floor, uei, data / uei }'
done
