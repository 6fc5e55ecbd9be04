"""-N and -U -t RECOVER as a user runs them: the boot-ROM doubles on
pseudo-terminals, the update-server double, the store."""
import os
import re
import subprocess
import sys

import pytest

from conftest import BINARY_DIR, BIRDTOOL, NO_SERVER, UPDATER, VERSION_LINE, stop_process

LPC_ROM = os.path.join(BINARY_DIR, "tools", "lpc-rom", "lpc-rom")
FINGERPRINT = (0x00000011, 0x22223333, 0xDEADBEEF, 0x00000004)
FINGERPRINT_TEXT = "[ 00000011 22223333 DEADBEEF 00000004 ]"
SERIAL = 0x00ABCDEF
BUILD = 77
FLASH_SIZE = 512 * 1024


def image(size, seed=1):
    return bytes((i * 13 + (i >> 7) * seed + seed) & 0xFF for i in range(size))


class LpcRom:
    """The LPC boot-ROM double; stop() ends it by its pid and returns its
    flash, and leaves the command lines it heard in commands."""

    def __init__(self, tmp_path, *extra):
        self.flash_path = str(tmp_path / "lpc-flash.bin")
        self.log_path = str(tmp_path / "lpc-commands.txt")
        ids = ",".join("0x%X" % w for w in FINGERPRINT)
        self.proc = subprocess.Popen([LPC_ROM, "--device-id", ids, "--flash", self.flash_path,
                                      "--command-log", self.log_path, *extra],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.port = self.proc.stdout.readline().decode().strip()
        self.stats = ""
        self.commands = []

    def stop(self):
        stop_process(self.proc)
        self.stats = self.proc.stderr.read().decode()
        with open(self.log_path, "rb") as f:
            self.commands = f.read().decode("latin-1").splitlines()
        with open(self.flash_path, "rb") as f:
            return f.read()


@pytest.fixture
def lpc_rom(tmp_path):
    roms = []

    def start(*extra):
        rom = LpcRom(tmp_path, *extra)
        roms.append(rom)
        return rom

    yield start
    for rom in roms:
        if rom.proc.poll() is None:
            stop_process(rom.proc)


def write_bird(path, blocks, serial=SERIAL, fingerprint=FINGERPRINT, extra=()):
    """A BIRD file of firmware blocks [(address, bytes)], encoded for the
    chip's fingerprint when one is given."""
    cmd = [BIRDTOOL, "-o", str(path), "--build", str(BUILD), "--version", "1.2.3", "--serial", "%08X" % serial,
           *extra]
    for n, (address, data) in enumerate(blocks):
        part = f"{path}.{n}"
        with open(part, "wb") as f:
            f.write(data)
        cmd += ["--firmware", f"{part}@{address:#x}"]
    if fingerprint:
        cmd += ["--fingerprint", ",".join("%X" % w for w in fingerprint)]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, timeout=30)
    return str(path)


def catalogue(root, blocks, fingerprint=FINGERPRINT, serial=SERIAL):
    """A server catalogue that maps the fingerprint to the device and its recovery build."""
    device = root / ("%08X" % serial)
    os.makedirs(device, exist_ok=True)
    os.makedirs(root / "recovery", exist_ok=True)
    write_bird(device / f"{BUILD}.bird", blocks, serial=serial)
    (device / "latest").write_text(f"{BUILD}\nFW\n")
    (device / "builds.txt").write_text(f"{BUILD};1.2.3\n")
    name = "_".join("%08X" % w for w in fingerprint)
    (root / "recovery" / name).write_text("%08X\n%d\n" % (serial, BUILD))


def run(*args, store, timeout=120):
    """The Updater under a hard time-out, in its own process group."""
    proc = subprocess.run([UPDATER, *args, "-i", store], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout, start_new_session=True)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def error_lines(err):
    return [line for line in err.splitlines() if line]


def settings(store):
    """The device's settings file as text; empty when it has none."""
    path = os.path.join(store, "updater", "%08X" % SERIAL, ".settings")
    return open(path).read() if os.path.exists(path) else ""


def flashed(flash, address, length):
    return flash[address:address + length]


def test_fingerprint_of_an_lpc_part_needs_no_server(tmp_path, store, lpc_rom, server_factory):
    server = server_factory()
    rom = lpc_rom()
    status, out, err = run("-N", "-s", rom.port, "-u", server.url, store=store, timeout=60)
    assert (status, out, err) == (0, VERSION_LINE + FINGERPRINT_TEXT + "\n", "")
    assert server.requests() == []
    # Reading the identity changes nothing in the chip.
    assert rom.stop() == b"\xff" * FLASH_SIZE


@pytest.mark.parametrize("blocks,shown", [
    # One block that ends mid-piece and mid-word.
    ([(0, image(20001))], ["Transferring firmware block 1 of 0, 20001 bytes"]),
    # A block of 4 image bytes ends the image: neither it nor what follows is
    # written, and the count shown leaves it out.
    ([(0, image(8192)), (0x10000, image(5000, seed=3)), (0x20000, b"\x01\x02\x03\x04"),
      (0x30000, image(4096, seed=5))],
     ["Transferring firmware block 1 of 3, 8192 bytes", "Transferring firmware block 2 of 3, 5000 bytes"]),
])
def test_recovery_flashes_the_decoded_recovery_build(tmp_path, store, lpc_rom, server_factory, blocks, shown):
    catalogue(tmp_path / "catalogue", blocks)
    server = server_factory()
    rom = lpc_rom()
    status, out, err = run("-U", "-t", "RECOVER", "-s", rom.port, "-u", server.url, store=store)
    flash = rom.stop()
    assert status == 0 and err == "", (out, err)
    assert [line for line in out.splitlines() if line.startswith("Transferring firmware block")] == shown
    written = [(a, d) for a, d in blocks[:len(shown)]]
    for address, data in written:
        assert flashed(flash, address, len(data)) == data
    for address, data in blocks[len(shown):]:
        assert flashed(flash, address, len(data)) == b"\xff" * len(data)
    # The count is one less than the firmware blocks, end marker or not.
    assert "Transferred %d blocks, %d total bytes\n" % (len(blocks) - 1, sum(len(d) for _, d in written)) in out
    assert re.search(r"Rebooting Device\nUpdate time: \d+\.\d{4} sec\n$", out), out
    requests = server.requests()
    assert requests[0] == "/cgi/u?brief=true&fp=00000011%2022223333%20DEADBEEF%2000000004&op=fix&"
    assert any(f"bld={BUILD}&" in r and "op=bird" in r for r in requests)
    # The build is kept like any download, but no transfer is recorded.
    assert "LATEST_DOWNLOAD" in settings(store) and "LATEST_TRANSFER" not in settings(store)


def test_recovery_from_a_file_asks_no_server(tmp_path, store, lpc_rom):
    data = image(12000, seed=7)
    path = write_bird(tmp_path / "r.bird", [(0x1000, data)])
    rom = lpc_rom()
    status, out, err = run("-U", "-t", "RECOVER", "-s", rom.port, "-f", path, "-u", NO_SERVER, store=store)
    flash = rom.stop()
    assert status == 0 and err == "", (out, err)
    assert f"Recovering from Birdfile: {path}\n" in out
    assert flashed(flash, 0x1000, len(data)) == data


def expected_flash(blocks):
    """The erased flash with blocks [(address, bytes)] written."""
    flash = bytearray(b"\xff" * FLASH_SIZE)
    for address, data in blocks:
        flash[address:address + len(data)] = data
    return bytes(flash)


def first_difference(flash, expected):
    return next(("0x%05X" % i for i, (a, b) in enumerate(zip(flash, expected)) if a != b), None)


# Every copy to flash takes 256 to 4096 bytes from RAM: what a block leaves
# of its last copy must come out erased, whatever the RAM held before.
@pytest.mark.parametrize("blocks", [
    pytest.param([(0, image(5196)), (0x1500, image(512, seed=3))], id="second-block-inside-the-first-ones-copy"),
    pytest.param([(0x100, image(1100, seed=5))], id="copy-reaching-the-next-sector"),
    pytest.param([(0x7FD00, image(600, seed=7))], id="copy-reaching-the-end-of-the-flash"),
    pytest.param([(0, image(0x1500)), (0x1500, image(600, seed=3))], id="blocks-that-touch"),
    # The first copy, 4 KiB from 0xF100, reaches into the sector after.
    pytest.param([(0xF100, image(4200, seed=9))], id="copy-across-two-sectors"),
])
def test_recovery_leaves_the_flash_erased_beyond_each_block(tmp_path, store, lpc_rom, blocks):
    path = write_bird(tmp_path / "r.bird", blocks)
    rom = lpc_rom()
    status, out, err = run("-U", "-t", "RECOVER", "-s", rom.port, "-f", path, "-u", NO_SERVER, store=store)
    flash = rom.stop()
    assert status == 0 and err == "", (out, err)
    assert first_difference(flash, expected_flash(blocks)) is None


@pytest.mark.parametrize("blocks,message", [
    pytest.param([(0, b"END.")], "The recovery image holds no firmware for this chip", id="end-marker-only"),
    pytest.param([(0, b"END."), (0x1000, image(100))], "The recovery image holds no firmware for this chip",
                 id="end-marker-first"),
    pytest.param([(0, image(5000)), (0x1000, image(16))], "Firmware blocks 1 and 2 overlap", id="overlap"),
    pytest.param([(0x1080, image(100))], "Firmware block 1 at 0x00001080 does not start on a 256-byte boundary",
                 id="mid-page"),
    pytest.param([(0x7FF00, image(512))], "Firmware block 1 (512 bytes at 0x0007FF00) reaches past the end of the flash",
                 id="past-the-flash"),
])
def test_an_image_that_cannot_go_into_flash_leaves_the_chip_untouched(tmp_path, store, lpc_rom, blocks, message):
    before = image(FLASH_SIZE, seed=2)
    (tmp_path / "before.bin").write_bytes(before)
    path = write_bird(tmp_path / "r.bird", blocks)
    rom = lpc_rom("--start-flash", str(tmp_path / "before.bin"))
    status, out, err = run("-U", "-t", "RECOVER", "-s", rom.port, "-f", path, "-u", NO_SERVER, store=store)
    flash = rom.stop()
    assert status == 1, (out, err)
    assert error_lines(err) == [message], (out, err)
    assert "Rebooting Device" not in out and re.search(r"\nUpdate time: \d+\.\d{4} sec\n$", out), out
    assert first_difference(flash, before) is None


def test_fingerprints_and_a_recovery_at_another_rate_on_one_chip(tmp_path, store, lpc_rom):
    """A chip stays synchronised until reset: -N and -U -t RECOVER follow
    each other on it, and -o moves the chip to that rate first."""
    data = image(9000, seed=4)
    path = write_bird(tmp_path / "r.bird", [(0, data)])
    rom = lpc_rom()
    for _ in range(2):
        status, out, err = run("-N", "-s", rom.port, "-u", NO_SERVER, store=store, timeout=60)
        assert (status, out, err) == (0, VERSION_LINE + FINGERPRINT_TEXT + "\n", "")
    status, out, err = run("-U", "-t", "RECOVER", "-s", rom.port, "-o", "230400", "-f", path, "-u", NO_SERVER,
                           store=store)
    flash = rom.stop()
    assert status == 0 and err == "", (out, err)
    assert "Rebooting Device\n" in out
    assert first_difference(flash, expected_flash([(0, data)])) is None
    # The chip moved to the rate once; after the go command the started
    # firmware hears nothing more, least of all a move back.
    assert [c for c in rom.commands if c.startswith("B ")] == ["B 230400 1"], rom.commands
    assert rom.commands[-1] == "G 0 T", rom.commands[-3:]


def test_a_recovery_that_fails_at_another_rate_leaves_the_chip_at_its_own(tmp_path, store, lpc_rom):
    path = write_bird(tmp_path / "r.bird", [(0, image(4096))])
    # No unlock code is taken: the recovery fails after the chip changed rate.
    rom = lpc_rom("--unlock-code", "1111")
    status, out, err = run("-U", "-t", "RECOVER", "-s", rom.port, "-o", "57600", "-f", path, "-u", NO_SERVER,
                           store=store)
    assert status == 1 and error_lines(err) == ["Recovery through the boot ROM on %s failed" % rom.port], (out, err)
    status, out, err = run("-N", "-s", rom.port, "-u", NO_SERVER, store=store, timeout=60)
    rom.stop()
    assert (status, out, err) == (0, VERSION_LINE + FINGERPRINT_TEXT + "\n", "")


def generic_file(tmp_path):
    return ["-f", write_bird(tmp_path / "g.bird", [(0, image(4096))], extra=["--serial-offset", "0x10"])]


@pytest.mark.parametrize("case,rom_args,message", [
    ("generic", [], "Updater does not support offline recovery"),
    ("unknown", [], "Failed to retrieve recovery information from Quenmark server"),
    ("silent", ["--silent"], "Could not get Device Identifier"),
    ("locked", ["--unlock-code", "1111"], "Recovery through the boot ROM on {port} failed"),
])
def test_a_failed_recovery_says_why_once(tmp_path, store, lpc_rom, server_factory, case, rom_args, message):
    # The catalogue knows a device, but not this chip, in the unknown case.
    catalogue(tmp_path / "catalogue", [(0, image(4096))],
              fingerprint=(1, 2, 3, 4) if case == "unknown" else FINGERPRINT)
    server = server_factory()
    rom = lpc_rom(*rom_args)
    extra = generic_file(tmp_path) if case == "generic" else []
    status, out, err = run("-U", "-t", "RECOVER", "-s", rom.port, "-u", server.url, *extra, store=store)
    flash = rom.stop()
    assert status == 1, (out, err)
    assert error_lines(err) == [message.format(port=rom.port)], (out, err)
    assert re.search(r"\nUpdate time: \d+\.\d{4} sec\n$", out), out
    # Every failure comes before the flash is erased.
    assert flash == b"\xff" * FLASH_SIZE
    assert "LATEST_TRANSFER" not in settings(store)


def test_fingerprint_with_a_file_needs_a_serial_number(tmp_path, store, lpc_rom):
    # A port where no LPC part answers takes the i.MX path, where a file alone
    # cannot name the device the liveloader comes up as.
    path = write_bird(tmp_path / "l.bird", [(0, image(64))], fingerprint=None)
    rom = lpc_rom("--silent")
    status, out, err = run("-N", "-s", rom.port, "-f", path, "-u", NO_SERVER, store=store, timeout=60)
    rom.stop()
    assert (status, out) == (1, VERSION_LINE), (out, err)
    assert error_lines(err) == ["Add serial number or remove the bird filename to use a default recovery image."]


SDP_ROM = os.path.join(BINARY_DIR, "tools", "sdp-rom", "sdp-rom")
UID = (0x0A0B0C0D, 0x11121314, 0x21222324, 0x31323334)
# Subindex 0 of the unique identifier is the fingerprint's last word.
UID_FINGERPRINT = tuple(reversed(UID))
LIVELOADER = image(3000, seed=11)
LIVELOADER_ADDRESS = 0x20000000
LIVELOADER_START = 0x20000400
IMX_SERIAL = 0x00C0FFEE
IMX_FW_ADDRESS = 0x60002000


# The port is first tried as an LPC part, so the i.MX ROM's UART hears the
# probe's "?" before its first command; the ROM drops that partial command.
FACES = [pytest.param(False, id="uart"), pytest.param(True, id="hid")]


def dumped(path):
    """A dump of written memory: {address: bytes} from records of address and
    length (4 bytes big-endian each) and the bytes."""
    with open(path, "rb") as f:
        data = f.read()
    regions, pos = {}, 0
    while pos < len(data):
        address, length = int.from_bytes(data[pos:pos + 4], "big"), int.from_bytes(data[pos + 4:pos + 8], "big")
        regions[address] = data[pos + 8:pos + 8 + length]
        pos += 8 + length
    return regions


def imx_catalogue(root, firmware):
    """The default recovery image (the liveloader) under 0xDEADDEAD, the
    fingerprint's entry and the device's recovery build."""
    live = root / "DEADDEAD"
    os.makedirs(live, exist_ok=True)
    loader = root.parent / "liveloader.bin"
    loader.write_bytes(LIVELOADER)
    write_bird(live / "5.bird", [(0x60000000, image(256))], serial=0xDEADDEAD, fingerprint=None,
               extra=["--loader", f"{loader}@{LIVELOADER_ADDRESS:#x}", "--loader-address", hex(LIVELOADER_START)])
    (live / "latest").write_text("5\nFW\n")
    (live / "builds.txt").write_text("5;1.0.0\n")
    device = root / ("%08X" % IMX_SERIAL)
    os.makedirs(device, exist_ok=True)
    os.makedirs(root / "recovery", exist_ok=True)
    write_bird(device / f"{BUILD}.bird", [(IMX_FW_ADDRESS, firmware)], serial=IMX_SERIAL, fingerprint=None)
    (device / "latest").write_text(f"{BUILD}\nFW\n")
    (device / "builds.txt").write_text(f"{BUILD};1.2.3\n")
    name = "_".join("%08X" % w for w in UID_FINGERPRINT)
    (root / "recovery" / name).write_text("%08X\n%d\n" % (IMX_SERIAL, BUILD))


def run_on_sdp_rom(tmp_path, hid, updater_args, store, timeout=180, flash_dump=True, rom_args=()):
    """The Updater under the SDP double, whose started loader is the simulated
    device on emulated USB; port text "USB" for the HID face."""
    ram, flash = tmp_path / "ram.bin", tmp_path / "imx-flash.bin"
    dump = ["--flash-dump", str(flash)] if flash_dump else []
    port = "USB" if hid else '"$SDP_ROM_PORT"'
    script = " ".join([UPDATER, *updater_args, "-s", port, "-i", store])
    cmd = [SDP_ROM, *(["--hid"] if hid else []), *rom_args, "--ram-dump", str(ram), "--jump-sim", "DEADDEAD",
           "--jump-uid", ",".join("0x%X" % w for w in UID), *dump, "--", "sh", "-c", script]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, start_new_session=True)
    err = proc.stderr.decode()
    # Whole, for a failing test's report (assertion texts are cut short).
    sys.stderr.write(err)
    summary = "\n".join(re.findall(r"^sdp-rom: (?:status=|loader resets=).*$", err, re.M))
    err = re.sub(r"^(sdp-rom|vorlestan-sim): .*\n", "", err, flags=re.M)
    return proc.returncode, proc.stdout.decode(), err, summary, ram, flash


@pytest.mark.parametrize("hid", FACES)
def test_fingerprint_of_an_imx_part_through_the_default_liveloader(tmp_path, store, server_factory, hid):
    imx_catalogue(tmp_path / "catalogue", image(1024))
    server = server_factory()
    status, out, err, summary, ram, _ = run_on_sdp_rom(tmp_path, hid, ["-N", "-u", server.url], store,
                                                       flash_dump=False)
    # Fetching the default recovery image says nothing on the console.
    assert (status, out, err) == (0, VERSION_LINE + "[ %08X %08X %08X %08X ]\n" % UID_FINGERPRINT, ""), summary
    assert any("op=bird" in r and "sn=DEADDEAD" in r for r in server.requests())
    assert dumped(ram) == {LIVELOADER_ADDRESS: LIVELOADER}
    assert "jump=0x%08X" % LIVELOADER_START in summary, summary
    # -N leaves the chip running: the liveloader is told to reset once.
    assert "loader resets=1" in summary, summary
    # Next time the stored default image serves; no server is asked.
    status, out, err, summary, ram, _ = run_on_sdp_rom(tmp_path, hid, ["-N", "-u", NO_SERVER], store,
                                                       flash_dump=False)
    assert (status, out, err) == (0, VERSION_LINE + "[ %08X %08X %08X %08X ]\n" % UID_FINGERPRINT, ""), summary
    assert dumped(ram) == {LIVELOADER_ADDRESS: LIVELOADER}


# A ROM that keeps the probe's bytes instead of dropping them after a pause
# reads every command after them shifted, until the client realigns.
@pytest.mark.parametrize("hid,rom_args", [
    pytest.param(False, (), id="uart"),
    pytest.param(True, (), id="hid"),
    pytest.param(False, ("--keep-partial",), id="uart-keeping-stray-bytes"),
])
def test_recovery_of_an_imx_part_through_the_liveloader(tmp_path, store, server_factory, hid, rom_args):
    firmware = image(20000, seed=9)
    imx_catalogue(tmp_path / "catalogue", firmware)
    server = server_factory()
    status, out, err, summary, ram, flash = run_on_sdp_rom(tmp_path, hid, ["-U", "-t", "RECOVER", "-u", server.url],
                                                           store, rom_args=rom_args)
    assert status == 0 and err == "", (out, err, summary)
    assert dumped(ram) == {LIVELOADER_ADDRESS: LIVELOADER}
    assert dumped(flash) == {IMX_FW_ADDRESS: firmware}
    # Recovery keeps the liveloader up for the transfer: no reset from the
    # fingerprint step.
    assert "loader resets=0" in summary, summary
    assert "Transferring firmware block 1 of 1, %d bytes\n" % (len(firmware) + 4) in out
    assert re.search(r"\nUpdate time: \d+\.\d{4} sec\n$", out), out
    assert "LATEST_TRANSFER" not in settings(store)


def test_a_liveloader_that_never_appears_is_waited_for_a_bounded_time(tmp_path, store, server_factory):
    imx_catalogue(tmp_path / "catalogue", image(1024))
    server = server_factory()
    ram = tmp_path / "ram.bin"
    # The ROM takes and starts the loader, but nothing comes up on USB.
    script = " ".join([UPDATER, "-U", "-t", "RECOVER", "-s", "USB", "-u", server.url, "-i", store])
    proc = subprocess.run([SDP_ROM, "--hid", "--ram-dump", str(ram), "--", "sh", "-c", script],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                          start_new_session=True)
    out, err = proc.stdout.decode(), re.sub(r"^sdp-rom: .*\n", "", proc.stderr.decode(), flags=re.M)
    assert proc.returncode == 1, (out, err)
    assert dumped(ram) == {LIVELOADER_ADDRESS: LIVELOADER}
    assert error_lines(err) == ["Could not get Device Identifier"]
    assert re.search(r"\nUpdate time: \d+\.\d{4} sec\n$", out), out
