"""Every test runs inside the private network namespace of scripts/netns-run:
these checks fail when a test run is not isolated, and show that the tool,
run without -u, cannot reach the maker's server from there."""
import errno
import socket

import pytest

from conftest import run_updater, namespace_interfaces

# An address of the documentation range: never a real host.
OUTSIDE = ("192.0.2.1", 80)


@pytest.fixture
def isolated():
    names = namespace_interfaces()
    # Checked before anything is sent, so a run outside the namespace fails
    # here without touching the network.
    assert names <= {"lo", "v0", "v1"}, f"tests must run under scripts/netns-run, found {sorted(names)}"


def test_no_route_leaves_the_namespace(isolated):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        with pytest.raises(OSError) as failure:
            s.connect(OUTSIDE)
    assert failure.value.errno == errno.ENETUNREACH


def test_default_update_server_is_out_of_reach(isolated, store):
    # A test that forgets -u fails instead of reaching the maker's host.
    r = run_updater("-G", "-d", "40F5849A", store=store)
    assert r.status == 1, r
    assert "Server request failed for http://update.quenmark.com/cgi/u" in r.err, r
