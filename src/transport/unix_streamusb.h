#pragma once
#include <cstdint>

#include "aStream.h"
#include "vlusb_driver.h"

#define aVALIDUSBS_CHECK 0xDEAD

// Opens the device with the serial number (its serial string "%08X") and
// returns a stream over it: through the kernel driver's device when that
// exists for the serial number, else through libusb. Reads hand out one
// byte at a time from up to 1024 bytes fetched per transfer.
// Serial number 0 or no result pointer: aErrParam; no memory: aErrMemory;
// no driver record: aErrResource; open failures as the back end reports them
// (aErrNotFound, aErrBusy, aErrPermission, aErrConfiguration, ...).
aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream);

// Creates, or shares with an earlier creator, a link of type USB to the
// device with that serial number, and runs the sync exchange. A link that a
// sharing server serves is refused. A reset reopens the device by serial
// number. Returns the link id, or 0.
int32_t aLink_CreateUSB(uint32_t serialNumber);
