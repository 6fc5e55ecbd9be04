#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "UpdaterDisplayInterface.h"

// Where a USB device that did not come back after an update may be: its
// chip's boot ROM or a liveloader, at the port the device was plugged into.

// The port path of the one USB device with serial; empty when none or
// several (unprogrammed devices share a serial number) have it.
std::string _usb_port_of(uint32_t serial);

// When a boot ROM or a liveloader waits at port, fails the run saying where
// the device is and the command that brings it back, and returns true;
// false (nothing said) when neither is there.
bool _report_device_whereabouts(UpdaterDisplayInterface& display, uint32_t serial, const std::string& port);

// The port paths of the i.MX boot ROMs now on USB.
std::vector<std::string> _imx_boot_rom_ports();

// The port path and serial number of each of our devices now on USB (those
// whose port the system cannot tell are left out). Liveloaders and
// unprogrammed devices all have serial number 0xDEADDEAD: the port tells
// them apart.
std::vector<std::pair<std::string, uint32_t>> _our_usb_ports();
