"""--json as a script relies on it: every line of every failure path valid
against docs/schema, a failure never hidden behind ok, the error message that
belongs to its code, and the facts every line carries (time, warnings,
seconds, transport)."""
import datetime
import fcntl
import json
import os

import pytest

from conftest import DEVICE_NET, NO_SERVER, UPDATER, run_updater
from test_json import SCHEMAS, parse, run_json, validate
from test_net_update import SERIAL, bird, catalogue, device, router  # noqa: F401 (fixtures)
from test_usb_discovery import run_on_usb

HEX = "%08X" % SERIAL


def history(store):
    path = os.path.join(store, "updater", HEX, "history.jsonl")
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def test_every_line_has_the_time_it_was_written_in_utc_milliseconds(device, store, tmp_path):  # noqa: F811
    device()
    path = bird(tmp_path / "fw.bird")
    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    r = run_updater("--json", "-U", "-d", HEX, "-f", path, "-u", NO_SERVER, "--verify", store=store)
    after = datetime.datetime.now(datetime.timezone.utc)
    assert r.status == 0, r
    lines = [json.loads(line) for line in r.out.splitlines()]
    assert [o["event"] for o in lines][:2] == ["start", "phase"] and lines[-1]["event"] == "result"
    times = []
    for obj in lines:
        validate(obj)
        assert obj["time"].endswith("Z") and len(obj["time"]) == len("2026-12-14T09:00:00.123Z"), obj
        times.append(datetime.datetime.strptime(obj["time"], "%Y-%m-%dT%H:%M:%S.%fZ")
                     .replace(tzinfo=datetime.timezone.utc))
    assert times == sorted(times) and before <= times[0] and times[-1] <= after, (before, times, after)


def test_version_without_a_device(store):
    r, (result,) = run_json("--version", store=store)
    assert (r.status, r.err) == (0, ""), r
    assert result == {"schema": 1, "command": "version", "ok": True, "version": "1.0.0", "warnings": []}
    plain = run_updater("--version", store=store)
    assert (plain.status, plain.out) == (0, "Vorlestan Updater version 1.0.0\n"), plain


def test_a_history_record_that_cannot_be_written_is_a_warning_of_a_run_that_went_well(device, store,
                                                                                       tmp_path):  # noqa: F811
    # Back at once after each reboot, for the second run.
    device("--reboot-delay", "0")
    path = bird(tmp_path / "fw.bird")
    os.makedirs(os.path.join(store, "updater", HEX, "history.jsonl"))
    plain = run_updater("-U", "-d", HEX, "-f", path, "-u", NO_SERVER, store=store)
    warning = plain.err.splitlines()
    assert plain.status == 0 and len(warning) == 1, plain
    assert warning[0].startswith("Could not record the run in the device's history: "), plain
    r, lines = run_json("-U", "-d", HEX, "-f", path, "-u", NO_SERVER, store=store)
    assert (r.status, r.err) == (0, ""), r
    assert lines[-1]["ok"] is True and lines[-1]["warnings"] == warning, lines[-1]


@pytest.mark.parametrize("args,code,message", [
    (["-U"], "usage", "Must specify the specific device to be updated"),
    (["-U", "-d", "XYZ"], "usage", "Invalid serial number obtained from argument [XYZ]"),
    (["-U", "-d", HEX, "-t", "SERIAL"], "usage", "Invalid transport type:[SERIAL]"),
    (["-G"], "usage", "-G must specify a specific device via -d"),
    (["-U", "-t", "RECOVER"], "device-not-found", "Could not get Device Identifier"),
    (["-U", "--devices", HEX + ",40F5849B", "-f", "/nonexistent/fw.bird"], "file-invalid",
     "Failed to load bird file /nonexistent/fw.bird"),
    (["-U", "--all", "-t", "TCP", "-f", "/nonexistent/fw.bird"], "file-invalid",
     "Failed to load bird file /nonexistent/fw.bird"),
])
def test_refused_runs_end_in_their_commands_result(store, args, code, message):
    r, lines = run_json(*args, "-u", NO_SERVER, store=store)
    assert r.status == 1, r
    result = lines[-1]
    assert result["event"] == "result" and result["error"]["code"] == code, result
    if message is not None:
        assert result["error"]["message"] == message, result
    if "--devices" in args:
        assert result["devices"] == [HEX, "40F5849B"]


def test_a_locked_device_names_its_serial(device, store, tmp_path):  # noqa: F811
    device()
    path = bird(tmp_path / "fw.bird")
    directory = os.path.join(store, "updater", HEX)
    os.makedirs(directory)
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        r, lines = run_json("-U", "-d", HEX, "-f", path, "-u", NO_SERVER, store=store)
        fleet = run_updater("--json", "-U", "--devices", HEX, "-f", path, "-u", NO_SERVER, store=store)
    finally:
        os.close(fd)
    assert r.status == 1 and lines[-1]["serial"] == HEX, r
    assert lines[-1]["error"] == {"code": "device-locked",
                                  "message": "Device %s is being updated by another Updater run" % HEX}
    objects = parse(fleet)
    assert fleet.status == 1, fleet
    device_result = [o for o in objects if o["event"] == "result"]
    assert [(o["serial"], o["error"]["code"]) for o in device_result] == [(HEX, "device-locked")]
    summary = objects[-1]
    assert (summary["event"], summary["command"], summary["ok"], summary["skipped"]) == ("summary", "update", False, 1)
    assert summary["error"]["code"] == "command-failed"


def test_the_fleet_summary_is_the_runs_result(device, store, tmp_path):  # noqa: F811
    device()
    path = bird(tmp_path / "fw.bird")
    r = run_updater("--json", "-U", "--devices", HEX, "-f", path, "-u", NO_SERVER, store=store)
    objects = parse(r)
    assert r.status == 0, r
    summary = objects[-1]
    assert (summary["event"], summary["command"], summary["ok"], summary["warnings"]) == ("summary", "update", True, [])
    assert "error" not in summary and summary["updated"] == 1


def test_a_download_that_failed_before_an_update_from_the_store_is_a_warning(device, catalogue,  # noqa: F811
                                                                            server_factory, store):
    server = server_factory()
    r, _ = run_json("-G", "-d", HEX, "-u", server.url, store=store)
    assert r.status == 0, r
    device("--reboot-delay", "0")
    plain = run_updater("-G", "-U", "-d", HEX, "-u", NO_SERVER, store=store)
    assert plain.status == 0, plain
    r, lines = run_json("-G", "-U", "-d", HEX, "-u", NO_SERVER, store=store)
    assert (r.status, lines[-1]["ok"], lines[-1]["command"]) == (0, True, "update"), r
    assert "error" not in lines[-1]
    assert lines[-1]["warnings"][0] == plain.err.splitlines()[0], (lines[-1], plain)
    assert lines[-1]["to"] == {"version": "2.13.0", "build": 1234}


def test_the_message_is_the_line_of_the_failure_its_code_names(store, tmp_path):
    path = bird(tmp_path / "fw.bird")
    log = "/nonexistent/u.log"
    plain = run_updater("-k", log, "-U", "-d", "12345678", "-f", path, "-u", NO_SERVER, store=store)
    r, lines = run_json("-k", log, "-U", "-d", "12345678", "-f", path, "-u", NO_SERVER, store=store)
    assert (r.status, plain.status) == (1, 1), r
    assert plain.err.splitlines()[:2] == ["Could not open log file %s" % log, "Failed to connect to module [12345678]"]
    assert lines[-1]["error"] == {"code": "device-not-found", "message": "Failed to connect to module [12345678]"}
    assert lines[-1]["warnings"] == ["Could not open log file %s" % log]


def test_a_refused_connection_is_always_device_unreachable(sim_factory, store, tmp_path):
    sim_factory(DEVICE_NET, SERIAL, "-m", "19", "--refuse")
    path = bird(tmp_path / "fw.bird")
    codes = set()
    for _ in range(5):
        r, lines = run_json("-U", "-d", HEX, "-f", path, "-u", NO_SERVER, store=store)
        assert r.status == 1, r
        codes.add((lines[-1]["error"]["code"], lines[-1]["error"]["message"]))
    assert codes == {("device-unreachable", "Failed to connect to module [%s]" % HEX)}


# The failing device's reads keep failing for longer than any connect tries:
# a handful of errors could be used up by a link reset within the connect, and
# the update would then go on, as it should.
@pytest.mark.parametrize("sim_args,code", [
    (["-s", HEX, "-m", "19", "--usb-io-errors=100000"], "device-unreachable"),
    (["-s", "0012ABCE", "-m", "19", "--usb-extra", "%s:19:busy" % HEX], "device-in-use"),
], ids=["io-errors", "busy"])
def test_usb_connect_failures_say_whether_another_program_holds_the_device(store, tmp_path, sim_args, code):
    path = bird(tmp_path / "fw.bird")
    r = run_on_usb(sim_args, UPDATER, "--json", "-U", "-d", HEX, "-f", path, "-u", NO_SERVER, store=store)
    lines = parse(r)
    assert r.status == 1, r
    assert lines[-1]["error"]["code"] == code, lines[-1]


def test_seconds_transport_and_bytes_mean_the_same_in_the_result_and_the_history(device, store,
                                                                                   tmp_path):  # noqa: F811
    device("--reboot-delay", "1500")
    path = bird(tmp_path / "fw.bird")
    r, lines = run_json("-U", "-d", HEX, "-f", path, "-u", NO_SERVER, "--verify", store=store)
    assert r.status == 0, r
    result = lines[-1]
    [record] = history(store)
    # The run including its verification, which waited for the restart.
    assert result["seconds"] == record["seconds"] and result["seconds"] >= 1.5, (result, record)
    assert result["transport"] == record["transport"] == "TCP"
    assert result["bytes"] == record["bytes"] == 6004


def test_the_schemas_document_bytes_sha256_and_the_new_fields():
    update = json.dumps(SCHEMAS["update"])
    record = SCHEMAS["history-record"]["properties"]
    assert "4-byte load address" in update and "description" in record["sha256"]
    assert "device-unreachable" in SCHEMAS["error"]["properties"]["code"]["enum"]
    for name in ("result", "event"):
        assert "time" in SCHEMAS[name]["required"]
    assert "warnings" in SCHEMAS["result"]["required"]


def test_no_json_line_of_a_failing_update_is_invalid(router, store, tmp_path):  # noqa: F811
    """Behind a routing device a module the router does not know: every line,
    the start event included, validates."""
    path = bird(tmp_path / "fw.bird")
    r, lines = run_json("-U", "-u", NO_SERVER, "-d", "12345678", "-r", "D272031D", "-f", path, store=store)
    assert [o["event"] for o in lines] == ["start", "result"], lines
    assert lines[-1]["serial"] == "12345678" and lines[-1]["error"]["code"] == "device-not-found"


@pytest.mark.parametrize("obj", [
    {"schema": 1, "command": "none", "ok": True, "warnings": []},
    {"schema": 1, "command": "none", "ok": True, "time": "2026-12-14T09:00:00Z", "warnings": []},
    {"schema": 1, "command": "none", "ok": True, "time": "2026-12-14T09:00:00.123Z"},
    {"schema": 1, "event": "phase", "phase": "loader"},
    {"schema": 1, "event": "result", "command": "update", "ok": False, "time": "2026-12-14T09:00:00.123Z",
     "warnings": [], "error": {"code": "device-not-found", "message": "Failed to connect"}},
    {"schema": 1, "event": "summary", "updated": 0, "alreadyCurrent": 0, "failed": 1, "skipped": 0, "devices": [],
     "time": "2026-12-14T09:00:00.123Z", "warnings": [], "command": "update", "ok": False},
], ids=["no time", "time without milliseconds", "no warnings", "event without time", "update without serial",
        "failed summary without error"])
def test_the_schemas_refuse_lines_without_what_every_line_must_carry(obj):
    import jsonschema
    with pytest.raises(jsonschema.ValidationError):
        validate(obj)
