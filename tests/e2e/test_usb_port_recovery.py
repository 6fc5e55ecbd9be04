"""i.MX recovery of the chip at one USB port: every liveloader and every
unprogrammed device has serial number DEADDEAD, so a recovery tells them
apart by port path and never sends one chip's image to another."""
import json
import re

import pytest

from conftest import NO_SERVER, UPDATER
from test_json import validate
from test_net_update import bird
from test_recovery import IMX_FW_ADDRESS, dumped, image, run as run_updater
from test_usb_bench import HUB, HUB_UID, hub_catalogue, ports_listing, run_bus, words

CHIP_A, UID_A = 0x40F58A01, (0x0A0A0001, 0x0A0A0002, 0x0A0A0003, 0x0A0A0004)
CHIP_B, UID_B = 0x40F58B02, (0x0B0B0001, 0x0B0B0002, 0x0B0B0003, 0x0B0B0004)


def two_chips(tmp_path):
    """Two chips in their boot ROMs at 1-3 and 1-4, each mapped to a serial
    number with a firmware of its own, beside an unprogrammed hub at 1-1; the
    simulator switches and the two firmwares."""
    firmware = {CHIP_A: image(8000, seed=0xA1), CHIP_B: image(9000, seed=0xB2)}
    hub_catalogue(tmp_path / "catalogue", firmware[CHIP_A], CHIP_A, UID_A)
    hub_catalogue(tmp_path / "catalogue", firmware[CHIP_B], CHIP_B, UID_B)
    sim = ["-s", "DEADDEAD", "-m", "19"]
    for port, serial, uid in (("1-3", CHIP_A, UID_A), ("1-4", CHIP_B, UID_B)):
        sim += ["--imx-rom", f"{port}:uid={words(uid)}:reboot-serial={serial:08X}:"
                             f"flash-dump={tmp_path / ('flash-%08X' % serial)}"]
    return sim, firmware


def unprogrammed_hub(summary):
    """The counters of the hub that stays DEADDEAD throughout."""
    lines = [dict(kv.split("=") for kv in line.split()[2:]) for line in summary if line.startswith("usb DEADDEAD ")]
    assert len(lines) == 1, summary
    return lines[0]


def assert_each_chip_has_its_own_image(tmp_path, firmware, out, summary):
    assert out.count("recovered=0") == 2, out
    for serial, expected in firmware.items():
        assert dumped(tmp_path / ("flash-%08X" % serial)).get(IMX_FW_ADDRESS) == expected, "%08X" % serial
    # Back as themselves, each at its own port.
    assert {"usb 24ff:0013 1-3", "usb 24ff:0013 1-4"} <= set(ports_listing(out)), out
    # Listed, never claimed, never written to.
    hub = unprogrammed_hub(summary)
    assert (hub["claims"], hub["bulk-out"]) == ("0", "0"), hub


# Each chip by its port; and the first boot ROM found, twice, whose liveloader
# is then looked for where that ROM was (not by serial number DEADDEAD, which
# the unprogrammed hub answers to as well).
@pytest.mark.parametrize("first, second", [("USB:1-3", "USB:1-4"), ("USB", "USB")], ids=["by-port", "first-found"])
def test_two_chips_in_their_boot_roms_each_get_their_own_image(tmp_path, store, server_factory, first, second):
    sim, firmware = two_chips(tmp_path)
    server = server_factory()
    recover = f"{UPDATER} -U -t RECOVER -u {server.url} -i {store} -s"
    ports = f"/usr/bin/python3 {tmp_path / 'ports.py'}"
    status, out, summary, err = run_bus(
        tmp_path, sim, f"{recover} {first}; echo recovered=$?; {recover} {second}; echo recovered=$?; {ports}",
        timeout=300)
    assert status == 0, (out, err, summary)
    assert_each_chip_has_its_own_image(tmp_path, firmware, out, summary)
    assert re.search(r"^usb 24ff:0013 1-1$", out, re.M), out


def test_a_liveloader_started_meanwhile_does_not_take_the_firmware(tmp_path, store, server_factory):
    # While one recovery waits on a slow server between the chip's
    # fingerprint and its firmware, another run starts the second chip's
    # liveloader, also DEADDEAD and newer on the bus.
    sim, firmware = two_chips(tmp_path)
    fast, slow = server_factory(), server_factory("--drip", "1")
    status, out, summary, err = run_bus(
        tmp_path, sim,
        f"{UPDATER} -G -d DEADDEAD -u {fast.url} -i {store}; "
        f"({UPDATER} -U -t RECOVER -s USB -u {slow.url} -i {store}; echo recovered=$?) & "
        f"sleep 1; {UPDATER} -N -s USB -u {fast.url} -i {store}; wait",
        timeout=300)
    assert status == 0 and "recovered=0" in out, (out, err, summary)
    flashes = {serial: dumped(tmp_path / ("flash-%08X" % serial)).get(IMX_FW_ADDRESS) for serial in firmware}
    # One chip recovered, with its own image; the other, left in its
    # liveloader by -N, got nothing.
    recovered = [serial for serial, flash in flashes.items() if flash is not None]
    whose = {"%08X" % serial: flash and ["%08X" % k for k, v in firmware.items() if v == flash]
             for serial, flash in flashes.items()}
    assert len(recovered) == 1 and flashes[recovered[0]] == firmware[recovered[0]], whose


def test_liveloaders_already_running_are_recovered_at_their_ports(tmp_path, store, server_factory):
    sim, firmware = two_chips(tmp_path)
    server = server_factory()
    ports = f"/usr/bin/python3 {tmp_path / 'ports.py'}"
    # -N leaves each chip in its liveloader: three DEADDEAD devices on the bus.
    fingerprint = f"{UPDATER} -N -u {server.url} -i {store} -s"
    recover = f"{UPDATER} -U -t RECOVER -u {server.url} -i {store} -s"
    status, out, summary, err = run_bus(
        tmp_path, sim,
        f"{fingerprint} USB:1-4; {fingerprint} USB:1-3; {ports}; echo ---; "
        f"{recover} USB:1-4; echo recovered=$?; {recover} USB:1-3; echo recovered=$?; {ports}",
        timeout=300)
    assert status == 0, (out, err, summary)
    loaders, recovered = out.split("---\n")
    assert re.findall(r"^\[ .* \]$", loaders, re.M) == ["[ %08X %08X %08X %08X ]" % tuple(reversed(uid))
                                                        for uid in (UID_B, UID_A)], loaders
    assert [line for line in ports_listing(loaders) if line.startswith("usb 1fc9")] == [], loaders
    assert_each_chip_has_its_own_image(tmp_path, firmware, recovered, summary)


def test_a_serial_number_given_finds_the_liveloader_of_the_hub_that_fell(tmp_path, store, server_factory):
    # The command the "did not restart" message recommends.
    firmware = image(8000, seed=0x5A)
    hub_catalogue(tmp_path / "catalogue", firmware, HUB, HUB_UID)
    server = server_factory()
    dump = tmp_path / "flash"
    update = bird(tmp_path / "fw.bird")
    status, out, summary, err = run_bus(
        tmp_path, ["-s", "%08X" % HUB, "-m", "19", "--usb-port", "1-2.3", "--usb-rom-after", "reboot",
                   "--usb-extra", "DEADDEAD:19:port=1-1", "--flash-dump", str(dump)],
        f"{UPDATER} -U -d {HUB:08X} -f {update} --verify --verify-timeout 3 -u {NO_SERVER} -i {store}; echo ---; "
        f"{UPDATER} -U -t RECOVER -s USB -d {HUB:08X} -u {server.url} -i {store}; echo recovered=$?; "
        f"/usr/bin/python3 {tmp_path / 'ports.py'}",
        timeout=300)
    assert "Recover it with: Updater -U -t RECOVER -s USB -d 40F5849A" in err, err
    assert "recovered=0" in out, (out, err)
    assert dumped(str(dump) + ".%08X" % HUB)[IMX_FW_ADDRESS] == firmware
    assert "usb 24ff:0013 1-2.3" in ports_listing(out), out
    assert (unprogrammed_hub(summary)["claims"], unprogrammed_hub(summary)["bulk-out"]) == ("0", "0"), summary


BAD_PATH = ("Invalid USB port path \"{}\": give it as BUS-PORT[.PORT]... (bus 1 to 255, then 1 to 7 ports, each 1 "
            "to 31), as in USB:1-2.3")


@pytest.mark.parametrize("path", ["", "1", "1-", "0-1", "256-1", "1-0", "1-32", "1-2.", "1-02", "1-1.2.3.4.5.6.7.8",
                                  "1-2,3", "usb1"])
@pytest.mark.parametrize("command", [["-N"], ["-U", "-t", "RECOVER"]], ids=["fingerprint", "recover"])
def test_a_malformed_port_path_is_refused(store, command, path):
    status, out, err = run_updater(*command, "-s", "USB:" + path, "-u", NO_SERVER, store=store)
    assert status == 1 and err.splitlines() == [BAD_PATH.format(path)], (out, err)


def test_port_errors_in_json(tmp_path, store):
    status, out, summary, err = run_bus(
        tmp_path, ["-s", "DEADDEAD", "-m", "19"],
        f"{UPDATER} --json -U -t RECOVER -s USB:1-0 -u {NO_SERVER} -i {store}; "
        f"{UPDATER} --json -U -t RECOVER -s USB:1-7 -u {NO_SERVER} -i {store}")
    results = [json.loads(line) for line in out.splitlines() if '"event":"result"' in line]
    for result in results:
        validate(result)
    assert [(r["ok"], r["error"]["code"]) for r in results] == [(False, "usage"), (False, "device-not-found")], out
    assert results[1]["error"]["message"] == "No i.MX boot ROM or liveloader at USB port 1-7"


def test_an_empty_port_is_named(tmp_path, store):
    # A hub of ours and a boot ROM elsewhere; nothing at 1-7.
    status, out, summary, err = run_bus(
        tmp_path, ["-s", "DEADDEAD", "-m", "19", "--imx-rom", "1-4"],
        f"{UPDATER} -U -t RECOVER -s USB:1-7 -u {NO_SERVER} -i {store}; echo status=$?; "
        f"{UPDATER} -N -s USB:1-2.3 -u {NO_SERVER} -i {store}; echo status=$?")
    assert out.count("status=1") == 2, (out, err)
    assert err.splitlines() == ["No i.MX boot ROM or liveloader at USB port 1-7",
                                "No i.MX boot ROM or liveloader at USB port 1-2.3"], err
    # The boot ROM elsewhere was not asked anything.
    assert [line for line in summary if line.startswith("imx-rom 1-4 status=0 ") and "jump=none" in line], summary
    assert (unprogrammed_hub(summary)["claims"], unprogrammed_hub(summary)["bulk-out"]) == ("0", "0"), summary
