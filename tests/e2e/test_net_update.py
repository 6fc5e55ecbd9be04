"""-U as a user runs it: simulated devices in a private namespace, the update-server double, the store."""
import os
import struct

import pytest

from conftest import (DEVICE_NET, NO_SERVER, ROUTER_NET, UPDATER, VERSION_LINE, make_bird, run_in_pty,
                      run_updater)

SERIAL = 0x40F5849A
FW_ADDRESS = 0x8000
LOADER = bytes((i * 7 + 3) & 0xFF for i in range(700))
SERIAL_OFFSET = 0x8010
DESCRIPTOR_OFFSET = 0x8100


def firmware_image(size=6000):
    return bytes((i * 31 + (i >> 8)) & 0xFF for i in range(size))


def bird(path, build=1234, version="2.13.0", model="Dawnick", serial=None, generic=True, size=6000):
    extra = ["--embed-info", str(INFO_OFFSET)]
    if generic:
        extra += ["--serial-offset", hex(SERIAL_OFFSET), "--descriptor-offset", hex(DESCRIPTOR_OFFSET)]
    make_bird(path, build=build, version=version, model=model, serial=serial, firmware=firmware_image(size),
              loader=LOADER, extra=extra)
    return str(path)


INFO_OFFSET = 512


def personalised(image, serial, build=1234):
    """The image as the device must receive it: the firmware-info record that
    birdtool embeds, and the serial word and descriptor digits patched in."""
    data = bytearray(image)
    data[INFO_OFFSET:INFO_OFFSET + 17] = b"VLFWINFO" + struct.pack(">I", build) + bytes(5)
    word = SERIAL_OFFSET - FW_ADDRESS
    data[word:word + 4] = struct.pack("<I", serial)
    text = DESCRIPTOR_OFFSET - FW_ADDRESS
    for i, digit in enumerate(b"%08X" % serial):
        data[text + 2 * i] = digit
    return bytes(data)


def flash(dump_path):
    """The flash dump of the simulated device: {address: bytes}."""
    with open(dump_path, "rb") as f:
        data = f.read()
    images, pos = {}, 0
    while pos < len(data):
        address, length = struct.unpack(">II", data[pos:pos + 8])
        image = bytearray(data[pos + 8:pos + 8 + length])
        # The packed version and model of the record are birdtool's business.
        image[INFO_OFFSET + 12:INFO_OFFSET + 17] = bytes(5)
        images[address] = bytes(image)
        pos += 8 + length
    return images


def settings(store, serial=SERIAL):
    path = os.path.join(store, "updater", "%08X" % serial, ".settings")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


@pytest.fixture
def device(sim_factory, tmp_path):
    """A simulated hub on firmware 2.12.4 build 1100 that dumps its flash."""
    def start(*extra, serial=SERIAL, name="hub"):
        dump = tmp_path / f"{name}.flash"
        sim = sim_factory(DEVICE_NET, serial, "-m", "19", "--version", "2.12.4", "--build", "1100",
                          "--flash-dump", str(dump), *extra,
                          trace=tmp_path / f"{name}.trace")
        sim.dump = dump
        return sim
    return start


@pytest.fixture
def catalogue(tmp_path):
    d = tmp_path / "catalogue" / ("%08X" % SERIAL)
    d.mkdir(parents=True)
    (d / "latest").write_text("1234\nFW-2-13-0\n")
    (d / "builds.txt").write_text("1234;2.13.0\n")
    bird(d / "1234.bird")
    return d


def test_nothing_stored(netns, catalogue, server_factory, store):
    server = server_factory()
    r = run_updater("-U", "-d", "%08X" % SERIAL, "-u", server.url, store=store)
    assert r.status == 1, r
    assert r.out == VERSION_LINE + "New firmware is available.  Updater will proceed if valid firmware is found locally.\n"
    assert r.err == "Could not find valid build for this device.\n"
    assert server.requests() == ["/cgi/u?op=qu&sn=40F5849A&"]


UPDATE_LINES = [
    "Transferring loader to device",
    "Transferring loader block 1 of 1, 704 bytes",
    "Transferred 1 blocks, 704 total bytes",
    "Starting Load on Device",
    "Transferring firmware block 1 of 1, 6004 bytes",
    "Transferred 1 blocks, 6004 total bytes",
]


def assert_updated(r, first_line):
    assert (r.status, r.err) == (0, ""), r
    out = r.out.splitlines()
    i = out.index(first_line)
    assert out[i + 1:i + 7] == UPDATE_LINES, r
    assert len(out) == i + 8 and out[-1].startswith("Update time: ") and out[-1].endswith(" sec"), r


def test_get_and_update_a_generic_build(device, catalogue, server_factory, store):
    sim = device()
    server = server_factory()
    r = run_updater("-G", "-U", "-d", "%08X" % SERIAL, "-u", server.url, store=store)
    assert_updated(r, "Updating firmware with build: 1234")
    assert "Build 1234 is valid" in r.out
    # The generic image went in personalised with the device's serial number.
    assert flash(sim.dump) == {FW_ADDRESS: personalised(firmware_image(), SERIAL)}
    s = settings(store)
    assert s["LATEST_TRANSFER"] == "1234.bird" and s["LATEST_DOWNLOAD"] == "1234.bird"
    assert len(s["LAST_TRANSFER_DATE"]) == 24
    # The device now runs the new firmware.
    r = run_updater("-D", "-t", "TCP", store=store)
    assert "    40F5849A  06       06      Dawnick        2.13.0 (      1234)        [10.200.0.2]       vorlestan-sim\n" in r.out, r


def test_latest_download_is_used_when_the_server_has_nothing_newer(device, catalogue, server_factory, store):
    server = server_factory()
    assert run_updater("-G", "-d", "%08X" % SERIAL, "-u", server.url, store=store).status == 0
    device()
    r = run_updater("-U", "-d", "%08X" % SERIAL, "-u", NO_SERVER, store=store)
    assert_updated(r, "Updating firmware with build: 1234")
    assert r.out.splitlines()[1] == "Updating with the Latest Download"


def test_update_reads_the_directory_that_get_wrote(device, catalogue, server_factory, store, tmp_path):
    for decoy in ("%08X.old" % SERIAL, "%08X.bak" % SERIAL, "x%08X" % SERIAL):
        d = os.path.join(store, "updater", decoy)
        os.makedirs(d)
        bird(os.path.join(d, "1200.bird"), build=1200)
        with open(os.path.join(d, ".settings"), "w") as f:
            f.write("LATEST_DOWNLOAD=1200.bird\n")
    server = server_factory()
    assert run_updater("-G", "-d", "%08X" % SERIAL, "-u", server.url, store=store).status == 0
    device()
    r = run_updater("-U", "-d", "%08X" % SERIAL, "-u", NO_SERVER, store=store)
    assert_updated(r, "Updating firmware with build: 1234")
    assert r.out.splitlines()[1] == "Updating with the Latest Download"


def test_model_mismatch_and_override(device, store, tmp_path):
    sim = device()
    other = bird(tmp_path / "other.bird", model="Trimmel")
    r = run_updater("-U", "-u", NO_SERVER, "-d", "%08X" % SERIAL, "-f", other, store=store)
    assert r.status == 1, r
    assert r.out == VERSION_LINE + f"Updating from Birdfile: {other}\n"
    assert r.err == ("Connected device model and Bird file model do not match [Dawnick] (0)\n"
                     "Birdfile failed validation\n")
    assert not os.path.exists(sim.dump)
    r = run_updater("-U", "-u", NO_SERVER, "-d", "%08X" % SERIAL, "-f", other, "-OVERRIDE", store=store)
    assert_updated(r, f"Updating from Birdfile: {other}")
    assert settings(store)["LATEST_TRANSFER"] == other


@pytest.mark.parametrize("serial_offset,descriptor_offset", [(0x20000, DESCRIPTOR_OFFSET), (SERIAL_OFFSET, 0x7FF0)])
def test_generic_image_whose_serial_places_lie_outside_it(netns, store, tmp_path, serial_offset, descriptor_offset):
    path = str(tmp_path / "generic.bird")
    make_bird(path, model="Dawnick", firmware=firmware_image(), loader=LOADER,
              extra=["--serial-offset", hex(serial_offset), "--descriptor-offset", hex(descriptor_offset)])
    r = run_updater("-U", "-u", NO_SERVER, "-d", "%08X" % SERIAL, "-f", path, store=store)
    assert r.status == 1, r
    assert r.out == VERSION_LINE + f"Updating from Birdfile: {path}\n"
    assert r.err == "Failed to personalise the firmware image for 40F5849A\n"
    assert settings(store) == {}


def test_personal_file_of_another_device_fails_validation(device, store, tmp_path):
    device()
    path = bird(tmp_path / "personal.bird", serial=0x40F5849B, generic=False)
    r = run_updater("-U", "-u", NO_SERVER, "-d", "%08X" % SERIAL, "-f", path, store=store)
    assert r.status == 1, r
    assert r.err == "Birdfile failed validation\n"
    assert settings(store) == {}


@pytest.mark.parametrize("uei", ["1", "0"])
def test_uei_and_data_paths_flash_the_same_bytes(device, store, tmp_path, uei):
    sim = device()
    path = bird(tmp_path / "fw.bird", size=20000)
    r = run_updater("-U", "-u", NO_SERVER, "-d", "%08X" % SERIAL, "-f", path, "-m", uei, store=store)
    assert r.status == 0, r
    assert flash(sim.dump) == {FW_ADDRESS: personalised(firmware_image(20000), SERIAL)}
    upgrade = [p for p in sim.trace() if p[1] >= 2 and p[2] == 0x5F]
    uei_slices = [p for p in upgrade if p[3] == 0x8A]
    data_packets = [p for p in upgrade if p[3] == 0x01]
    def packets(per_packet):
        # Chunks of the device's 2048-byte block size, each sent on its own.
        chunks = [2048] * (20000 // 2048) + [20000 % 2048]
        return sum(-(-c // per_packet) for c in chunks)
    loader_packets = -(-700 // 26)
    if uei == "1":
        # The firmware goes as byte strings; only the loader uses DATA packets.
        assert len(uei_slices) == packets(24)
        assert len(data_packets) == loader_packets
    else:
        assert uei_slices == []
        assert len(data_packets) == loader_packets + packets(26)


@pytest.mark.parametrize("fault", ["--wrong-data-count=1", "--short-data-count=1"])
def test_wrong_data_count_is_resent(device, store, tmp_path, fault):
    sim = device(fault)
    path = bird(tmp_path / "fw.bird")
    r = run_updater("-U", "-u", NO_SERVER, "-d", "%08X" % SERIAL, "-f", path, "-m", "0", store=store)
    assert r.status == 0, r
    data = [p for p in sim.trace() if p[1] >= 2 and p[2:4] == [0x5F, 0x01]]
    assert data[0] == data[1]  # the refused first packet went again, unchanged
    assert flash(sim.dump) == {FW_ADDRESS: personalised(firmware_image(), SERIAL)}


@pytest.mark.parametrize("fault,diagnostic,code", [
    ("--wrong-sum=1", "\nNETWORK: Unable to validate transfer [00] [", "[29, "),
    ("--refuse-prepare", "", ""),
])
def test_failed_transfer_says_so_once_and_records_nothing(device, store, tmp_path, fault, diagnostic, code):
    device(fault)
    path = bird(tmp_path / "fw.bird")
    r = run_updater("-U", "-u", NO_SERVER, "-d", "%08X" % SERIAL, "-f", path, store=store)
    assert r.status == 1, r
    assert diagnostic in r.err, r
    # The one error line of the workflow, after whatever diagnostics came.
    last = r.err.rstrip("\n").split("\n")[-1]
    assert last.startswith("Failed to update firmware on module [%08X] [" % SERIAL), r
    assert code in last, r
    assert r.err.count("Failed to update firmware") == 1, r
    assert "Update time" not in r.out
    assert "LATEST_TRANSFER" not in settings(store)


def test_device_back_at_once_after_its_reboot(device, store, tmp_path):
    # The transport reconnects before the host first looks at the link.
    sim = device("--reboot-delay", "0")
    path = bird(tmp_path / "fw.bird")
    r = run_updater("-U", "-u", NO_SERVER, "-d", "%08X" % SERIAL, "-f", path, store=store)
    assert_updated(r, f"Updating from Birdfile: {path}")
    assert flash(sim.dump) == {FW_ADDRESS: personalised(firmware_image(), SERIAL)}


def test_updater_logging_marks_each_step_in_order(device, store, tmp_path):
    # The update benchmarks read these marks to say where the time goes.
    # Back at once after its reboot, for the second run.
    device("--reboot-delay", "0")
    path = bird(tmp_path / "fw.bird")
    r = run_updater("-U", "-u", NO_SERVER, "-d", "%08X" % SERIAL, "-f", path, "-X", "1", store=store)
    assert r.status == 0, r
    marks = [line.split() for line in r.err.splitlines() if line.startswith("Phase ")]
    assert [m[1] for m in marks] == ["prepare", "connect", "query", "loader", "load", "firmware", "reboot",
                                     "store", "end"], r
    times = [int(m[3]) for m in marks]
    assert times == sorted(times), r
    quiet = run_updater("-U", "-u", NO_SERVER, "-d", "%08X" % SERIAL, "-f", path, store=store)
    assert quiet.status == 0 and "Phase " not in quiet.out + quiet.err, quiet


def test_progress_bar_on_a_terminal(device, store, tmp_path):
    device()
    path = bird(tmp_path / "fw.bird", size=20000)
    status, out = run_in_pty([UPDATER, "-U", "-u", NO_SERVER, "-d", "%08X" % SERIAL, "-f", path, "-i", store])
    assert status == 0, out
    assert b"] (100% ) " in out
    assert b"\r (Verifying Update) ." in out
    assert out.count(b"\r[") >= 10  # one bar per chunk of the device's 2048-byte blocks


@pytest.fixture
def router(sim_factory, tmp_path):
    dump = tmp_path / "router.flash"
    sim = sim_factory(ROUTER_NET, 0xD272031D, "-a", "4", "-m", "21", "--flash-dump", str(dump),
                      "--bus-module", "0x10:%08X:19" % SERIAL, "--bus-module", "0x12:2181F0EF:19")
    sim.module_dump = str(dump) + ".10"
    return sim


def test_update_through_a_routing_device(router, store, tmp_path):
    path = bird(tmp_path / "fw.bird")
    r = run_updater("-U", "-u", NO_SERVER, "-d", "%08X" % SERIAL, "-r", "D272031D", "-f", path, store=store)
    assert_updated(r, f"Updating from Birdfile: {path}")
    assert flash(router.module_dump) == {FW_ADDRESS: personalised(firmware_image(), SERIAL)}
    r = run_updater("-D", "-r", "D272031D", "-t", "TCP", store=store)
    assert "    40F5849A  10       04      Dawnick        2.13.0 (      1234)        [10.200.0.1]       \n" in r.out, r


def test_routed_serial_not_on_the_network(router, store, tmp_path):
    path = bird(tmp_path / "fw.bird")
    r = run_updater("-U", "-u", NO_SERVER, "-d", "12345678", "-r", "D272031D", "-f", path, store=store)
    assert r.status == 1, r
    assert r.err == ("Module address required for indirect firmware update, could not find serial number "
                     "[0x12345678] on network\n")
