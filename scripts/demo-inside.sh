#!/usr/bin/env bash
# Body of the demo; runs inside the namespace made by demo.sh.
set -euo pipefail
build=$1
work=$(mktemp -d)
# Locks that keep two runs off one device stay within the demo.
export XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_RUNTIME_DIR"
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

# Boot-ROM recovery through the LPC boot-ROM double on a pseudo-terminal: the
# chip's identifier, then a reinstall of the recovery build the server names
# for it. Images for this path are encoded with the chip's identifier and end
# with a firmware block of 4 bytes, which marks the end and is not written.
echo
echo "== Boot-ROM recovery (lpc-rom)"
lpc_serial=00ABCDEF
mkdir -p "$work/catalogue/$lpc_serial" "$work/catalogue/recovery"
head -c 65536 /dev/urandom > "$work/lpc-firmware.bin"
printf 'END.' > "$work/lpc-end.bin"
"$build/tools/birdtool/birdtool" -o "$work/catalogue/$lpc_serial/77.bird" --build 77 --version 1.2.3 \
  --serial $lpc_serial --firmware "$work/lpc-firmware.bin@0" --firmware "$work/lpc-end.bin@0x10000" \
  --fingerprint 11,22223333,DEADBEEF,4 >/dev/null
printf '77\nFW-1-2-3\n' > "$work/catalogue/$lpc_serial/latest"
printf '77;1.2.3\n' > "$work/catalogue/$lpc_serial/builds.txt"
printf '%s\n77\n' $lpc_serial > "$work/catalogue/recovery/00000011_22223333_DEADBEEF_00000004"
# A chip stays synchronised until reset; the tool finds it so, and the
# fingerprint and the reinstall run one after the other on the same chip.
: > "$work/lpc.port"
"$build/tools/lpc-rom/lpc-rom" --device-id 0x11,0x22223333,0xDEADBEEF,0x4 --flash "$work/lpc-flash.bin" \
  > "$work/lpc.port" 2> "$work/lpc.stats" &
lpc=$!
pids+=($lpc)
for _ in $(seq 50); do [ -s "$work/lpc.port" ] && break; sleep 0.1; done
lpc_port=$(head -n1 "$work/lpc.port")
show -N -s "$lpc_port"
show -U -t RECOVER -s "$lpc_port" -u "$url"
kill $lpc; wait $lpc 2>/dev/null || true
if cmp -s -n 65536 "$work/lpc-firmware.bin" "$work/lpc-flash.bin"; then
  echo "(the double's flash now holds the decoded image)"
else
  echo "(the double's flash does NOT hold the image)"
fi

# The i.MX RT1050 path through the SDP boot-ROM double's USB HID face: a
# liveloader from the default recovery image (serial DEADDEAD) goes into RAM
# and is started; it comes up on the emulated bus as the simulated device,
# whose unique identifier is the fingerprint.
echo
echo "== Boot-ROM recovery (sdp-rom, USB HID)"
imx_serial=00C0FFEE
mkdir -p "$work/catalogue/DEADDEAD" "$work/catalogue/$imx_serial"
head -c 3000 /dev/urandom > "$work/liveloader.bin"
head -c 256 /dev/urandom > "$work/liveloader-fw.bin"
"$build/tools/birdtool/birdtool" -o "$work/catalogue/DEADDEAD/5.bird" --build 5 --version 1.0.0 --serial DEADDEAD \
  --loader "$work/liveloader.bin@0x20000000" --loader-address 0x20000400 \
  --firmware "$work/liveloader-fw.bin@0x60000000" >/dev/null
printf '5\nFW-1-0-0\n' > "$work/catalogue/DEADDEAD/latest"
printf '5;1.0.0\n' > "$work/catalogue/DEADDEAD/builds.txt"
head -c 65536 /dev/urandom > "$work/imx-firmware.bin"
"$build/tools/birdtool/birdtool" -o "$work/catalogue/$imx_serial/88.bird" --build 88 --version 1.2.3 \
  --serial $imx_serial --firmware "$work/imx-firmware.bin@0x60002000" >/dev/null
printf '88\nFW-1-2-3\n' > "$work/catalogue/$imx_serial/latest"
printf '88;1.2.3\n' > "$work/catalogue/$imx_serial/builds.txt"
printf '%s\n88\n' $imx_serial > "$work/catalogue/recovery/31323334_21222324_11121314_0A0B0C0D"
cat > "$work/imx.sh" <<IMX
set -u
show() { echo; echo "\\\$ Updater \$*"; "$build/Updater" "\$@" -i "$work/quenmark" || echo "(exit status \$?)"; }
show -\$1 -s USB -u "$url"
IMX
for step in N "U -t RECOVER"; do
  # A freshly reset chip each time, as after pressing its reset button.
  "$build/tools/sdp-rom/sdp-rom" --hid --jump-sim DEADDEAD --jump-uid 0x0A0B0C0D,0x11121314,0x21222324,0x31323334 \
    -- bash "$work/imx.sh" "$step"
done

# A bench: three hubs on TCP/IP (one of them fails its transfer: its sums
# never match) and two on the emulated USB bus, each set updated in one run
# with verification, then every device's last record, then the TCP/IP run
# again as JSON, its summary cut down by a one-line filter.
echo
echo "== A bench of devices (-U --all)"
# Only the bench's devices from here on.
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
wait "${pids[@]}" 2>/dev/null || true
pids=()
head -c 65536 /dev/urandom > "$work/bench-fw.bin"
"$build/tools/birdtool/birdtool" -o "$work/generic.bird" --build 1234 --version 2.13.0 --model Dawnick \
  --firmware "$work/bench-fw.bin@0x8000" --loader "$work/loader.bin@0x2000" \
  --serial-offset 0x8010 --descriptor-offset 0x8100 --embed-info 512 >/dev/null
start_sim -t 10.200.0.2:0 -n 10.200.0.2 -s 40F58410 -m 19 --version 2.12.4 --build 1100 --name "Bench 1"
start_sim -t 10.200.0.2:0 -n 10.200.0.2 -s 40F58411 -m 19 --version 2.12.4 --build 1100 --name "Bench 2"
start_sim -t 10.200.0.2:0 -n 10.200.0.2 -s 40F58412 -m 19 --version 2.12.4 --build 1100 --name "Bench 3" \
  --wrong-sum=1000
sleep 0.3
# The same filter as in the README.
export BENCH_FILTER='select(.event == "summary") | .devices[] | "\(.serial) \(.result) \(.reason // "")"'
export BENCH_BUILD=$build BENCH_WORK=$work
cat > "$work/bench.sh" <<'BENCH'
set -u
show() { echo; echo "\$ Updater $*"; "$BENCH_BUILD/Updater" "$@" -i "$BENCH_WORK/quenmark" || echo "(exit status $?)"; }
show -U --all -t TCP --verify -f "$BENCH_WORK/generic.bird"
show -U --all --verify -f "$BENCH_WORK/generic.bird"
show --history
echo
echo "\$ Updater -U --all -t TCP --verify -f generic.bird --json | jq -r '$BENCH_FILTER'"
"$BENCH_BUILD/Updater" -U --all -t TCP --verify -f "$BENCH_WORK/generic.bird" -i "$BENCH_WORK/quenmark" --json |
  jq -r "$BENCH_FILTER"
BENCH
"$sim" --usb -s 0012ABD0 -m 19 --version 2.12.4 --build 1100 --usb-extra 0012ABD1:19 \
  -- bash "$work/bench.sh" 2> >(grep -v '^vorlestan-sim: usb ' >&2)

# A bench that heals itself: a hub falls into its i.MX boot ROM at the end of
# its update (after REBOOT it comes back as a boot ROM at its own port). The
# plain run says where the hub is and the command that brings it back; the
# run with --recover recovers it as the device its fingerprint names, waits
# for it, and updates it like the others.
echo
echo "== A hub that falls into its boot ROM (-U --all --recover)"
heal_serial=40F58420
mkdir -p "$work/catalogue/$heal_serial"
head -c 8000 /dev/urandom > "$work/heal-fw.bin"
# With the record that names its build, which the recovered hub then reports.
"$build/tools/birdtool/birdtool" -o "$work/catalogue/$heal_serial/90.bird" --build 90 --version 1.2.3 \
  --serial $heal_serial --model Dawnick --embed-info 512 --firmware "$work/heal-fw.bin@0x60002000" >/dev/null
printf '90\nFW-1-2-3\n' > "$work/catalogue/$heal_serial/latest"
printf '90;1.2.3\n' > "$work/catalogue/$heal_serial/builds.txt"
# The simulated hub's unique identifier, in the order the fingerprint has it.
printf '%s\n90\n' $heal_serial > "$work/catalogue/recovery/D0E0F000_90A0B0C0_50607080_10203040"
# The bench scene stopped the first server; this one reads the catalogue as it is now.
: > "$work/server2.port"
"$build/tools/update-server/update-server" --catalogue "$work/catalogue" > "$work/server2.port" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/server2.port" ] && break; sleep 0.1; done
export HEAL_URL="http://127.0.0.1:$(head -n1 "$work/server2.port")/cgi/u"
cat > "$work/heal.sh" <<'HEAL'
set -u
show() { echo; echo "\$ Updater $*"; "$BENCH_BUILD/Updater" "$@" -i "$BENCH_WORK/quenmark" || echo "(exit status $?)"; }
show -U --all --verify-timeout 5 -f "$BENCH_WORK/generic.bird" -u "$HEAL_URL"
show -U --all --recover -f "$BENCH_WORK/generic.bird" -u "$HEAL_URL"
show --history -d 40F58420
HEAL
"$sim" --usb -s $heal_serial -m 19 --version 2.12.4 --build 1100 --usb-port 1-2.3 --usb-rom-after reboot \
  --usb-extra 40F58421:19 -- bash "$work/heal.sh" 2> >(grep -v '^vorlestan-sim: ' >&2)
