"""Update servers that misbehave: answers without end, answers that drip, certificates that are not trusted."""
import os
import subprocess
import sys

import pytest

from conftest import BINARY_DIR, UPDATER, VERSION_LINE, make_bird, run_updater

SERIAL = "40F5849A"


def sanitizer():
    """The sanitizer this build uses ("" for none), from its CMake cache."""
    try:
        with open(os.path.join(BINARY_DIR, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("UPDATER_SANITIZE:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""


# A plain build keeps the one answer it may hold (64 MiB) and little else. The
# sanitizers add shadow memory and keep freed blocks for a while, so they get
# a wider bound, still far below what an unbounded answer reaches.
PEAK_BOUND_KIB = (1024 if sanitizer() else 300) * 1024
# Past this the helper ends the tool, so that a fault cannot exhaust the machine.
KILL_AT_KIB = 2 * PEAK_BOUND_KIB

# Runs a command and reports its peak resident memory (KiB) on the last line of
# standard error; ends it by its pid once it passes a ceiling.
PEAK_HELPER = r"""
import resource, subprocess, sys, time
ceiling = int(sys.argv[1])
proc = subprocess.Popen(sys.argv[2:], stdin=subprocess.DEVNULL)
while proc.poll() is None:
    try:
        with open("/proc/%d/status" % proc.pid) as f:
            rss = max([int(line.split()[1]) for line in f if line.startswith("VmRSS:")] or [0])
    except OSError:
        rss = 0
    if rss > ceiling:
        proc.kill()
    time.sleep(0.05)
sys.stderr.flush()
print("peak %d" % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, file=sys.stderr)
sys.exit(proc.returncode)
"""


def run_measured(*args, store):
    """Runs the Updater from a small helper; returns (status, stdout, stderr without the peak line, peak KiB)."""
    cmd = [sys.executable, "-c", PEAK_HELPER, str(KILL_AT_KIB), UPDATER, *args, "-i", store]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=120, start_new_session=True)
    err = proc.stderr.decode("utf-8", "replace")
    head, _, last = err.rstrip("\n").rpartition("\n")
    assert last.startswith("peak "), err
    return proc.returncode, proc.stdout.decode("utf-8", "replace"), head + "\n" if head else "", int(last.split()[1])


@pytest.fixture
def catalogue(tmp_path):
    d = tmp_path / "catalogue" / SERIAL
    d.mkdir(parents=True)
    (d / "latest").write_text("1234\nFWTEXT\n")
    (d / "builds.txt").write_text("".join(f"{1000 + i};2.{i}.0\n" for i in range(200)))
    make_bird(d / "1234.bird", build=1234, version="2.12.4")
    return d


def test_endless_answer_fails_within_bounded_memory(catalogue, server_factory, store):
    server = server_factory("--endless")
    status, out, err, peak = run_measured("-B", "-d", SERIAL, "-u", server.url, store=store)
    assert (status, out, err) == (0, VERSION_LINE + "No builds found for device [40F5849A]\n",
                                  f"Server request failed for {server.url}\n")
    assert peak < PEAK_BOUND_KIB, f"peak resident memory {peak} KiB"

    r = run_updater("-G", "-d", SERIAL, "-X", "0x20", "-u", server.url, store=store)
    assert r.status == 1, r
    assert "ping ==> [Answer larger than 67108864 bytes]\n" in r.err
    assert r.err.endswith(f"Server request failed for {server.url}\n")
    assert os.listdir(os.path.join(store, "updater")) == []


def test_answer_dripping_above_the_stall_rate_ends_at_the_total_bound(catalogue, server_factory, store):
    # Four bytes a second: the 2 s stall limit never fires, the 3 s total bound does.
    server = server_factory("--drip", "250")
    env = {"UPDATER_HTTP_STALL_SECONDS": "2", "UPDATER_HTTP_TOTAL_SECONDS": "3"}
    r = run_updater("-B", "-d", SERIAL, "-X", "0x20", "-u", server.url, store=store, env=env)
    assert r.status == 0, r
    assert r.out == VERSION_LINE + "No builds found for device [40F5849A]\n"
    assert "GetBuildList ==> [Timeout was reached]\n" in r.err
    assert "GetBuildList ==> [Operation timed out after 3" in r.err
    assert r.err.endswith("Failed to retrieve builds for 40F5849A\n")


@pytest.fixture
def certificate(tmp_path):
    """A self-signed certificate for 127.0.0.1 and its key, made in the test's directory."""
    cert, key = tmp_path / "server.pem", tmp_path / "server.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30, cwd=tmp_path)
    return str(cert), str(key)


def test_untrusted_certificate_is_explained_once(catalogue, server_factory, store, certificate):
    cert, key = certificate
    server = server_factory("--https", "--cert", cert, "--key", key)
    url = server.url.replace("http://", "https://")
    r = run_updater("-G", "-d", SERIAL, "-u", url, store=store, env={"UPDATER_CA_BUNDLE": ""})
    assert (r.status, r.out) == (1, VERSION_LINE + "Retrieving firmware for device with serial number 40F5849A\n"
                                    "No build specified\nUsing Latest build\n"), r
    lines = r.err.splitlines()
    assert len(lines) == 2, r
    assert lines[0] == f"Server request failed for {url}"
    assert lines[1].startswith("The update server's certificate is not trusted (")
    assert lines[1].endswith("); to trust it, name a PEM bundle of the authority that signed it in the "
                             "environment variable UPDATER_CA_BUNDLE")
    assert server.requests() == []

    # Trusting it as the message says makes the same server usable.
    r = run_updater("-B", "-d", SERIAL, "-u", url, store=store, env={"UPDATER_CA_BUNDLE": cert})
    assert (r.status, r.err) == (0, ""), r
    assert "\n1199           \t2.199.0        \n" in r.out, r
