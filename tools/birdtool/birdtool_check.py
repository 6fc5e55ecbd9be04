"""Runs birdtool as a user does and checks the file it writes, byte by byte."""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

tool = sys.argv[1]


def run(*args):
    return subprocess.run([tool, *args], capture_output=True, text=True, timeout=60)


def blocks(path):
    data = open(path, "rb").read()
    assert data[:6] == b"bird\x01\x01", data[:6]
    payload = zlib.decompress(data[6:])
    assert len(payload) <= 8 * (len(data) - 6), "payload inflates past the reader's bound"
    count, = struct.unpack(">I", payload[:4])
    pos, found = 4, []
    while pos < len(payload) - 4:
        tf, length = struct.unpack(">BI", payload[pos:pos + 5])
        found.append((tf & 0x1F, tf >> 5, payload[pos + 5:pos + 5 + length]))
        pos += 5 + length
    assert pos == len(payload) - 4 and count == len(found)
    assert struct.unpack(">I", payload[pos:])[0] == zlib.crc32(payload[:pos])
    return found


with tempfile.TemporaryDirectory() as d:
    fw, ld, out = (os.path.join(d, n) for n in ("fw.bin", "ld.bin", "out.bird"))
    open(fw, "wb").write(bytes(range(256)) * 8 + b"\xff" * 100000)
    open(ld, "wb").write(b"LOADER")
    r = run("--firmware", fw + "@0x8000", "--firmware", fw, "--loader", ld + "@0x20000000",
            "--loader-address", "0x20000100", "--build", "1234", "--version", "2.12.4",
            "--serial", "1A2B", "--model", "USBHub3p", "--serial-offset", "0x8010",
            "--descriptor-offset", "0x8100", "--flags", "2", "-o", out)
    assert r.returncode == 0, r.stderr
    got = blocks(out)
    assert [(t, f) for t, f, _ in got] == [(4, 0), (2, 0), (5, 0), (0, 2), (1, 2), (1, 2)], got
    info = got[0][2]
    assert info == b"1234".ljust(16) + b"2.12.4".ljust(16) + b"00001A2B".ljust(16) + b"USBHub3p".ljust(16)
    assert got[1][2] == struct.pack(">II", 0x8010, 0x8100)
    assert got[2][2] == struct.pack(">I", 0x20000100)
    assert got[3][2] == struct.pack(">I", 0x20000000) + b"LOADER"
    image = open(fw, "rb").read()
    assert got[4][2] == struct.pack(">I", 0x8000) + image
    assert got[5][2] == struct.pack(">I", 0) + image

    for bad in (["-o", out], ["--firmware", fw], ["--firmware", fw + "@zz", "-o", out],
                ["--firmware", os.path.join(d, "missing"), "-o", out],
                ["--firmware", fw, "--model", "X" * 17, "-o", out], ["--firmware", fw, "--flags", "8", "-o", out]):
        r = run(*bad)
        assert r.returncode == 1, (bad, r.returncode)
    assert run("--help").returncode == 0

    # The firmware-info record goes into the first firmware image only.
    r = run("--firmware", fw + "@0x8000", "--firmware", fw, "--build", "4321", "--version", "3.1.2",
            "--model", "Dawnick", "--embed-info", "0x40", "-o", out)
    assert r.returncode == 0, r.stderr
    got = blocks(out)
    record = b"VLFWINFO" + struct.pack(">II", 4321, 0x2F030102) + bytes([19])
    assert got[1][2] == struct.pack(">I", 0x8000) + image[:0x40] + record + image[0x40 + 17:]
    assert got[2][2] == struct.pack(">I", 0) + image
    for bad in (["--model", "Nobody", "--version", "1.2.3", "--embed-info", "0"],
                ["--model", "Dawnick", "--version", "beta", "--embed-info", "0"],
                ["--model", "Dawnick", "--version", "1.2.3", "--embed-info", str(len(image) - 16)]):
        r = run("--firmware", fw, "-o", out, *bad)
        assert r.returncode == 1, (bad, r.returncode)
print("1 passed, 0 failed")
