#pragma once
#include <memory>
#include <string>

#include "SdpRom.h"

namespace sim {
class UsbBus;
}

namespace sdprom {

constexpr uint16_t kHidVendor = 0x1FC9;
constexpr uint16_t kHidProduct = 0x0130;

// The HID face: a USB HID device 1FC9:0130 with its hidraw node on an
// emulated bus, as hidapi's hidraw back end finds it. Output reports 1
// (command) and 2 (write-file data) go to the ROM; it answers with input
// reports 3 (security status) and 4 (64 bytes of data). It sits at portPath
// ("1-2.3"; the lowest free "1-N" when empty). The bus must outlive the face.
class HidRom {
public:
    HidRom(sim::UsbBus& bus, const Options& options = {}, const std::string& portPath = {});
    ~HidRom();
    HidRom(const HidRom&) = delete;
    HidRom& operator=(const HidRom&) = delete;

    bool open() const;
    // Where the face is on the bus; empty when its port was not free. The
    // port is given up when the chip jumps, for what it starts.
    const std::string& portPath() const;
    Stats& stats();
    Engine& engine();
    // Called (on a thread of the face's own, after the ROM has left the
    // bus) when the chip jumps to a loader.
    void onJumped(std::function<void(uint32_t)> started);
    // Stops answering and leaves the bus; idempotent.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace sdprom
