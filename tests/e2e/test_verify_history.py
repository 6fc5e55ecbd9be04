"""--verify after -U, and the per-device history the runs leave in the store."""
import hashlib
import json
import os
import struct
import subprocess

import pytest

from conftest import NO_SERVER, ROUTER_NET, UPDATER, make_bird, run_updater
from test_net_update import LOADER, SERIAL, bird, catalogue, device, firmware_image, router, settings
from test_recovery import BUILD as RECOVERY_BUILD
from test_recovery import SERIAL as RECOVERY_SERIAL
from test_recovery import image, lpc_rom, write_bird
from test_usb_discovery import run_on_usb

VERIFIED = "Verified: 40F5849A runs 2.13.0 (1234)"
NOT_BACK = "Device 40F5849A did not come back within 3 s after the update"
OTHER_VERSION = "Device 40F5849A runs 2.12.4 (1100), not the installed 2.13.0 (1234)"
# Over USB the simulated hub starts as 2.12.4 build 1234 unless told otherwise.
OTHER_VERSION_USB = "Device 40F5849A runs 2.12.4 (1234), not the installed 2.13.0 (1234)"


def history(store, serial=SERIAL):
    path = os.path.join(store, "updater", "%08X" % serial, "history.jsonl")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def unmarked_bird(path):
    """An image without the firmware-info record: the device keeps reporting
    what it ran before, as when an update did not take."""
    make_bird(path, build=1234, version="2.13.0", model="Dawnick", firmware=firmware_image(), loader=LOADER,
              extra=["--serial", "%08X" % SERIAL])
    return str(path)


def sent_image_hash(dump):
    """SHA-256 of the firmware block as sent: its big-endian address, then the image the device flashed."""
    with open(dump, "rb") as f:
        data = f.read()
    address, length = struct.unpack(">II", data[:8])
    return hashlib.sha256(struct.pack(">I", address) + data[8:8 + length]).hexdigest()


# (case, device switches, image maker, extra -U arguments, status, last line, stream)
VERIFY_CASES = [
    ("good", [], "marked", ["--verify"], 0, VERIFIED, "out"),
    ("never back", ["--gone-after-reboot"], "marked", ["--verify", "--verify-timeout", "3"], 1, NOT_BACK, "err"),
    ("other version", [], "unmarked", ["--verify", "--verify-timeout=3"], 1, OTHER_VERSION, "err"),
    ("no verify", ["--gone-after-reboot"], "marked", [], 0, None, None),
]


@pytest.mark.parametrize("case,switches,maker,args,status,line,stream", VERIFY_CASES, ids=[c[0] for c in VERIFY_CASES])
def test_verify_over_tcpip(device, tmp_path, store, case, switches, maker, args, status, line, stream):
    sim = device(*switches)
    path = bird(tmp_path / "fw.bird", serial=SERIAL, generic=False) if maker == "marked" else \
        unmarked_bird(tmp_path / "fw.bird")
    r = run_updater("-U", "-d", "%08X" % SERIAL, "-f", path, "-u", NO_SERVER, *args, store=store)
    assert r.status == status, r
    out = r.out.splitlines()
    if line is None:
        # Without --verify -U ends at the reboot, whether or not the device comes back.
        assert out[-1].startswith("Update time: ") and r.err == "", r
        assert not any("Verified" in l for l in out)
    elif stream == "out":
        assert out[-1] == line and r.err == "", r
    else:
        assert out[-1].startswith("Update time: ") and r.err == line + "\n", r
    # The transfer itself went through in every case.
    assert settings(store)["LATEST_TRANSFER"] == path
    [record] = history(store)
    assert record["schema"] == 1 and record["action"] == "update" and record["transport"] == "TCP"
    assert record["from"] == {"version": "2.12.4", "build": 1100}
    assert record["to"] == {"version": "2.13.0", "build": 1234}
    assert record["file"] == path
    assert record["sha256"] == sent_image_hash(sim.dump) and record["bytes"] == 6004
    assert record["ok"] == (status == 0)
    if line is None:
        assert "verified" not in record and "error" not in record
    else:
        assert record["verified"] == (status == 0)
        assert record.get("error") == (None if status == 0 else line)


USB_CASES = [
    ("good", [], "marked", ["--verify"], 0, VERIFIED),
    ("never back", ["--gone-after-reboot"], "marked", ["--verify", "--verify-timeout", "3"], 1, NOT_BACK),
    ("other version", [], "unmarked", ["--verify", "--verify-timeout", "3"], 1, OTHER_VERSION_USB),
]


@pytest.mark.parametrize("case,switches,maker,args,status,line", USB_CASES, ids=[c[0] for c in USB_CASES])
def test_verify_over_usb(tmp_path, store, case, switches, maker, args, status, line):
    path = bird(tmp_path / "fw.bird", serial=SERIAL, generic=False) if maker == "marked" else \
        unmarked_bird(tmp_path / "fw.bird")
    r = run_on_usb(["-s", "%08X" % SERIAL, "-m", "19", *switches],
                   UPDATER, "-U", "-d", "%08X" % SERIAL, "-f", path, "-u", NO_SERVER, *args, store=store)
    assert r.status == status, r
    if status == 0:
        assert r.out.splitlines()[-1] == line and r.err == "", r
    else:
        assert r.err == line + "\n", r
    [record] = history(store)
    assert (record["transport"], record["ok"], record["verified"]) == ("USB", status == 0, status == 0)
    assert record["from"] == {"version": "2.12.4", "build": 1234}


def test_verify_through_a_routing_device(router, tmp_path, store):
    path = bird(tmp_path / "fw.bird")
    r = run_updater("-U", "-d", "%08X" % SERIAL, "-r", "D272031D", "-f", path, "-u", NO_SERVER, "--verify",
                    store=store)
    assert (r.status, r.out.splitlines()[-1], r.err) == (0, VERIFIED, ""), r
    [record] = history(store)
    assert record["verified"] is True and record["transport"] == "TCP"


def test_a_failed_transfer_is_recorded_with_its_error(device, tmp_path, store):
    device("--wrong-sum=100")
    path = bird(tmp_path / "fw.bird", serial=SERIAL, generic=False)
    r = run_updater("-U", "-d", "%08X" % SERIAL, "-f", path, "-u", NO_SERVER, "--verify", store=store)
    assert r.status == 1, r
    [record] = history(store)
    assert record["ok"] is False and "verified" not in record
    assert record["error"] == r.err.splitlines()[-1] and record["error"].startswith("Failed to update firmware"), r
    assert record["from"] == {"version": "2.12.4", "build": 1100}


def test_runs_that_change_nothing_leave_no_record(device, tmp_path, store, server_factory):
    device()
    path = bird(tmp_path / "fw.bird", serial=SERIAL, generic=False)
    # A usage error, an unreachable server before any download, a file for another device.
    assert run_updater("-U", "-f", path, "-u", NO_SERVER, store=store).status == 1
    assert run_updater("-G", "-d", "%08X" % SERIAL, "-u", NO_SERVER, store=store).status == 1
    other = bird(tmp_path / "other.bird", serial=0x1234, generic=False)
    assert run_updater("-U", "-d", "%08X" % SERIAL, "-f", other, "-u", NO_SERVER, store=store).status == 1
    assert history(store) == []


def test_a_download_is_recorded(catalogue, server_factory, store):
    server = server_factory()
    r = run_updater("-G", "-d", "%08X" % SERIAL, "-u", server.url, store=store)
    assert r.status == 0, r
    stored = os.path.join(store, "updater", "%08X" % SERIAL, "1234.bird")
    with open(stored, "rb") as f:
        data = f.read()
    [record] = history(store)
    assert record["action"] == "download" and record["transport"] == "HTTP" and record["ok"] is True
    assert record["to"] == {"version": "2.13.0", "build": 1234} and "from" not in record
    assert (record["file"], record["bytes"], record["sha256"]) == (stored, len(data), hashlib.sha256(data).hexdigest())


def test_a_recovery_on_the_lpc_rom_is_recorded(tmp_path, store, lpc_rom):
    blocks = [(0x1000, image(12000, seed=7))]
    path = write_bird(tmp_path / "r.bird", blocks)
    rom = lpc_rom()
    p = subprocess.run([UPDATER, "-U", "-t", "RECOVER", "-s", rom.port, "-f", path, "-d", "%08X" % RECOVERY_SERIAL,
                        "-u", NO_SERVER, "-i", store], stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                       start_new_session=True)
    rom.stop()
    assert p.returncode == 0, p
    [record] = history(store, RECOVERY_SERIAL)
    assert (record["action"], record["transport"], record["ok"]) == ("recover", "RECOVER", True)
    assert record["to"] == {"version": "1.2.3", "build": RECOVERY_BUILD} and record["file"] == path
    assert record["bytes"] == 4 + 12000 and "from" not in record


def test_concurrent_updates_of_two_devices_sharing_a_store(device, tmp_path, store):
    second = 0x40F5849B
    device(name="a")
    device("-n", ROUTER_NET, serial=second, name="b")
    runs = []
    for serial in (SERIAL, second):
        path = bird(tmp_path / ("%08X.bird" % serial), serial=serial, generic=False)
        runs.append(subprocess.Popen([UPDATER, "-U", "-d", "%08X" % serial, "-f", path, "-u", NO_SERVER, "-i", store],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True))
    for proc in runs:
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, (out, err)
    for serial in (SERIAL, second):
        [record] = history(store, serial)
        assert record["ok"] is True and record["file"].endswith("%08X.bird" % serial)


def test_history_table_and_a_damaged_last_line(device, tmp_path, store):
    device()
    path = bird(tmp_path / "fw.bird", serial=SERIAL, generic=False)
    assert run_updater("-U", "-d", "%08X" % SERIAL, "-f", path, "-u", NO_SERVER, "--verify", store=store).status == 0
    log = os.path.join(store, "updater", "%08X" % SERIAL, "history.jsonl")
    with open(log) as f:
        line = f.read()
    with open(log, "a") as f:
        f.write(line[:len(line) // 2])  # a power cut mid-record
    r = run_updater("--history", "-d", "%08X" % SERIAL, store=store)
    assert r.status == 0, r
    assert r.err == f"Warning: Skipped damaged line 2 of {log}\n", r
    rows = r.out.splitlines()[1:]
    assert rows[0] == "History of device 40F5849A:"
    assert rows[1].split() == ["Time", "Action", "From", "→", "To", "Result", "Seconds"]
    assert rows[2].split()[1:7] == ["update", "2.12.4", "(1100)", "→", "2.13.0", "(1234)"]
    assert rows[2].split()[7] == "verified" and len(rows) == 3
    assert rows[1].index("Result") == rows[2].index("verified")

    # The next run still lands on a line of its own.
    assert run_updater("-U", "-d", "%08X" % SERIAL, "-f", path, "-u", NO_SERVER, store=store).status == 0
    with open(log) as f:
        lines = f.read().splitlines()
    assert len(lines) == 3 and json.loads(lines[2])["ok"] is True and "verified" not in json.loads(lines[2])

    # The store-wide list reads each file from its end: the damage before the
    # last record is not read.
    r = run_updater("--history", store=store)
    assert (r.status, r.err) == (0, ""), r
    rows = r.out.splitlines()[1:]
    assert rows[0].split()[:2] == ["Device", "Time"]
    assert rows[1].split()[0] == "40F5849A" and rows[1].split()[2] == "update" and rows[1].split()[8] == "ok"
    assert len(rows) == 2


def test_the_history_file_changes_nothing_the_store_is_read_for(tmp_path, store, device):
    """-L, -I and -U's choice of build read the store as before with a history beside the builds."""
    directory = os.path.join(store, "updater", "%08X" % SERIAL)
    os.makedirs(directory)
    bird(os.path.join(directory, "1234.bird"), serial=SERIAL, generic=False)
    with open(os.path.join(directory, ".settings"), "w") as f:
        f.write("LATEST_DOWNLOAD=1234.bird\n")

    def views():
        return [(r.status, r.out, r.err) for r in (run_updater("-L", "-d", "%08X" % SERIAL, store=store),
                                                    run_updater("-I", "-d", "%08X" % SERIAL, store=store))]
    before = views()
    with open(os.path.join(directory, "history.jsonl"), "w") as f:
        f.write('{"schema": 1, "time": "2026-01-01T00:00:00Z", "action": "download", "ok": true}\n{"cut')
    assert views() == before
    assert "history.jsonl" not in before[0][1] + before[1][1]

    device()
    r = run_updater("-U", "-d", "%08X" % SERIAL, "-u", NO_SERVER, store=store)
    assert r.status == 0, r
    assert "Updating with the Latest Download" in r.out
    assert settings(store)["LATEST_TRANSFER"] == "1234.bird"
    with open(os.path.join(directory, "history.jsonl")) as f:
        lines = f.read().splitlines()
    assert len(lines) == 3 and lines[1] == '{"cut' and json.loads(lines[2])["action"] == "update"
