"""-U over many devices in one run (--all, --devices): devices on TCP/IP and
on the emulated USB bus side by side, each with its own outcome, the summary
and the exit status; the lock that keeps two runs off one device."""
import json
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import DEVICE_NET, NO_SERVER, UPDATER, run_in_pty, run_updater, stop_process
from test_json import parse
from test_net_update import FW_ADDRESS, SERIAL, bird, firmware_image, flash, personalised
from test_usb_discovery import run_on_usb
from test_verify_history import history

WRONG_SUM = 0x40F5849B
CURRENT = 0x40F5849C
USB_MAIN = 0x0012ABCD
USB_EXTRA = 0x00ABCDEF
USB_BUSY = 0x00ABCDE0
ABSENT = 0x0BADF00D
NEW = {"version": "2.13.0", "build": 1234}

COUNTS = re.compile(r"^Updated (\d+), already current (\d+), failed (\d+), skipped (\d+)$", re.M)


def counts(out):
    [found] = COUNTS.findall(out)
    return tuple(int(n) for n in found)


def table(out):
    """The summary table's rows: serial to (from, to, result)."""
    rows = {}
    for line in out.splitlines():
        m = re.match(r"^([0-9A-F]{8})  (.{16})  (.{16})  (.{28})  +[0-9.]+$", line)
        if m:
            rows[int(m.group(1), 16)] = tuple(g.strip() for g in m.groups()[1:])
    return rows


@pytest.fixture
def tcp_devices(sim_factory, tmp_path):
    """Three hubs on TCP/IP: one to update, one whose sums are wrong, one
    that runs the new build already."""
    def start():
        sims = {}
        for serial, extra in ((SERIAL, ["--version", "2.12.4", "--build", "1100"]),
                              (WRONG_SUM, ["--version", "2.12.4", "--build", "1100", "--wrong-sum=100"]),
                              (CURRENT, ["--version", "2.13.0", "--build", "1234"])):
            dump = tmp_path / ("%08X.flash" % serial)
            sims[serial] = sim_factory(DEVICE_NET, serial, "-m", "19", "--flash-dump", str(dump), *extra)
            sims[serial].dump = dump
        return sims
    return start


def run_six(tmp_path, store, *args):
    """A fleet run over three TCP/IP hubs and three on the emulated bus, one
    of those in use."""
    path = bird(tmp_path / "generic.bird")
    usb_dump = tmp_path / "usb.flash"
    serials = ",".join("%08X" % s for s in (SERIAL, WRONG_SUM, CURRENT, USB_MAIN, USB_EXTRA, USB_BUSY))
    r = run_on_usb(["-s", "%08X" % USB_MAIN, "-m", "19", "--flash-dump", str(usb_dump),
                    "--usb-extra", "%08X:19" % USB_EXTRA, "--usb-extra", "%08X:19:busy" % USB_BUSY],
                   UPDATER, "-U", "--devices", serials, "-f", path, "-u", NO_SERVER, *args, store=store, timeout=300)
    return r, usb_dump


@pytest.mark.parametrize("jobs", ["4", "1"])
def test_six_devices_each_end_as_they_must(tcp_devices, tmp_path, store, jobs):
    sims = tcp_devices()
    r, usb_dump = run_six(tmp_path, store, "--jobs", jobs)
    assert r.status == 1, r
    assert counts(r.out) == (3, 1, 1, 1), r
    rows = table(r.out)
    assert rows == {
        SERIAL: ("2.12.4 (1100)", "2.13.0 (1234)", "updated, verified"),
        WRONG_SUM: ("2.12.4 (1100)", "-", "failed (transfer-failed)"),
        CURRENT: ("2.13.0 (1234)", "2.13.0 (1234)", "already current"),
        USB_MAIN: ("2.12.4 (1234)", "2.13.0 (1234)", "updated, verified"),
        USB_EXTRA: ("2.12.4 (1234)", "2.13.0 (1234)", "updated, verified"),
        USB_BUSY: ("-", "-", "skipped (device-in-use)"),
    }, r.out
    # Every line of a device is marked with it; the reasons are on standard error.
    assert "[%08X] Device %08X is in use" % (USB_BUSY, USB_BUSY) in r.err, r
    assert re.search(r"^\[%08X\] Failed to update firmware" % WRONG_SUM, r.err, re.M), r
    assert "[%08X] Verified: %08X runs 2.13.0 (1234)" % (SERIAL, SERIAL) in r.out, r
    # The healthy devices hold the image personalised for each of them.
    assert flash(sims[SERIAL].dump) == {FW_ADDRESS: personalised(firmware_image(), SERIAL)}
    assert flash(usb_dump) == {FW_ADDRESS: personalised(firmware_image(), USB_MAIN)}
    assert not os.path.exists(sims[CURRENT].dump) or flash(sims[CURRENT].dump) == {}
    for serial in (SERIAL, USB_MAIN, USB_EXTRA):
        [record] = history(store, serial)
        assert (record["ok"], record["verified"], record["to"]) == (True, True, NEW), record
    [failed] = history(store, WRONG_SUM)
    assert failed["ok"] is False and failed["error"].startswith("Failed to update firmware")
    assert history(store, CURRENT) == [] and history(store, USB_BUSY) == []


def test_force_updates_a_current_device_and_no_verify_leaves_it_unchecked(tcp_devices, tmp_path, store):
    sims = tcp_devices()
    path = bird(tmp_path / "generic.bird")
    r = run_updater("-U", "--devices", "%08X" % CURRENT, "-f", path, "-u", NO_SERVER, "--force", "--no-verify",
                    store=store)
    assert r.status == 0, r
    assert counts(r.out) == (1, 0, 0, 0), r
    assert table(r.out)[CURRENT][2] == "updated", r
    assert flash(sims[CURRENT].dump) == {FW_ADDRESS: personalised(firmware_image(), CURRENT)}
    [record] = history(store, CURRENT)
    assert record["ok"] is True and "verified" not in record


def test_all_on_tcpip_with_an_absent_serial_and_json(tcp_devices, tmp_path, store):
    tcp_devices()
    path = bird(tmp_path / "generic.bird")
    # --devices: the absent one is reported as not found and the rest go on.
    r = run_updater("-U", "--devices", "%08X,%08X" % (CURRENT, ABSENT), "-f", path, "-u", NO_SERVER, store=store)
    assert r.status == 1, r
    assert counts(r.out) == (0, 1, 0, 1), r
    assert table(r.out)[ABSENT][2] == "skipped (device-not-found)", r
    assert "[%08X] Device %08X was not found\n" % (ABSENT, ABSENT) in r.err, r

    # --all over TCP/IP, machine-readable: every event says its device; the
    # summary comes last.
    r = run_updater("--json", "-U", "--all", "-t", "TCP", "-f", path, "-u", NO_SERVER, store=store)
    assert r.status == 1, r
    objects = parse(r)
    summary = objects[-1]
    assert summary["event"] == "summary", r
    assert (summary["updated"], summary["alreadyCurrent"], summary["failed"], summary["skipped"]) == (1, 1, 1, 0)
    results = {d["serial"]: d for d in summary["devices"]}
    assert results["%08X" % SERIAL]["result"] == "updated" and results["%08X" % SERIAL]["verified"] is True
    assert results["%08X" % SERIAL]["to"] == NEW
    assert results["%08X" % WRONG_SUM]["reason"] == "transfer-failed"
    assert results["%08X" % CURRENT]["result"] == "already-current"
    assert all("serial" in o for o in objects[:-1]), r
    ends = {o["serial"]: o for o in objects if o.get("event") == "result"}
    assert ends["%08X" % SERIAL]["ok"] is True and ends["%08X" % WRONG_SUM]["error"]["code"] == "transfer-failed"
    phases = [o["phase"] for o in objects if o.get("event") == "phase" and o["serial"] == "%08X" % SERIAL]
    assert phases == ["loader", "firmware", "reboot"], r


def test_a_device_specific_image_is_refused_for_several_devices(tmp_path, store):
    path = bird(tmp_path / "one.bird", serial=SERIAL, generic=False)
    r = run_updater("-U", "--devices", "%08X,%08X" % (SERIAL, CURRENT), "-f", path, "-u", NO_SERVER, store=store)
    assert r.status == 1, r
    assert r.err == "%s is made for device %08X only; a run over several devices needs a generic image\n" % (
        path, SERIAL), r
    assert not COUNTS.search(r.out)


def test_two_runs_race_for_one_device(tcp_devices, tmp_path, store):
    sims = tcp_devices()
    path = bird(tmp_path / "generic.bird")
    first = subprocess.Popen([UPDATER, "-U", "-d", "%08X" % SERIAL, "-f", path, "-u", NO_SERVER, "--verify",
                              "-i", store], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             start_new_session=True)
    try:
        # Once the first has started changing the device, the second comes.
        for line in first.stdout:
            if line == b"Transferring loader to device\n":
                break
        single = run_updater("-U", "-d", "%08X" % SERIAL, "-f", path, "-u", NO_SERVER, store=store)
        fleet = run_updater("-U", "--devices", "%08X" % SERIAL, "-f", path, "-u", NO_SERVER, store=store)
        first.communicate(timeout=120)
    finally:
        stop_process(first)
    assert first.returncode == 0
    assert single.status == 1 and single.err == "Device %08X is being updated by another Updater run\n" % SERIAL, single
    assert fleet.status == 1 and counts(fleet.out) == (0, 0, 0, 1), fleet
    assert table(fleet.out)[SERIAL][2] == "skipped (device-locked)", fleet
    # Exactly one run reached the device.
    assert len(history(store, SERIAL)) == 1
    assert flash(sims[SERIAL].dump) == {FW_ADDRESS: personalised(firmware_image(), SERIAL)}


def test_on_a_terminal_each_device_has_a_line_redrawn_in_place(tcp_devices, tmp_path, store):
    tcp_devices()
    path = bird(tmp_path / "generic.bird")
    status, out = run_in_pty([UPDATER, "-U", "--devices", "%08X,%08X" % (SERIAL, CURRENT), "-f", path,
                              "-u", NO_SERVER, "-i", store], timeout=120)
    text = out.decode("utf-8", "replace").replace("\r\n", "\n")
    assert status == 0, text
    # Lines are redrawn by moving the cursor back over them, never by
    # printing each event on a line of its own.
    assert "\x1b[2A" in text, text
    assert "[%08X]" % SERIAL not in text
    assert re.search(r"%08X  Dawnick +done +\[#{30}\] 100%%  updated, verified" % SERIAL, text), text
    assert counts(text) == (1, 1, 0, 0), text


STATION_SIM = ["-s", "%08X" % USB_MAIN, "-m", "19"]


def test_station_mode_updates_each_device_plugged_in_once(tmp_path, store):
    path = bird(tmp_path / "generic.bird")
    # One hub at the start, two plugged in one after the other while it runs
    # (before its reboot: the emulated bus cannot take a new device after
    # one has left it).
    r = run_on_usb(STATION_SIM + ["--usb-extra", "%08X:19:plug-after=1500" % USB_EXTRA,
                                  "--usb-extra", "%08X:19:plug-after=3000" % USB_BUSY],
                   UPDATER, "-U", "--all", "--wait", "--max", "3", "-f", path, "-u", NO_SERVER, store=store,
                   timeout=300)
    assert r.status == 0, r
    assert counts(r.out) == (3, 0, 0, 0), r
    for serial in (USB_MAIN, USB_EXTRA, USB_BUSY):
        # Seen again after its reboot, and still updated only once.
        [record] = history(store, serial)
        assert record["ok"] is True and record["verified"] is True and record["to"] == NEW
        assert r.usb[serial]["enumerations"] == 3, r.usb
    assert r.out.count("[%08X] Result: " % USB_BUSY) == 1, r


def updater_child(sim):
    """The Updater that the emulated bus runs: the simulator's only child."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with open(f"/proc/{sim.pid}/task/{sim.pid}/children") as f:
            children = f.read().split()
        if children:
            return int(children[0])
        time.sleep(0.05)
    raise AssertionError("the Updater never started")


def test_station_mode_ends_with_the_summary_on_sigint(tmp_path, store):
    path = bird(tmp_path / "generic.bird")
    sim = subprocess.Popen([os.path.join(os.path.dirname(UPDATER), "tools", "simdevice", "vorlestan-sim"), "--usb",
                            *STATION_SIM, "--", UPDATER, "-U", "--all", "--wait", "-f", path, "-u", NO_SERVER,
                            "-i", store],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           start_new_session=True)
    try:
        child = updater_child(sim)
        lines = []
        for line in sim.stdout:
            lines.append(line.decode())
            if line.startswith(b"[%08X] Result: " % USB_MAIN):
                break
        # Waiting for more devices: the signal ends the watch.
        os.kill(child, signal.SIGINT)
        out, _ = sim.communicate(timeout=60)
    finally:
        stop_process(sim)
    text = "".join(lines) + out.decode()
    assert sim.returncode == 0, text
    assert "[%08X] Result: updated, verified\n" % USB_MAIN in text
    assert counts(text) == (1, 0, 0, 0), text
