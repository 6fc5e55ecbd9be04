import atexit
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

# The locks that keep two Updater runs off one device live outside the store
# (under $XDG_RUNTIME_DIR); each test session has its own, so that sessions
# running side by side never find each other's simulated devices busy.
_RUNTIME_DIR = tempfile.mkdtemp(prefix="updater-run-")
os.environ["XDG_RUNTIME_DIR"] = _RUNTIME_DIR
atexit.register(shutil.rmtree, _RUNTIME_DIR, True)

BINARY_DIR = os.environ.get("UPDATER_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE_DIR = os.environ.get("UPDATER_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
UPDATER = os.path.join(BINARY_DIR, "Updater")
NETNS_RUN = os.path.join(SOURCE_DIR, "scripts", "netns-run")

# A loopback port nothing listens on: it refuses at once. Runs that must not
# depend on a server name it, so none can reach the default host.
NO_SERVER = "http://127.0.0.1:9/cgi/u"

VERSION_LINE = "Vorlestan Updater version 1.0.0\n"
BANNER_LINE = "Copyright (c) Quenmark. All rights reserved.\n"
SHORT_USAGE = (
    "\n"
    "Application Usage:\n"
    "Updater <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
    "    [-d serial_num]\n"
    "    [-t transport] [-r router_serial]\n"
    "    [-s serial_port] [-o baud_rate]\n"
    "\n"
    "  Vorlestan Update and Maintenance Application\n"
    "    -H -h or --help for full usage information.\n"
    "\n"
)


class Result:
    def __init__(self, proc):
        self.status = proc.returncode
        self.out = proc.stdout.decode("utf-8", "replace")
        self.err = proc.stderr.decode("utf-8", "replace")

    def __repr__(self):
        return f"status={self.status}\nstdout:\n{self.out}\nstderr:\n{self.err}"


@pytest.fixture
def store(tmp_path):
    """A private store root for -i, so no test touches the real home directory."""
    d = tmp_path / "quenmark"
    d.mkdir()
    return str(d)


def run_updater(*args, store=None, timeout=60, env=None, netns=False):
    """Runs the Updater binary with standard input closed, under a hard time-out."""
    cmd = [UPDATER, *args]
    if store is not None:
        cmd += ["-i", store]
    if netns:
        cmd = [NETNS_RUN, *cmd]
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, env=full_env, start_new_session=True)
    result = Result(proc)
    # Whole, for a failing test's report: assertion texts are cut short, and
    # a sanitizer's report is long.
    sys.stderr.write(result.err)
    return result


def stop_process(proc):
    """Ends a process this test started, by its id: politely, then for good."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


BIRDTOOL = os.path.join(BINARY_DIR, "tools", "birdtool", "birdtool")
UPDATE_SERVER = os.path.join(BINARY_DIR, "tools", "update-server", "update-server")


def make_bird(path, build=1234, version="2.12.4", model="VL-HUB8", serial=None, firmware=b"\x5a" * 4096,
              loader=b"\xa5" * 512, extra=()):
    """Writes a BIRD file with birdtool; returns its bytes."""
    path = str(path)
    fw = path + ".fw"
    ld = path + ".ld"
    with open(fw, "wb") as f:
        f.write(firmware)
    with open(ld, "wb") as f:
        f.write(loader)
    cmd = [BIRDTOOL, "-o", path, "--firmware", fw + "@0x8000", "--loader", ld + "@0x2000",
           "--build", str(build), "--version", version, "--model", model, *extra]
    if serial is not None:
        cmd += ["--serial", "%08X" % serial]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, timeout=30)
    os.unlink(fw)
    os.unlink(ld)
    with open(path, "rb") as f:
        return f.read()


class UpdateServer:
    """The update-server double on a free loopback port, ended by its pid."""

    def __init__(self, catalogue, *extra):
        self.catalogue = str(catalogue)
        self.log = os.path.join(self.catalogue, "..", "requests.log")
        open(self.log, "w").close()
        self.proc = subprocess.Popen([UPDATE_SERVER, "--catalogue", self.catalogue, "--log", self.log, *extra],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.port = int(self.proc.stdout.readline().decode().strip())
        self.url = f"http://127.0.0.1:{self.port}/cgi/u"

    def requests(self):
        with open(self.log) as f:
            return [line.rstrip("\n") for line in f if line.strip()]

    def stop(self):
        stop_process(self.proc)


@pytest.fixture
def server_factory(tmp_path):
    servers = []

    def start(*extra, catalogue=None):
        cat = catalogue or tmp_path / "catalogue"
        os.makedirs(cat, exist_ok=True)
        s = UpdateServer(cat, *extra)
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.stop()


def run_in_pty(cmd, timeout=60):
    """Runs cmd with standard output on a pseudo-terminal; returns (status, output bytes)."""
    import pty
    import select
    import signal
    import time
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(cmd[0], cmd)
    out = b""
    deadline = time.monotonic() + timeout
    while True:
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            break
        r, _, _ = select.select([fd], [], [], 0.5)
        if r:
            try:
                data = os.read(fd, 65536)
            except OSError:
                break
            if not data:
                break
            out += data
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), out


SIM = os.path.join(BINARY_DIR, "tools", "simdevice", "vorlestan-sim")
DEVICE_NET = "10.200.0.2"   # the v1 end of the namespace's veth pair
ROUTER_NET = "10.200.0.1"   # the v0 end


def namespace_interfaces():
    import socket
    return {name for _, name in socket.if_nameindex()}


@pytest.fixture
def netns():
    """Discovery multicasts on every interface, so these tests run only inside
    scripts/netns-run (ctest starts them there): outside it they are skipped,
    and a namespace with any interface but lo, v0 and v1 fails them."""
    if os.environ.get("UPDATER_NETNS") != "1":
        pytest.skip("needs the private network namespace of scripts/netns-run")
    names = namespace_interfaces()
    assert names <= {"lo", "v0", "v1"}, f"not a private namespace: {sorted(names)}"


class SimDevice:
    """A vorlestan-sim serving TCP/IP and discovery on one namespace address."""

    def __init__(self, address, serial, *extra, discovery=True, trace=None):
        args = [SIM, "-t", f"{address}:0", "-s", "%08X" % serial, *extra]
        if discovery:
            args += ["-n", address]
        if trace:
            args += ["--trace", str(trace)]
        self.trace_path = trace
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.port = int(self.proc.stdout.readline().decode().strip())

    def trace(self):
        """Packets received so far, each a list of byte values (address, length, data...)."""
        with open(self.trace_path) as f:
            return [[int(b, 16) for b in line.split()] for line in f if line.strip()]

    def stop(self):
        stop_process(self.proc)


@pytest.fixture
def sim_factory(netns):
    sims = []

    def start(*args, **kwargs):
        s = SimDevice(*args, **kwargs)
        sims.append(s)
        return s

    yield start
    for s in sims:
        s.stop()


def map_fingerprint(catalogue, fingerprint, serial, build):
    """Has the update-server double map a boot ROM's fingerprint (four words, as
    Updater -N prints them) to the device's serial number and recovery build:
    the file recovery/W0_W1_W2_W3 under the catalogue."""
    directory = os.path.join(str(catalogue), "recovery")
    os.makedirs(directory, exist_ok=True)
    name = "_".join("%08X" % w for w in fingerprint)
    with open(os.path.join(directory, name), "w") as f:
        f.write("%08X\n%d\n" % (serial, build))
