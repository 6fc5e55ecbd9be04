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
    const aErr err = vlusb_close_vorlestan_device(us->driver);
    if (err != aErrNone) return err;
    vlusb_destroy(&us->driver);
    us->check = 0;
    delete us;
    return aErrNone;
}

aErr sUsbStreamFactory(int32_t serialNumber, int32_t, int32_t, aStream** stream) {
    return aStream_CreateUSB(static_cast<uint32_t>(serialNumber), stream);
}

}  // namespace

aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream) {
    if (stream) *stream = nullptr;
    const bool kernel = serialNumber != 0 && vlusb_is_kernel_driver_installed(serialNumber);
    if (serialNumber == 0 || !stream) return aErrParam;
    auto* us = new (std::nothrow) UsbStream{serialNumber, nullptr, aVALIDUSBS_CHECK};
    if (!us) return aErrMemory;
    us->driver = vlusb_create_usb(kernel ? aVLUSB_BACKEND_KERNEL : aVLUSB_BACKEND_USERSPACE);
    if (!us->driver) {
        delete us;
        return aErrResource;
    }
    char serialText[16];
    std::snprintf(serialText, sizeof serialText, "%08X", serialNumber);
    const aErr err = vlusb_open_vorlestan_device(us->driver, serialText);
    if (err != aErrNone) {
        aDebug_Printf(aDEBUG_USB, "aStream_CreateUSB: %s open failed (%d)\n", serialText, err);
        vlusb_destroy(&us->driver);
        delete us;
        return err;
    }
    *stream = aStream_Create(sUsbGet, sUsbPut, sUsbWrite, sUsbDelete, us);
    if (*stream) {
        aStream_SetWakeProc(*stream, sUsbWake);
        return aErrNone;
    }
    vlusb_close_vorlestan_device(us->driver);
    vlusb_destroy(&us->driver);
    delete us;
    return aErrMemory;
}

int32_t aLink_CreateUSB(uint32_t serialNumber) {
    static std::once_flag registered;
    std::call_once(registered, [] { aLink_RegisterStreamFactory(kLinkTypeUSB, sUsbStreamFactory); });

    const int32_t ident0 = static_cast<int32_t>(serialNumber);
    int32_t id = 0;
    const aErr shared = sShareEntry(ident0, 0, 0, kLinkTypeUSB, kLinkMatchIdentifier, true, &id);
    if (shared == aErrBusy) {
        aDebug_Printf(0x1, "This device is already being used as a \"SERVER\". \nYou must connect by \"CLIENT\" ");
        return 0;
    }
    if (shared == aErrNone) return id;

    id = sCreate(ident0, 0, kLinkTypeUSB);
    if (!id) return 0;
    aStream* stream = nullptr;
    aErr err = aStream_CreateUSB(serialNumber, &stream);
    if (err == aErrNone && aLink_Init(id, stream) != id) err = aErrConnection;
    if (err == aErrNone) err = sChangeUseCountById(id, 1);
    if (err == aErrNone) err = aLink_Start(id);
    if (err == aErrNone) err = aLink_Sync(id);
    if (err != aErrNone) {
        aDebug_Printf(aDEBUG_USB, "aLink_CreateUSB: %08X failed (%d)\n", serialNumber, err);
        aLink_Destroy(&id);
        return 0;
    }
    return id;
}
