/*
 * Builds byte streams over USB devices through a vlusb driver record, and links on top of those
 * streams. createUsbStream opens the device by serial number, or at one port path when one is
 * given. It wraps the record in an aStream whose callbacks check the UsbStream marker before each
 * use, and sUsbDelete closes and frees the record when the stream is destroyed. createUsbLink
 * registers sUsbStreamFactory once, so that a link can rebuild its stream from the serial number
 * and the packed port path kept in its identifiers. It then shares an existing link or creates and
 * starts a new one.
 */
#include "unix_streamusb.h"
#include "vlusb_driver.h"

#include <cstdio>
#include <mutex>
#include <new>

#include "aDebugging.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aStreamInternal.h"

namespace {

struct UsbStream {
    uint32_t serialNumber;
    vlusb_driver* driver;
    // Set to aVALIDUSBS_CHECK at creation and cleared just before delete, so callbacks given a
    // deleted or foreign ref answer aErrParam.
    uint16_t check;
};

bool aVALIDUSBS(const UsbStream* us) {
    return us && us->check == aVALIDUSBS_CHECK;
}

aErr sUsbGet(uint8_t* byte, void* ref) {
    auto* us = static_cast<UsbStream*>(ref);
    if (!aVALIDUSBS(us)) return aErrParam;
    return vlusb_get_from_device(us->driver, byte);
}

aErr sUsbWrite(const uint8_t* data, size_t length, void* ref) {
    auto* us = static_cast<UsbStream*>(ref);
    if (!aVALIDUSBS(us)) return aErrParam;
    return vlusb_write_to_device(us->driver, data, length);
}

aErr sUsbPut(const uint8_t* byte, void* ref) {
    return sUsbWrite(byte, 1, ref);
}

void sUsbWake(void* ref) {
    auto* us = static_cast<UsbStream*>(ref);
    if (aVALIDUSBS(us)) vlusb_wake(us->driver);
}

aErr sUsbDelete(void* ref) {
    auto* us = static_cast<UsbStream*>(ref);
    if (!aVALIDUSBS(us)) return aErrParam;
    // When closing fails, the record stays whole and valid, and the error is returned with nothing
    // freed.
    const aErr err = vlusb_close_vorlestan_device(us->driver);
    if (err != aErrNone) return err;
    vlusb_destroy(&us->driver);
    us->check = 0;
    delete us;
    return aErrNone;
}

// A link's port path travels in its second and third identifiers, both 0
// for a link to the device by serial number alone.
void portIdents(uint64_t packed, int32_t* ident1, int32_t* ident2) {
    *ident1 = static_cast<int32_t>(static_cast<uint32_t>(packed));
    *ident2 = static_cast<int32_t>(static_cast<uint32_t>(packed >> 32));
}

aErr createUsbStream(uint32_t serialNumber, const char* portPath, aStream** stream);

aErr sUsbStreamFactory(int32_t serialNumber, int32_t ident1, int32_t ident2, aStream** stream) {
    // Reverses portIdents. For port path 1-2 the packed value is 0x1101, carried as ident1 0x1101
    // and ident2 0; both 0 means no port was given.
    const uint64_t packed = static_cast<uint64_t>(static_cast<uint32_t>(ident2)) << 32 | static_cast<uint32_t>(ident1);
    if (packed == 0) return aStream_CreateUSB(static_cast<uint32_t>(serialNumber), stream);
    // A link made for one port is only ever made again at that port.
    char path[aUSB_PORT_PATH_SIZE];
    // A packed value that does not format as a port path is refused with aErrParam.
    if (!aUSBPortPath_Format(packed, path)) return aErrParam;
    return createUsbStream(static_cast<uint32_t>(serialNumber), path, stream);
}

aErr createUsbStream(uint32_t serialNumber, const char* portPath, aStream** stream) {
    if (stream) *stream = nullptr;
    // The kernel driver's node names a device by serial number only, which
    // cannot tell devices that share one apart.
    const bool kernel = serialNumber != 0 && !portPath && vlusb_is_kernel_driver_installed(serialNumber);
    if (serialNumber == 0 || !stream) return aErrParam;
    // The check marker is set here so that the stream callbacks accept this record.
    auto* us = new (std::nothrow) UsbStream{serialNumber, nullptr, aVALIDUSBS_CHECK};
    if (!us) return aErrMemory;
    us->driver = vlusb_create_usb(kernel ? aVLUSB_BACKEND_KERNEL : aVLUSB_BACKEND_USERSPACE);
    if (!us->driver) {
        delete us;
        return aErrResource;
    }
    char serialText[16];
    // Serial 0x1234 becomes "00001234", the form the back end opens the device by.
    std::snprintf(serialText, sizeof serialText, "%08X", serialNumber);
    const aErr err = portPath ? vlusb_open_vorlestan_USBlib_device(us->driver, serialText, portPath)
                              : vlusb_open_vorlestan_device(us->driver, serialText);
    // On open failure the record is destroyed and the back end's error is returned unchanged.
    if (err != aErrNone) {
        aDebug_Printf(aDEBUG_USB, "aStream_CreateUSB: %s open failed (%d)\n", serialText, err);
        vlusb_destroy(&us->driver);
        delete us;
        return err;
    }
    *stream = aStream_Create(sUsbGet, sUsbPut, sUsbWrite, sUsbDelete, us);
    // The wake procedure is attached only to a stream that was created. When creation fails, the
    // device opened above is closed before the record is freed.
    if (*stream) {
        aStream_SetWakeProc(*stream, sUsbWake);
        return aErrNone;
    }
    vlusb_close_vorlestan_device(us->driver);
    vlusb_destroy(&us->driver);
    delete us;
    return aErrMemory;
}

// A link by serial number alone (portPath null) or to the device at one port.
int32_t createUsbLink(uint32_t serialNumber, const char* portPath) {
    static std::once_flag registered;
    // Registered once per process before the first link, so later rebuilds of any USB link can
    // find the factory.
    std::call_once(registered, [] { aLink_RegisterStreamFactory(kLinkTypeUSB, sUsbStreamFactory); });

    uint64_t packed = 0;
    // A malformed port path makes no link; with no path, packed stays 0.
    if (portPath && !aUSBPortPath_Parse(portPath, &packed)) return 0;
    int32_t ident1 = 0, ident2 = 0;
    portIdents(packed, &ident1, &ident2);
    const int32_t ident0 = static_cast<int32_t>(serialNumber);
    int32_t id = 0;
    // Shared only with a link of the same port constraint: one by serial
    // number alone may sit on any device of that number.
    const aErr shared = sShareEntry(ident0, ident1, ident2, kLinkTypeUSB, kLinkMatchTrident, true, &id);
    // aErrBusy means a server holds the device, so no link is made. aErrNone means an existing
    // link was reused, and its id is returned.
    if (shared == aErrBusy) {
        aDebug_Printf(0x1, "This device is already being used as a \"SERVER\". \nYou must connect by \"CLIENT\" ");
        return 0;
    }
    if (shared == aErrNone) return id;

    id = sCreate2(ident0, ident1, ident2, kLinkTypeUSB);
    if (!id) return 0;
    aStream* stream = nullptr;
    aErr err = createUsbStream(serialNumber, portPath, &stream);
    // Each step runs only when all the steps before it succeeded. The first failure is kept and
    // logged, and the half-made link is destroyed, so callers see only 0.
    if (err == aErrNone && aLink_Init(id, stream) != id) err = aErrConnection;
    if (err == aErrNone) err = sChangeUseCountById(id, 1);
    if (err == aErrNone) err = aLink_Start(id);
    if (err == aErrNone) err = aLink_Sync(id);
    if (err != aErrNone) {
        aDebug_Printf(aDEBUG_USB, "aLink_CreateUSB: %08X at %s failed (%d)\n", serialNumber,
                      portPath ? portPath : "any port", err);
        aLink_Destroy(&id);
        return 0;
    }
    return id;
}

}  // namespace

aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream) {
    return createUsbStream(serialNumber, nullptr, stream);
}

aErr aStream_CreateUSBAtPort(uint32_t serialNumber, const char* portPath, aStream** stream) {
    if (stream) *stream = nullptr;
    // Parsing with a null target only checks the path's form. Serial number 0 is refused later, by
    // createUsbStream.
    if (!portPath || !aUSBPortPath_Parse(portPath, nullptr)) return aErrParam;
    return createUsbStream(serialNumber, portPath, stream);
}

int32_t aLink_CreateUSB(uint32_t serialNumber) {
    return createUsbLink(serialNumber, nullptr);
}

int32_t aLink_CreateUSBAtPort(uint32_t serialNumber, const char* portPath) {
    // Without this check, a null path would make a link by serial number alone.
    if (!portPath) return 0;
    return createUsbLink(serialNumber, portPath);
}
