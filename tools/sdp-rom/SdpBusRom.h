#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "SdpHid.h"
#include "SimDevice.h"
#include "sim_module.h"

namespace sdprom {

// An i.MX RT1050 waiting in its boot ROM on a shared emulated bus, beside
// hubs and other ROMs: its HID face at a port path and, after a jump, the
// loader the chip starts (the simulated device, already in its loader) at
// the same port, whose unique identifier gives the chip's fingerprint.
struct BusRomSettings {
    Options rom;
    std::string portPath;  // the lowest free "1-N" when empty
    uint32_t loaderSerial = 0xDEADDEAD;
    uint8_t loaderModel = 0;  // 0: the simulated device's default
    uint32_t uid[4] = {0x10203040, 0x50607080, 0x90A0B0C0, 0xD0E0F000};
    std::string flashDump;  // the loader's flash, after every WRITE and at exit
    std::string ramDump;    // the ROM's RAM, at exit
    uint32_t rebootSerial = 0;  // not 0: the serial number the loader reports after REBOOT
    uint32_t plugAfterMs = 0;   // not on the bus until this long after it starts
};

// One "vorlestan-sim --imx-rom" value: PORTPATH[:FIELD]... with FIELD one of
// uid=W0,W1,W2,W3, serial=HEX, model=N, reboot-serial=HEX, plug-after=MS,
// cfg0=HEX, cfg1=HEX, secure, silent, ram-dump=FILE or flash-dump=FILE (a file name takes the rest of the text,
// so it comes last). PORTPATH may be empty. False for a malformed text.
bool parseBusRom(const std::string& text, BusRomSettings& settings);

class BusRom {
public:
    BusRom(sim::UsbBus& bus, const BusRomSettings& settings);
    ~BusRom();
    BusRom(const BusRom&) = delete;
    BusRom& operator=(const BusRom&) = delete;

    // False when the ROM could not be put on the bus (one plugged in later
    // counts as open until then).
    bool open() const;
    const std::string& portPath() const;
    // Stops the ROM, takes it off the bus and writes the dumps; false when
    // one could not be written. Call it before the bus goes; the loader
    // (attached to the bus after a jump) must outlive the bus, so the
    // BusRom must too.
    bool finish();
    // After finish, what it saw: "imx-rom PORT status=... jump=...
    // loader-resets=N".
    const std::string& summary() const;

private:
    BusRomSettings m_settings;
    sim::UsbBus& m_bus;
    std::unique_ptr<sim::SimDevice> m_loader;
    std::shared_ptr<sim::SimModuleState> m_state;
    // A ROM plugged in later is made on the bus's thread; under m_mutex.
    mutable std::mutex m_mutex;
    std::unique_ptr<HidRom> m_hid;
    bool m_failed = false;
    bool m_finished = false;
    std::string m_port;
    std::string m_summary;

    void plugIn();
};

}  // namespace sdprom
