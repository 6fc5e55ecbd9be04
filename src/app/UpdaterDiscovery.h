#pragma once
#include <cstdint>
#include <string>

#include "Module.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"

// Helpers of the discovery workflow that the update workflow uses too.

// Every enumeration names 127.0.0.1 in network order, which stands for all interfaces.
constexpr uint32_t kAllInterfaces = 0x0100007F;

// Gives a module the direct-link configuration before it connects, so that
// this application never creates a sharing server.
aErr _disableFlux(Quenmark::Vorlestan::Module& module, UpdaterDisplayInterface& display);

// The firmware build number, or 0 on any failure.
uint32_t _get_build_number(Quenmark::Vorlestan::Module& module);

// Version, module and router address into info; the first error is returned.
aErr _get_version(Quenmark::Vorlestan::Module& module, DeviceInfo& info);

// The device's name, read only from firmware 2.10.4 on.
aErr _get_device_name(Quenmark::Vorlestan::Module& module, DeviceInfo& info);

// The link type (1 USB, 2 TCP/IP) on which a device with serial answers, or 0.
linkType _discover_link_type(uint32_t serial);

// The failure code for the device with serial that could not be connected
// to, from that device's own attempt: not found, found but held by another
// program (in use), found but its connection refused or failing
// (unreachable), or no access rights.
const char* _connect_failure_code(aErr err, uint32_t serial);

// "major.minor.patch" of a device's firmware.
std::string _version_text(const DeviceInfo& info);

// Names the udev rule, once per run; called when a USB device refused this
// process access.
void _report_usb_permission(UpdaterDisplayInterface& display);

// The device list in its three header and row formats.
void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices, linkType type);
