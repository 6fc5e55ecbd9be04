"""Fleet runs as a bench operator uses them: modules behind a router,
interrupting a run, the number of workers, station mode, locks across stores,
tagged diagnostics and what counts as current."""
import json
import os
import re
import resource
import signal
import subprocess
import time

import pytest

from conftest import DEVICE_NET, NO_SERVER, ROUTER_NET, UPDATER, run_updater, stop_process
from test_fleet import USB_BUSY, USB_MAIN, WRONG_SUM, counts, table
from test_net_update import FW_ADDRESS, SERIAL, bird, firmware_image, flash, personalised
from test_usb_discovery import run_on_usb
from test_verify_history import history

ROUTER = 0xD272031D
MODULES = {0x2181F0EE: "10", 0x2181F0EF: "12"}
OTHER = 0x40F5849D


def hub(sim_factory, tmp_path, serial, *extra, name=None):
    """A simulated hub on 2.12.4 (1100) over TCP/IP that dumps its flash."""
    dump = tmp_path / ("%s.flash" % (name or "%08X" % serial))
    sim = sim_factory(DEVICE_NET, serial, "-m", "19", "--version", "2.12.4", "--build", "1100",
                      "--flash-dump", str(dump), *extra)
    sim.dump = dump
    return sim


def start(*args, store):
    return subprocess.Popen([UPDATER, "-U", *args, "-u", NO_SERVER, "-i", store], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)


def read_until(proc, lines, wanted):
    """Reads standard output into lines until one matches wanted."""
    for raw in proc.stdout:
        lines.append(raw.decode())
        if wanted(lines[-1]):
            return
    raise AssertionError("never came: " + "".join(lines))


def finish(proc, lines, timeout):
    out, err = proc.communicate(timeout=timeout)
    return "".join(lines) + out.decode(), err.decode()


@pytest.fixture
def routed(sim_factory, tmp_path):
    dump = tmp_path / "router.flash"
    args = ["-a", "4", "-m", "21", "--flash-dump", str(dump)]
    for serial, address in MODULES.items():
        args += ["--bus-module", "0x%s:%08X:19" % (address, serial)]
    sim = sim_factory(ROUTER_NET, ROUTER, *args, trace=tmp_path / "router.trace")
    sim.dumps = {serial: "%s.%s" % (dump, address) for serial, address in MODULES.items()}
    return sim


@pytest.mark.parametrize("which", [["--all"], ["--devices", ",".join("%08X" % s for s in MODULES)]],
                         ids=["all", "devices"])
def test_modules_behind_a_router_one_at_a_time(routed, tmp_path, store, which):
    # No -t: the router is looked for as -D -r looks for it, and the modules'
    # versions are read through it.
    path = bird(tmp_path / "generic.bird")
    r = run_updater("-U", *which, "-r", "D272031D", "--jobs", "8", "-f", path, "-u", NO_SERVER, store=store,
                    timeout=120)
    assert r.status == 0, r
    assert counts(r.out) == (2, 0, 0, 0), r
    for serial in MODULES:
        assert table(r.out)[serial] == ("2.12.4 (1234)", "2.13.0 (1234)", "updated, verified"), r.out
        assert flash(routed.dumps[serial]) == {FW_ADDRESS: personalised(firmware_image(), serial)}
    # They share the router's link: no module's upgrade packets come between
    # another's first and last.
    upgrade = [p[0] for p in routed.trace() if len(p) > 2 and p[2] == 0x5F]
    stretches = [a for i, a in enumerate(upgrade) if i == 0 or upgrade[i - 1] != a]
    assert sorted(stretches) == [0x10, 0x12], stretches


@pytest.mark.parametrize("fault, step, pause", [
    # Never restarts and keeps its connection: the reboot wait would last a minute.
    ("--silent-after-reboot", "reboot", 0.0),
    # Never comes back: the check after the update would wait out its 30 s.
    ("--gone-after-reboot", "verify", 1.5),
])
def test_first_signal_ends_the_waits(sim_factory, tmp_path, store, fault, step, pause):
    hub(sim_factory, tmp_path, SERIAL, fault)
    other = hub(sim_factory, tmp_path, OTHER)
    path = bird(tmp_path / "generic.bird")
    proc = start("--json", "--devices", "%08X,%08X" % (SERIAL, OTHER), "--jobs", "1", "-f", path, store=store)
    lines = []
    try:
        read_until(proc, lines, lambda line: '"phase":"reboot"' in line.replace(" ", ""))
        time.sleep(pause)
        proc.send_signal(signal.SIGINT)
        out, err = finish(proc, lines, timeout=20)
    finally:
        stop_process(proc)
    assert proc.returncode == 1, err
    assert "Stopping: 1 device is finishing; press Ctrl-C again to abort it\n" in err
    objects = [json.loads(line) for line in out.splitlines()]
    ends = {o["serial"]: o for o in objects if o.get("event") == "result"}
    # The device that never started has a result line of its own too.
    for serial in (SERIAL, OTHER):
        assert ends["%08X" % serial]["ok"] is False and ends["%08X" % serial]["error"]["code"] == "interrupted"
    summary = {d["serial"]: (d["result"], d.get("reason")) for d in objects[-1]["devices"]}
    assert summary == {"%08X" % SERIAL: ("failed", "interrupted"), "%08X" % OTHER: ("skipped", "interrupted")}
    [record] = history(store, SERIAL)
    assert (record["ok"], record["error"], record["step"]) == (False, "interrupted", step), record
    assert history(store, OTHER) == [] and not os.path.exists(other.dump)


def test_second_signal_stops_the_transfer_and_records_it(sim_factory, tmp_path, store):
    # Small chunks without byte strings: the transfer takes seconds.
    sim = hub(sim_factory, tmp_path, SERIAL, "--no-uei-data", "--block-size", "64")
    size = 512 * 1024
    path = bird(tmp_path / "large.bird", size=size)
    proc = start("--devices", "%08X" % SERIAL, "-f", path, store=store)
    lines = []
    try:
        read_until(proc, lines, lambda line: line.startswith("[%08X] Transferring firmware block" % SERIAL))
        proc.send_signal(signal.SIGINT)
        time.sleep(0.3)
        proc.send_signal(signal.SIGINT)
        out, err = finish(proc, lines, timeout=20)
    finally:
        stop_process(proc)
    assert proc.returncode == 1, err
    assert "Stopping: 1 device is finishing; press Ctrl-C again to abort it\n" in err
    assert "Aborting: stopping the transfer of 1 device and recording it as interrupted\n" in err
    assert table(out)[SERIAL][2] == "failed (interrupted)", out
    [record] = history(store, SERIAL)
    assert (record["ok"], record["error"], record["step"]) == (False, "interrupted", "firmware"), record
    assert flash(sim.dump).get(FW_ADDRESS) != personalised(firmware_image(size), SERIAL)


def sanitized():
    with open(UPDATER, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


def few_threads():
    # Every thread's stack takes RLIMIT_STACK of address space: a few threads
    # fit under this limit, 64 workers do not.
    resource.setrlimit(resource.RLIMIT_STACK, (256 << 20, 256 << 20))
    resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))


ABSENT = ["%08X" % (0x0BADF000 + i) for i in range(38)]


@pytest.mark.skipif(sanitized(), reason="a sanitizer needs more address space than the limit leaves")
@pytest.mark.parametrize("which, cut_short", [
    # Two devices known, or found: two workers, whatever --jobs says.
    (["--devices", "%08X,%08X" % (SERIAL, OTHER)], False),
    (["--all", "-t", "TCP"], False),
    # Forty devices asked for: more workers than fit; those that start do the
    # work, and the run ends with its summary.
    (["--devices", ",".join(["%08X" % SERIAL, "%08X" % OTHER] + ABSENT)], True),
], ids=["devices", "all", "more-than-fit"])
def test_workers_are_bounded_and_a_thread_that_cannot_start_ends_nothing(sim_factory, tmp_path, store, which,
                                                                          cut_short):
    for serial in (SERIAL, OTHER):
        hub(sim_factory, tmp_path, serial)
    path = bird(tmp_path / "generic.bird")
    proc = subprocess.run([UPDATER, "-U", *which, "--jobs", "64", "--no-verify", "-f", path, "-u", NO_SERVER,
                           "-i", store], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=180, preexec_fn=few_threads)
    out, err = proc.stdout.decode(), proc.stderr.decode()
    assert bool(re.search(r"^Could not start more than \d+ workers: ", err, re.M)) == cut_short, err
    if cut_short:
        assert proc.returncode == 1, out + err
        assert sum(counts(out)) == 40, out + err
    else:
        assert proc.returncode == 0, out + err
        assert counts(out) == (2, 0, 0, 0), out + err


def test_station_max_counts_devices_done(sim_factory, tmp_path, store):
    serials = (SERIAL, OTHER, WRONG_SUM)
    sims = [hub(sim_factory, tmp_path, s) for s in serials]
    path = bird(tmp_path / "generic.bird")
    r = run_updater("-U", "--all", "-t", "TCP", "--wait", "--max", "2", "--jobs", "4", "-f", path, "-u", NO_SERVER,
                    store=store, timeout=120)
    assert r.status == 0, r
    assert counts(r.out) == (2, 0, 0, 0), r
    updated = [s for s in serials if history(store, s)]
    assert len(updated) == 2, r
    [left] = [sim for s, sim in zip(serials, sims) if s not in updated]
    assert not os.path.exists(left.dump)


def test_station_tries_a_failed_device_again_when_it_is_plugged_in_again(sim_factory, tmp_path, store):
    failing = hub(sim_factory, tmp_path, SERIAL, "--wrong-sum=100", name="failing")
    path = bird(tmp_path / "generic.bird")
    proc = start("--all", "-t", "TCP", "--wait", "--max", "1", "-f", path, store=store)
    lines = []
    try:
        read_until(proc, lines, lambda line: line.startswith("[%08X] Result: failed" % SERIAL))
        # Unplugged long enough for a whole look at the network to miss it
        # (each listens until 2 s pass without a reply, once a second), then
        # back, mended.
        failing.stop()
        time.sleep(8)
        mended = hub(sim_factory, tmp_path, SERIAL, name="mended")
        out, err = finish(proc, lines, timeout=60)
    finally:
        stop_process(proc)
    assert proc.returncode == 0, out + err
    assert "[%08X] Plugged in again after a failure: trying again (retry 1 of 2)\n" % SERIAL in out
    assert counts(out) == (1, 0, 0, 0), out
    assert table(out)[SERIAL][2] == "updated, verified", out
    assert [r["ok"] for r in history(store, SERIAL)] == [False, True]
    assert flash(mended.dump) == {FW_ADDRESS: personalised(firmware_image(), SERIAL)}


def test_two_stores_never_update_one_device_at_once(sim_factory, tmp_path):
    hub(sim_factory, tmp_path, SERIAL, "--no-uei-data", "--block-size", "64")
    path = bird(tmp_path / "large.bird", size=256 * 1024)
    first_store, second_store = str(tmp_path / "first"), str(tmp_path / "second")
    first = subprocess.Popen([UPDATER, "-U", "-d", "%08X" % SERIAL, "-f", path, "-u", NO_SERVER, "-i", first_store],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             start_new_session=True)
    try:
        for line in first.stdout:
            if line == b"Transferring loader to device\n":
                break
        single = run_updater("-U", "-d", "%08X" % SERIAL, "-f", path, "-u", NO_SERVER, store=second_store)
        fleet = run_updater("-U", "--devices", "%08X" % SERIAL, "-f", path, "-u", NO_SERVER, store=second_store)
        first.communicate(timeout=120)
    finally:
        stop_process(first)
    assert first.returncode == 0
    assert single.status == 1 and single.err == "Device %08X is being updated by another Updater run\n" % SERIAL, \
        single
    assert table(fleet.out)[SERIAL][2] == "skipped (device-locked)", fleet
    assert len(history(first_store, SERIAL)) == 1 and history(second_store, SERIAL) == []


def test_diagnostic_lines_name_their_device(sim_factory, tmp_path, store):
    hub(sim_factory, tmp_path, SERIAL)
    hub(sim_factory, tmp_path, WRONG_SUM, "--wrong-sum=100")
    path = bird(tmp_path / "generic.bird")
    r = run_updater("-U", "--devices", "%08X,%08X" % (SERIAL, WRONG_SUM), "--no-verify", "-f", path,
                    "-u", NO_SERVER, store=store)
    assert counts(r.out) == (1, 0, 1, 0), r
    diagnostics = [line for line in r.err.splitlines() if "NETWORK: " in line]
    assert any("Unable to validate transfer" in line for line in diagnostics), r
    assert all(line.startswith("[%08X] NETWORK: " % WRONG_SUM) for line in diagnostics), r


def test_the_same_version_with_another_build_is_updated(sim_factory, tmp_path, store):
    sim_factory(DEVICE_NET, SERIAL, "-m", "19", "--version", "2.13.0", "--build", "1233",
                      "--flash-dump", str(tmp_path / "hub.flash"))
    path = bird(tmp_path / "generic.bird")
    r = run_updater("-U", "--devices", "%08X" % SERIAL, "-f", path, "-u", NO_SERVER, store=store)
    assert r.status == 0, r
    assert table(r.out)[SERIAL] == ("2.13.0 (1233)", "2.13.0 (1234)", "updated, verified"), r
    assert flash(tmp_path / "hub.flash") == {FW_ADDRESS: personalised(firmware_image(), SERIAL)}


def test_force_on_a_device_another_program_holds_skips_it(tmp_path, store):
    # --force reads nothing first: the reason comes from the update's own connect.
    path = bird(tmp_path / "generic.bird")
    r = run_on_usb(["-s", "%08X" % USB_MAIN, "-m", "19", "--usb-extra", "%08X:19:busy" % USB_BUSY],
                   UPDATER, "-U", "--devices", "%08X" % USB_BUSY, "--force", "-f", path, "-u", NO_SERVER,
                   store=store, timeout=120)
    assert r.status == 1, r
    assert counts(r.out) == (0, 0, 0, 1), r
    assert table(r.out)[USB_BUSY][2] == "skipped (device-in-use)", r
    assert history(store, USB_BUSY) == []
