"""-D over TCP/IP and behind a routing device, against simulated devices in a private network namespace."""
from conftest import DEVICE_NET, ROUTER_NET, VERSION_LINE, run_updater

HEADER_TCP = ("    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       "
              "Device Name\n")
ROUTER = 0xD272031D
ROUTER_ADDRESS = 0x04


def test_no_devices(netns, store):
    r = run_updater("-D", "-t", "TCP", store=store)
    assert (r.status, r.err) == (0, ""), r
    assert r.out == VERSION_LINE + ("Searching for Vorlestan devices\n"
                                    "Discovered Devices: (TCPIP)\n"
                                    "    No devices found.\n")


def test_two_devices_old_firmware_and_a_refused_connection(sim_factory, store):
    sim_factory(DEVICE_NET, 0x40F5849A, "-m", "19", "--version", "2.12.4", "--build", "5678", "--name", "Bench A")
    sim_factory(DEVICE_NET, 0x40F5849B, "-m", "17", "--version", "2.10.3", "--build", "77", "--name", "Old B")
    sim_factory(ROUTER_NET, 0x11112222, "-m", "21", "-a", "8", "--refuse")
    r = run_updater("-D", "-t", "TCP", store=store)
    assert (r.status, r.err) == (0, ""), r
    lines = r.out.splitlines(keepends=True)
    assert lines[:4] == [VERSION_LINE, "Searching for Vorlestan devices\n", "Discovered Devices: (TCPIP)\n",
                         HEADER_TCP]
    rows = sorted(lines[4:])
    assert rows == sorted([
        "    40F5849A  06       06      Dawnick        2.12.4 (      5678)        [10.200.0.2]       Bench A\n",
        # Before 2.10.4 the name is not read.
        "    40F5849B  06       06      Trimmel        2.10.3 (        77)        [10.200.0.2]       \n",
        # The refused connection leaves the version fields zeroed (no error column on TCP/IP rows).
        "    11112222  08       08      Marrowby       0.0.0 (         0)        [10.200.0.1]       \n",
    ])


def start_router(sim_factory, tmp_path, *modules):
    args = []
    for m in modules:
        args += ["--bus-module", m]
    trace = tmp_path / "router.trace"
    return sim_factory(ROUTER_NET, ROUTER, "-a", str(ROUTER_ADDRESS), "-m", "17", *args, trace=trace)


def test_network_behind_a_router(sim_factory, store, tmp_path):
    router = start_router(sim_factory, tmp_path, "0x10:2181F0EE:19", "0x12:2181F0EF:21")
    r = run_updater("-D", "-r", "D272031D", "-t", "TCP", store=store)
    assert (r.status, r.err) == (0, ""), r
    assert r.out == VERSION_LINE + (
        "Searching for Vorlestan Network devices connected to D272031D\n"
        "Discovered Devices: (TCPIP)\n" + HEADER_TCP +
        "    2181F0EE  10       04      Dawnick        2.12.4 (      1234)        [10.200.0.1]       \n"
        "    2181F0EF  12       04      Marrowby       2.12.4 (      1234)        [10.200.0.1]       \n")

    packets = router.trace()
    to_router = [p for p in packets if p[0] == ROUTER_ADDRESS]
    # I2C probes (command 8) at every even address but the router's own, never 254.
    probed = {p[4] for p in to_router if p[1] >= 3 and p[2] == 8 and p[4] != 0}
    assert probed == set(range(2, 253, 2)) - {ROUTER_ADDRESS}
    # routeToMe (system entity, set of option 20): on first, off after the scan.
    route = [p[5] for p in to_router if p[2:5] == [3, 0x80 | 20, 0x20]]
    assert route == [1, 0]
    last_route_off = max(i for i, p in enumerate(packets) if p[0] == ROUTER_ADDRESS and p[2:6] == [3, 0x94, 0x20, 0])
    assert not any(p[0] == ROUTER_ADDRESS and p[1] >= 3 and p[2] == 8 for p in packets[last_route_off:])


def test_network_without_transport_shows_unknown(sim_factory, store, tmp_path):
    start_router(sim_factory, tmp_path, "0x10:2181F0EE:19")
    r = run_updater("-D", "-r", "D272031D", store=store)
    assert (r.status, r.err) == (0, ""), r
    assert r.out == VERSION_LINE + (
        "Searching for Vorlestan Network devices connected to D272031D\n"
        "Discovered Devices: (Unknown)\n" + HEADER_TCP +
        "    2181F0EE  10       04      Dawnick        2.12.4 (      1234)        [10.200.0.1]       \n")


def test_unknown_router_lists_nothing(netns, store):
    r = run_updater("-D", "-r", "D272031D", "-t", "TCP", store=store)
    assert (r.status, r.err) == (0, ""), r
    assert r.out.endswith("Discovered Devices: (TCPIP)\n    No devices found.\n")
