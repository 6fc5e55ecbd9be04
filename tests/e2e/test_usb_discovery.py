"""-D over emulated USB: vorlestan-sim --usb puts simulated hubs on a umockdev
bus and runs Updater under it, with the unmodified libusb inside."""
import re

from conftest import SIM, UPDATER, VERSION_LINE, Result

import subprocess

HEADER = "    Device    Module   Router  Model          Firmware Version (Build)    Device Name\n"
BUSY = "    {:08X}  [Error (25): Device in use. Close all other Quenmark associated applications.]\n"


def row(serial, model, version="2.12.4", build=1234, name="vorlestan-sim"):
    major, minor, patch = version.split(".")
    return "    %08X  06       06      %-12s %3d.%d.%d (%10u)         %s\n" % (
        serial, model, int(major), int(minor), int(patch), build, name)


def run_on_usb(sim_args, *command, store, timeout=120):
    """Runs command under a fresh emulated bus; the result and each device's counters."""
    cmd = [SIM, "--usb", *sim_args, "--", *command, "-i", store]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, start_new_session=True)
    r = Result(proc)
    r.usb = {}
    for m in re.finditer(r"^vorlestan-sim: usb ([0-9A-F]{8}) (.*)$", r.err, re.M):
        r.usb[int(m.group(1), 16)] = {k: int(v) for k, v in (kv.split("=") for kv in m.group(2).split())}
    r.err = re.sub(r"^vorlestan-sim: usb .*\n", "", r.err, flags=re.M)
    return r


def device_rows(out):
    return sorted(line for line in out.splitlines(keepends=True) if re.match(r"    [0-9A-F]{8}  ", line))


def test_hubs_are_listed_and_devices_that_are_not_ours_are_not(store):
    r = run_on_usb(["-s", "0012ABCD", "-m", "19",
                    "--usb-extra", "00ABCDEF:17",
                    "--usb-extra", "00ABCDE0:19:busy",
                    "--usb-extra", "00ABCDE1:19:excluded-product",
                    "--usb-extra", "00ABCDE2:19:short-serial",
                    # Serial strings a lenient hex scan takes but no open can match.
                    "--usb-extra", "0012ABCE:19:serial-text=0x12ABCE",
                    "--usb-extra", "01234567:19:serial-text= 1234567",
                    "--usb-extra", "01234568:19:serial-text=+1234568",
                    "--usb-extra", "00ABCDE3:19:serial-text=00abcde3"],
                   UPDATER, "-D", store=store)
    assert r.status == 0, r
    assert r.out.startswith(VERSION_LINE + "Searching for Vorlestan devices\nDiscovered Devices: (USB)\n" + HEADER), r
    assert device_rows(r.out) == sorted([row(0x0012ABCD, "Dawnick"), row(0x00ABCDEF, "Trimmel"),
                                         BUSY.format(0x00ABCDE0)]), r
    assert r.err == "", r
    # The busy hub was found and its claim refused; the others were never claimed.
    assert r.usb[0x00ABCDE0]["claims"] >= 1
    assert r.usb[0x00ABCDE1]["claims"] == 0 and r.usb[0x00ABCDE2]["claims"] == 0
    assert all(r.usb[s]["claims"] == 0 for s in (0x0012ABCE, 0x01234567, 0x01234568, 0x00ABCDE3)), r.usb


def test_no_hub_of_ours_on_the_bus(store):
    r = run_on_usb(["-s", "0012ABCD", "--usb-excluded-product"], UPDATER, "-D", "-t", "USB", store=store)
    assert r.status == 0, r
    assert r.out == VERSION_LINE + "Searching for Vorlestan devices\nDiscovered Devices: (USB)\n    No devices found.\n", r


def test_tolerated_transfer_errors_and_stalls_go_unnoticed(store):
    r = run_on_usb(["-s", "0012ABCD", "-m", "19", "--usb-io-errors=4", "--max-packet", "64",
                    "--usb-extra", "00ABCDEF:19:stall-in"],
                   UPDATER, "-D", "-t", "USB", store=store)
    assert r.status == 0, r
    assert device_rows(r.out) == sorted([row(0x0012ABCD, "Dawnick"), row(0x00ABCDEF, "Dawnick")]), r


def test_kernel_driver_node_is_used_instead_of_libusb(store):
    r = run_on_usb(["-s", "0012ABCD", "-m", "19", "--kernel-node"], UPDATER, "-D", store=store)
    assert r.status == 0, r
    # The interface is held by the driver: a libusb connection would show the
    # device in use.
    assert device_rows(r.out) == [row(0x0012ABCD, "Dawnick")], r
    usb = r.usb[0x0012ABCD]
    assert usb["claims"] == 0 and usb["bulk-out"] == 0 and usb["bulk-in"] == 0, usb
    assert usb["kernel-writes"] > 0 and usb["kernel-reads"] > 0, usb
