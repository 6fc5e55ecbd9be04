"""--history on damaged, unreadable, linked and large history files, and a
history query that must leave the store as it found it."""
import json
import os
import subprocess

import jsonschema
import pytest

from conftest import NO_SERVER, UPDATER, run_updater
from test_json import SCHEMAS, STORE, validate
from test_net_update import SERIAL, bird, device  # noqa: F401 (fixture)
from test_server_limits import sanitizer

SERIAL_TEXT = "%08X" % SERIAL
GOOD = {"schema": 1, "time": "2026-12-13T19:10:09Z", "action": "update", "transport": "TCPIP", "host": "bench",
        "user": "lab", "from": {"version": "2.12.4", "build": 1100}, "to": {"version": "2.13.0", "build": 1234},
        "file": "fw.bird", "sha256": "a" * 64, "bytes": 6004, "seconds": 1.5, "ok": True, "verified": True}


def with_(**fields):
    record = dict(GOOD)
    record.update(fields)
    return json.dumps(record)


# Lines a hand, a tool or a crash may leave; the schema says which are records.
LINES = [
    json.dumps(GOOD),
    with_(ok="yes"),
    with_(schema="1"),
    with_(seconds="1.0"),
    with_(action="flash"),
    with_(to={"version": "2.13.0", "build": -1}),
    with_(sha256=""),
    with_(time="2026-12-13T19:10:09.250Z", ok=False, error="Timeout"),
    with_(bytes=6004.0),
    '{"schema": 1, "time": "2026-12-13T19:10:09Z", "action": "download", "ok": true}',
    '["not", "an", "object"]',
    '{"cut',
]


def schema_accepts(line):
    try:
        record = json.loads(line)
        schema = SCHEMAS["history-record"]
        jsonschema.Draft202012Validator(schema, resolver=jsonschema.RefResolver.from_schema(schema, store=STORE)) \
            .validate(record)
        return True
    except (ValueError, jsonschema.ValidationError):
        return False


def write_history(store, lines, serial=SERIAL_TEXT):
    directory = os.path.join(store, "updater", serial)
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "history.jsonl")
    with open(path, "w") as f:
        f.write("".join(line + "\n" for line in lines))
    return path


def test_every_line_the_schema_refuses_is_skipped_and_every_other_shown(store):
    path = write_history(store, LINES)
    kept = [json.loads(line) for line in LINES if schema_accepts(line)]
    damaged = [n for n, line in enumerate(LINES, 1) if not schema_accepts(line)]
    assert 1 < len(kept) < len(LINES)
    warnings = ["Skipped damaged line %d of %s" % (n, path) for n in damaged]

    r = run_updater("--history", "-d", SERIAL_TEXT, store=store)
    assert r.status == 0, r
    assert r.err.splitlines() == ["Warning: " + w for w in warnings]
    assert len(r.out.splitlines()) == 3 + len(kept)

    r = run_updater("--json", "--history", "-d", SERIAL_TEXT, store=store)
    [result] = [json.loads(line) for line in r.out.splitlines()]
    validate(result)
    # The JSON warnings are the lines the text output shows.
    assert (r.status, result["ok"], result["records"], result["warnings"]) == (
        0, True, kept, ["Warning: " + w for w in warnings]), r


def test_a_wrong_typed_last_line_in_any_device_does_not_stop_the_store_wide_list(store):
    write_history(store, [json.dumps(GOOD)], serial="2181F0EE")
    path = write_history(store, [json.dumps(GOOD), with_(ok="yes")])
    r = run_updater("--history", store=store)
    assert r.status == 0, r
    assert r.err == "Warning: Skipped damaged line 2 of %s\n" % path
    rows = r.out.splitlines()[2:]
    assert [row.split()[0] for row in rows] == ["2181F0EE", SERIAL_TEXT]

    r = run_updater("--json", "--history", store=store)
    [result] = [json.loads(line) for line in r.out.splitlines()]
    validate(result)
    assert [d["last"] for d in result["devices"]] == [GOOD, GOOD]


@pytest.mark.parametrize("damage", ["directory", "no permission"])
def test_a_history_that_cannot_be_read_is_an_error_not_no_history(store, damage):
    directory = os.path.join(store, "updater", SERIAL_TEXT)
    os.makedirs(directory)
    path = os.path.join(directory, "history.jsonl")
    if damage == "directory":
        os.mkdir(path)
        reason = "Is a directory"
    else:
        if os.geteuid() == 0:
            pytest.skip("permissions do not hold back root")
        with open(path, "w") as f:
            f.write(json.dumps(GOOD) + "\n")
        os.chmod(path, 0)
        reason = "Permission denied"
    message = "Could not read the history: %s: %s" % (path, reason)
    for args in (["-d", SERIAL_TEXT], []):
        r = run_updater("--history", *args, store=store)
        assert (r.status, r.err) == (1, message + "\n"), r
        assert "No history" not in r.out
        r = run_updater("--json", "--history", *args, store=store)
        [result] = [json.loads(line) for line in r.out.splitlines()]
        validate(result)
        assert (r.status, result["ok"], result["error"]) == (1, False, {"code": "store-error", "message": message})


def test_a_linked_history_file_is_not_written_through(device, tmp_path, store):  # noqa: F811
    device()
    elsewhere = tmp_path / "elsewhere.txt"
    elsewhere.write_text("not a history\n")
    directory = os.path.join(store, "updater", SERIAL_TEXT)
    os.makedirs(directory)
    link = os.path.join(directory, "history.jsonl")
    os.symlink(elsewhere, link)
    path = bird(tmp_path / "fw.bird", serial=SERIAL, generic=False)
    r = run_updater("-U", "-d", SERIAL_TEXT, "-f", path, "-u", NO_SERVER, store=store)
    # The update itself went through; only its record was refused, and said so.
    assert r.status == 0, r
    assert r.err == "Could not record the run in the device's history: %s: a symbolic link, not followed\n" % link
    assert elsewhere.read_text() == "not a history\n"
    assert os.path.islink(link)


@pytest.mark.parametrize("args", [["--history"], ["--history", "-d", SERIAL_TEXT], ["--json", "--history"],
                                  ["--json", "--history", "-d", SERIAL_TEXT]])
def test_a_history_query_without_a_store_creates_none(store, args):
    r = run_updater(*args, store=store)
    assert r.status == 0, r
    assert os.listdir(store) == []
    if "--json" in args:
        [result] = [json.loads(line) for line in r.out.splitlines()]
        validate(result)
        assert result.get("records", result.get("devices")) == []
    else:
        assert r.out.splitlines()[-1] in ("No history in the store", "No history for device %s" % SERIAL_TEXT)


# Held whole, a 40 MB file takes several times that. The sanitizers add shadow
# memory and AddressSanitizer keeps freed blocks a while (here bounded).
GROWTH_BOUND_KB = (64 if sanitizer() else 16) * 1024


def peak_memory_kb(args):
    """Runs the tool with its output thrown away; its peak resident memory."""
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "quarantine_size_mb=8"]))
    with open(os.devnull, "w") as sink:
        proc = subprocess.Popen([UPDATER, *args], stdin=subprocess.DEVNULL, stdout=sink, stderr=subprocess.PIPE,
                                env=env)
        err = proc.stderr.read()
        _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    assert proc.returncode == 0, err
    return usage.ru_maxrss


def test_a_large_history_is_read_a_line_at_a_time_and_the_store_list_reads_only_its_end(store):
    line = json.dumps(GOOD)
    small = os.path.join(store, "small")
    write_history(small, [line] * 10)
    # A first line that the store-wide list would warn about, were it to read it.
    path = write_history(store, ["damaged at the start"] + [line] * 150000)
    assert os.path.getsize(path) > 40_000_000
    for mode in ([], ["--json"]):
        grown = peak_memory_kb([*mode, "--history", "-d", SERIAL_TEXT, "-i", store]) - \
            peak_memory_kb([*mode, "--history", "-d", SERIAL_TEXT, "-i", small])
        assert grown < GROWTH_BOUND_KB, (mode, grown)

    r = run_updater("--history", store=store)
    assert (r.status, r.err) == (0, ""), r
    assert r.out.splitlines()[-1].split()[0] == SERIAL_TEXT
