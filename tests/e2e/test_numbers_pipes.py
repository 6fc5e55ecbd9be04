"""Numbers on the command line that must not name another device or build,
and runs whose output reader goes away or reads while the run goes on."""
import json
import re
import os
import socket
import subprocess

import pytest

from conftest import NO_SERVER, UPDATER, stop_process
from test_net_update import FW_ADDRESS, SERIAL, bird, device, firmware_image, flash, personalised  # noqa: F401
from test_verify_history import history

SERIAL_TEXT = "%08X" % SERIAL
BUILD_RANGE = "]: give a whole number from 0 to 4294967295"

# (case, arguments after -U, message, modes): each would update the simulated
# device with something it was not asked for, or never stop, if read as before.
REFUSED = [
    ("serial of nine digits", ["-d", "1" + SERIAL_TEXT],
     "Invalid serial number obtained from argument [140F5849A]", ("plain", "json")),
    ("serial of nine digits in a list", ["--devices", "7" + SERIAL_TEXT, "--no-verify", "--force"],
     "Invalid serial number obtained from argument [740F5849A]", ("plain", "json")),
    ("build beyond 32 bits", ["-d", SERIAL_TEXT, "-b", "4294968396"],
     "Invalid value for -b [4294968396" + BUILD_RANGE, ("plain", "json")),
    ("build with letters", ["-d", SERIAL_TEXT, "-b", "11OO"], "Invalid value for -b [11OO" + BUILD_RANGE, ("json",)),
    ("jobs beyond 32 bits", ["--devices", SERIAL_TEXT, "--no-verify", "--force", "--jobs", "4294967297"],
     "Invalid value for --jobs [4294967297]: give a whole number from 1 to 64", ("plain", "json")),
    ("negative station count", ["--all", "-t", "TCP", "--no-verify", "--wait", "--max", "-1"],
     "Invalid value for --max [-1]: give a whole number from 1 to 4294967295", ("plain", "json")),
    ("verify time-out beyond 32 bits", ["-d", SERIAL_TEXT, "--verify", "--verify-timeout", "4294967297"],
     "Invalid value for --verify-timeout [4294967297]: give a whole number from 1 to 86400", ("plain", "json")),
]
REFUSED_RUNS = [(c[0] + " " + mode, c[1], c[2], mode) for c in REFUSED for mode in c[3]]


@pytest.mark.parametrize("case,args,message,mode", REFUSED_RUNS, ids=[r[0] for r in REFUSED_RUNS])
def test_a_number_that_does_not_fit_is_refused_and_the_device_left_alone(device, tmp_path, store, case, args,
                                                                          message, mode):
    sim = device()
    # Build 1100 in the store: what -b 4294968396 wrapped to, and the latest
    # build that -b 11OO fell back to.
    directory = os.path.join(store, "updater", SERIAL_TEXT)
    os.makedirs(directory)
    bird(os.path.join(directory, "1100.bird"), build=1100, version="2.12.4")
    with open(os.path.join(directory, ".settings"), "w") as f:
        f.write("LATEST_DOWNLOAD=1100.bird\n")
    cmd = [UPDATER, *(["--json"] if mode == "json" else []), "-U", *args, "-u", NO_SERVER, "-i", store]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    out, err = proc.stdout.decode(), proc.stderr.decode()
    assert proc.returncode == 1, (out, err)
    if mode == "json":
        result = json.loads(out.splitlines()[-1])
        assert result["ok"] is False and result["error"] == {"code": "usage", "message": message}, out
    else:
        assert err.splitlines()[0] == message, err
        assert "Application Usage:" in err
    assert not os.path.exists(sim.dump), case
    assert history(store) == []


def big_image_device(device):
    """A device that takes the firmware in small blocks, so its transfer
    takes long enough to be cut into by whoever reads the output."""
    return device("--block-size", "256", "--reboot-delay", "200")


def test_a_reader_that_goes_away_does_not_stop_the_update(device, tmp_path, store):
    sim = big_image_device(device)
    size = 60000
    path = bird(tmp_path / "fw.bird", size=size)
    cmd = [UPDATER, "--json", "-U", "-d", SERIAL_TEXT, "-f", path, "-u", NO_SERVER, "--verify", "-i", store]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # As `| grep -m1 progress`: read up to the first progress event, then go.
        seen = []
        for line in proc.stdout:
            seen.append(json.loads(line))
            if seen[-1].get("event") == "progress":
                break
        assert seen and seen[-1]["event"] == "progress", seen
        assert seen[-1]["bytesDone"] < seen[-1]["bytesTotal"], "the reader must leave while the firmware goes out"
        proc.stdout.close()
        status = proc.wait(timeout=120)
        err = proc.stderr.read().decode()
    finally:
        stop_process(proc)
    assert status == 0, err
    assert err == ""
    assert flash(sim.dump) == {FW_ADDRESS: personalised(firmware_image(size), SERIAL)}
    [record] = history(store)
    assert record["ok"] is True and record["verified"] is True and record["file"] == path


def test_the_first_event_is_read_while_the_run_goes_on(netns, store):
    # A server that takes the request and holds back its answer: the run
    # cannot end before the test lets it, so a start line kept in a buffer
    # would come only after the run gave up on the server.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(60)
    url = "http://127.0.0.1:%d/cgi/u" % listener.getsockname()[1]
    cmd = [UPDATER, "--json", "-G", "-d", SERIAL_TEXT, "-u", url, "-i", store]
    env = dict(os.environ, UPDATER_HTTP_STALL_SECONDS="10")
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    try:
        first = json.loads(proc.stdout.readline())
        conn, _ = listener.accept()
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                break
            request += chunk
        conn.setblocking(False)
        try:
            waiting = conn.recv(1) != b""
        except BlockingIOError:
            waiting = True
        conn.close()
        listener.close()
        rest = [json.loads(line) for line in proc.stdout]
        status = proc.wait(timeout=60)
    finally:
        listener.close()
        stop_process(proc)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", first.pop("time", "")), first
    assert first == {"schema": 1, "event": "start", "command": "get", "serial": SERIAL_TEXT}
    assert waiting, "the start event came only after the run had given up on the server"
    assert status == 1 and rest[-1]["event"] == "result" and rest[-1]["ok"] is False
