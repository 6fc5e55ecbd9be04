#pragma once
#include <cstddef>
#include <cstdint>

#include "discoverInternal.h"

/// The host side of the networked device discovery: one request to
/// 232.2.2.2:9888 per IPv4 interface (or on the given one), then every reply
/// on port 9889 until none comes for 2 s or the callback stops.
uint8_t aDiscovery_EnumerateTCPIP(aDiscoveryModuleFoundProc callback, void* ref, uint32_t networkInterface);

/// Every device of vendor 0x24FF with product bit 15 clear that opens and
/// has an eight-digit hexadecimal serial string; model is the product's low byte.
/// The USB transport implements it.
uint8_t aDiscovery_EnumerateUSB(aDiscoveryModuleFoundProc callback, void* ref);

/// Longest USB port path text with its NUL: bus, '-', and up to seven hub
/// ports ("255-255.255.255.255.255.255.255").
constexpr size_t aUSB_PORT_PATH_SIZE = 32;

/// Called once per USB device with its port path ("1-2.3": the bus number,
/// then the port on each hub from the root down), empty when the system
/// cannot tell it. Otherwise as aDiscoveryModuleFoundProc.
typedef bool (*aDiscoveryUSBFoundProc)(const linkSpec* spec, const char* portPath, bool* success, void* ref);

/// aDiscovery_EnumerateUSB, with each device's port path; the linkSpec
/// stays as it is, the path travels beside it.
uint8_t aDiscovery_EnumerateUSBPorts(aDiscoveryUSBFoundProc callback, void* ref);

/// The vendor and product ids of the USB device at portPath, of any maker;
/// false when no device is there.
bool aDiscovery_USBPortOccupant(const char* portPath, uint16_t* vendor, uint16_t* product);

/// Called once per USB device of the vendor and product asked for, of any
/// maker, with its port path (never empty). Return false to stop.
typedef bool (*aDiscoveryUSBPortProc)(const char* portPath, void* ref);

/// Every USB device now on the bus with that vendor and product id that has a
/// port path; returns how many were reported.
uint8_t aDiscovery_EnumerateUSBPortsOf(uint16_t vendor, uint16_t product, aDiscoveryUSBPortProc callback, void* ref);

/// Port paths as the system names them: "BUS-P[.P]...", the bus 1 to 255,
/// then 1 to 7 hub ports, each 1 to 31, in decimal without leading zeros.
/// True for such a text; its packed form (never 0) goes to *packed when given.
bool aUSBPortPath_Parse(const char* text, uint64_t* packed);

/// The text of a packed port path; false (text empty) for a value that is
/// not one.
bool aUSBPortPath_Format(uint64_t packed, char (&text)[aUSB_PORT_PATH_SIZE]);
