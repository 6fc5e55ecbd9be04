// Where the application finds i.MX boot ROMs and its own devices on a bus
// that holds both, with hubs between.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "DeviceWhereabouts.h"
#include "usb_bus_child.h"

namespace {

TEST(UsbWhereabouts, BootRomsAndOurDevicesByPortPath) {
    if (!usbchild::inChild())
        return usbchild::runUnderBus({"-s", "DEADDEAD", "-m", "19", "--usb-extra", "00ABCDEF:17:port=1-2.3",
                                      "--usb-extra", "DEADDEAD:19:port=1-5", "--imx-rom", "1-4", "--imx-rom",
                                      "1-2.4"});
    std::vector<std::string> roms = _imx_boot_rom_ports();
    std::sort(roms.begin(), roms.end());
    EXPECT_EQ(roms, (std::vector<std::string>{"1-2.4", "1-4"}));
    // The plain hub above 1-2.3 and 1-2.4 is nobody's: neither a ROM nor ours.
    std::vector<std::pair<std::string, uint32_t>> ours = _our_usb_ports();
    std::sort(ours.begin(), ours.end());
    const std::vector<std::pair<std::string, uint32_t>> expected{
        {"1-1", 0xDEADDEAD}, {"1-2.3", 0x00ABCDEF}, {"1-5", 0xDEADDEAD}};
    EXPECT_EQ(ours, expected);
}

}  // namespace
