// Port paths of the emulated bus and the option texts that place devices
// and boot ROMs on it.
#include <gtest/gtest.h>

#include "SdpBusRom.h"
#include "sim_usb.h"

namespace {

TEST(UsbPorts, PathsOutsideTheBusOrDeeperThanUsbAllowsAreRefused) {
    for (const char* good : {"1-1", "1-2.3", "1-31", "1-1.2.3.4.5.6.7", "1-12.4"})
        EXPECT_TRUE(sim::validPortPath(good)) << good;
    for (const char* bad : {"", "1-", "1-0", "1-32", "1-2.", "1-.2", "2-1", "1-2..3", "1-02", "1-1.2.3.4.5.6.7.8",
                            "1-2a", "1-2.3 ", "usb1", "1-100"})
        EXPECT_FALSE(sim::validPortPath(bad)) << bad;
    EXPECT_EQ(sim::portNumbers("1-2.3.14"), (std::vector<uint8_t>{2, 3, 14}));
    EXPECT_EQ(sim::sysfsPath("1-2.3"), "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3");
}

TEST(UsbPorts, EachPortHasOneDeviceAndDefaultsAvoidPortsAskedFor) {
    sim::UsbPorts ports;
    std::vector<std::string> hubs;
    ports.expect("1-1");
    ports.expect("1-2.4");
    // The lowest free port neither asked for nor above one asked for.
    EXPECT_EQ(ports.take("", hubs), "1-3");
    EXPECT_TRUE(hubs.empty());
    EXPECT_EQ(ports.take("1-2.4", hubs), "1-2.4");
    EXPECT_EQ(hubs, std::vector<std::string>{"1-2"});
    EXPECT_EQ(ports.take("1-2.5", hubs), "1-2.5");
    EXPECT_TRUE(hubs.empty());  // the hub is there already
    // Taken, a hub's port, behind a device, above a device, malformed.
    for (const char* refused : {"1-2.4", "1-2", "1-3.1", "1-9x"}) EXPECT_EQ(ports.take(refused, hubs), "") << refused;
    // A device that left for good frees its port for what replaces it.
    ports.release("1-2.4");
    EXPECT_EQ(ports.take("1-2.4", hubs), "1-2.4");
    // 1-1 stays kept for the device that asked for it.
    EXPECT_EQ(ports.take("", hubs), "1-4");
    EXPECT_EQ(ports.take("1-1", hubs), "1-1");
    EXPECT_NE(ports.nextAddress(), ports.nextAddress());
}

TEST(UsbPorts, ExtraDeviceTakesSeveralFaultFields) {
    sim::SimSettings settings;
    sim::UsbOptions options;
    ASSERT_TRUE(sim::parseUsbExtra("40F5849B:19:port=1-2.3:rom-after=reboot:plug-after=250:serial-text=A:B", settings,
                                   options));
    EXPECT_EQ(settings.serialNumber, 0x40F5849Bu);
    EXPECT_EQ(options.portPath, "1-2.3");
    EXPECT_EQ(options.romAfter, sim::UsbOptions::RomAfter::reboot);
    EXPECT_EQ(options.plugAfterMs, 250u);
    EXPECT_EQ(options.serialText, "A:B");
    for (const char* bad : {"40F5849B:19:port=1-0", "40F5849B:19:rom-after=write", "40F5849B:19:busy:",
                            "40F5849B:19:port=1-2:plug-after=x"}) {
        sim::UsbOptions o;
        EXPECT_FALSE(sim::parseUsbExtra(bad, settings, o)) << bad;
    }
}

TEST(UsbPorts, BootRomFieldsAreCheckedAndAFileNameTakesTheRest) {
    sdprom::BusRomSettings rom;
    ASSERT_TRUE(sdprom::parseBusRom("1-2.4:uid=1,2,0x3,4:serial=C0FFEE:reboot-serial=40F5849C:model=19:plug-after=500"
                                    ":secure:flash-dump=/tmp/a:b",
                                    rom));
    EXPECT_EQ(rom.portPath, "1-2.4");
    EXPECT_EQ(std::vector<uint32_t>(rom.uid, rom.uid + 4), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(rom.loaderSerial, 0xC0FFEEu);
    EXPECT_EQ(rom.rebootSerial, 0x40F5849Cu);
    EXPECT_EQ(rom.loaderModel, 19);
    EXPECT_EQ(rom.plugAfterMs, 500u);
    EXPECT_TRUE(rom.rom.secure);
    EXPECT_EQ(rom.flashDump, "/tmp/a:b");
    sdprom::BusRomSettings plain;
    ASSERT_TRUE(sdprom::parseBusRom("", plain));
    EXPECT_EQ(plain.portPath, "");
    for (const char* bad : {"1-0", "1-2:uid=1,2,3", "1-2:uid=1,2,3,4,5", "1-2:serial=100000000", "1-2:model=256",
                            "1-2:model=0", "1-2:cfg0=-1", "1-2:secure=1", "1-2:flash-dump=", "1-2:colour=red"}) {
        sdprom::BusRomSettings s;
        EXPECT_FALSE(sdprom::parseBusRom(bad, s)) << bad;
    }
}

}  // namespace
