// A USB device that could not be opened for lack of access rights: the user
// is told once, at error level, which udev rule fixes it.
#include <gtest/gtest.h>

#include "UpdaterDiscovery.h"
#include "upgrade_support.h"
#include "vlusb_driver.h"

namespace {

TEST(UsbPermission, TheUdevRuleIsNamedOnceAndOnlyAfterARefusal) {
    upgradetest::RecordingDisplay display;
    _report_usb_permission(display);
    EXPECT_TRUE(display.errors.empty()) << "nothing was refused yet";
    vlusb_note_permission_refusal();
    _report_usb_permission(display);
    vlusb_note_permission_refusal();
    _report_usb_permission(display);
    ASSERT_EQ(display.errors.size(), 1u);
    EXPECT_NE(display.errors[0].find("udev/70-vorlestan.rules"), std::string::npos) << display.errors[0];
    EXPECT_TRUE(display.infos.empty());
}

}  // namespace
