"""--json: every command's machine-readable output, parsed, checked against
the schemas in docs/schema and against what the human output of the same
run shows."""
import glob
import hashlib
import json
import os
import re
import subprocess

import jsonschema
import pytest

from conftest import DEVICE_NET, NO_SERVER, SOURCE_DIR, UPDATER, make_bird, run_updater
from test_builds import catalogue  # noqa: F401 (fixture)
from test_net_update import SERIAL, bird, device, router  # noqa: F401 (fixtures)
from test_recovery import (BUILD, FINGERPRINT_TEXT, IMX_FW_ADDRESS, IMX_SERIAL, dumped, image, imx_catalogue,
                           lpc_rom, run_on_sdp_rom, write_bird)  # noqa: F401 (fixture)
from test_server_limits import certificate  # noqa: F401 (fixture)
from test_usb_discovery import run_on_usb

SCHEMA_DIR = os.path.join(SOURCE_DIR, "docs", "schema")


def load_schemas():
    schemas = {}
    for path in glob.glob(os.path.join(SCHEMA_DIR, "*.json")):
        with open(path) as f:
            schema = json.load(f)
        schemas[os.path.basename(path)[:-5]] = schema
    return schemas


SCHEMAS = load_schemas()
STORE = {s["$id"]: s for s in SCHEMAS.values()}


def validate(obj):
    """Checks one object against the schema of its kind: an event by its
    name, a result by its command."""
    if obj.get("event", "result") != "result":
        name = "event-" + obj["event"]
    else:
        name = obj["command"]
    schema = SCHEMAS[name]
    resolver = jsonschema.RefResolver.from_schema(schema, store=STORE)
    jsonschema.Draft202012Validator(schema, resolver=resolver).validate(obj)


def parse(r):
    """Every line of standard output as JSON, each valid against its schema;
    the time every line carries (its form checked there) is taken out."""
    assert r.out.endswith("\n"), r
    objects = [json.loads(line) for line in r.out.splitlines()]
    for obj in objects:
        validate(obj)
        del obj["time"]
    return objects


def run_json(*args, **kwargs):
    """A run with --json: its one result object (the last line), which says
    ok exactly when the exit status is 0."""
    r = run_updater("--json", *args, **kwargs)
    objects = parse(r)
    assert objects, r
    result = objects[-1]
    assert result["ok"] == (r.status == 0), r
    return r, objects


def first_error_line(r):
    return r.err.splitlines()[0]


def test_every_schema_is_a_valid_schema_and_their_references_resolve():
    for name, schema in SCHEMAS.items():
        jsonschema.Draft202012Validator.check_schema(schema)
    # A wrong field type must be caught, so the checks below mean something.
    with pytest.raises(jsonschema.ValidationError):
        validate({"schema": 1, "command": "discover", "ok": True,
                  "devices": [{"serial": "12ab", "transport": "USB", "inUse": False, "model": 19}]})
    with pytest.raises(jsonschema.ValidationError):
        validate({"schema": 1, "command": "builds", "ok": False})


@pytest.mark.parametrize("args,message", [
    (["-D", "--bogus"], "Unknown option [--bogus]"),
    (["-B", "-d", "XYZ"], "Invalid serial number obtained from argument [XYZ]"),
    (["-B", "-t", "SERIAL"], "Invalid transport type:[SERIAL]"),
    (["-B", "-d"], "Missing value for option [-d]"),
    ([], "No command given"),
    (["-B"], "Error must supply a serial number for the List Builds command"),
])
def test_usage_errors_are_one_object_and_status_1(store, args, message):
    r, objects = run_json(*args, "-u", NO_SERVER, store=store)
    assert r.status == 1 and r.err == "", r
    assert len(objects) == 1
    assert objects[0]["error"] == {"code": "usage", "message": message}


def test_check_and_info_without_what_to_show_run_nothing(store):
    for command in ("-I", "-C"):
        r, objects = run_json(command, "-u", NO_SERVER, store=store)
        assert (r.status, objects) == (0, [{"schema": 1, "command": "none", "ok": True, "warnings": []}]), r


def test_help_is_the_usage_text_in_one_field(store):
    human = run_updater("--help", store=store)
    r, objects = run_json("--help", store=store)
    assert (r.status, r.err) == (0, ""), r
    assert objects == [{"schema": 1, "command": "help", "ok": True, "usage": human.err, "warnings": []}]


def test_build_commands_against_the_server(catalogue, server_factory, store):  # noqa: F811
    server = server_factory()
    human = run_updater("-G", "-d", "40F5849A", "-u", server.url, store=store)
    assert human.status == 0, human
    r, lines = run_json("-G", "-d", "40F5849A", "-u", server.url, store=store)
    assert r.err == "", r
    stored = os.path.join(store, "updater", "40F5849A", "1234.bird")
    assert [o["event"] for o in lines] == ["start", "download", "result"]
    assert lines[0]["command"] == "get" and lines[0]["serial"] == "40F5849A"
    assert lines[1] == {"schema": 1, "event": "download", "build": 1234, "bytes": os.path.getsize(stored),
                        "file": stored}
    assert lines[2]["serial"] == "40F5849A" and lines[2]["build"] == 1234 and lines[2]["ok"] is True
    # The build the human run named.
    assert "Retrieving build 1234\n" in human.out

    human = run_updater("-B", "-d", "40F5849A", "-u", server.url, store=store)
    rows = [line.split("\t") for line in human.out.splitlines()[-2:]]
    r, (result,) = run_json("-B", "-d", "40F5849A", "-u", server.url, store=store)
    assert [[str(b["build"]), b["version"]] for b in result["builds"]] == [[c.strip() for c in row] for row in rows]
    assert result["serial"] == "40F5849A"

    make_bird(os.path.join(store, "updater", "40F5849A", "1200.bird"), build=1200, version="2.11.0")
    human = run_updater("-L", "-d", "40F5849A", "-u", NO_SERVER, store=store)
    r, (result,) = run_json("-L", "-d", "40F5849A", "-u", NO_SERVER, store=store)
    builds = result["builds"]
    assert [[str(b["build"]), b["version"]] for b in builds] == [
        [c.strip() for c in line.split("\t")] for line in human.out.splitlines()[-2:]]
    assert [b["latest"] for b in builds] == [True, False]
    for b in builds:
        data = open(b["file"], "rb").read()
        assert b["file"] == os.path.join(store, "updater", "40F5849A", "%d.bird" % b["build"])
        assert (b["bytes"], b["sha256"]) == (len(data), hashlib.sha256(data).hexdigest())

    human = run_updater("-J", "-d", "40F5849A", "-u", server.url, store=store)
    r, (result,) = run_json("-J", "-d", "40F5849A", "-u", server.url, store=store)
    assert result["jwt"] == human.out.splitlines()[-1] == "aaa.bbb.ccc"

    r, (result,) = run_json("-I", "-d", "40F5849A", "-u", NO_SERVER, store=store)
    directory = os.path.join(store, "updater", "40F5849A")
    assert result["storeDirectory"] == directory and result["stored"] is True
    with open(os.path.join(directory, ".settings")) as f:
        assert result["settings"] == dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    assert [b["build"] for b in result["builds"]] == [1200, 1234]


@pytest.mark.parametrize("args", [["-B", "-d", "40F5849A"], ["-J", "-d", "40F5849A"], ["-G", "-d", "40F5849A"]])
def test_server_down_is_server_unreachable_with_the_human_error_line(store, args):
    human = run_updater(*args, "-u", NO_SERVER, store=store)
    r, objects = run_json(*args, "-u", NO_SERVER, store=store)
    # -B and -J exit 0 in the plain run; a machine reader learns the failure.
    assert r.status == 1 and r.err == "", r
    assert objects[-1]["error"] == {"code": "server-unreachable", "message": first_error_line(human)}


def test_untrusted_certificate(catalogue, server_factory, store, certificate):  # noqa: F811
    cert, key = certificate
    server = server_factory("--https", "--cert", cert, "--key", key)
    url = server.url.replace("http://", "https://")
    r, objects = run_json("-B", "-d", "40F5849A", "-u", url, store=store, env={"UPDATER_CA_BUNDLE": ""})
    assert objects[-1]["error"] == {"code": "server-certificate-untrusted", "message": f"Server request failed for {url}"}


def test_check_a_valid_and_an_invalid_file(store, tmp_path):
    path = bird(tmp_path / "fw.bird", generic=True)
    human = run_updater("-C", "-f", path, store=store)
    r, (result,) = run_json("-C", "-f", path, store=store)
    assert (r.status, result["valid"], result["generic"]) == (0, True, True), r
    shown = dict(re.findall(r"^  (\w[\w ]*?):\s+(.*)$", human.out, re.M))
    assert result["signature"] == shown["Signature"]
    assert result["info"] == {"build": int(shown["Build"]), "version": shown["Version"], "serial": None,
                              "model": shown["Model"]}
    rows = re.findall(r"^  +(\d+)  (\S+(?: \S+)?) +0x([0-9A-F]{2})   (\d+) +(\S+)$", human.out, re.M)
    assert [(b["index"], b["type"], b["flags"], b["length"], b["address"]) for b in result["blocks"]] == [
        (int(i), t, int(f, 16), int(n), None if a == "-" else int(a, 16)) for i, t, f, n, a in rows]
    assert len(rows) >= 3

    broken = tmp_path / "broken.bird"
    broken.write_bytes(b"not a bird file at all")
    human = run_updater("-C", "-f", str(broken), store=store)
    r, (result,) = run_json("-C", "-f", str(broken), store=store)
    assert r.status == 1 and human.status == 1
    assert result["error"] == {"code": "file-invalid", "message": first_error_line(human)}


def test_fingerprint_of_an_lpc_part(store, lpc_rom, server_factory):  # noqa: F811
    rom = lpc_rom()
    r, (result,) = run_json("-N", "-s", rom.port, "-u", NO_SERVER, store=store, timeout=60)
    assert r.status == 0, r
    assert "[ " + " ".join(result["fingerprint"]) + " ]" == FINGERPRINT_TEXT
    assert result["bootRom"] == "lpc"


def test_recovery_of_an_lpc_part_streams_its_phases(tmp_path, store, lpc_rom):  # noqa: F811
    rom = lpc_rom()
    path = write_bird(tmp_path / "rec.bird", [(0, image(20001))])
    r, lines = run_json("-U", "-t", "RECOVER", "-s", rom.port, "-f", path, store=store, timeout=120)
    assert r.status == 0, r
    events = [o["event"] for o in lines]
    assert events[:2] == ["start", "phase"] and lines[1]["phase"] == "recovery"
    assert events[-2:] == ["phase", "result"] and lines[-2]["phase"] == "reboot"
    progress = [o for o in lines if o["event"] == "progress"]
    assert progress and progress[-1]["bytesDone"] == progress[-1]["bytesTotal"] == 20001
    assert lines[-1]["bytes"] == 20001 and lines[-1]["bootRom"] == "lpc"


def test_recovery_of_an_imx_part_streams_download_phases_and_result(tmp_path, store, server_factory):
    firmware = image(20000, seed=9)
    imx_catalogue(tmp_path / "catalogue", firmware)
    server = server_factory()
    status, out, err, summary, _, flash = run_on_sdp_rom(tmp_path, True, ["--json", "-U", "-t", "RECOVER", "-u",
                                                                          server.url], store)
    assert status == 0 and err == "", (out, err, summary)
    assert dumped(flash) == {IMX_FW_ADDRESS: firmware}
    lines = [json.loads(line) for line in out.splitlines()]
    for obj in lines:
        validate(obj)
    events = [o["event"] for o in lines]
    assert events[0] == "start" and events[-1] == "result", events
    assert [o["phase"] for o in lines if o["event"] == "phase"] == ["recovery", "firmware", "reboot"]
    # The liveloader's default image, then the device's recovery build.
    downloads = [o for o in lines if o["event"] == "download"]
    assert [d["build"] for d in downloads] == [5, BUILD]
    assert events.index("progress") > events.index("phase")
    result = lines[-1]
    assert result["ok"] is True and result["bootRom"] == "imx" and result["port"] == "USB"
    assert result["bytes"] == len(firmware) + 4  # as "Transferring firmware block 1 of 1, N bytes" counts
    assert (result["serial"], result["to"]) == ("%08X" % IMX_SERIAL, {"version": "1.2.3", "build": BUILD})


NAME = b'q"u\\o\x01\x1f\x7f t\xff\xfeend'


def test_discovery_over_tcp_and_a_name_full_of_quotes_and_control_bytes(sim_factory, store):
    sim_factory(DEVICE_NET, 0x40F5849A, "-m", "19", "--version", "2.12.4", "--build", "5678", "--name", NAME)
    sim_factory(DEVICE_NET, 0x40F5849B, "-m", "17", "--version", "2.12.4", "--build", "77", "--name", "plain")
    human = run_updater("-D", "-t", "TCP", store=store)
    r, (result,) = run_json("-D", "-t", "TCP", store=store)
    assert r.status == 0, r
    # The bytes that are not UTF-8 were replaced, never written raw.
    raw = subprocess.run([UPDATER, "--json", "-D", "-t", "TCP", "-i", store], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, timeout=60, check=True).stdout
    assert "\ufffd" in raw.decode("utf-8")
    devices = sorted(result["devices"], key=lambda d: d["serial"])
    assert devices[0] == {"serial": "40F5849A", "transport": "TCP", "address": DEVICE_NET, "inUse": False,
                          "model": 19, "modelName": "Dawnick", "module": 6, "router": 6, "version": "2.12.4",
                          "build": 5678, "name": NAME.decode("utf-8", "replace")}
    assert devices[1]["name"] == "plain" and devices[1]["build"] == 77
    assert result["transport"] == "TCP"
    # The human rows name the same devices, versions and builds.
    for d in devices:
        major, rest = d["version"].split(".", 1)
        shown = "    %s  %02X       %02X      %-12s %3d.%s (%10u)" % (
            d["serial"], d["module"], d["router"], d["modelName"], int(major), rest, d["build"])
        assert any(line.startswith(shown) for line in human.out.splitlines()), (shown, human)


def usb_json(sim_args, *args, store):
    r = run_on_usb(sim_args, UPDATER, "--json", *args, store=store)
    return r, parse(r)


def test_discovery_over_usb_with_a_device_in_use(store):
    r, (result,) = usb_json(["-s", "0012ABCD", "-m", "19", "--usb-extra", "00ABCDE0:19:busy"], "-D", store=store)
    assert r.status == 0, r
    devices = sorted(result["devices"], key=lambda d: d["serial"])
    assert [(d["serial"], d["inUse"], d["transport"]) for d in devices] == [
        ("0012ABCD", False, "USB"), ("00ABCDE0", True, "USB")]
    assert devices[0]["name"] == "vorlestan-sim" and "version" not in devices[1]


def test_update_over_usb_streams_start_phases_progress_result(store, tmp_path):
    path = bird(tmp_path / "fw.bird", size=20000)
    r, lines = usb_json(["-s", "%08X" % SERIAL, "-m", "19"], "-U", "-d", "%08X" % SERIAL, "-f", path,
                        "-u", NO_SERVER, store=store)
    assert r.status == 0, r
    events = [o["event"] for o in lines]
    assert events[0] == "start" and events[-1] == "result", events
    phases = [o["phase"] for o in lines if o["event"] == "phase"]
    assert phases == ["loader", "firmware", "reboot"]
    first_progress = events.index("progress")
    assert events.index("phase") < first_progress and events.count("progress") >= 2, events
    # Progress lies between the firmware and reboot phases and only grows.
    progress = [o for o in lines if o["event"] == "progress"]
    assert [p["bytesDone"] for p in progress] == sorted(p["bytesDone"] for p in progress)
    assert progress[-1]["bytesDone"] == progress[-1]["bytesTotal"] == lines[-1]["bytes"]
    result = lines[-1]
    assert result["ok"] is True and result["serial"] == "%08X" % SERIAL and result["transport"] == "USB"
    assert result["to"] == {"version": "2.13.0", "build": 1234}
    assert result["from"]["version"] == "2.12.4"
    assert result["seconds"] > 0
    # As the human run counts them: each block with its 4-byte load address.
    assert result["bytes"] == 20000 + 4


@pytest.mark.parametrize("sim_args,code", [
    (["-s", "0012ABCD", "-m", "19"], "device-not-found"),
    (["-s", "0012ABCE", "-m", "19", "--usb-extra", "%08X:19:busy" % SERIAL], "device-in-use"),
])
def test_update_of_a_device_absent_or_in_use(store, tmp_path, sim_args, code):
    path = bird(tmp_path / "fw.bird")
    human = run_on_usb(sim_args, UPDATER, "-U", "-d", "%08X" % SERIAL, "-f", path, "-u", NO_SERVER, store=store)
    r, lines = usb_json(sim_args, "-U", "-d", "%08X" % SERIAL, "-f", path, "-u", NO_SERVER, store=store)
    assert (r.status, human.status) == (1, 1), r
    assert lines[-1]["error"] == {"code": code, "message": first_error_line(human)}


def test_update_with_an_invalid_file(store, tmp_path):
    broken = tmp_path / "broken.bird"
    broken.write_bytes(b"\x00" * 64)
    r, lines = run_json("-U", "-d", "%08X" % SERIAL, "-f", str(broken), "-u", NO_SERVER, store=store)
    assert r.status == 1, r
    assert lines[-1]["error"]["code"] == "file-invalid"


def test_update_over_tcp(device, store, tmp_path):  # noqa: F811
    device()
    path = bird(tmp_path / "fw.bird")
    r, lines = run_json("-U", "-u", NO_SERVER, "-d", "%08X" % SERIAL, "-f", path, store=store)
    assert r.status == 0, r
    result = lines[-1]
    assert (result["transport"], result["from"], result["to"]) == (
        "TCP", {"version": "2.12.4", "build": 1100}, {"version": "2.13.0", "build": 1234}), result


# (case, device switches, extra -U arguments, outcome)
VERIFY_JSON_CASES = [
    ("verified", [], ["--verify"], "verified"),
    ("not back", ["--gone-after-reboot"], ["--verify", "--verify-timeout", "3"], "not-back"),
]


@pytest.mark.parametrize("case,switches,args,outcome", VERIFY_JSON_CASES, ids=[c[0] for c in VERIFY_JSON_CASES])
def test_verified_update_and_its_history(device, store, tmp_path, case, switches, args, outcome):  # noqa: F811
    device(*switches)
    path = bird(tmp_path / "fw.bird")
    human_line = {"verified": "Verified: 40F5849A runs 2.13.0 (1234)",
                  "not-back": "Device 40F5849A did not come back within 3 s after the update"}[outcome]
    r, lines = run_json("-U", "-u", NO_SERVER, "-d", "%08X" % SERIAL, "-f", path, *args, store=store)
    ok = outcome == "verified"
    assert r.status == (0 if ok else 1), r
    events = [o["event"] for o in lines]
    assert events.index("verify") == len(events) - 2, events
    verify = lines[-2]
    assert (verify["serial"], verify["verified"], verify["outcome"]) == ("%08X" % SERIAL, ok, outcome)
    assert verify["expected"] == {"serial": "%08X" % SERIAL, "model": "Dawnick", "version": "2.13.0", "build": 1234}
    assert lines[-1]["verified"] is ok
    if not ok:
        assert lines[-1]["error"] == {"code": "verify-failed", "message": human_line}

    r, (result,) = run_json("--history", "-d", "%08X" % SERIAL, store=store)
    assert r.status == 0, r
    [record] = result["records"]
    assert (record["action"], record["ok"], record["verified"]) == ("update", ok, ok)
    r, (result,) = run_json("--history", store=store)
    assert [(d["serial"], d["last"]) for d in result["devices"]] == [("%08X" % SERIAL, record)]


def test_a_step_the_device_refuses_is_transfer_failed(device, store, tmp_path):  # noqa: F811
    device("--refuse-prepare")
    path = bird(tmp_path / "fw.bird")
    human = run_updater("-U", "-u", NO_SERVER, "-d", "%08X" % SERIAL, "-f", path, store=store)
    r, lines = run_json("-U", "-u", NO_SERVER, "-d", "%08X" % SERIAL, "-f", path, store=store)
    assert (r.status, human.status) == (1, 1), r
    assert [o["phase"] for o in lines if o["event"] == "phase"] == ["loader"]
    assert lines[-1]["error"] == {"code": "transfer-failed", "message": human.err.splitlines()[-1]}


def test_discovery_and_update_behind_a_routing_device(router, store, tmp_path):  # noqa: F811
    r, (result,) = run_json("-D", "-r", "D272031D", "-t", "TCP", store=store)
    assert r.status == 0, r
    assert result["routerSerial"] == "D272031D"
    found = {d["serial"]: d for d in result["devices"]}
    assert sorted(found) == ["2181F0EF", "%08X" % SERIAL]
    assert found["%08X" % SERIAL]["networkAddress"] == 0x10 and found["%08X" % SERIAL]["router"] == 4

    path = bird(tmp_path / "fw.bird")
    r, lines = run_json("-U", "-u", NO_SERVER, "-d", "12345678", "-r", "D272031D", "-f", path, store=store)
    assert lines[-1]["error"]["code"] == "device-not-found", r
