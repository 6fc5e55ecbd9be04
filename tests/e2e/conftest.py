import os
import subprocess
import tempfile

import pytest

BINARY_DIR = os.environ.get("UPDATER_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE_DIR = os.environ.get("UPDATER_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
UPDATER = os.path.join(BINARY_DIR, "Updater")
NETNS_RUN = os.path.join(SOURCE_DIR, "scripts", "netns-run")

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
    return Result(proc)
