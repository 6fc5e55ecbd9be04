"""Fleet runs with --recover: chips waiting in a boot ROM are found, named by
their fingerprint, recovered as their own device and then updated like the
others; a chip nobody can name is left as it is."""
import json
import re

from conftest import UPDATER, run_updater
from test_json import validate
from test_lpc_bench import recovery_catalogue
from test_net_update import bird
from test_recovery import IMX_FW_ADDRESS, dumped, image
from test_usb_bench import HUB, HUB_UID, hub_catalogue, words
from test_usb_discovery import run_on_usb
from test_verify_history import history

NEW = {"version": "2.13.0", "build": 1234}
RECOVERED_COUNTS = re.compile(
    r"^Updated (\d+), already current (\d+), failed (\d+), skipped (\d+), recovered (\d+)$", re.M)
GOOD = [0x40F5849B, 0x40F5849D]
ROM_SERIAL, ROM_UID = 0x40F5849C, (0x0C0C0001, 0x0C0C0002, 0x0C0C0003, 0x0C0C0004)
ROM_SERIAL_2, ROM_UID_2 = 0x40F5849E, (0x0E0E0001, 0x0E0E0002, 0x0E0E0003, 0x0E0E0004)
LPC_SERIAL, LPC_ID = 0x40F584A0, (1, 2, 3, 4)


def counts(out):
    [found] = RECOVERED_COUNTS.findall(out)
    return tuple(int(n) for n in found)


def row(out, device, port="-"):
    """The result column of a device's row in the summary table."""
    m = re.search(r"^%s +%s +.*?  (\S.*?) +[0-9.]+$" % (re.escape(device), re.escape(port)), out, re.M)
    assert m, (device, port, out)
    return re.split(r"  +", m.group(1))[-1]


def imx_rom(port, uid, serial, dump=None):
    field = f"{port}:uid={words(uid)}:reboot-serial={serial:08X}"
    return field + (f":flash-dump={dump}" if dump else "")


def steps(store, serial):
    """What a device's history records of its recoveries and updates (the
    recovery's download of its build has its own record besides)."""
    return [(r["action"], r["ok"], r.get("verified")) for r in history(store, serial)
            if r["action"] in ("recover", "update")]


def run_fleet(tmp_path, store, server, bench, *args, timeout=300):
    path = bird(tmp_path / "generic.bird")
    return run_on_usb(bench, UPDATER, "-U", *args, "-f", path, "-u", server.url, "--verify-timeout", "15",
                      store=store, timeout=timeout)


def test_good_hubs_and_chips_in_boot_roms_all_end_updated(tmp_path, store, server_factory):
    hub_catalogue(tmp_path / "catalogue", image(8000, seed=3), ROM_SERIAL, ROM_UID, info=True)
    recovery_catalogue(tmp_path / "catalogue", LPC_SERIAL, LPC_ID)
    server = server_factory()
    link = tmp_path / "lpc0"
    bench = ["-s", "%08X" % HUB, "-m", "19", *sum((["--usb-extra", "%08X:19" % s] for s in GOOD), []),
             "--imx-rom", imx_rom("1-5", ROM_UID, ROM_SERIAL),
             "--lpc-rom", f"{link}:uid={words(LPC_ID)}:reboot-serial={LPC_SERIAL:08X}:port=1-6"]
    r = run_fleet(tmp_path, store, server, bench, "--all", "--recover", "--recovery-ports", str(link))
    assert r.status == 0, r
    assert counts(r.out) == (5, 0, 0, 0, 2), r
    assert row(r.out, "%08X" % ROM_SERIAL, "1-5") == "recovered, updated, verified", r
    assert row(r.out, "%08X" % LPC_SERIAL, str(link)) == "recovered, updated, verified", r
    for serial in [HUB, *GOOD]:
        assert row(r.out, "%08X" % serial) == "updated, verified", r
        assert steps(store, serial) == [("update", True, True)]
    # Both steps in each recovered device's history, and it runs the run's build.
    for serial in (ROM_SERIAL, LPC_SERIAL):
        assert steps(store, serial) == [("recover", True, True), ("update", True, True)], serial
        assert history(store, serial)[-1]["to"] == NEW


def test_json_gives_the_recovery_its_own_result_and_the_summary_its_count(tmp_path, store, server_factory):
    hub_catalogue(tmp_path / "catalogue", image(8000, seed=3), ROM_SERIAL, ROM_UID, info=True)
    server = server_factory()
    bench = ["-s", "%08X" % HUB, "-m", "19", "--imx-rom", imx_rom("1-5", ROM_UID, ROM_SERIAL)]
    r = run_fleet(tmp_path, store, server, bench, "--json", "--all", "--recover")
    lines = [json.loads(line) for line in r.out.splitlines()]
    for line in lines:
        validate(line)
    results = [line for line in lines if line.get("event") == "result"]
    recovery = [line for line in results if line["command"] == "recover"]
    assert len(recovery) == 1 and recovery[0]["ok"] and recovery[0]["serial"] == "%08X" % ROM_SERIAL, recovery
    summary = lines[-1]
    assert r.status == 0 and summary["ok"] and summary["recovered"] == 1, summary
    [device] = [d for d in summary["devices"] if d["serial"] == "%08X" % ROM_SERIAL]
    assert device["recovered"] is True and device["port"] == "1-5" and device["result"] == "updated", device


def test_a_chip_nobody_can_name_is_left_alone_and_the_others_updated(tmp_path, store, server_factory):
    # The server knows the hub's chip, not this one.
    hub_catalogue(tmp_path / "catalogue", image(8000, seed=3), ROM_SERIAL, ROM_UID, info=True)
    server = server_factory()
    dump = tmp_path / "unknown-flash"
    bench = ["-s", "%08X" % HUB, "-m", "19",
             "--imx-rom", imx_rom("1-5", (0x0D0D0001, 2, 3, 4), 0x40F5849F, dump)]
    r = run_fleet(tmp_path, store, server, bench, "--all", "--recover")
    assert r.status == 1, r
    assert "[1-5] Failed to retrieve recovery information from Quenmark server" in r.err, r
    assert row(r.out, "-", "1-5") == "failed (device-not-found)", r
    assert row(r.out, "%08X" % HUB) == "updated, verified", r
    assert counts(r.out) == (1, 0, 1, 0, 0), r
    # Nothing was written to the chip's flash, and the liveloader that read
    # its fingerprint was reset: the chip is back in its boot ROM.
    assert not dump.exists() or all(not data.strip(b"\xff") for data in dumped(dump).values())
    assert re.search(r"^vorlestan-sim: imx-rom 1-5 .*loader-resets=1$", r.err, re.M), r.err
    assert history(store, 0x40F5849F) == []


def test_two_chips_in_boot_roms_each_get_their_own_image(tmp_path, store, server_factory):
    firmware = {ROM_SERIAL: image(8000, seed=5), ROM_SERIAL_2: image(7000, seed=6)}
    hub_catalogue(tmp_path / "catalogue", firmware[ROM_SERIAL], ROM_SERIAL, ROM_UID, info=True)
    hub_catalogue(tmp_path / "catalogue", firmware[ROM_SERIAL_2], ROM_SERIAL_2, ROM_UID_2, info=True)
    server = server_factory()
    dumps = {serial: tmp_path / ("flash-%08X" % serial) for serial in firmware}
    bench = ["-s", "%08X" % HUB, "-m", "19",
             "--imx-rom", imx_rom("1-4", ROM_UID, ROM_SERIAL, dumps[ROM_SERIAL]),
             "--imx-rom", imx_rom("1-5", ROM_UID_2, ROM_SERIAL_2, dumps[ROM_SERIAL_2])]
    # Recovery only: the recovered flash is what the check looks at.
    r = run_on_usb(bench, UPDATER, "-U", "--devices", "%08X,%08X" % (ROM_SERIAL, ROM_SERIAL_2), "--recover",
                   "-f", bird(tmp_path / "generic.bird"), "-u", server.url, "--verify-timeout", "15",
                   "--jobs", "2", store=store, timeout=300)
    assert r.status == 0, r
    for serial, port in ((ROM_SERIAL, "1-4"), (ROM_SERIAL_2, "1-5")):
        assert row(r.out, "%08X" % serial, port) == "recovered, updated, verified", r
        recovered = [record for record in history(store, serial) if record["action"] == "recover"]
        assert len(recovered) == 1 and recovered[0]["ok"], history(store, serial)
    # Each chip's loader wrote its own device's recovery image (around the
    # record at 512 that names its build).
    for serial, data in firmware.items():
        flashed = dumped(dumps[serial])[IMX_FW_ADDRESS]
        assert flashed[:512] == data[:512] and flashed[1024:len(data)] == data[1024:], serial


def test_a_hub_that_falls_after_reboot_is_brought_back_and_updated(tmp_path, store, server_factory):
    hub_catalogue(tmp_path / "catalogue", image(8000, seed=7), info=True)
    server = server_factory()
    bench = ["-s", "%08X" % HUB, "-m", "19", "--usb-port", "1-2.3", "--usb-rom-after", "reboot",
             "--usb-extra", "%08X:19:port=1-4" % GOOD[0]]
    # One device named with -d and --recover runs as a fleet of one.
    r = run_fleet(tmp_path, store, server, bench, "-d", "%08X" % HUB, "--recover")
    assert r.status == 0, r
    assert "did not restart; an i.MX boot ROM is waiting at USB port 1-2.3" in r.err, r
    assert row(r.out, "%08X" % HUB, "1-2.3") == "recovered, updated, verified", r
    assert [s[:2] for s in steps(store, HUB)] == [("update", False), ("recover", True), ("update", True)]
    assert history(store, HUB)[-1]["verified"] is True


def test_station_mode_recovers_a_hub_plugged_in_in_its_boot_rom(tmp_path, store, server_factory):
    hub_catalogue(tmp_path / "catalogue", image(8000, seed=8), ROM_SERIAL, ROM_UID, info=True)
    server = server_factory()
    bench = ["-s", "%08X" % HUB, "-m", "19",
             "--imx-rom", imx_rom("1-5", ROM_UID, ROM_SERIAL) + ":plug-after=800"]
    r = run_fleet(tmp_path, store, server, bench, "--all", "--wait", "--max", "2", "--recover")
    assert r.status == 0, r
    assert row(r.out, "%08X" % ROM_SERIAL, "1-5") == "recovered, updated, verified", r
    assert steps(store, ROM_SERIAL) == [("recover", True, True), ("update", True, True)]


def test_recover_options_are_checked(store):
    for args, message in [
        (["-D", "--recover"], "--recover brings devices back during an update and needs -U"),
        (["-U", "--all", "--recovery-ports", "/dev/ttyS0"], "--recovery-ports names where --recover looks"),
        (["-U", "--all", "--recover", "--recovery-ports", "a,,b"], "Invalid serial port in --recovery-ports [a,,b]"),
    ]:
        r = run_updater(*args, store=store)
        assert r.status != 0 and message in r.err, (args, r)


def test_a_chip_of_a_device_not_asked_for_is_left_alone(tmp_path, store, server_factory):
    hub_catalogue(tmp_path / "catalogue", image(8000, seed=9), ROM_SERIAL, ROM_UID, info=True)
    server = server_factory()
    dump = tmp_path / "rom-flash"
    bench = ["-s", "%08X" % HUB, "-m", "19", "--imx-rom", imx_rom("1-5", ROM_UID, ROM_SERIAL, dump)]
    r = run_fleet(tmp_path, store, server, bench, "--json", "--devices", "%08X" % HUB, "--recover")
    lines = [json.loads(line) for line in r.out.splitlines()]
    for line in lines:
        validate(line)
    [recovery] = [line for line in lines if line.get("event") == "result" and line["command"] == "recover"]
    assert recovery["ok"] and recovery["leftAlone"] is True, recovery
    summary = lines[-1]
    assert r.status == 0 and summary["ok"] and summary["recovered"] == 0, summary
    assert [d["serial"] for d in summary["devices"]] == ["%08X" % HUB], summary
    assert steps(store, ROM_SERIAL) == []
    assert re.search(r"^vorlestan-sim: imx-rom 1-5 .*loader-resets=1$", r.err, re.M), r.err
    assert not dump.exists() or all(not data.strip(b"\xff") for data in dumped(dump).values())
