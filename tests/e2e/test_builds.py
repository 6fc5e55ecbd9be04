"""Build retrieval as a user runs it: -G, -B, -L and -J against the update-server double."""
import json
import os
import shutil

import pytest

from conftest import NO_SERVER, UPDATER, VERSION_LINE, make_bird, run_in_pty, run_updater

SERIAL = "40F5849A"


@pytest.fixture
def catalogue(tmp_path):
    d = tmp_path / "catalogue" / SERIAL
    d.mkdir(parents=True)
    (d / "latest").write_text("1234\nFWTEXT\r\n")
    (d / "builds.txt").write_text("1200;2.11.0\n1234;2.12.4\n")
    make_bird(d / "1234.bird", build=1234, version="2.12.4")
    make_bird(d / "1200.bird", build=1200, version="2.11.0")
    (d / "jwt").write_text("aaa.bbb.ccc\r\n")
    return d


def settings(store, serial=SERIAL):
    path = os.path.join(store, "updater", serial, ".settings")
    entries = {}
    with open(path) as f:
        for line in f:
            if "=" in line:
                k, v = line.rstrip("\n").split("=", 1)
                entries[k] = v
    return entries


def test_get_latest_build(catalogue, server_factory, store):
    server = server_factory()
    r = run_updater("-G", "-d", SERIAL, "-u", server.url, store=store)
    assert r.status == 0, r
    assert r.out == VERSION_LINE + (
        "Retrieving firmware for device with serial number 40F5849A\n"
        "No build specified\n"
        "Using Latest build\n"
        "Retrieving build 1234\n"
        "Validating build 1234 with server\n"
        "Build 1234 is valid\n")
    assert r.err == ""
    stored = os.path.join(store, "updater", SERIAL, "1234.bird")
    assert open(stored, "rb").read() == (catalogue / "1234.bird").read_bytes()
    s = settings(store)
    assert s["LATEST_DOWNLOAD"] == "1234.bird"
    assert len(s["LAST_DOWNLOAD_DATE"]) == 24 and s["LAST_DOWNLOAD_DATE"][-4:].isdigit()
    assert {"CREATED_TIME", "UPDATED_TIME"} <= set(s)
    assert server.requests() == [
        "/cgi/u?op=hi&rv=2&",
        "/cgi/u?op=qu&sn=40F5849A&",
        "/cgi/u?op=builds&sn=40F5849A&",
        "/cgi/u?bld=1234&fw=FWTEXT&no_cal=false&op=bird&sn=40F5849A&",
    ]


def test_get_build_zero_is_latest_and_explicit_build(catalogue, server_factory, store):
    server = server_factory()
    r = run_updater("-G", "-d", SERIAL, "-b", "0", "-u", server.url, store=store)
    assert r.status == 0, r
    assert "Retrieving firmware build 0\nRetrieving build 1234\n" in r.out
    r = run_updater("-G", "-d", SERIAL, "-b", "1200", "-u", server.url, store=store)
    assert r.status == 0, r
    assert "Retrieving firmware build 1200\nRetrieving build 1200\n" in r.out
    assert settings(store)["LATEST_DOWNLOAD"] == "1200.bird"
    assert sorted(os.listdir(os.path.join(store, "updater", SERIAL))) == [".settings", "1200.bird", "1234.bird",
                                                                          "history.jsonl"]


def test_build_not_listed_and_override(catalogue, server_factory, store):
    server = server_factory()
    r = run_updater("-G", "-d", SERIAL, "-b", "999", "-u", server.url, store=store)
    assert r.status == 1, r
    assert r.out.endswith("Retrieving build 999\nValidating build 999 with server\n")
    assert r.err == "No valid build 999\n"
    # With -OVERRIDE the validation is skipped and the download attempted.
    r = run_updater("-G", "-d", SERIAL, "-b", "999", "-OVERRIDE", "-u", server.url, store=store)
    assert r.status == 1, r
    assert r.out.endswith("Retrieving build 999\nOverride specified, skipping validation of build 999\n")
    assert r.err == "Download failed\nFailed to retrieve a valid BIRD file\n"
    assert "/cgi/u?bld=999&fw=FWTEXT&no_cal=false&op=bird&sn=40F5849A&" in server.requests()
    assert not os.path.exists(os.path.join(store, "updater", SERIAL, "999.bird"))


def test_answers_with_crlf_line_ends(catalogue, server_factory, store):
    (catalogue / "latest").write_text("1234\r\nFWTEXT\r\n")
    (catalogue / "builds.txt").write_text("1200;2.11.0\r\n1234 ;2.12.4\r\n")
    server = server_factory()
    r = run_updater("-G", "-d", SERIAL, "-u", server.url, store=store)
    assert r.status == 0, r
    assert r.out.endswith("Retrieving build 1234\nValidating build 1234 with server\nBuild 1234 is valid\n"), r
    assert server.requests()[-1] == "/cgi/u?bld=1234&fw=FWTEXT&no_cal=false&op=bird&sn=40F5849A&"
    assert settings(store)["LATEST_DOWNLOAD"] == "1234.bird"


def test_new_device_directory_is_created(catalogue, server_factory, store):
    server = server_factory()
    assert not os.path.exists(os.path.join(store, "updater"))
    assert run_updater("-G", "-d", SERIAL, "-u", server.url, store=store).status == 0
    assert os.path.isfile(os.path.join(store, "updater", SERIAL, "1234.bird"))


def test_server_down(store, tmp_path):
    url = NO_SERVER
    r = run_updater("-G", "-d", SERIAL, "-u", url, store=store)
    assert r.status == 1, r
    assert r.err == f"Server request failed for {url}\n"
    r = run_updater("-B", "-d", SERIAL, "-u", url, store=store)
    assert (r.status, r.err) == (0, f"Server request failed for {url}\n"), r
    assert r.out == VERSION_LINE + "No builds found for device [40F5849A]\n"


def test_download_that_is_not_a_bird_file_is_not_stored(catalogue, server_factory, store):
    (catalogue / "1234.bird").write_bytes(b"this is not firmware at all")
    server = server_factory()
    r = run_updater("-G", "-d", SERIAL, "-u", server.url, store=store)
    assert r.status == 1, r
    assert r.err == "Failed to retrieve a valid BIRD file\n"
    device = os.path.join(store, "updater", SERIAL)
    assert sorted(os.listdir(device)) == [".settings", "history.jsonl"]
    assert "LATEST_DOWNLOAD" not in settings(store)
    assert failed_download(device) == "Failed to retrieve a valid BIRD file"


@pytest.mark.parametrize("offset,wrong", [(0, b"BIRD"), (4, b"\x01\x00")])
def test_download_with_a_wrong_header_is_not_stored(catalogue, server_factory, store, offset, wrong):
    server = server_factory()
    assert run_updater("-G", "-d", SERIAL, "-b", "1200", "-u", server.url, store=store).status == 0
    device = os.path.join(store, "updater", SERIAL)
    before = open(os.path.join(device, ".settings")).read()
    # The payload still inflates; only the header is wrong.
    data = bytearray((catalogue / "1234.bird").read_bytes())
    data[offset:offset + len(wrong)] = wrong
    (catalogue / "1234.bird").write_bytes(bytes(data))
    r = run_updater("-G", "-d", SERIAL, "-u", server.url, store=store)
    assert r.status == 1, r
    assert r.err == "Failed to retrieve a valid BIRD file\n"
    assert sorted(os.listdir(device)) == [".settings", "1200.bird", "history.jsonl"]
    assert open(os.path.join(device, ".settings")).read() == before
    assert failed_download(device) == "Failed to retrieve a valid BIRD file"


def failed_download(device):
    """The error line of the device's last history record, which must be a failed download."""
    with open(os.path.join(device, "history.jsonl")) as f:
        last = json.loads(f.read().splitlines()[-1])
    assert (last["action"], last["ok"]) == ("download", False), last
    return last["error"]


def test_failed_write_reports_failure_and_keeps_settings(catalogue, server_factory, store):
    server = server_factory()
    assert run_updater("-G", "-d", SERIAL, "-b", "1200", "-u", server.url, store=store).status == 0
    before = settings(store)
    # A directory where the build file should go makes the write fail.
    os.makedirs(os.path.join(store, "updater", SERIAL, "1234.bird", "x"))
    r = run_updater("-G", "-d", SERIAL, "-u", server.url, store=store)
    assert r.status == 1, r
    assert r.err.startswith("Failed to write file with "), r
    assert settings(store)["LATEST_DOWNLOAD"] == before["LATEST_DOWNLOAD"] == "1200.bird"


def test_list_server_builds_sorted_by_version(catalogue, server_factory, store):
    (catalogue / "builds.txt").write_text("100;1.9.5\n200;2.0.0\n300;1.10.0\n400;bad\n300;9.9.9\n")
    server = server_factory()
    r = run_updater("-B", "-d", SERIAL, "-u", server.url, store=store)
    assert r.status == 0, r
    assert r.out == VERSION_LINE + (
        "Build List for device [40F5849A]:\n\n"
        "Build          \tVersion        \n"
        "200            \t2.0.0          \n"
        "300            \t1.10.0         \n"
        "100            \t1.9.5          \n"
        "400            \tbad            \n")
    assert server.requests() == ["/cgi/u?op=hi&rv=2&", "/cgi/u?op=builds&sn=40F5849A&"]


def test_list_local_builds(catalogue, server_factory, store):
    r = run_updater("-L", "-d", SERIAL, store=store)
    assert (r.status, r.out, r.err) == (0, VERSION_LINE + "No builds found for device [40F5849A]\n", ""), r
    server = server_factory()
    assert run_updater("-G", "-d", SERIAL, "-u", server.url, store=store).status == 0
    with open(os.path.join(store, "updater", SERIAL, "notes.txt"), "w") as f:
        f.write("not a build")
    r = run_updater("-L", "-d", SERIAL, store=store)
    assert r.status == 0, r
    assert r.out == VERSION_LINE + (
        "Build List for device [40F5849A]:\n\n"
        "Build          \tVersion        \n"
        "1234           \t2.12.4         \n"
        "notes.txt      \t               \n")


def test_reads_use_the_directory_that_get_wrote(catalogue, server_factory, store):
    for decoy in (SERIAL + ".old", SERIAL + ".bak", "x" + SERIAL):
        d = os.path.join(store, "updater", decoy)
        os.makedirs(d)
        make_bird(os.path.join(d, "1200.bird"), build=1200, version="2.11.0")
        with open(os.path.join(d, ".settings"), "w") as f:
            f.write("LATEST_DOWNLOAD=1200.bird\n")
    server = server_factory()
    assert run_updater("-G", "-d", SERIAL, "-u", server.url, store=store).status == 0
    r = run_updater("-L", "-d", SERIAL, store=store)
    assert r.status == 0, r
    assert r.out.endswith("Build          \tVersion        \n1234           \t2.12.4         \n"), r


def test_jwt(catalogue, server_factory, store):
    server = server_factory()
    r = run_updater("-J", "-d", SERIAL, "-u", server.url, store=store)
    assert (r.status, r.out, r.err) == (0, VERSION_LINE + "aaa.bbb.ccc\n", ""), r
    assert server.requests()[-1] == "/cgi/u?json=false&op=ent_jwt&sn=40F5849A&"
    (catalogue / "jwt").write_text("aaa.bbb\n")
    r = run_updater("-J", "-d", SERIAL, "-u", server.url, store=store)
    assert (r.status, r.out, r.err) == (0, VERSION_LINE + "\n", "Failed to retrieve jwt for 40F5849A\n"), r


def test_spinner_only_on_a_terminal(catalogue, server_factory, store):
    server = server_factory()
    status, out = run_in_pty([UPDATER, "-G", "-d", SERIAL, "-u", server.url, "-i", store])
    assert status == 0, out
    assert b"\r (Downloading) .      \r" in out
    # The spinner runs after the last message and is erased at the end.
    assert out.index(b"Build 1234 is valid") < out.index(b"(Downloading)")
    assert out.endswith(b"\r" + b" " * 88 + b"\r")
    r = run_updater("-G", "-d", SERIAL, "-b", "1200", "-u", server.url, store=store)
    assert "Downloading" not in r.out and "\r" not in r.out
