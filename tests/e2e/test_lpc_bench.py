"""An LPC chip in its boot ROM beside the emulated USB bench: the ROM on a
pseudo-terminal named by a link, and the hub the chip boots into plugged
into the bus when the recovery starts its firmware."""
import os
import re
import subprocess

import pytest

from conftest import NO_SERVER, SIM, UPDATER, map_fingerprint
from test_net_update import bird
from test_recovery import BUILD, image, write_bird
from test_usb_bench import ports_listing, run_bus

HUB = 0x40F5849A
CHIP = 0x40F5849C
UID = (1, 2, 3, 4)
# What the chip's flash announces once recovered (birdtool's record).
INFO_OFFSET = 512
FIRMWARE = image(9000, seed=9)


def recovery_catalogue(root, serial=CHIP, uid=UID):
    """The chip's recovery build, with a firmware-info record the booted hub
    reports, and the server's map from its fingerprint to it."""
    device = root / ("%08X" % serial)
    os.makedirs(device, exist_ok=True)
    write_bird(device / f"{BUILD}.bird", [(0, FIRMWARE)], serial=serial, fingerprint=uid,
               extra=["--model", "Dawnick", "--embed-info", str(INFO_OFFSET)])
    (device / "latest").write_text(f"{BUILD}\nFW\n")
    (device / "builds.txt").write_text(f"{BUILD};1.2.3\n")
    map_fingerprint(root, uid, serial, BUILD)


def lpc_lines(summary):
    return [line for line in summary if line.startswith("lpc-rom ")]


def test_a_recovered_lpc_chip_boots_into_a_hub_that_takes_updates(tmp_path, store, server_factory):
    recovery_catalogue(tmp_path / "catalogue")
    server = server_factory()
    update = bird(tmp_path / "fw.bird")
    link, flash = tmp_path / "lpc0", tmp_path / "flash.bin"
    ports = f"/usr/bin/python3 {tmp_path / 'ports.py'}"
    store_arg = f"-i {store}"
    # The other hub is updated and restarts before the recovery, as in a
    # fleet run: the chip's hub must still reach the bus after that.
    script = (f"{UPDATER} -N -s {link} {store_arg}; "
              f"{UPDATER} -U -d {HUB:08X} -f {update} -u {NO_SERVER} {store_arg}; echo \"updated=$?\"; "
              f"{ports}; echo ---; "
              f"{UPDATER} -U -t RECOVER -s {link} -u {server.url} {store_arg}; echo \"recovered=$?\"; "
              # The chip takes a moment from G to its USB connect.
              f"for i in $(seq 100); do {ports} | grep -q ' 1-5$' && break; sleep 0.1; done; "
              f"{ports}; {UPDATER} -D -t USB {store_arg}; "
              f"{UPDATER} -U -d {CHIP:08X} -f {update} -u {NO_SERVER} --verify {store_arg}; echo \"chip=$?\"")
    status, out, summary, err = run_bus(
        tmp_path,
        ["-s", "%08X" % HUB, "-m", "19",
         "--lpc-rom", f"{link}:uid=1,2,3,4:reboot-serial={CHIP:08X}:port=1-5:flash={flash}"],
        script, timeout=300)
    assert status == 0, (out, err, summary)
    before, after = out.split("---\n")
    assert "[ 00000001 00000002 00000003 00000004 ]\n" in before, before
    assert "updated=0" in before, (before, err)
    # Nothing at the hub's port while the chip sits in its boot ROM.
    assert [line for line in ports_listing(before) if "1-5" in line] == [], before
    assert "recovered=0" in after, (after, err)
    # The chip boots what was flashed: at its port, with the recovered build,
    # and it takes an update like any hub.
    assert "usb 24ff:0013 1-5" in ports_listing(after), after
    assert re.search(r"^    %08X .* 1\.2\.3 \(\s*%d\)" % (CHIP, BUILD), after, re.M), after
    assert "Verified: %08X runs 2.13.0 (1234)" % CHIP in after, after
    assert "chip=0" in after, (after, err)
    with open(flash, "rb") as f:
        flashed = f.read()
    assert flashed[:INFO_OFFSET] == FIRMWARE[:INFO_OFFSET]
    assert flashed[INFO_OFFSET:INFO_OFFSET + 8] == b"VLFWINFO"
    assert flashed[INFO_OFFSET + 17:len(FIRMWARE)] == FIRMWARE[INFO_OFFSET + 17:]
    # Plugged in at G, back after LOAD and after REBOOT; the ROM's link gone.
    [line] = lpc_lines(summary)
    assert re.fullmatch(rf"lpc-rom {link} bytes-in=[1-9]\d* bytes-out=[1-9]\d* lost=0 resends=0 jumped=1 "
                        rf"hub={CHIP:08X} port=1-5 enumerations=3", line), summary
    assert summary.index(line) < min(i for i, s in enumerate(summary) if s.startswith("usb ")), summary
    assert not os.path.lexists(link)


# lpc-rom's own identifier words, when uid= is not given.
DEFAULT_UID = (0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978)


def test_defaults_a_chip_without_a_hub_and_the_lowest_free_port(tmp_path, store):
    bare, chip = tmp_path / "bare", tmp_path / "chip"
    recovery = write_bird(tmp_path / "r.bird", [(0x1000, image(3000))], fingerprint=DEFAULT_UID)
    ports = f"/usr/bin/python3 {tmp_path / 'ports.py'}"
    script = (f"{UPDATER} -N -s {bare} -i {store}; {UPDATER} -N -s {chip} -i {store}; "
              f"{UPDATER} -U -t RECOVER -s {bare} -f {recovery} -u {NO_SERVER} -i {store}; echo \"recovered=$?\"; "
              f"sleep 0.5; {ports}")
    status, out, summary, err = run_bus(
        tmp_path, ["-s", "%08X" % HUB, "-m", "19", "--imx-rom", ":uid=5,6,7,8",
                   "--lpc-rom", str(bare), "--lpc-rom", f"{chip}:uid=9,10,11,12:reboot-serial={CHIP:08X}"],
        script)
    assert status == 0, (out, err, summary)
    fingerprints = re.findall(r"^\[ .* \]$", out, re.M)
    assert fingerprints == ["[ %08X %08X %08X %08X ]" % DEFAULT_UID, "[ 00000009 0000000A 0000000B 0000000C ]"]
    assert "recovered=0" in out, (out, err)
    # Without reboot-serial, G only ends the ROM; the other chip's hub waits
    # for its own G at the lowest port nobody else took.
    assert ports_listing(out) == sorted(["usb 24ff:0013 1-1", "usb 1fc9:0130 1-2", "hidraw 1-2"]), out
    bare_line, chip_line = lpc_lines(summary)
    assert re.fullmatch(rf"lpc-rom {bare} bytes-in=[1-9]\d* bytes-out=[1-9]\d* lost=0 resends=0 jumped=1",
                        bare_line), summary
    assert re.fullmatch(rf"lpc-rom {chip} bytes-in=[1-9]\d* bytes-out=[1-9]\d* lost=0 resends=0 jumped=0 "
                        rf"hub={CHIP:08X} port=1-3 enumerations=0", chip_line), summary
    assert not os.path.lexists(bare) and not os.path.lexists(chip)


@pytest.mark.parametrize("value", [
    "", ":uid=1,2,3,4", "{link}:uid=1,2,3", "{link}:port=1-3", "{link}:model=20",
    "{link}:reboot-serial=40F5849C:model=0", "{link}:reboot-serial=XYZ", "{link}:reboot-serial=40F5849C:port=1-0",
    "{link}:erase-ms=-1", "{link}:flash=", "{link}:fast",
])
def test_a_malformed_lpc_rom_value_is_refused(tmp_path, value):
    proc = subprocess.run([SIM, "--usb", "--lpc-rom", value.format(link=tmp_path / "l"), "--", "true"],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert proc.returncode == 1 and b"bad option value" in proc.stderr, proc
    assert not os.path.lexists(tmp_path / "l")


def test_a_link_is_made_only_on_a_free_path_and_with_the_bus(tmp_path):
    taken = tmp_path / "taken"
    taken.write_text("mine\n")
    proc = subprocess.run([SIM, "--usb", "--lpc-rom", str(taken), "--", "true"], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    assert proc.returncode == 1 and b"cannot make the link" in proc.stderr, proc
    assert taken.read_text() == "mine\n"
    proc = subprocess.run([SIM, "--lpc-rom", str(tmp_path / "l")], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60)
    assert proc.returncode == 1 and b"--lpc-rom goes with --usb" in proc.stderr, proc
    assert not os.path.lexists(tmp_path / "l")
