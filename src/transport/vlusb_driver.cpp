/*
 * Drives one Vorlestan device over USB, either with libusb on its vendor interface or through the
 * kernel driver's character device, and each public call dispatches on the record's backEnd. A
 * record goes through vlusb_create_usb, an open, reads and writes with optional wakes, a close and
 * vlusb_destroy. A user-space open scans the device list, matches the serial string, finds the
 * endpoints and claims the interface before the record turns ready. User-space reads and writes
 * pass their results through _handleErrorTolerance. Process-wide state holds the shared discovery
 * context, a refusal counter, the serials last refused as busy and the replaceable transfer procs.
 */
#include "vlusb_driver.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "aDebugging.h"

namespace {

// Guards _libusbContext; contextLocked expects its callers to hold it.
std::mutex _libusbContextLock;
VorlestanUsbContext _libusbContext;
// Counts access refusals from libusb opens, interface claims and kernel node opens, and only ever
// grows.
std::atomic<uint32_t> sPermissionRefusals{0};
// Devices whose last open was refused because another program holds them.
std::mutex sBusyLock;
// Keyed by the parsed value, so only serials that vlusb_parse_serial accepts are ever tracked.
std::set<uint32_t> sBusySerials;

// Adds the serial when the latest open was refused as busy and removes it on any other outcome, so
// the set reflects only the latest answer for each device.
void noteBusy(const char* serialText, bool busy) {
    uint32_t serial = 0;
    if (!vlusb_parse_serial(serialText, &serial)) return;
    std::lock_guard<std::mutex> hold(sBusyLock);
    if (busy)
        sBusySerials.insert(serial);
    else
        sBusySerials.erase(serial);
}

const vlusb_transfer_procs kLibusbProcs = {libusb_bulk_transfer, libusb_clear_halt};
// Transfers load this pointer once per call, and the read path compares it with kLibusbProcs to
// choose the cancellable transfer.
std::atomic<const vlusb_transfer_procs*> sProcs{&kLibusbProcs};
// Holds the copy that vlusb_set_transfer_procs takes, so the caller's struct need not outlive that
// call.
vlusb_transfer_procs sTestProcs;

// Starts libusb on first use. When libusb_init fails the context stays empty and the next call
// tries again; the shared_ptr's deleter runs libusb_exit when the last holder lets go.
const VorlestanUsbContext& contextLocked() {
    if (!_libusbContext) {
        libusb_context* made = nullptr;
        if (libusb_init(&made) == LIBUSB_SUCCESS) _libusbContext = VorlestanUsbContext(made, libusb_exit);
    }
    return _libusbContext;
}

// Example: a device with vendor aVLUSB_VENDOR_ID and product 0x0012 is taken, while product 0x8012
// has the excluded bit set and is passed over.
bool isOurs(const libusb_device_descriptor& descriptor) {
    return descriptor.idVendor == aVLUSB_VENDOR_ID && !(descriptor.idProduct & aVLUSB_PRODUCT_EXCLUDED_BIT);
}

// The serial number string the kernel read when the device came on the bus,
// from its sysfs entry (the usb_device character major's, 189). Anyone may
// read it, so it names also a device whose node refuses this process.
bool sysfsSerial(libusb_device* device, char* text, size_t size) {
    const int bus = libusb_get_bus_number(device);
    const int address = libusb_get_device_address(device);
    if (bus < 1 || address < 1 || size == 0) return false;
    char path[64];
    // The minor number packs bus and address at 128 per bus. Bus 2, address 5 gives (2 - 1) * 128
    // + 5 - 1 = 132, so the file read is /sys/dev/char/189:132/serial.
    std::snprintf(path, sizeof path, "/sys/dev/char/189:%d/serial", (bus - 1) * 128 + address - 1);
    FILE* file = std::fopen(path, "re");
    if (!file) return false;
    // fgets keeps at most size - 1 characters plus a terminator, and the trailing newline is cut
    // next so the text compares equal to a bare serial.
    const bool read = std::fgets(text, static_cast<int>(size), file) != nullptr;
    std::fclose(file);
    if (!read) return false;
    text[std::strcspn(text, "\n")] = '\0';
    return true;
}

// Whether the device, which libusb could not open for lack of rights, is the
// one with this serial number string.
bool refusedIs(libusb_device* device, const char* serialText) {
    char text[aVLUSB_SERIAL_TEXT + 1] = {};
    // A missing or unreadable sysfs entry counts as a different device.
    return sysfsSerial(device, text, sizeof text) && std::strcmp(text, serialText) == 0;
}

// Finds the vendor interface and its endpoints in the first configuration.
aErr findEndpoints(vlusb_driver* record, libusb_device* device) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(device, 0, &config) != LIBUSB_SUCCESS) return aErrConfiguration;
    bool found = false;
    // Stops at the first alternate setting that has the vendor class triple, both endpoint
    // directions and positive packet sizes; any later match is ignored.
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting && !found; ++a) {
            const libusb_interface_descriptor& setting = interface.altsetting[a];
            if (setting.bInterfaceClass != aVLUSB_INTERFACE_CLASS ||
                setting.bInterfaceSubClass != aVLUSB_INTERFACE_SUBCLASS ||
                setting.bInterfaceProtocol != aVLUSB_INTERFACE_PROTOCOL)
                continue;
            int in = -1, out = -1;
            // Bits 0 and 1 of bmAttributes give the transfer type. Bulk (2) and interrupt (3) have
            // bit 1 set, while control (0) and isochronous (1) do not.
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                // Bulk or interrupt.
                if (!(endpoint.bmAttributes & 0x2)) continue;
                // When a setting lists several endpoints in one direction, the last one listed is
                // kept.
                if (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN)
                    in = endpoint.bEndpointAddress;
                else
                    out = endpoint.bEndpointAddress;
            }
            if (in < 0 || out < 0) continue;
            const int inMax = libusb_get_max_packet_size(device, static_cast<unsigned char>(in));
            const int outMax = libusb_get_max_packet_size(device, static_cast<unsigned char>(out));
            // A negative answer from libusb means the endpoint could not be sized, and such a
            // setting is skipped rather than recorded.
            if (inMax <= 0 || outMax <= 0) continue;
            record->interfaceNumber = setting.bInterfaceNumber;
            record->inEndpoint = static_cast<uint8_t>(in);
            record->outEndpoint = static_cast<uint8_t>(out);
            record->inMaxPacket = static_cast<uint16_t>(inMax);
            record->outMaxPacket = static_cast<uint16_t>(outMax);
            aDebug_Printf(aDEBUG_USB, "In Endpoint Max packet: %d\n", inMax);
            aDebug_Printf(aDEBUG_USB, "Out Endpoint Max packet: %d\n", outMax);
            found = true;
        }
    }
    // Freed on both outcomes; the record keeps only copied numbers, never pointers into the
    // descriptor.
    libusb_free_config_descriptor(config);
    return found ? aErrNone : aErrConfiguration;
}

// The state check that comes before every user-space transfer.
aErr stateError(const vlusb_driver* record, const char* what) {
    // Only ready allows a transfer. Closed reads as a lost connection, created or opened as not
    // yet usable, and failed or any unknown value as an I/O error.
    const uint32_t state = record->state.load();
    if (state == aVLUSB_STATE_READY) return aErrNone;
    if (state == aVLUSB_STATE_CLOSED) return aErrConnection;
    if (state == aVLUSB_STATE_CREATED || state == aVLUSB_STATE_OPENED) return aErrNotReady;
    aDebug_Printf(aDEBUG_USB, "libusb %s error dev state: %d\n", what, static_cast<int>(state));
    return aErrIO;
}

// Takes a wake that came while no read waited; the caller holds inLock.
bool takeWakeLocked(vlusb_driver* record) {
    // Reading and clearing under inLock makes each wake end exactly one wait.
    const bool pending = record->wakePending;
    record->wakePending = false;
    return pending;
}

void LIBUSB_CALL inTransferDone(libusb_transfer* transfer) {
    // The release store pairs with the acquire load in readWakeable's loop, which publishes the
    // transfer's final status and length to the waiting thread.
    __atomic_store_n(static_cast<int*>(transfer->user_data), 1, __ATOMIC_RELEASE);
}

// The reader's bulk IN transfer, made asynchronously so that vlusb_wake can
// cancel its wait; answers as libusb_bulk_transfer does, with
// LIBUSB_ERROR_INTERRUPTED for a wait that was woken.
int readWakeable(vlusb_driver* record, int* transferred) {
    libusb_transfer* transfer = record->inTransfer;
    *transferred = 0;
    // The completion flag lives on this stack frame, so the function cannot return while the
    // transfer is submitted: the loop below runs until the callback sets the flag.
    int completed = 0;
    libusb_fill_bulk_transfer(transfer, record->handle, record->inEndpoint, record->readBuffer, aVLUSB_READ_BUFFER,
                              inTransferDone, &completed, aVLUSB_READ_TIMEOUT_MS);
    {
        std::lock_guard<std::mutex> hold(record->inLock);
        // Checking for a pending wake and submitting under the same lock that vlusb_wake takes
        // means a wake either finds inFlight set and cancels the transfer, or is seen here before
        // submission. No wake is lost between the two.
        if (takeWakeLocked(record)) return LIBUSB_ERROR_INTERRUPTED;
        const int submitted = libusb_submit_transfer(transfer);
        if (submitted != LIBUSB_SUCCESS) return submitted;
        record->inFlight = true;
    }
    libusb_context* context = record->context.get();
    while (!__atomic_load_n(&completed, __ATOMIC_ACQUIRE)) {
        // Waits in libusb's event handling until the callback sets completed; an interrupted
        // return just goes round the loop again.
        const int handled = libusb_handle_events_completed(context, &completed);
        // A failure to handle events gives the transfer up; it still ends
        // through the event handling, as it must before its memory is reused.
        if (handled < 0 && handled != LIBUSB_ERROR_INTERRUPTED) libusb_cancel_transfer(transfer);
    }
    {
        std::lock_guard<std::mutex> hold(record->inLock);
        // Cleared under inLock so that a later wake no longer tries to cancel a finished transfer
        // and instead leaves a pending wake for the next read.
        record->inFlight = false;
    }
    *transferred = transfer->actual_length;
    // Maps the asynchronous status onto the codes libusb_bulk_transfer would return, so the caller
    // treats both read paths alike. A cancellation from vlusb_wake becomes
    // LIBUSB_ERROR_INTERRUPTED.
    switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return LIBUSB_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_CANCELLED:
        return LIBUSB_ERROR_INTERRUPTED;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    default:
        return LIBUSB_ERROR_IO;
    }
}

}  // namespace

// Returns a copy of the shared pointer taken under the lock, so the caller's reference keeps the
// context alive even if Vorlestan_libusb_exit runs meanwhile.
VorlestanUsbContext Vorlestan_libusb_context() {
    std::lock_guard<std::mutex> hold(_libusbContextLock);
    return contextLocked();
}

aErr Vorlestan_libusb_init() {
    std::lock_guard<std::mutex> hold(_libusbContextLock);
    return contextLocked() ? aErrNone : aErrResource;
}

// The global is left empty, so a later context or init call starts a fresh context.
void Vorlestan_libusb_exit() {
    VorlestanUsbContext retired;
    {
        std::lock_guard<std::mutex> hold(_libusbContextLock);
        retired.swap(_libusbContext);
    }
    // Released here, outside the lock, unless a user still holds it.
}

// Reads exactly eight characters and stops at the first one that is not 0-9 or A-F, so a shorter
// string fails on its terminator before anything past it is read. Example: "0000ABCD" gives
// 0xABCD, while "0000abcd" and "0000ABCD0" are refused.
bool vlusb_parse_serial(const char* text, uint32_t* serial) {
    if (!text) return false;
    uint32_t value = 0;
    for (int i = 0; i < 8; ++i) {
        const char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else
            return false;
        value = value << 4 | digit;
    }
    if (text[8] != '\0') return false;
    if (serial) *serial = value;
    return true;
}

// A node that exists and is not a directory counts as installed; its permissions are not checked
// here.
bool vlusb_is_kernel_driver_installed(uint32_t serialNumber) {
    char path[64];
    std::snprintf(path, sizeof path, aVLUSB_KERNEL_DEVICE_FORMAT, serialNumber);
    struct stat info {};
    return stat(path, &info) == 0 && !S_ISDIR(info.st_mode);
}

uint32_t vlusb_permission_refusals() {
    return sPermissionRefusals.load();
}

bool vlusb_claim_refused_busy(uint32_t serialNumber) {
    std::lock_guard<std::mutex> hold(sBusyLock);
    return sBusySerials.count(serialNumber) != 0;
}

void vlusb_note_permission_refusal() {
    sPermissionRefusals.fetch_add(1);
}

// Serial 0 asks about any of our devices. With serial 0x1234ABCD and the kernel node present, the
// answer comes only from access() on /dev/vorlestan.1234ABCD; otherwise the libusb list is
// scanned. With serial 0 the result is aErrPermission if any of our devices refuses an open, and
// aErrNone otherwise, even when none is attached.
aErr vlusb_device_access(uint32_t serialNumber) {
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "%08X", serialNumber);
    if (serialNumber != 0 && vlusb_is_kernel_driver_installed(serialNumber)) {
        char path[64];
        std::snprintf(path, sizeof path, aVLUSB_KERNEL_DEVICE_FORMAT, serialNumber);
        return access(path, R_OK | W_OK) == 0 ? aErrNone : aErrPermission;
    }
    const VorlestanUsbContext context = Vorlestan_libusb_context();
    if (!context) return aErrNotFound;
    aErr result = aErrNotFound;
    // Each device is opened only to read its serial string and is closed again; the scan stops
    // once result leaves aErrNotFound.
    vlusb_for_each_device(context.get(), [&](libusb_device* device, const libusb_device_descriptor& descriptor) {
        if (!isOurs(descriptor)) return true;
        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open(device, &handle);
        if (opened == LIBUSB_ERROR_ACCESS) {
            // A refused device is identified through sysfs, since its string descriptor cannot be
            // read without an open handle.
            if (serialNumber == 0 || refusedIs(device, wanted)) result = aErrPermission;
            return result == aErrNotFound;
        }
        if (opened != LIBUSB_SUCCESS) return true;
        unsigned char text[aVLUSB_SERIAL_TEXT + 1] = {};
        const int length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, aVLUSB_SERIAL_TEXT);
        libusb_close(handle);
        if (serialNumber != 0 && length > 0 && std::strcmp(reinterpret_cast<char*>(text), wanted) == 0)
            result = aErrNone;
        return result == aErrNotFound;
    });
    return serialNumber == 0 && result == aErrNotFound ? aErrNone : result;
}

void vlusb_for_each_device(libusb_context* context,
                           const std::function<bool(libusb_device*, const libusb_device_descriptor&)>& visit) {
    libusb_device** devices = nullptr;
    // Returns the device count, or a negative error with nothing to free.
    const ssize_t listed = libusb_get_device_list(context, &devices);
    if (listed < 0) return;
    for (ssize_t i = 0; i < listed; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(devices[i], &descriptor) == LIBUSB_SUCCESS && !visit(devices[i], descriptor))
            break;
    }
    // The 1 drops the list's reference on each device, so a device stays alive only while
    // something else, such as an open handle, still references it.
    libusb_free_device_list(devices, 1);
}

// Null restores libusb's procs. Otherwise the procs are copied before the pointer is published.
void vlusb_set_transfer_procs(const vlusb_transfer_procs* procs) {
    if (!procs) {
        sProcs.store(&kLibusbProcs);
        return;
    }
    sTestProcs = *procs;
    sProcs.store(&sTestProcs);
}

// LIBUSB_ERROR_NO_DEVICE is reported as busy, just like LIBUSB_ERROR_BUSY; every code not listed
// becomes aErrUnknown.
aErr vlusb_claim_error(int libusbError) {
    switch (libusbError) {
    case LIBUSB_SUCCESS:
        return aErrNone;
    case LIBUSB_ERROR_BUSY:
    case LIBUSB_ERROR_NO_DEVICE:
        return aErrBusy;
    case LIBUSB_ERROR_ACCESS:
        return aErrPermission;
    default:
        return aErrUnknown;
    }
}

// Example with aVLUSB_TOLERATED_ERRORS at 4: I/O errors arriving at counts 0 through 3 come back
// as hidden and raise the count to 4. The fifth in a row moves the count to 5, sets failed and
// returns aErrIO, as does every later call until the record is closed.
aErr _handleErrorTolerance(vlusb_driver* record, aErr result, aErr hidden) {
    // A failed record stays failed until it is closed: nothing revives it.
    if (record->state.load() == aVLUSB_STATE_FAILED) return aErrIO;
    // Any result other than aErrIO, including aErrNotReady and aErrWrite, breaks the run and
    // resets the count.
    if (result != aErrIO) {
        record->errorCount.store(0);
        return result;
    }
    // The count stops growing once the record has failed, so it never wraps
    // back into the tolerated range.
    uint8_t before = record->errorCount.load();
    // The compare-exchange loop lets the reader and writer threads count at the same time without
    // losing an increment; afterwards, before holds the value this call counted from.
    while (before <= aVLUSB_TOLERATED_ERRORS && !record->errorCount.compare_exchange_weak(before, before + 1)) {
    }
    if (before < aVLUSB_TOLERATED_ERRORS) return hidden;
    record->state.store(aVLUSB_STATE_FAILED);
    return aErrIO;
}

// The record is value-initialised, so fd, handle, counters and flags start at zero, and kernel
// records never touch libusb here. The init result is not checked, since an open reports a missing
// context itself.
vlusb_driver* vlusb_create_usb(uint32_t backEnd) {
    auto* record = new (std::nothrow) vlusb_driver();
    if (!record) return nullptr;
    record->backEnd = backEnd;
    record->state.store(aVLUSB_STATE_CREATED);
    if (backEnd == aVLUSB_BACKEND_USERSPACE) Vorlestan_libusb_init();
    return record;
}

aErr vlusb_open_vorlestan_device(vlusb_driver* record, const char* serialText) {
    if (!record || !serialText) return aErrParam;
    return record->backEnd == aVLUSB_BACKEND_USERSPACE ? vlusb_open_vorlestan_USBlib_device(record, serialText)
                                                        : vlusb_open_vorlestan_kernel_device(record, serialText);
}

aErr vlusb_open_vorlestan_USBlib_device(vlusb_driver* record, const char* serialText, const char* portPath) {
    if (!record || !serialText) return aErrParam;
    // Zero is none of the aVLUSB_STATE values, so a record that vlusb_create_usb did not set up is
    // refused.
    if (record->state.load() == 0) return aErrResource;
    if (record->backEnd != aVLUSB_BACKEND_USERSPACE) return aErrMode;
    // The device gets a context of its own: libusb lets one thread at a time
    // handle a context's events, so in a shared one every device's transfers
    // would wait on the others' completions. Discovery keeps the shared
    // context, which also serves here should a context of its own not start.
    VorlestanUsbContext context = Vorlestan_libusb_context();
    if (!context) return aErrResource;
    libusb_context* own = nullptr;
    // When a private context cannot start, the shared one fetched above is used instead, and the
    // record then holds a reference to it.
    if (libusb_init(&own) == LIBUSB_SUCCESS) context = VorlestanUsbContext(own, libusb_exit);
    aErr result = aErrNotFound;
    vlusb_for_each_device(context.get(), [&](libusb_device* device, const libusb_device_descriptor& descriptor) {
        if (!isOurs(descriptor)) return true;
        // With a port path, devices at other ports are skipped before any open, so only the device
        // at that port is opened.
        if (portPath) {
            char path[aUSB_PORT_PATH_SIZE];
            vlusb_port_path(device, path);
            if (std::strcmp(path, portPath) != 0) return true;
        }
        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open(device, &handle);
        if (opened != LIBUSB_SUCCESS) {
            if (opened != LIBUSB_ERROR_ACCESS) return true;
            // Every refusal counts toward vlusb_permission_refusals, but only the wanted device's
            // refusal decides the answer and ends the scan.
            vlusb_note_permission_refusal();
            // Only the wanted device's own refusal is this open's answer.
            if (refusedIs(device, serialText)) result = aErrPermission;
            return result == aErrNotFound;
        }
        unsigned char text[aVLUSB_SERIAL_TEXT + 1] = {};
        const int length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, aVLUSB_SERIAL_TEXT);
        // A device with another serial, or one whose string cannot be read, is closed and the scan
        // goes on.
        if (length <= 0 || std::strcmp(reinterpret_cast<char*>(text), serialText) != 0) {
            libusb_close(handle);
            return true;
        }
        // Once the serial matches, this device settles the answer whatever happens next: result
        // leaves aErrNotFound, so the scan stops after it.
        record->handle = handle;
        record->context = context;
        record->state.store(aVLUSB_STATE_OPENED);
        result = findEndpoints(record, device);
        if (result == aErrNone) {
            const int claimed = libusb_claim_interface(handle, record->interfaceNumber);
            result = vlusb_claim_error(claimed);
            if (result == aErrPermission) vlusb_note_permission_refusal();
            // A busy claim marks the serial for vlusb_claim_refused_busy, and any other claim
            // outcome clears the mark.
            noteBusy(serialText, claimed == LIBUSB_ERROR_BUSY);
        }
        // The IN transfer is allocated at most once while the record is open, and readWakeable and
        // vlusb_wake both work on this same transfer.
        if (result == aErrNone && !record->inTransfer && !(record->inTransfer = libusb_alloc_transfer(0)))
            result = aErrMemory;
        if (result == aErrNone) {
            std::snprintf(record->serial, sizeof record->serial, "%s", serialText);
            record->errorCount.store(0);
            record->state.store(aVLUSB_STATE_READY);
        } else {
            // On failure the record is left closed, with no handle and no context reference.
            record->state.store(aVLUSB_STATE_CLOSED);
            libusb_close(handle);
            record->handle = nullptr;
            record->context.reset();
        }
        return result == aErrNotFound;
    });
    // Returns aErrNotFound when no listed device matched. The local context reference ends here,
    // so a private context survives only inside a record that opened.
    return result;
}

aErr vlusb_open_vorlestan_kernel_device(vlusb_driver* record, const char* serialText) {
    if (!record || !serialText) return aErrParam;
    if (record->backEnd != aVLUSB_BACKEND_KERNEL) return aErrMode;
    // The serial is stored before the open, so it stays in the record even when the open fails.
    std::snprintf(record->serial, sizeof record->serial, "%s", serialText);
    char path[aVLUSB_SERIAL_TEXT + 32];
    std::snprintf(path, sizeof path, "/dev/vorlestan.%s", serialText);
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // EBUSY marks the serial for vlusb_claim_refused_busy, and any other error clears the
        // mark. EACCES and EPERM give aErrPermission, EBUSY gives aErrBusy, and the rest give
        // aErrIO.
        noteBusy(serialText, error == EBUSY);
        if (error == EACCES || error == EPERM) {
            vlusb_note_permission_refusal();
            return aErrPermission;
        }
        return error == EBUSY ? aErrBusy : aErrIO;
    }
    noteBusy(serialText, false);
    record->fd = fd;
    record->state.store(aVLUSB_STATE_READY);
    return aErrNone;
}

aErr vlusb_write_to_device(vlusb_driver* record, const uint8_t* data, size_t length) {
    if (!record || (!data && length)) return aErrParam;
    return record->backEnd == aVLUSB_BACKEND_USERSPACE ? vlusb_write_to_USBlib_device(record, data, length)
                                                        : vlusb_write_to_kernel_device(record, data, length);
}

aErr vlusb_write_to_USBlib_device(vlusb_driver* record, const uint8_t* data, size_t length) {
    if (!record || (!data && length)) return aErrParam;
    if (record->backEnd != aVLUSB_BACKEND_USERSPACE) return aErrMode;
    aErr result = stateError(record, "WRITE");
    if (result == aErrNone) {
        const vlusb_transfer_procs* procs = sProcs.load();
        size_t sent = 0;
        int failures = 0;
        // failures counts every failed transfer in this call and is never reset by a success, so
        // the tenth failure ends the write even if data moved in between.
        while (sent < length && failures < aVLUSB_WRITE_FAILURES && result == aErrNone) {
            size_t chunk = length - sent;
            // Example with outMaxPacket 512 and length 1000: the first chunk is 512, cut to 511
            // below, and the second is 489. A packet size of 0 leaves the chunk uncapped.
            if (record->outMaxPacket && chunk > record->outMaxPacket) chunk = record->outMaxPacket;
            if (chunk == aVLUSB_AVOIDED_CHUNK) chunk = aVLUSB_AVOIDED_CHUNK - 1;
            int transferred = 0;
            const int status = procs->bulkTransfer(record->handle, record->outEndpoint,
                                                   const_cast<unsigned char*>(data + sent), static_cast<int>(chunk),
                                                   &transferred, aVLUSB_WRITE_TIMEOUT_MS);
            aDebug_Printf(aDEBUG_USB, "libusb lenSent: %d - nSize: %d\n", transferred, static_cast<int>(chunk));
            // A transfer that took nothing is a failed one, or a device that
            // accepts no bytes would be written to for ever.
            if (status == LIBUSB_SUCCESS && transferred > 0) {
                sent += static_cast<size_t>(transferred);
                continue;
            }
            aDebug_Printf(aDEBUG_USB, "libusb error: %d\n", status);
            ++failures;
            // A stalled endpoint is cleared and the chunk is retried; if clearing fails, the loop
            // ends with aErrIO.
            if (status == LIBUSB_ERROR_PIPE) {
                const int cleared = procs->clearHalt(record->handle, record->outEndpoint);
                if (cleared != LIBUSB_SUCCESS) {
                    aDebug_Printf(aDEBUG_USB, "libusb WRITE error clearing halt: %d\n", cleared);
                    result = aErrIO;
                }
            }
        }
        // Bytes left over after the failure limit give aErrWrite, which is not aErrIO and so
        // resets the tolerance count instead of being hidden.
        if (result == aErrNone && sent < length) result = aErrWrite;
    }
    // An aErrIO here is reported as aErrNone while it is still tolerated.
    return _handleErrorTolerance(record, result, aErrNone);
}

aErr vlusb_write_to_kernel_device(vlusb_driver* record, const uint8_t* data, size_t length) {
    if (!record || (!data && length)) return aErrParam;
    // A descriptor of 0 counts as not open, which matches the record's zeroed start.
    if (record->backEnd != aVLUSB_BACKEND_KERNEL || record->fd <= 0) return aErrMode;
    size_t sent = 0;
    // A partial write resumes where the last one stopped; a device that keeps taking 0 bytes ends
    // the loop after aVLUSB_KERNEL_WRITE_CALLS calls with aErrIO.
    for (int call = 0; call < aVLUSB_KERNEL_WRITE_CALLS && sent < length; ++call) {
        const ssize_t wrote = write(record->fd, data + sent, length - sent);
        if (wrote < 0) return aErrIO;
        sent += static_cast<size_t>(wrote);
    }
    return sent < length ? aErrIO : aErrNone;
}

aErr vlusb_get_from_device(vlusb_driver* record, uint8_t* byte) {
    if (!record || !byte) return aErrParam;
    return record->backEnd == aVLUSB_BACKEND_USERSPACE ? vlusb_get_from_USBlib_device(record, byte)
                                                        : vlusb_get_from_kernel_device(record, byte);
}

aErr vlusb_get_from_USBlib_device(vlusb_driver* record, uint8_t* byte) {
    if (!record || !byte) return aErrParam;
    if (record->backEnd != aVLUSB_BACKEND_USERSPACE) return aErrMode;
    // While bytes remain buffered, the state is checked only for failure, so a byte already
    // received is handed out without a new transfer.
    aErr result = aErrNone;
    // Bytes still buffered are not handed out from a failed record.
    if (record->available == 0 || record->state.load() == aVLUSB_STATE_FAILED) result = stateError(record, "READ");
    if (result == aErrNone && record->available == 0) {
        int transferred = 0;
        const vlusb_transfer_procs* procs = sProcs.load();
        int status;
        // The cancellable path needs libusb's own procs and an allocated transfer; otherwise the
        // plain synchronous call is used.
        if (procs == &kLibusbProcs && record->inTransfer) {
            status = readWakeable(record, &transferred);
        } else {
            // A scripted device stands in with a synchronous transfer; only
            // a wake that came before it can end its wait.
            bool woken;
            {
                std::lock_guard<std::mutex> hold(record->inLock);
                woken = takeWakeLocked(record);
            }
            status = woken ? LIBUSB_ERROR_INTERRUPTED
                           : procs->bulkTransfer(record->handle, record->inEndpoint, record->readBuffer,
                                                 aVLUSB_READ_BUFFER, &transferred, aVLUSB_READ_TIMEOUT_MS);
        }
        // Example: a timed-out or woken transfer that still delivered 20 bytes is not an error;
        // the 20 bytes are buffered and the first one is returned.
        const bool cutShort = status == LIBUSB_ERROR_TIMEOUT || status == LIBUSB_ERROR_INTERRUPTED;
        if (status == LIBUSB_ERROR_PIPE) {
            // Only the IN endpoint's halt is cleared, its result is not checked, and the read
            // reports aErrNotReady so the caller retries.
            procs->clearHalt(record->handle, record->inEndpoint);
            result = aErrNotReady;
        } else if (cutShort && transferred <= 0) {
            result = aErrNotReady;
        } else if (status != LIBUSB_SUCCESS && !cutShort) {
            aDebug_Printf(aDEBUG_USB, "libusb READ error bulk transfer: %d\n", status);
            result = aErrIO;
        } else if (transferred <= 0) {
            // A zero-length packet: nothing to hand out yet.
            result = aErrNotReady;
        } else {
            // available counts down and cursor counts up as bytes are handed out; the next
            // transfer happens only once available reaches 0.
            record->available = static_cast<size_t>(transferred);
            record->cursor = 0;
        }
    }
    if (result == aErrNone) {
        *byte = record->readBuffer[record->cursor++];
        --record->available;
    }
    // A hidden I/O error reads as aErrNotReady, so *byte is left untouched.
    return _handleErrorTolerance(record, result, aErrNotReady);
}

aErr vlusb_get_from_kernel_device(vlusb_driver* record, uint8_t* byte) {
    if (!record || !byte) return aErrParam;
    if (record->backEnd != aVLUSB_BACKEND_KERNEL || record->fd <= 0) return aErrMode;
    const ssize_t got = read(record->fd, byte, 1);
    if (got == 1) return aErrNone;
    // errno is consulted only when read returned -1, and EFAULT is treated as no data rather than
    // as an I/O error.
    if (got == 0 || errno == EFAULT) return aErrNotReady;
    return aErrIO;
}

void vlusb_wake(vlusb_driver* record) {
    if (!record || record->backEnd != aVLUSB_BACKEND_USERSPACE) return;
    // Holding inLock orders this against readWakeable's submit and its clearing of inFlight, so
    // the wake either cancels the live transfer or is stored as wakePending.
    std::lock_guard<std::mutex> hold(record->inLock);
    // A transfer that is just completing cannot be cancelled; the wake then
    // ends the next wait instead.
    if (!record->inFlight || libusb_cancel_transfer(record->inTransfer) != LIBUSB_SUCCESS) record->wakePending = true;
}

aErr vlusb_close_vorlestan_device(vlusb_driver* record) {
    if (!record) return aErrParam;
    return record->backEnd == aVLUSB_BACKEND_USERSPACE ? vlusb_close_vorlestan_USBlib_device(record)
                                                        : vlusb_close_vorlestan_kernel_device(record);
}

aErr vlusb_close_vorlestan_USBlib_device(vlusb_driver* record) {
    if (!record) return aErrParam;
    // A record without a handle, whether never opened or already closed, gives aErrMode.
    if (record->backEnd != aVLUSB_BACKEND_USERSPACE || !record->handle) return aErrMode;
    // The interface is released before the handle closes, and the handle closes before the context
    // reference drops, because a private context's libusb_exit must come after everything made in
    // it.
    libusb_release_interface(record->handle, record->interfaceNumber);
    libusb_close(record->handle);
    record->handle = nullptr;
    if (record->inTransfer) libusb_free_transfer(record->inTransfer);
    record->inTransfer = nullptr;
    record->context.reset();
    record->state.store(aVLUSB_STATE_CLOSED);
    record->interfaceNumber = 0;
    record->inEndpoint = 0;
    record->outEndpoint = 0;
    return aErrNone;
}

aErr vlusb_close_vorlestan_kernel_device(vlusb_driver* record) {
    if (!record) return aErrParam;
    if (record->backEnd != aVLUSB_BACKEND_KERNEL) return aErrMode;
    // An unopened record closes as success. A failing close returns aErrCancel and keeps fd, so
    // the close can be called again.
    if (record->fd <= 0) return aErrNone;
    if (close(record->fd) != 0) return aErrCancel;
    record->fd = 0;
    record->state.store(aVLUSB_STATE_CLOSED);
    return aErrNone;
}

aErr vlusb_destroy(vlusb_driver** record) {
    if (!record || !*record) return aErrParam;
    // Works in any state and closes the handle without releasing the interface; the transfer is
    // freed and the context dropped only after the handle, in the same order close uses.
    if ((*record)->handle) libusb_close((*record)->handle);
    (*record)->handle = nullptr;
    if ((*record)->inTransfer) libusb_free_transfer((*record)->inTransfer);
    (*record)->inTransfer = nullptr;
    (*record)->context.reset();
    delete *record;
    *record = nullptr;
    return aErrNone;
}
