"""The emulated USB bench: hubs and i.MX boot ROMs side by side on one bus,
each at its own port path, as the host's libusb, hidapi and Updater see
them."""
import re
import subprocess
import sys

import os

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


def hub_catalogue(root, firmware):
    """The default liveloader under 0xDEADDEAD, and the hub's recovery build
    under its serial number, its fingerprint mapped to both."""
    live = root / "DEADDEAD"
    os.makedirs(live, exist_ok=True)
    loader = root.parent / "liveloader.bin"
    loader.write_bytes(LIVELOADER)
    write_bird(live / "5.bird", [(0x60000000, image(256))], serial=0xDEADDEAD, fingerprint=None,
               extra=["--loader", f"{loader}@{LIVELOADER_ADDRESS:#x}", "--loader-address", hex(LIVELOADER_START)])
    (live / "latest").write_text("5\nFW\n")
    (live / "builds.txt").write_text("5;1.0.0\n")
    device = root / ("%08X" % HUB)
    os.makedirs(device, exist_ok=True)
    write_bird(device / f"{BUILD}.bird", [(IMX_FW_ADDRESS, firmware)], serial=HUB, fingerprint=None)
    (device / "latest").write_text(f"{BUILD}\nFW\n")
    (device / "builds.txt").write_text(f"{BUILD};1.2.3\n")
    map_fingerprint(root, tuple(reversed(HUB_UID)), HUB, BUILD)


def test_a_hub_that_falls_into_its_boot_rom_after_reboot_comes_back_at_its_port(tmp_path, store, server_factory):
    firmware = image(8000, seed=5)
    hub_catalogue(tmp_path / "catalogue", firmware)
    server = server_factory()
    update = bird(tmp_path / "fw.bird")
    dump = tmp_path / "flash"
    ports = f"/usr/bin/python3 {tmp_path / 'ports.py'}"
    script = (f"{UPDATER} -U -d {HUB:08X} -f {update} -u {NO_SERVER} -i {store}; echo \"updated=$?\"; {ports}; "
              f"echo ---; "
              f"{UPDATER} -U -t RECOVER -s USB -u {server.url} -i {store}; echo \"recovered=$?\"; "
              f"{ports}; {UPDATER} -D -t USB -i {store}")
    status, out, summary, err = run_bus(
        tmp_path, ["-s", "%08X" % HUB, "-m", "19", "--usb-port", "1-2.3", "--usb-rom-after", "reboot",
                   "--flash-dump", str(dump)], script, timeout=300)
    assert status == 0, (out, err, summary)
    fallen, recovered = out.split("---\n")
    # The hub took the whole update, then never came back: in its place, at
    # its port, is an i.MX boot ROM.
    assert "Transferring firmware block 1 of 1" in fallen, (fallen, err)
    assert [l for l in ports_listing(fallen) if "1-2.3" in l] == ["hidraw 1-2.3", "usb 1fc9:0130 1-2.3"], fallen
    # Recovered: the hub is back at its port, running what was recovered.
    assert "recovered=0" in recovered, (recovered, err)
    assert "usb 24ff:0013 1-2.3" in ports_listing(recovered), recovered
    assert "%08X" % HUB in recovered.split("recovered=0")[1], recovered
    assert dumped(str(dump) + ".%08X" % HUB)[IMX_FW_ADDRESS] == firmware
    # The server was asked about the hub's own fingerprint.
    asked = "fp=" + "%20".join("%08X" % w for w in reversed(HUB_UID)) + "&op=fix"
    assert any(asked in r for r in server.requests()), server.requests()
