"""The emulated USB bench: hubs and i.MX boot ROMs side by side on one bus,
each at its own port path, as the host's libusb, hidapi and Updater see
them."""
import re
import subprocess
import sys

import os

import pytest

from conftest import NO_SERVER, SIM, UPDATER, map_fingerprint
from test_net_update import bird
from test_recovery import (BUILD, IMX_FW_ADDRESS, LIVELOADER, LIVELOADER_ADDRESS, LIVELOADER_START, UID, dumped,
                           image, imx_catalogue, write_bird)

# Lists what libusb and the hidraw nodes show of the bus: one line per USB
# device (vendor:product and port path from libusb_get_port_numbers) and one
# per hidraw node (the port path of the USB device it hangs from).
PORTS_SCRIPT = r'''
import ctypes, glob, os
lib = ctypes.CDLL("libusb-1.0.so.0")
ctx = ctypes.c_void_p()
assert lib.libusb_init(ctypes.byref(ctx)) == 0
devices = ctypes.POINTER(ctypes.c_void_p)()
n = lib.libusb_get_device_list(ctx, ctypes.byref(devices))
class Descriptor(ctypes.Structure):
    _fields_ = [("head", ctypes.c_uint8 * 8), ("idVendor", ctypes.c_uint16), ("idProduct", ctypes.c_uint16),
                ("rest", ctypes.c_uint8 * 6)]
for i in range(n):
    device = ctypes.c_void_p(devices[i])
    d = Descriptor()
    lib.libusb_get_device_descriptor(device, ctypes.byref(d))
    ports = (ctypes.c_uint8 * 8)()
    k = lib.libusb_get_port_numbers(device, ports, 8)
    print("usb %04x:%04x %d-%s" % (d.idVendor, d.idProduct, lib.libusb_get_bus_number(device),
                                   ".".join(str(ports[j]) for j in range(k))))
for raw in glob.glob(os.environ["UMOCKDEV_DIR"] + "/sys/class/hidraw/*"):
    if os.path.exists(raw):
        print("hidraw", os.path.realpath(raw).split("/")[-5])
'''

UID_B = (0x0B0B0001, 0x0B0B0002, 0x0B0B0003, 0x0B0B0004)


def words(uid):
    return ",".join("0x%X" % w for w in uid)


def fingerprint_line(uid):
    return "[ %08X %08X %08X %08X ]" % tuple(reversed(uid))


def run_bus(tmp_path, sim_args, script, timeout=180):
    """Runs the shell script under a bus of vorlestan-sim --usb; status, stdout,
    the simulator's summary lines and the rest of stderr."""
    (tmp_path / "ports.py").write_text(PORTS_SCRIPT)
    cmd = [SIM, "--usb", *sim_args, "--", "sh", "-c", script]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, start_new_session=True)
    err = proc.stderr.decode()
    sys.stderr.write(err)
    summary = re.findall(r"^vorlestan-sim: (.*)$", err, re.M)
    return proc.returncode, proc.stdout.decode(), summary, re.sub(r"^vorlestan-sim: .*\n", "", err, flags=re.M)


def ports_listing(out):
    return sorted(line for line in out.splitlines() if line.startswith(("usb ", "hidraw ")))


def test_hubs_and_boot_roms_share_a_bus_each_at_its_port(tmp_path, store, server_factory):
    imx_catalogue(tmp_path / "catalogue", image(1024))
    server = server_factory()
    updater = f"{UPDATER} -N -s USB -u {server.url} -i {store}"
    ports = f"/usr/bin/python3 {tmp_path / 'ports.py'}"
    status, out, summary, err = run_bus(
        tmp_path,
        ["-s", "40F5849A", "-m", "17", "--usb-extra", "40F5849B:19:port=1-2.3",
         "--imx-rom", f"1-2.4:uid={words(UID)}:ram-dump={tmp_path / 'ram-a.bin'}",
         "--imx-rom", f":uid={words(UID_B)}"],
        f"{ports}; echo ---; {updater}; {updater}; echo ---; {ports}")
    assert status == 0, (out, err, summary)
    before, updates, after = out.split("---\n")
    # Port paths as given; the ROM without one takes the lowest port nobody
    # asked for (1-1 is the main hub's, 1-2 the plain hub above 1-2.3 and 1-2.4).
    assert ports_listing(before) == sorted([
        "usb 24ff:0011 1-1", "usb 24ff:0013 1-2.3", "usb 0bad:001b 1-2",
        "usb 1fc9:0130 1-2.4", "usb 1fc9:0130 1-3", "hidraw 1-2.4", "hidraw 1-3"]), before
    # Each -N finds one boot ROM and leaves its chip in the loader: the two
    # runs give the two chips' own fingerprints.
    assert sorted(re.findall(r"^\[ .* \]$", updates, re.M)) == sorted([fingerprint_line(UID), fingerprint_line(UID_B)])
    # The loaders came up where their ROMs were; no ROM is left.
    assert ports_listing(after) == sorted([
        "usb 24ff:0011 1-1", "usb 24ff:0013 1-2.3", "usb 0bad:001b 1-2",
        "usb 24ff:0013 1-2.4", "usb 24ff:0013 1-3"]), after
    roms = [line for line in summary if line.startswith("imx-rom ")]
    assert len(roms) == 2 and all("jump=0x20000400" in r and "loader-resets=1" in r for r in roms), summary
    assert dumped(tmp_path / "ram-a.bin") == {LIVELOADER_ADDRESS: LIVELOADER}


HUB = 0x40F5849A
# The simulated device's unique identifier unless set otherwise.
HUB_UID = (0x10203040, 0x50607080, 0x90A0B0C0, 0xD0E0F000)


def hub_catalogue(root, firmware, serial=HUB, uid=HUB_UID, info=False):
    """The default liveloader under 0xDEADDEAD, and the hub's recovery build
    under its serial number, its fingerprint mapped to both. With info the
    build carries the record from which the recovered hub reports it."""
    live = root / "DEADDEAD"
    if not live.exists():
        os.makedirs(live)
        loader = root.parent / "liveloader.bin"
        loader.write_bytes(LIVELOADER)
        write_bird(live / "5.bird", [(0x60000000, image(256))], serial=0xDEADDEAD, fingerprint=None,
                   extra=["--loader", f"{loader}@{LIVELOADER_ADDRESS:#x}", "--loader-address", hex(LIVELOADER_START)])
        (live / "latest").write_text("5\nFW\n")
        (live / "builds.txt").write_text("5;1.0.0\n")
    device = root / ("%08X" % serial)
    os.makedirs(device, exist_ok=True)
    write_bird(device / f"{BUILD}.bird", [(IMX_FW_ADDRESS, firmware)], serial=serial, fingerprint=None,
               extra=["--model", "Dawnick", "--embed-info", "512"] if info else [])
    (device / "latest").write_text(f"{BUILD}\nFW\n")
    (device / "builds.txt").write_text(f"{BUILD};1.2.3\n")
    map_fingerprint(root, tuple(reversed(uid)), serial, BUILD)


def recover_and_list(tmp_path, store, server, sim_args, before, serial, uid, flash_dump):
    """Runs the script before, lists the bus, recovers the one boot ROM on it,
    lists the bus again and discovers; asserts the recovery put the device's
    own image into the chip and returns the two parts of the output."""
    firmware = image(8000, seed=serial & 0xFF)
    hub_catalogue(tmp_path / "catalogue", firmware, serial, uid)
    ports = f"/usr/bin/python3 {tmp_path / 'ports.py'}"
    script = (f"{before}; {ports}; echo ---; "
              f"{UPDATER} -U -t RECOVER -s USB -u {server.url} -i {store}; echo \"recovered=$?\"; "
              f"{ports}; {UPDATER} -D -t USB -i {store}")
    status, out, summary, err = run_bus(tmp_path, sim_args, script, timeout=300)
    assert status == 0, (out, err, summary)
    fallen, recovered = out.split("---\n")
    assert "recovered=0" in recovered, (recovered, err)
    assert dumped(flash_dump)[IMX_FW_ADDRESS] == firmware
    # The server was asked about the chip's own fingerprint.
    asked = "fp=" + "%20".join("%08X" % w for w in reversed(uid)) + "&op=fix"
    assert any(asked in r for r in server.requests()), server.requests()
    return fallen, recovered.split("recovered=0")[1]


# The main hub falls after REBOOT; an extra one, beside the main hub, after LOAD.
FALLS = [
    ("reboot", HUB, "1-2.3", ["--usb-port", "1-2.3", "--usb-rom-after", "reboot"]),
    ("load", 0x40F5849B, "1-3", ["--usb-extra", "40F5849B:19:port=1-3:rom-after=load"]),
]


@pytest.mark.parametrize("step,serial,port,switches", FALLS, ids=[f[0] for f in FALLS])
def test_a_hub_that_falls_into_its_boot_rom_comes_back_at_its_port(tmp_path, store, server_factory, step, serial,
                                                                   port, switches):
    server = server_factory()
    update = bird(tmp_path / "fw.bird")
    dump = tmp_path / "flash"
    fallen, recovered = recover_and_list(
        tmp_path, store, server, ["-s", "%08X" % HUB, "-m", "19", *switches, "--flash-dump", str(dump)],
        f"{UPDATER} -U -d {serial:08X} -f {update} -u {NO_SERVER} -i {store}", serial, HUB_UID,
        str(dump) + ".%08X" % serial)
    # The hub took the update up to the step, then never came back: in its
    # place, at its port, is an i.MX boot ROM.
    assert "Starting Load on Device" in fallen, fallen
    firmware_sent = {"load": "Transferred 0 blocks, 0 total bytes", "reboot": "Transferred 1 blocks, 6004 total bytes"}
    assert firmware_sent[step] in fallen, fallen
    assert [l for l in ports_listing(fallen) if port in l] == [f"hidraw {port}", f"usb 1fc9:0130 {port}"], fallen
    # Recovered: the hub is back at its port with its serial number.
    assert f"usb 24ff:0013 {port}" in ports_listing(recovered), recovered
    assert re.search(r"^    %08X " % serial, recovered, re.M), recovered


def test_a_hub_plugged_in_already_in_its_boot_rom(tmp_path, store, server_factory):
    serial, uid = 0x40F5849C, (0x0C0C0001, 0x0C0C0002, 0x0C0C0003, 0x0C0C0004)
    server = server_factory()
    dump = tmp_path / "rom-flash"
    ports = f"/usr/bin/python3 {tmp_path / 'ports.py'}"
    rom = f"1-4:uid={words(uid)}:reboot-serial={serial:08X}:plug-after=800:flash-dump={dump}"
    fallen, recovered = recover_and_list(
        tmp_path, store, server, ["-s", "%08X" % HUB, "-m", "19", "--imx-rom", rom],
        f"{ports}; echo +++; sleep 1.5", serial, uid, str(dump))
    # Not there at first; plugged in at its port later.
    empty, plugged = fallen.split("+++\n")
    assert [l for l in ports_listing(empty) if "1-4" in l] == [], empty
    assert [l for l in ports_listing(plugged) if "1-4" in l] == ["hidraw 1-4", "usb 1fc9:0130 1-4"], plugged
    assert "usb 24ff:0013 1-4" in ports_listing(recovered), recovered
    assert re.search(r"^    %08X " % serial, recovered, re.M), recovered
