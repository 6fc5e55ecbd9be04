// A USB device that could not be opened for lack of access rights: its own
// connect says so, no other device's does, and the user is told once, at
// error level, which udev rule fixes it.
#include <gtest/gtest.h>

#include <vector>

#include "Module.h"
#include "UpdaterDiscovery.h"
#include "unix_streamusb.h"
#include "upgrade_support.h"
#include "usb_bus_child.h"

namespace {

using Quenmark::Vorlestan::Module;

struct FailureCodes : upgradetest::RecordingDisplay {
    void failure_code(const char* code) override { codes.emplace_back(code); }
    std::vector<std::string> codes;
};

TEST(UsbPermission, TheUdevRuleIsNamedOnceAndSetsNoFailureCode) {
    FailureCodes display;
    upgradetest::RecordingDisplay recording;
    _report_usb_permission(recording);
    _report_usb_permission(recording);
    _report_usb_permission(display);
    ASSERT_EQ(recording.errors.size(), 1u);
    EXPECT_NE(recording.errors[0].find("udev/70-vorlestan.rules"), std::string::npos) << recording.errors[0];
    EXPECT_TRUE(recording.infos.empty());
    EXPECT_TRUE(display.codes.empty()) << "the device's own connect names its failure";
}

// Three devices of ours on the bus: one fine, one another program holds,
// one whose node refuses this process; and a serial number not on the bus.
// Each connect's reason is that device's own, whichever came first.
TEST(UsbPermission, EachDeviceGetsItsOwnConnectFailureInEitherOrder) {
    if (!usbchild::inChild())
        return usbchild::runUnderBus(
            {"-s", "00000004", "-m", "19", "--usb-extra", "00000001:19:busy", "--usb-extra", "00000002:19:denied"});
    struct Case {
        uint32_t serial;
        const char* code;  // null: the connect succeeds
    };
    const Case fine{4, nullptr}, busy{1, "device-in-use"}, refused{2, "permission-denied"}, absent{5, "device-not-found"};
    for (const std::vector<Case>& order : {std::vector<Case>{refused, busy, absent, fine},
                                           std::vector<Case>{busy, absent, fine, refused, busy, absent}}) {
        for (const Case& c : order) {
            upgradetest::RecordingDisplay display;
            Module module(0, 0);
            ASSERT_EQ(_disableFlux(module, display), aErrNone);
            const aErr err = module.connect(USB, c.serial);
            if (c.code)
                EXPECT_STREQ(_connect_failure_code(err, c.serial), c.code) << "device " << c.serial << ", error " << err;
            else
                EXPECT_EQ(err, aErrNone) << "device " << c.serial;
            module.disconnect();
        }
    }
    aStream* stream = nullptr;
    EXPECT_EQ(aStream_CreateUSB(2, &stream), aErrPermission) << "the transport's own open names the refusal";
    EXPECT_EQ(aStream_CreateUSB(1, &stream), aErrBusy);
    EXPECT_EQ(aStream_CreateUSB(5, &stream), aErrNotFound);
    EXPECT_EQ(stream, nullptr);
    const std::vector<std::pair<uint32_t, aErr>> access = {
        {2, aErrPermission}, {4, aErrNone}, {1, aErrNone}, {5, aErrNotFound}, {0, aErrPermission}};
    for (const auto& [serial, expected] : access) EXPECT_EQ(vlusb_device_access(serial), expected) << serial;
}

TEST(UsbPermission, NoDeviceRefusingIsNoRefusalOnTheBus) {
    if (!usbchild::inChild()) return usbchild::runUnderBus({"-s", "00000004", "-m", "19", "--usb-extra", "00000001:19:busy"});
    EXPECT_EQ(vlusb_device_access(0), aErrNone);
    EXPECT_EQ(vlusb_device_access(1), aErrNone);
}

}  // namespace
