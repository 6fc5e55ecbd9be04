"""--verify that must not say yes wrongly: who came back as well as what it
runs, a module behind a routing device read only after it restarted, every
wait bounded by --verify-timeout, and a fresh USB context while a device is
waited for."""
import json
import os

import pytest

from conftest import NO_SERVER, ROUTER_NET, UPDATER, run_updater
from test_net_update import SERIAL, bird, device  # noqa: F401 (fixture)
from test_usb_discovery import run_on_usb

HEX = "%08X" % SERIAL
VERIFIED = "Verified: %s runs 2.13.0 (1234)" % HEX


def records(store):
    with open(os.path.join(store, "updater", HEX, "history.jsonl")) as f:
        return [json.loads(line) for line in f if line.strip()]


# (case, device switches, the error line)
IDENTITY_CASES = [
    ("another model", ["--reboot-model", "17"], "Device %s came back as a Trimmel, not the Dawnick it was" % HEX),
    ("another serial number", ["--reboot-serial", "1234ABCD"],
     "Device %s came back reporting serial number 1234ABCD" % HEX),
]


@pytest.mark.parametrize("case,switches,line", IDENTITY_CASES, ids=[c[0] for c in IDENTITY_CASES])
def test_a_device_that_comes_back_as_another_is_not_verified(device, store, tmp_path, case, switches,  # noqa: F811
                                                             line):
    device(*switches)
    path = bird(tmp_path / "fw.bird")
    r = run_updater("-U", "-d", HEX, "-f", path, "-u", NO_SERVER, "--verify", "--verify-timeout", "5", store=store)
    assert (r.status, r.err) == (1, line + "\n"), r
    [record] = records(store)
    assert (record["ok"], record["verified"], record["error"]) == (False, False, line)


def test_the_verify_event_names_who_came_back(device, store, tmp_path):  # noqa: F811
    from test_json import run_json
    device("--reboot-model", "17")
    path = bird(tmp_path / "fw.bird")
    r, lines = run_json("-U", "-d", HEX, "-f", path, "-u", NO_SERVER, "--verify", store=store)
    [verify] = [o for o in lines if o["event"] == "verify"]
    assert verify["outcome"] == "mismatch" and lines[-1]["error"]["code"] == "verify-failed", lines
    assert verify["expected"] == {"serial": HEX, "model": "Dawnick", "version": "2.13.0", "build": 1234}
    assert verify["running"] == {"serial": HEX, "model": "Trimmel", "version": "2.13.0", "build": 1234}


@pytest.fixture
def routed(sim_factory):
    """A routing device with the hub behind it at 0x10, the module switches given."""
    def start(*switches):
        return sim_factory(ROUTER_NET, 0xD272031D, "-a", "4", "-m", "21", "--bus-module", "0x10:%s:19" % HEX,
                           *switches)
    return start


# (case, switches of the router's modules, extra arguments, status, the last line)
ROUTED_CASES = [
    ("restarts late", ["--restart-lag", "700"], [], 0, VERIFIED),
    ("back after a while", ["--restart-lag", "300", "--reboot-delay", "2500"], [], 0, VERIFIED),
    ("restarts late and never comes back", ["--restart-lag", "700", "--gone-after-reboot"],
     ["--verify-timeout", "3"], 1, "Device %s did not come back within 3 s after the update" % HEX),
]


@pytest.mark.parametrize("case,switches,args,status,line", ROUTED_CASES, ids=[c[0] for c in ROUTED_CASES])
def test_a_module_behind_a_router_is_read_after_it_restarted(routed, store, tmp_path, case, switches, args, status,
                                                            line):
    routed(*switches)
    path = bird(tmp_path / "fw.bird")
    r = run_updater("-U", "-d", HEX, "-r", "D272031D", "-f", path, "-u", NO_SERVER, "--verify", *args, store=store)
    assert r.status == status, r
    last = (r.out if status == 0 else r.err).splitlines()[-1]
    assert last == line, r
    [record] = records(store)
    assert record["verified"] is (status == 0)


@pytest.mark.parametrize("where", ["direct", "behind a router"])
def test_verify_timeout_bounds_the_wait_for_a_device_that_keeps_its_link(device, routed, store, tmp_path,  # noqa: F811
                                                                         where):
    path = bird(tmp_path / "fw.bird")
    if where == "direct":
        device("--silent-after-reboot")
        target = ["-d", HEX]
    else:
        routed("--silent-after-reboot")
        target = ["-d", HEX, "-r", "D272031D"]
    # Unbounded, the wait for the restart would take 60 s.
    r = run_updater("-U", *target, "-f", path, "-u", NO_SERVER, "--verify", "--verify-timeout", "3", store=store,
                    timeout=45)
    assert r.status == 1, r
    assert r.err.splitlines()[0] == ("The device did not restart: its link was still up 3 seconds after the "
                                     "reboot request"), r


def test_the_usb_context_is_refreshed_while_waiting_for_a_device_to_come_back(store, tmp_path):
    """Where hot-plug news does not arrive, only a fresh USB context lists a
    device that came back at a new address. The emulated bus always lists
    anew, so the refresh is seen in the diagnostics (-X DEBUG_Updater)."""
    path = bird(tmp_path / "fw.bird")
    log = tmp_path / "u.log"
    r = run_on_usb(["-s", HEX, "-m", "19", "--gone-after-reboot"],
                   UPDATER, "-U", "-d", HEX, "-f", path, "-u", NO_SERVER, "--verify", "--verify-timeout", "3",
                   "-X", "0x1", "-k", str(log), store=store)
    assert r.status == 1 and r.err.splitlines()[-1].endswith("did not come back within 3 s after the update"), r
    refreshes = [line for line in log.read_text().splitlines()
                 if line.startswith("Refreshing the USB context while waiting for %s (attempt " % HEX)]
    attempts = [line for line in log.read_text().splitlines() if line.startswith("Device %s not back yet" % HEX)]
    # Every third attempt starts with a fresh context.
    assert len(attempts) >= 3 and len(refreshes) == (len(attempts) + 1) // 3, (refreshes, attempts)
