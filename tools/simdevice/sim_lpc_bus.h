#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "LpcRom.h"
#include "SimDevice.h"
#include "sim_module.h"
#include "sim_usb.h"

// An LPC17xx waiting in its ISP boot ROM beside the emulated USB bench: the
// ROM on a pseudo-terminal named by a symbolic link, and, when the host
// starts the firmware (G), the hub the chip boots into, plugged into the bus.
namespace sim {

struct LpcBusRomSettings {
    lpcrom::Options rom;
    std::string link;       // the symbolic link to the terminal's path
    uint32_t hubSerial = 0;  // not 0: G brings up a hub with this serial number
    uint8_t hubModel = 19;
    std::string portPath;  // the hub's port; the lowest free "1-N" when empty
    std::string flashFile;  // the ROM's flash, written at exit
};

// One "vorlestan-sim --lpc-rom" value: LINK[:FIELD]... with FIELD one of
// uid=W0,W1,W2,W3, reboot-serial=HEX, model=N, port=PATH, pace, erase-ms=N,
// program-ms=N or flash=FILE (which takes the rest of the text, so it comes
// last). model and port describe the hub, so they need reboot-serial. False
// for a malformed text.
bool parseLpcBusRom(const std::string& text, LpcBusRomSettings& settings);

class LpcBusRom {
public:
    // Puts the hub on the bus, held off until G; the ROM starts at once.
    LpcBusRom(UsbBus& bus, const LpcBusRomSettings& settings);
    ~LpcBusRom();
    LpcBusRom(const LpcBusRom&) = delete;
    LpcBusRom& operator=(const LpcBusRom&) = delete;

    // False, with the reason printed, when the terminal, the link or the
    // hub's port could not be had.
    bool open() const { return m_open; }
    // Stops the ROM, removes the link and writes the flash; false when the
    // flash could not be written. Call it before the bus goes; the hub must
    // outlive the bus, so the LpcBusRom must too.
    bool finish();
    // After finish: "lpc-rom LINK bytes-in=... bytes-out=... lost=...
    // resends=... jumped=0|1", and " hub=SERIAL port=PATH enumerations=N"
    // with a hub.
    const std::string& summary() const { return m_summary; }

private:
    LpcBusRomSettings m_settings;
    UsbBus& m_bus;
    std::unique_ptr<SimDevice> m_hub;
    std::shared_ptr<SimModuleState> m_state;
    UsbStats* m_hubStats = nullptr;
    std::unique_ptr<lpcrom::LpcRom> m_rom;
    bool m_open = false;
    bool m_linked = false;
    bool m_finished = false;
    std::string m_summary;

    void boot(const std::vector<uint8_t>& flash);
};

}  // namespace sim
