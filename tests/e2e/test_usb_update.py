"""-U over emulated USB: the loader, the device leaving the bus and coming back
as its loader, the firmware, the reboot into the flashed identity."""
import pytest

from conftest import UPDATER
from test_net_update import SERIAL, FW_ADDRESS, bird, firmware_image, flash, personalised, settings
from test_usb_discovery import device_rows, row, run_on_usb


def trace(path):
    with open(path) as f:
        return [[int(b, 16) for b in line.split()] for line in f if line.strip()]


@pytest.mark.parametrize("uei,max_packet", [("0", "512"), ("1", "512"), ("1", "64")])
def test_update_over_usb_then_discover_the_new_version(store, tmp_path, uei, max_packet):
    path = bird(tmp_path / "fw.bird", size=20000)
    dump = tmp_path / "flash"
    packets = tmp_path / "trace"
    script = f'{UPDATER} -U -d {SERIAL:08X} -f {path} -m {uei} -i {store} && exec "$0" -D -t USB'
    r = run_on_usb(["-s", "%08X" % SERIAL, "-m", "19", "--max-packet", max_packet, "--flash-dump", str(dump),
                    "--trace", str(packets)],
                   "/bin/sh", "-c", script, UPDATER, store=store)
    assert r.status == 0, r
    assert flash(dump) == {FW_ADDRESS: personalised(firmware_image(20000), SERIAL)}
    assert "Starting Load on Device\n" in r.out and "Update time: " in r.out, r
    # Found, then back as the loader, then back with the new firmware.
    usb = r.usb[SERIAL]
    assert usb["enumerations"] == 3, usb
    assert device_rows(r.out) == [row(SERIAL, "Dawnick", version="2.13.0", build=1234)], r
    assert settings(store)["LATEST_TRANSFER"] == path
    sent = [p for p in trace(packets) if p[1] >= 2 and p[2] == 0x5F]
    # A packet is at most 30 bytes on the wire; pooled packets share bulk
    # transfers, so those carry more on average.
    per_transfer = usb["bulk-out-bytes"] / usb["bulk-out"]
    if uei == "1":
        assert [p for p in sent if p[3] == 0x8A] != []
        assert per_transfer > 40, usb
    else:
        assert [p for p in sent if p[3] == 0x8A] == []
        assert per_transfer <= 30, usb
