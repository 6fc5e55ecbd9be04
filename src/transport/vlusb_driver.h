#pragma once
#include <libusb.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "aError.h"
#include "unix_discovery.h"
#include "unix_streamusb.h"

// The USB driver record of one open device and its two back ends: libusb
// bulk transfers on the vendor interface, or the maker's kernel driver's
// character device "/dev/vorlestan.%08X" when that is installed.

#define aVLUSB_VENDOR_ID 0x24FF
// Product ids with this bit set are not ours to open.
#define aVLUSB_PRODUCT_EXCLUDED_BIT 0x8000
#define aVLUSB_INTERFACE_CLASS 0xFF
#define aVLUSB_INTERFACE_SUBCLASS 0x88
#define aVLUSB_INTERFACE_PROTOCOL 0x10
#define aVLUSB_KERNEL_DEVICE_FORMAT "/dev/vorlestan.%08X"

#define aVLUSB_BACKEND_KERNEL 0u
#define aVLUSB_BACKEND_USERSPACE 1u

#define aVLUSB_STATE_CREATED 1u
#define aVLUSB_STATE_CLOSED 2u
#define aVLUSB_STATE_OPENED 3u
#define aVLUSB_STATE_READY 4u
#define aVLUSB_STATE_FAILED 5u

#define aVLUSB_SERIAL_TEXT 256
#define aVLUSB_READ_BUFFER 1024
#define aVLUSB_WRITE_TIMEOUT_MS 50
#define aVLUSB_READ_TIMEOUT_MS 1000
// Some devices mishandle a bulk transfer of exactly this size.
#define aVLUSB_AVOIDED_CHUNK 512
#define aVLUSB_WRITE_FAILURES 10
// Consecutive I/O errors hidden from the caller; the next one is reported
// and fails the record for good.
#define aVLUSB_TOLERATED_ERRORS 4
#define aVLUSB_KERNEL_WRITE_CALLS 1000

// A libusb context held by its users: discovery's enumerations hold the
// process-wide one, so a refresh never frees it while one of them still
// works in it; an open device record holds one of its own.
using VorlestanUsbContext = std::shared_ptr<libusb_context>;

typedef struct vlusb_driver {
    uint32_t backEnd;
    char serial[aVLUSB_SERIAL_TEXT + 1];
    int fd;
    libusb_device_handle* handle;
    // The context the handle was opened in, held until the handle is closed.
    VorlestanUsbContext context;
    // Shared by the reader and writer threads.
    std::atomic<uint32_t> state;
    uint8_t interfaceNumber;
    uint8_t outEndpoint;
    uint8_t inEndpoint;
    // The reader's own: bytes of the last IN transfer not yet handed out.
    uint8_t readBuffer[aVLUSB_READ_BUFFER];
    size_t available;
    size_t cursor;
    std::atomic<uint8_t> errorCount;
    uint16_t inMaxPacket;
    uint16_t outMaxPacket;
    // The reader's IN transfer, made at open; a wake cancels it while it
    // waits, or, when none waits, ends the next wait before it begins.
    // inFlight and wakePending are guarded by inLock.
    libusb_transfer* inTransfer;
    std::mutex inLock;
    bool inFlight;
    bool wakePending;
} vlusb_driver;

// The current process-wide context, made on first use (null when libusb
// cannot start). Discovery uses it; a caller keeps the returned
// reference for as long as it uses the context or anything made in it.
VorlestanUsbContext Vorlestan_libusb_context();
// Makes the context if there is none; aErrResource when libusb cannot start.
aErr Vorlestan_libusb_init();

// Counts one refusal of access rights (vlusb_permission_refusals).
void vlusb_note_permission_refusal();

// True for a serial number string the transport can open: exactly eight
// hexadecimal digits in upper case, as the device writes "%08X". The value
// goes to *serial when it is given.
bool vlusb_parse_serial(const char* text, uint32_t* serial);

// A new record in state created; the user-space back end also makes sure
// the libusb context exists. Null without memory.
vlusb_driver* vlusb_create_usb(uint32_t backEnd);

// The device's port path ("1-2.3"), empty when libusb has no port numbers
// for it.
void vlusb_port_path(libusb_device* device, char (&text)[aUSB_PORT_PATH_SIZE]);

// Calls visit with each device context lists and its descriptor, in the
// list's order, until visit returns false; devices whose descriptor cannot
// be read are passed over. The list is freed afterwards: a handle visit
// opened keeps its device.
void vlusb_for_each_device(libusb_context* context,
                           const std::function<bool(libusb_device*, const libusb_device_descriptor&)>& visit);

// Opens the device whose serial number string is serialText through the
// record's back end.
aErr vlusb_open_vorlestan_device(vlusb_driver* record, const char* serialText);
// With portPath, only the device at that port path is taken (aErrNotFound
// when the one there has another serial number, or none is there).
aErr vlusb_open_vorlestan_USBlib_device(vlusb_driver* record, const char* serialText,
                                        const char* portPath = nullptr);
aErr vlusb_open_vorlestan_kernel_device(vlusb_driver* record, const char* serialText);

// Writes a block: user-space in chunks of the OUT endpoint's packet size
// (512 cut to 511), each one bulk transfer, retried up to 10 failures.
aErr vlusb_write_to_device(vlusb_driver* record, const uint8_t* data, size_t length);
aErr vlusb_write_to_USBlib_device(vlusb_driver* record, const uint8_t* data, size_t length);
aErr vlusb_write_to_kernel_device(vlusb_driver* record, const uint8_t* data, size_t length);

// Reads one byte. aErrNotReady when none came in time; a tolerated I/O error
// is reported as aErrNotReady too, so no undefined byte is handed out.
aErr vlusb_get_from_device(vlusb_driver* record, uint8_t* byte);
aErr vlusb_get_from_USBlib_device(vlusb_driver* record, uint8_t* byte);
aErr vlusb_get_from_kernel_device(vlusb_driver* record, uint8_t* byte);

// Ends the read waiting for the device (from any thread, while the record is
// open): it answers aErrNotReady at once, bytes it had received kept. With
// no read waiting, the next one answers so without waiting.
void vlusb_wake(vlusb_driver* record);

aErr vlusb_close_vorlestan_device(vlusb_driver* record);
aErr vlusb_close_vorlestan_USBlib_device(vlusb_driver* record);
aErr vlusb_close_vorlestan_kernel_device(vlusb_driver* record);

// Closes a remaining libusb handle, frees the record and nulls the pointer.
aErr vlusb_destroy(vlusb_driver** record);

// Passes a user-space result through the error tolerance: aErrIO counts one
// consecutive error and is hidden (replaced by hidden) while at most
// aVLUSB_TOLERATED_ERRORS came in a row; after that the record fails. Any
// other result resets the count.
aErr _handleErrorTolerance(vlusb_driver* record, aErr result, aErr hidden);

// The libusb claim error as the transport reports it.
aErr vlusb_claim_error(int libusbError);

// The libusb calls behind user-space transfers. Tests put a scripted device
// here; null restores libusb's own.
typedef struct vlusb_transfer_procs {
    int (*bulkTransfer)(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                        int* transferred, unsigned int timeout);
    int (*clearHalt)(libusb_device_handle* handle, unsigned char endpoint);
} vlusb_transfer_procs;
void vlusb_set_transfer_procs(const vlusb_transfer_procs* procs);
