#!/usr/bin/env bash
# Body of the demo; runs inside the namespace made by demo.sh.
set -euo pipefail
build=$1
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

show() {
  echo
  echo "\$ Updater $*"
  "$build/Updater" "$@" -i "$work/quenmark" || echo "(exit status $?)"
}

serial=40F5849A
sim="$build/tools/simdevice/vorlestan-sim"

# Simulated devices on the namespace's two addresses: two hubs, and a routing
# device with two modules on its I2C bus.
start_sim() {
  "$sim" "$@" > "$work/sim.$#.$RANDOM" &
  pids+=($!)
}
start_sim -t 10.200.0.2:0 -n 10.200.0.2 -s $serial -m 19 --version 2.11.0 --build 1200 --name "Bench A"
start_sim -t 10.200.0.2:0 -n 10.200.0.2 -s 40F5849B -m 17 --version 2.12.4 --build 1234 --name "Bench B"
start_sim -t 10.200.0.1:0 -n 10.200.0.1 -s D272031D -m 21 -a 4 --name "Router" \
  --bus-module 0x10:2181F0EE:19 --bus-module 0x12:2181F0EF:19
sleep 0.3

# A catalogue for the update-server double: two builds of a device.
cat_dir="$work/catalogue/$serial"
mkdir -p "$cat_dir"
head -c 262144 /dev/urandom > "$work/firmware.bin"
head -c 4096 /dev/urandom > "$work/loader.bin"
for b in 1200:2.11.0 1234:2.12.4; do
  "$build/tools/birdtool/birdtool" -o "$cat_dir/${b%%:*}.bird" --build "${b%%:*}" --version "${b##*:}" \
    --model Dawnick --firmware "$work/firmware.bin@0x8000" --loader "$work/loader.bin@0x2000" \
    --serial-offset 0x8010 --descriptor-offset 0x8100 --embed-info 512 >/dev/null
done
printf '1234\nFW-2-12-4\n' > "$cat_dir/latest"
printf '1200;2.11.0\n1234;2.12.4\n' > "$cat_dir/builds.txt"
echo "eyJhbGciOiJub25lIn0.eyJzbiI6IjQwRjU4NDlBIn0.c2lnbmF0dXJl" > "$cat_dir/jwt"

"$build/tools/update-server/update-server" --catalogue "$work/catalogue" > "$work/server.port" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/server.port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(head -n1 "$work/server.port")/cgi/u"

show -D -t TCP
show -D -r D272031D -t TCP
show -B -d $serial -u "$url"
show -G -d $serial -u "$url"
show -L -d $serial
show -C -f "$work/quenmark/updater/$serial/1234.bird"
show -U -d $serial -u "$url"
show -D -t TCP
show -I -d $serial
show -J -d $serial -u "$url"

# The same over USB: two hubs on an emulated bus (umockdev) that the tool
# reaches through libusb as it would real ones; the update takes the hub
# through its loader, off the bus and back.
usb_serial=0012ABCD
cat > "$work/usb.sh" <<USB
set -u
show() { echo; echo "\\\$ Updater \$*"; "$build/Updater" "\$@" -i "$work/quenmark" || echo "(exit status \$?)"; }
show -D
show -U -d $usb_serial -f "$cat_dir/1234.bird"
show -D -t USB
USB
echo
echo "== The same over emulated USB (vorlestan-sim --usb)"
"$sim" --usb -s $usb_serial -m 19 --version 2.11.0 --build 1200 --name "USB A" \
  --usb-extra 0012ABCE:17 -- bash "$work/usb.sh" 2> >(grep -v '^vorlestan-sim: usb ' >&2)
