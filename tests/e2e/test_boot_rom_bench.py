"""A bench of USB devices told apart by where they are plugged in: each
device's port path, which stays the same when the device restarts, falls
into its boot ROM or shares its serial number with others."""
import json
import re

import jsonschema
import pytest

from test_json import validate
from test_net_update import bird
from test_recovery import (BUILD, FLASH_SIZE, SERIAL, catalogue, lpc_rom, settings,  # noqa: F401 (fixture)
                           image as recovery_image, run as run_recovery)
from test_usb_discovery import HEADER, device_rows, row, run_on_usb
from conftest import NO_SERVER, UPDATER, VERSION_LINE

UNPROGRAMMED = 0xDEADDEAD


def test_json_discovery_gives_each_usb_device_its_port_and_plain_output_does_not(store):
    bench = ["-s", "DEADDEAD", "-m", "19", "--usb-extra", "DEADDEAD:19", "--usb-extra", "00ABCDEF:17"]
    r = run_on_usb(bench, UPDATER, "-D", "--json", store=store)
    assert r.status == 0, r
    (result,) = [json.loads(line) for line in r.out.splitlines()]
    validate(result)
    ports = {d["port"]: d["serial"] for d in result["devices"]}
    # The emulated bus plugs its devices into root ports 1, 2, 3 in turn.
    assert ports == {"1-1": "DEADDEAD", "1-2": "DEADDEAD", "1-3": "00ABCDEF"}, result

    plain = run_on_usb(bench, UPDATER, "-D", store=store)
    assert plain.status == 0, plain
    assert plain.out.startswith(VERSION_LINE + "Searching for Vorlestan devices\nDiscovered Devices: (USB)\n" + HEADER)
    assert device_rows(plain.out) == sorted([row(UNPROGRAMMED, "Dawnick"), row(UNPROGRAMMED, "Dawnick"),
                                             row(0x00ABCDEF, "Trimmel")]), plain


@pytest.mark.parametrize("port, valid", [
    ("1-2", True), ("1-2.3", True), ("12-1.2.3.4.5.6.7", True),
    ("1", False), ("1-", False), ("1-2.", False), ("1-2.3.4.5.6.7.8.9", False), ("usb1", False)])
def test_the_schema_takes_port_paths_and_refuses_anything_else(port, valid):
    device = {"serial": "DEADDEAD", "transport": "USB", "inUse": True, "model": 19, "port": port}
    result = {"schema": 1, "command": "discover", "ok": True, "time": "2026-12-14T09:00:00.123Z", "warnings": [],
              "devices": [device]}
    if valid:
        validate(result)
    else:
        with pytest.raises(jsonschema.ValidationError):
            validate(result)


def test_a_tcp_device_has_no_port_path():
    device = {"serial": "00ABCDEF", "transport": "TCP", "inUse": True, "model": 19, "address": "10.0.0.2",
              "port": "1-1"}
    with pytest.raises(jsonschema.ValidationError):
        validate({"schema": 1, "command": "discover", "ok": True, "time": "2026-12-14T09:00:00.123Z", "warnings": [],
              "devices": [device]})


def test_a_chip_the_server_once_named_is_recovered_from_the_store_when_the_server_is_away(tmp_path, store, lpc_rom,
                                                                                           server_factory):
    blocks = [(0, recovery_image(9000, seed=4))]
    catalogue(tmp_path / "catalogue", blocks)
    command = ["-U", "-t", "RECOVER", "-s"]

    # No answer kept yet: without the server the recovery fails as it always did.
    rom = lpc_rom()
    status, out, err = run_recovery(*command, rom.port, "-u", NO_SERVER, store=store)
    assert rom.stop() == b"\xff" * FLASH_SIZE
    assert status == 1 and "Failed to retrieve recovery information from Quenmark server" in err, (out, err)

    server = server_factory()
    rom = lpc_rom()
    status, out, err = run_recovery(*command, rom.port, "-u", server.url, store=store)
    rom.stop()
    assert status == 0 and err == "", (out, err)
    assert "RECOVERY_INFO_00000011_22223333_DEADBEEF_00000004=%08X %d" % (SERIAL, BUILD) in settings(store)
    server.stop()

    rom = lpc_rom()
    status, out, err = run_recovery("--json", *command, rom.port, "-u", NO_SERVER, store=store)
    flash = rom.stop()
    result = json.loads(out.splitlines()[-1])
    validate(result)
    assert status == 0 and result["ok"] and result["serial"] == "%08X" % SERIAL, (out, err)
    assert result["warnings"] == ["The update server could not be reached: recovering device %08X with build %d, "
                                  "as the store kept it for this chip" % (SERIAL, BUILD)], result
    assert flash[:len(blocks[0][1])] == blocks[0][1]


HUB = 0x40F5849A
BOOT_ROM_MESSAGE = ("Device 40F5849A did not restart; an i.MX boot ROM is waiting at USB port 1-2.3. "
                    "Recover it with: Updater -U -t RECOVER -s USB -d 40F5849A")


@pytest.mark.parametrize("step, extra, after", [
    ("load", [], []),
    ("reboot", ["--verify", "--verify-timeout", "3"], ["Device 40F5849A did not come back within 3 s after the update"]),
])
def test_a_hub_that_falls_into_its_boot_rom_is_found_at_its_port(tmp_path, store, step, extra, after):
    path = bird(tmp_path / "fw.bird")
    bench = ["-s", "%08X" % HUB, "-m", "19", "--usb-port", "1-2.3", "--usb-rom-after", step]
    r = run_on_usb(bench, UPDATER, "-U", "-d", "%08X" % HUB, "-f", path, "-u", NO_SERVER, *extra, store=store)
    assert r.status == 1, r
    assert [line for line in r.err.splitlines() if not line.startswith("vorlestan-sim: ")] == [BOOT_ROM_MESSAGE, *after], r

    r = run_on_usb(bench, UPDATER, "--json", "-U", "-d", "%08X" % HUB, "-f", path, "-u", NO_SERVER, *extra,
                   store=store)
    result = json.loads(r.out.splitlines()[-1])
    validate(result)
    assert r.status == 1 and result["error"] == {"code": "device-in-boot-rom", "message": BOOT_ROM_MESSAGE}, r
    assert result.get("verified", False) is False, result


def test_a_fleet_run_names_the_port_of_the_hub_in_its_boot_rom(tmp_path, store):
    path = bird(tmp_path / "fw.bird")
    bench = ["-s", "%08X" % HUB, "-m", "19", "--usb-port", "1-2.3", "--usb-rom-after", "reboot",
             "--usb-extra", "40F5849B:19:port=1-4"]
    r = run_on_usb(bench, UPDATER, "-U", "--all", "--verify-timeout", "3", "-f", path, "-u", NO_SERVER,
                   store=store)
    assert r.status == 1, r
    assert "[40F5849A] " + BOOT_ROM_MESSAGE + "\n" in r.err, r
    assert re.search(r"^40F5849A .*failed \(device-in-boot-rom\)", r.out, re.M), r
    assert re.search(r"^40F5849B .*verified", r.out, re.M), r
