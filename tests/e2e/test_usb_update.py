"""-U over emulated USB: the loader, the device leaving the bus and coming back
as its loader, the firmware, the reboot into the flashed identity."""
import pytest

from conftest import NO_SERVER, UPDATER
from test_net_update import SERIAL, FW_ADDRESS, bird, firmware_image, flash, personalised, settings
from test_usb_discovery import device_rows, row, run_on_usb


def trace(path):
    with open(path) as f:
        return [[int(b, 16) for b in line.split()] for line in f if line.strip()]


@pytest.mark.parametrize("uei,max_packet", [("0", "512"), ("1", "512"), ("1", "64")])
def test_update_over_usb_then_discover_the_new_version(store, tmp_path, uei, max_packet):
    path = bird(tmp_path / "fw.bird", size=20000)
    dump = tmp_path / "flash"
    packets = tmp_path / "trace"
    script = f'{UPDATER} -U -d {SERIAL:08X} -f {path} -m {uei} -u {NO_SERVER} -i {store} && exec "$0" -D -t USB'
    r = run_on_usb(["-s", "%08X" % SERIAL, "-m", "19", "--max-packet", max_packet, "--flash-dump", str(dump),
                    "--trace", str(packets)],
                   "/bin/sh", "-c", script, UPDATER, store=store)
    assert r.status == 0, r
    assert flash(dump) == {FW_ADDRESS: personalised(firmware_image(20000), SERIAL)}
    assert "Starting Load on Device\n" in r.out and "Update time: " in r.out, r
    # Found, then back as the loader, then back with the new firmware.
    usb = r.usb[SERIAL]
    assert usb["enumerations"] == 3, usb
    assert device_rows(r.out) == [row(SERIAL, "Dawnick", version="2.13.0", build=1234)], r
    assert settings(store)["LATEST_TRANSFER"] == path
    sent = [p for p in trace(packets) if p[1] >= 2 and p[2] == 0x5F]
    # A packet is at most 30 bytes on the wire; pooled packets share bulk
    # transfers, so those carry more on average.
    per_transfer = usb["bulk-out-bytes"] / usb["bulk-out"]
    if uei == "1":
        assert [p for p in sent if p[3] == 0x8A] != []
        assert per_transfer > 40, usb
    else:
        assert [p for p in sent if p[3] == 0x8A] == []
        assert per_transfer <= 30, usb


WAIT_FOR_LEAVE = "Waiting up to 2000 ms for the device to leave the bus.\n"


def update_then_discover(store, tmp_path, switch):
    """-U with diagnostics, then -D, against a hub with the fault switch; the
    update must succeed and leave the personalised image in flash."""
    path = bird(tmp_path / "fw.bird")
    dump = tmp_path / "flash"
    script = f'{UPDATER} -U -d {SERIAL:08X} -f {path} -u {NO_SERVER} -i {store} -X 1 && exec "$0" -D -t USB'
    r = run_on_usb(["-s", "%08X" % SERIAL, "-m", "19", switch, "--flash-dump", str(dump)],
                   "/bin/sh", "-c", script, UPDATER, store=store)
    assert r.status == 0, r
    assert flash(dump) == {FW_ADDRESS: personalised(firmware_image(), SERIAL)}
    return r


def test_update_goes_on_when_the_loader_leaves_the_bus_once_more(store, tmp_path):
    # The loader answers its first sync and leaves again: that try's link is
    # given up and a later try finds the loader back on the bus.
    r = update_then_discover(store, tmp_path, "--usb-loader-replug")
    assert "Update time: " in r.out and "Failed" not in r.out + r.err, r
    # Found, back as the loader, back once more, back with the new firmware.
    assert r.usb[SERIAL]["enumerations"] == 4, r.usb
    assert device_rows(r.out) == [row(SERIAL, "Dawnick", version="2.13.0", build=1234)], r
    # Over libusb the device leaves after LOAD, and that is waited for.
    assert WAIT_FOR_LEAVE in r.err, r


def test_update_through_the_kernel_driver_node_sees_the_device_restart(store, tmp_path):
    # The node stays while the device restarts; files opened before the
    # restart answer "no device", and the link drops as over libusb.
    r = update_then_discover(store, tmp_path, "--kernel-node")
    assert "Update time: " in r.out and "did not restart" not in r.out + r.err, r
    assert device_rows(r.out) == [row(SERIAL, "Dawnick", version="2.13.0", build=1234)], r
    usb = r.usb[SERIAL]
    assert usb["claims"] == 0 and usb["bulk-out"] == 0, usb
    # The driver keeps its node across LOAD: no drop to wait for.
    assert WAIT_FOR_LEAVE not in r.err, r


ROUTER = 0xD272031D


def test_routed_update_through_a_usb_router_waits_for_no_drop(store, tmp_path):
    path = bird(tmp_path / "fw.bird")
    dump = tmp_path / "router.flash"
    r = run_on_usb(["-s", "%08X" % ROUTER, "-a", "4", "-m", "21", "--flash-dump", str(dump),
                    "--bus-module", "0x10:%08X:19" % SERIAL],
                   UPDATER, "-U", "-d", "%08X" % SERIAL, "-r", "%08X" % ROUTER, "-f", path, "-X", "1",
                   "-u", NO_SERVER, store=store)
    assert r.status == 0, r
    assert flash(str(dump) + ".10") == {FW_ADDRESS: personalised(firmware_image(), SERIAL)}
    assert WAIT_FOR_LEAVE not in r.err, r



DENIED = 0x00ABCDD1
HELD = 0x00ABCDD2
ABSENT = 0x0BADF00D


@pytest.mark.parametrize("order", [(DENIED, HELD, ABSENT, SERIAL), (HELD, ABSENT, SERIAL, DENIED)])
def test_each_device_of_a_run_fails_for_its_own_reason(store, tmp_path, order):
    # One device's node refuses the tool, one is held by another program, one
    # is not there: each is skipped for its own reason, whichever came first,
    # and the healthy one is updated.
    from test_fleet import table
    path = bird(tmp_path / "fw.bird")
    r = run_on_usb(["-s", "%08X" % SERIAL, "-m", "19", "--usb-extra", "%08X:19:denied" % DENIED,
                    "--usb-extra", "%08X:19:busy" % HELD],
                   UPDATER, "-U", "--devices", ",".join("%08X" % s for s in order), "--jobs", "1", "-f", path,
                   "-u", NO_SERVER, store=store, timeout=180)
    rows = table(r.out)
    assert {s: rows[s][2] for s in rows} == {
        DENIED: "skipped (permission-denied)",
        HELD: "skipped (device-in-use)",
        ABSENT: "skipped (device-not-found)",
        SERIAL: "updated, verified",
    }, r
    # The udev rule is named once, for the device that refused.
    assert r.err.count("udev/70-vorlestan.rules") == 1, r
    assert "[%08X] No permission to open a Vorlestan USB device" % DENIED in r.err, r
