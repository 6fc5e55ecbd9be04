#pragma once
#include <cstdint>

#include "aLinkInternal.h"
#include "aStream.h"

#define aVALIDUSBS_CHECK 0xDEAD

// Opens the device with the serial number (its serial string "%08X") and
// returns a stream over it: through the kernel driver's device when that
// exists for the serial number, else through libusb. Reads hand out one
// byte at a time from up to 1024 bytes fetched per transfer.
// Serial number 0 or no result pointer: aErrParam; no memory: aErrMemory;
// no driver record: aErrResource; open failures as the back end reports them
// (aErrNotFound, aErrBusy, aErrPermission, aErrConfiguration, ...).
aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream);

// As aStream_CreateUSB, for the device with the serial number at the USB port
// path ("1-2.3") only, through libusb: devices that share a serial number
// (unprogrammed ones, liveloaders) are told apart by where they are plugged
// in. A malformed port path: aErrParam; another device or none there:
// aErrNotFound.
aErr aStream_CreateUSBAtPort(uint32_t serialNumber, const char* portPath, aStream** stream);

// A link to the device with the serial number at the port path, as
// aLink_CreateUSB makes one by serial number alone. Its resets open the
// device at that port again, never one elsewhere, and it is shared only with
// another link made for the same serial number and port. 0 on failure.
int32_t aLink_CreateUSBAtPort(uint32_t serialNumber, const char* portPath);

// Retires the current USB context: the next use makes a fresh one, which
// lists the devices anew. The retired one is released when its last user
// lets it go (at once when nobody holds it). Safe from any thread.
void Vorlestan_libusb_exit();

// True when the maker's kernel driver has a device node for the serial
// number: such a device keeps its node (and its link) across a restart.
bool vlusb_is_kernel_driver_installed(uint32_t serialNumber);

// How often opening a device was refused for lack of access rights (by the
// transport or by USB discovery) in this process. It does not say which
// device refused: a device's own answer comes from opening it
// (aErrPermission) or from vlusb_device_access.
uint32_t vlusb_permission_refusals();

// True when the last attempt of this process to open the device with the
// serial number was refused because another program holds it (its
// interface claimed, its driver node busy); false after any other outcome.
// Safe from any thread.
bool vlusb_claim_refused_busy(uint32_t serialNumber);

// Looks at the bus now: whether this process may open the USB device with
// the serial number. aErrNone when it may, aErrPermission when the device's
// node refuses access, aErrNotFound when no device of ours with that serial
// number is on the bus. Serial number 0 asks about all of ours:
// aErrPermission when any of them refuses, else aErrNone.
aErr vlusb_device_access(uint32_t serialNumber);
