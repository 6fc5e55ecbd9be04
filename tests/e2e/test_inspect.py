"""The inspection commands: -C -f FILE and -I -d SERIAL."""
import os

import pytest

from conftest import VERSION_LINE, make_bird, run_updater

TABLE_HEAD = "    #  Type            Flags  Length    Load address\n"


def test_check_personal_and_generic_files(tmp_path, store):
    path = tmp_path / "a.bird"
    make_bird(path, build=77, version="2.12.4 beta", serial=0x40F5849A)
    r = run_updater("-C", "-f", str(path), store=store)
    assert (r.status, r.err) == (0, ""), r
    lines = r.out.splitlines()
    assert lines[0:2] == [VERSION_LINE.strip(), f"BIRD file:       {path}"]
    assert "  Build:         77" in lines
    assert "  Version:       2.12.4" in lines      # cut at the space
    assert "  Serial number: 40F5849A" in lines
    assert "  Model:         VL-HUB8" in lines
    assert r.out.endswith(TABLE_HEAD +
                          "    0  info            0x00   64        -\n"
                          "    1  loader          0x00   512       0x00002000\n"
                          "    2  firmware        0x00   4096      0x00008000\n")

    generic = tmp_path / "g.bird"
    make_bird(generic, extra=["--serial-offset", "0x8010", "--descriptor-offset", "0x8100"])
    r = run_updater("-C", "-f", str(generic), store=store)
    assert r.status == 0, r
    assert "  Serial number: generic\n" in r.out
    assert "    1  serial offsets  0x00   8         -\n" in r.out


def test_check_broken_files(tmp_path, store):
    junk = tmp_path / "junk.bird"
    junk.write_bytes(b"not a bird file")
    r = run_updater("-C", "-f", str(junk), store=store)
    assert (r.status, r.out) == (1, VERSION_LINE), r
    assert r.err == f"Could not load BIRD file {junk}: Failed to load bird data\n"

    missing = tmp_path / "missing.bird"
    r = run_updater("-C", "-f", str(missing), store=store)
    assert r.status == 1 and "Could not load BIRD file" in r.err, r

    # A wrong signature still loads, but the check fails.
    good = tmp_path / "good.bird"
    data = bytearray(make_bird(good))
    data[0:4] = b"BIRD"
    resigned = tmp_path / "resigned.bird"
    resigned.write_bytes(bytes(data))
    r = run_updater("-C", "-f", str(resigned), store=store)
    assert r.status == 1, r
    assert "  Signature:     BIRD\n" in r.out
    assert r.err == "The file's header check failed: not a BIRD file of a known format version\n"


def snapshot(top):
    """Every entry below top with its kind, size and modification time."""
    entries = {}
    for root, dirs, files in os.walk(top):
        for name in dirs + files + ["."]:
            path = os.path.join(root, name)
            st = os.stat(path)
            entries[os.path.relpath(path, top)] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return entries


@pytest.mark.parametrize("settings", [None, "LATEST_DOWNLOAD=1234.bird\n"])
def test_viewing_and_listing_change_nothing_in_the_store(store, settings):
    device = os.path.join(store, "updater", "40F5849A")
    os.makedirs(os.path.join(device, "old"))
    make_bird(os.path.join(device, "1234.bird"), version="2.12.4")
    if settings is not None:
        with open(os.path.join(device, ".settings"), "w") as f:
            f.write(settings)
    os.utime(device, ns=(1, 1))
    before = snapshot(device)
    r = run_updater("-I", "-d", "40F5849A", store=store)
    assert r.status == 0 and "    1234            2.12.4\n" in r.out, r
    r = run_updater("-L", "-d", "40F5849A", store=store)
    assert r.status == 0 and "1234           \t2.12.4         \n" in r.out, r
    assert snapshot(device) == before


def test_device_info(tmp_path, store):
    r = run_updater("-I", "-d", "1A2B", store=store)
    assert (r.status, r.out, r.err) == (0, VERSION_LINE + "No stored information for device [00001A2B]\n", ""), r
    device = os.path.join(store, "updater", "00001A2B")
    os.makedirs(device)
    with open(os.path.join(device, ".settings"), "w") as f:
        f.write("CREATED_TIME=Sun Dec 13 00:00:00 2026\nLATEST_DOWNLOAD=1234.bird\n")
    make_bird(os.path.join(device, "1234.bird"), version="2.12.4")
    r = run_updater("-I", "-d", "1A2B", store=store)
    assert r.status == 0, r
    assert r.out == VERSION_LINE + (
        "Device 00001A2B\n"
        f"  Store directory: {device}\n"
        "  Settings:\n"
        "    CREATED_TIME=Sun Dec 13 00:00:00 2026\n"
        "    LATEST_DOWNLOAD=1234.bird\n"
        "  Local builds:\n"
        "    1234            2.12.4\n")
    # Viewing leaves the settings file as it was.
    assert open(os.path.join(device, ".settings")).read().count("\n") == 2
