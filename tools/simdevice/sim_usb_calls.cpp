// The calls a host makes on the emulated bus's device nodes: the usbfs
// ioctls an unmodified libusb makes (transfers, reaps, claims) and the
// kernel driver node's reads and writes, fed to the simulated device; and the
// udev records that describe a device to the host.
#include <errno.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

#include "sim_upgrade.h"
#include "sim_usb_face.h"

namespace sim {

namespace {

// The keys in the module state's values that, when present, replace the configured model and
// serial number.
constexpr uint16_t kVendor = 0x24FF;
constexpr uint8_t kOutEndpoint = 0x01;
constexpr uint8_t kInEndpoint = 0x81;
constexpr uint8_t kSystemModel = 8;
constexpr uint8_t kSystemSerial = 9;
constexpr int kBus = kUsbBus;
// libusb asks for completed transfers over and over while one waits; holding
// the "none yet" answer this long keeps a waiting read from spinning.
constexpr auto kReapHold = std::chrono::milliseconds(2);
// After LOAD the device restarts a little later, so that the host reads the
// answer first.
constexpr uint32_t kLoadRestartDelayMs = 100;
// A loader that leaves after a sync does so once the host has read the
// answer, well before the host's next request.
constexpr uint32_t kSyncLeaveDelayMs = 20;

// Low byte first, as USB descriptors store 16-bit fields: 0x0200 gives {0x00, 0x02}.
std::vector<uint8_t> le16(uint16_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
}

void append(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes) {
    out.insert(out.end(), bytes);
}

// Two uppercase digits per byte, as the record's H: line takes them: {0x12, 0x01} gives "1201".
std::string hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char digits[3];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        text += digits;
    }
    return text;
}

// struct usbdevfs_urb fields the handler reads and writes.
constexpr size_t kUrbSize = sizeof(usbdevfs_urb);
// Offsets inside the caller's usbdevfs_urb: status and actual_length are written on completion,
// and buffer is the pointer resolved to reach the transfer's data.
constexpr size_t kUrbStatus = offsetof(usbdevfs_urb, status);
constexpr size_t kUrbBuffer = offsetof(usbdevfs_urb, buffer);
constexpr size_t kUrbActual = offsetof(usbdevfs_urb, actual_length);

uint8_t currentModel(Face& face) {
    std::lock_guard<std::mutex> hold(face.state->mutex);
    const auto found = face.state->values.find(kSystemModel);
    // Only the low 8 bits of a stored value are used.
    return found != face.state->values.end() ? static_cast<uint8_t>(found->second) : face.device->settings().model;
}

std::string serialText(const Face& face) {
    // After REBOOT the device enumerates with the serial number it reports.
    uint32_t number = face.device->settings().serialNumber;
    {
        std::lock_guard<std::mutex> hold(face.state->mutex);
        const auto found = face.state->values.find(kSystemSerial);
        if (found != face.state->values.end()) number = static_cast<uint32_t>(found->second);
    }
    char text[16];
    std::snprintf(text, sizeof text, "%08X", number);
    // A non-empty serialText replaces the formatted number entirely; shortSerial then drops the
    // last character, so serial 123456 gives "0001E240", or "0001E24".
    std::string serial = face.options.serialText.empty() ? text : face.options.serialText;
    if (face.options.shortSerial) serial.pop_back();
    return serial;
}

uint16_t productId(Face& face) {
    // The model fills the low byte and excludedProduct sets bit 15: model 3 gives 0x0003, or
    // 0x8003.
    return static_cast<uint16_t>(currentModel(face) | (face.options.excludedProduct ? 0x8000 : 0));
}

// Indexes 1 to 3 are the ones the device descriptor names; keep holds the serial text, so the
// pointer returned stays valid while the caller uses it.
const char* stringDescriptor(Face& face, int index, std::string& keep) {
    switch (index) {
    case 1:
        return "Quenmark";
    case 2:
        return "Vorlestan hub";
    case 3:
        keep = serialText(face);
        return keep.c_str();
    default:
        return nullptr;
    }
}

// The device descriptor followed by the whole first configuration, as the
// sysfs "descriptors" attribute holds them.
std::vector<uint8_t> descriptors(Face& face) {
    std::vector<uint8_t> d;
    // The 18-byte device descriptor: USB 2.00, class given per interface, 64 bytes for endpoint 0,
    // then vendor, product and release 1.00, string indexes 1 to 3 and one configuration.
    append(d, {18, 1, 0x00, 0x02, 0, 0, 0, 64});
    for (uint16_t v : {kVendor, productId(face), uint16_t{0x0100}}) {
        const auto b = le16(v);
        d.insert(d.end(), b.begin(), b.end());
    }
    append(d, {1, 2, 3, 1});
    const auto max = le16(face.options.maxPacket);
    // Configuration, interface and two endpoint descriptors make 32 bytes, so the high byte of the
    // total length is 0.
    const uint8_t total = 9 + 9 + 7 + 7;
    append(d, {9, 2, total, 0, 1, 1, 0, 0x80, 50});
    // One vendor-specific interface (class 0xFF) with two endpoints; each endpoint is bulk (type
    // 2) with maxPacket as its packet size.
    append(d, {9, 4, 0, 0, 2, 0xFF, 0x88, 0x10, 0});
    append(d, {7, 5, kInEndpoint, 2, max[0], max[1], 0});
    append(d, {7, 5, kOutEndpoint, 2, max[0], max[1], 0});
    return d;
}

// One line of a umockdev record.
__attribute__((format(printf, 2, 3))) void appendLine(std::string& record, const char* format, ...) {
    // A line longer than 255 characters is cut off by vsnprintf.
    char line[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    record += line;
    record += '\n';
}

// Drops the references submit took on the transfer's urb and buffer; the nulls keep a second call
// from releasing them twice.
void release(Urb& urb) {
    if (urb.buffer) g_object_unref(urb.buffer);
    if (urb.urb) g_object_unref(urb.urb);
    urb.buffer = urb.urb = nullptr;
}

// Hands waiting IN transfers what the device has said; node.mutex held.
void matchIn(Node& node) {
    Face& face = *node.face;
    while (!node.pendingIn.empty()) {
        Urb urb = node.pendingIn.front();
        // Faults come before data and take no output: stalls first, then errors. With stallIn 1
        // and transferErrors 2, the first IN stalls, the next two fail with EPROTO, and the fourth
        // gets bytes.
        if (face.stallIn || face.transferErrors) {
            node.pendingIn.pop_front();
            const int status = face.stallIn ? -EPIPE : -EPROTO;
            face.stallIn ? --face.stallIn : --face.transferErrors;
            completeUrb(node, urb, status, 0);
            continue;
        }
        std::vector<uint8_t> bytes;
        {
            std::lock_guard<std::mutex> hold(face.outMutex);
            // At most the transfer's length is taken and the rest waits for the next transfer:
            // with 10 bytes waiting and a 4-byte transfer, 4 go and 6 stay.
            const size_t n = std::min(face.out.size(), static_cast<size_t>(urb.length));
            bytes.assign(face.out.begin(), face.out.begin() + static_cast<std::ptrdiff_t>(n));
            face.out.erase(face.out.begin(), face.out.begin() + static_cast<std::ptrdiff_t>(n));
        }
        // With no output the transfer stays at the front of the queue until the device says more.
        if (bytes.empty()) return;
        node.pendingIn.pop_front();
        umockdev_ioctl_data_update(urb.buffer, 0, bytes.data(), static_cast<gint>(bytes.size()));
        ++face.stats.bulkIn;
        completeUrb(node, urb, 0, static_cast<int>(bytes.size()));
    }
}

void control(Node& node, Urb& urb) {
    const guint8* setup = urb.buffer ? urb.buffer->data : nullptr;
    std::vector<uint8_t> answer;
    bool stall = true;
    // Only standard device-to-host GET_DESCRIPTOR requests for string descriptors (type 3 in
    // wValue's high byte) are answered; setup[2] is the string index, setup[6..7] is wLength, and
    // everything else stalls.
    if (setup && urb.length >= 8 && setup[0] == 0x80 && setup[1] == 6 && setup[3] == 3) {
        const int index = setup[2];
        const int wanted = setup[6] | setup[7] << 8;
        std::string keep;
        if (index == 0) {
            // Index 0 is the list of language IDs, here the single ID 0x0409.
            answer = {4, 3, 0x09, 0x04};
            stall = false;
        } else if (const char* text = stringDescriptor(*node.face, index, keep)) {
            // 2 header bytes plus each ASCII character widened to two UTF-16LE bytes: "Quenmark"
            // makes 18.
            answer = {static_cast<uint8_t>(2 + 2 * std::strlen(text)), 3};
            for (const char* c = text; *c; ++c) append(answer, {static_cast<uint8_t>(*c), 0});
            stall = false;
        }
        // Cut to wLength, so a host that first asks for 2 bytes gets {18, 3} and learns the full
        // length.
        if (static_cast<int>(answer.size()) > wanted) answer.resize(static_cast<size_t>(wanted));
    }
    if (stall) {
        completeUrb(node, urb, -EPIPE, 0);
        return;
    }
    // The answer goes after the 8-byte setup packet, where usbfs control transfers carry their
    // data.
    umockdev_ioctl_data_update(urb.buffer, 8, answer.data(), static_cast<gint>(answer.size()));
    completeUrb(node, urb, 0, static_cast<int>(answer.size()));
}

// Feeds bytes to the device; a LOAD among them restarts it as its loader.
void feed(Node& node, const uint8_t* bytes, size_t length) {
    Face& face = *node.face;
    uint32_t loadsBefore = 0;
    {
        std::lock_guard<std::mutex> hold(face.state->upgrade->mutex);
        // The load count read before and after feeding tells whether these bytes held a LOAD.
        loadsBefore = face.state->upgrade->loads;
    }
    const uint64_t syncsBefore = face.device->stats().syncRequests.load();
    face.device->feed(bytes, length);
    bool loaded;
    {
        std::lock_guard<std::mutex> hold(face.state->upgrade->mutex);
        loaded = face.state->upgrade->loads != loadsBefore;
    }
    // With the kernel driver's node the device never re-enumerates, neither after LOAD nor after a
    // sync.
    if (face.options.kernelNode) return;
    UsbBus::Impl* bus = face.bus;
    Face* target = &face;
    if (loaded) {
        // The enumeration count at LOAD is saved, so only syncs made after the device comes back
        // count as reaching the loader.
        face.loadEnumeration = face.stats.enumerations.load();
        // Both are delayed by kLoadRestartDelayMs, so the host reads the LOAD answer before the
        // device leaves.
        if (face.options.romAfter == UsbOptions::RomAfter::load)
            bus->later(kLoadRestartDelayMs, [bus, target] { bus->fall(*target); });
        else
            bus->later(kLoadRestartDelayMs, [bus, target] { bus->restart(*target, kReplugGapMs); });
        return;
    }
    // A sync that reached the loader (back on the bus since the LOAD).
    const uint64_t loadedAt = face.loadEnumeration.load();
    // Nothing happens unless this feed made a sync, a LOAD happened, and the device has enumerated
    // again since then.
    if (face.device->stats().syncRequests.load() == syncsBefore || !loadedAt ||
        face.stats.enumerations.load() <= loadedAt)
        return;
    uint32_t left = face.loaderReplugs.load();
    // Takes one replug only when some are left, even with feeds running at once; left keeps the
    // value before the decrement. With loaderReplugs 2, the loader's first two syncs each send it
    // away once more, and the third does not.
    while (left && !face.loaderReplugs.compare_exchange_weak(left, left - 1)) {
    }
    if (left) bus->later(kSyncLeaveDelayMs, [bus, target] { bus->restart(*target, kReplugGapMs); });
}

void submit(Node& node, UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    Urb urb;
    // The urb struct is read from the caller's memory; when it cannot be, the submit fails with
    // EFAULT.
    urb.urb = umockdev_ioctl_data_resolve(arg, 0, kUrbSize, nullptr);
    if (!urb.urb) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    usbdevfs_urb raw{};
    std::memcpy(&raw, urb.urb->data, kUrbSize);
    urb.type = raw.type;
    urb.endpoint = raw.endpoint;
    urb.client = client;
    urb.length = raw.buffer_length;
    // The data is found by following the urb's buffer pointer; a zero-length transfer has no
    // buffer.
    if (urb.length > 0) urb.buffer = umockdev_ioctl_data_resolve(urb.urb, kUrbBuffer, static_cast<gsize>(urb.length), nullptr);
    Face& face = *node.face;
    // Held for the rest of the submit, as matchIn and completeUrb need.
    std::lock_guard<std::mutex> hold(node.mutex);
    if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
        control(node, urb);
    } else if (urb.type == USBDEVFS_URB_TYPE_BULK && !(urb.endpoint & 0x80)) {
        ++face.stats.bulkOut;
        face.stats.bulkOutBytes += static_cast<uint64_t>(urb.length);
        if (urb.buffer) feed(node, urb.buffer->data, static_cast<size_t>(urb.length));
        completeUrb(node, urb, 0, urb.length);
        matchIn(node);
    } else if (urb.type == USBDEVFS_URB_TYPE_BULK) {
        // An IN transfer is queued first and may complete at once when output is already waiting.
        node.pendingIn.push_back(urb);
        matchIn(node);
    } else {
        // Any other transfer type stalls.
        completeUrb(node, urb, -EPIPE, 0);
    }
    // The submit itself always succeeds once the urb is read; each transfer's outcome reaches the
    // host through a reap.
    umockdev_ioctl_client_complete(client, 0, 0);
}

// The first completed transfer of client; node.mutex held.
std::deque<Urb>::iterator doneOf(Node& node, UMockdevIoctlClient* client) {
    // Matching on the client means each open file reaps only its own transfers.
    return std::find_if(node.done.begin(), node.done.end(), [client](const Urb& u) { return u.client == client; });
}

// Answers a reap from the completed transfers; node.mutex held.
void answerReap(Node& node, UMockdevIoctlClient* client) {
    const auto found = doneOf(node, client);
    // Remembered, so reap can tell a repeated "none" from the first one.
    node.lastReapEmpty = found == node.done.end();
    if (found == node.done.end()) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return;
    }
    Urb urb = *found;
    node.done.erase(found);
    // The reap's argument points at a pointer; it is set to the caller's own urb address, which is
    // how libusb finds its transfer.
    UMockdevIoctlData* target = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*), nullptr);
    if (target) {
        umockdev_ioctl_data_set_ptr(target, 0, urb.urb);
        g_object_unref(target);
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    // The references are dropped only after the answer is given.
    release(urb);
}

struct HeldReap {
    Node* node;
    UMockdevIoctlClient* client;
};

// Runs once from the bus loop's timer: it looks for output again, answers (possibly EAGAIN again),
// and drops the client reference taken when the reap was held.
gboolean answerHeldReap(gpointer data) {
    auto* held = static_cast<HeldReap*>(data);
    {
        std::lock_guard<std::mutex> hold(held->node->mutex);
        matchIn(*held->node);
        answerReap(*held->node, held->client);
    }
    g_object_unref(held->client);
    delete held;
    return G_SOURCE_REMOVE;
}

void reap(Node& node, UMockdevIoctlClient* client) {
    ++node.face->stats.reaps;
    std::unique_lock<std::mutex> hold(node.mutex);
    // libusb reaps until told "none": that first "none" right after a
    // completion goes back at once, only a repeated one is held.
    if (doneOf(node, client) == node.done.end() && node.lastReapEmpty) {
        // The hold is a timer on the bus's loop: every device on the bus is
        // served by that one thread, and a sleep would hold them all.
        if (GMainContext* loop = g_main_context_get_thread_default()) {
            // The client is referenced so that it outlives the timer.
            auto* held = new HeldReap{&node, static_cast<UMockdevIoctlClient*>(g_object_ref(client))};
            GSource* timer = g_timeout_source_new(static_cast<guint>(kReapHold.count()));
            g_source_set_callback(timer, answerHeldReap, held, nullptr);
            g_source_attach(timer, loop);
            g_source_unref(timer);
            return;
        }
        // Without a loop the hold is a sleep, with the mutex released so submits can still run
        // during it.
        hold.unlock();
        std::this_thread::sleep_for(kReapHold);
        hold.lock();
        matchIn(node);
    }
    answerReap(node, client);
}

void discard(Node& node, UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    uint64_t address = 0;
    // The argument is the address of the urb to cancel; it is matched against the caller's own
    // pending IN transfers.
    std::memcpy(&address, arg->data, std::min<size_t>(sizeof address, static_cast<size_t>(arg->data_len)));
    std::lock_guard<std::mutex> hold(node.mutex);
    for (auto it = node.pendingIn.begin(); it != node.pendingIn.end(); ++it) {
        if (it->client == client && it->urb->client_addr == address) {
            Urb urb = *it;
            node.pendingIn.erase(it);
            // A cancelled transfer completes with -ENOENT and must still be reaped.
            completeUrb(node, urb, -ENOENT, 0);
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
    }
    // Already completed: libusb reaps it.
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    Node& node = *static_cast<Node*>(user);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    if (node.gone) {
        // As the kernel does after a disconnect: completed transfers can
        // still be reaped, anything else finds no device.
        if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) {
            std::unique_lock<std::mutex> hold(node.mutex);
            if (doneOf(node, client) != node.done.end()) {
                hold.unlock();
                reap(node, client);
                return TRUE;
            }
        }
        // A discard after the disconnect gets EINVAL, as for a transfer already completed.
        umockdev_ioctl_client_complete(client, -1, request == USBDEVFS_DISCARDURB ? EINVAL : ENODEV);
        return TRUE;
    }
    Face& face = *node.face;
    switch (request) {
    case USBDEVFS_SUBMITURB:
        submit(node, client);
        break;
    case USBDEVFS_REAPURBNDELAY:
    case USBDEVFS_REAPURB:
        reap(node, client);
        break;
    case USBDEVFS_DISCARDURB:
        discard(node, client);
        break;
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, 4, nullptr);
        // Bulk continuation, no packet-size limit and reaping after disconnect are advertised, the
        // last matching how a gone node keeps answering reaps.
        uint32_t value = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                         USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        if (caps) {
            umockdev_ioctl_data_update(caps, 0, reinterpret_cast<guint8*>(&value), sizeof value);
            g_object_unref(caps);
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        break;
    }
    case USBDEVFS_GETDRIVER:
        // No kernel driver is bound.
        umockdev_ioctl_client_complete(client, -1, ENODATA);
        break;
    case USBDEVFS_CLAIMINTERFACE: {
        ++face.stats.claims;
        // With the kernel driver's node the driver holds the interface.
        const bool busy = face.options.busy || face.options.kernelNode;
        // A busy device or one with the kernel node answers EBUSY, and the claim is still counted.
        umockdev_ioctl_client_complete(client, busy ? -1 : 0, busy ? EBUSY : 0);
        break;
    }
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESET:
        // Accepted with no effect on the simulation.
        umockdev_ioctl_client_complete(client, 0, 0);
        break;
    default:
        // Any other request is not supported: ENOTTY.
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        break;
    }
    return TRUE;
}

void onKernelOpen(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    Node& node = *static_cast<Node*>(user);
    std::lock_guard<std::mutex> hold(node.mutex);
    // Each open file remembers the session it was opened in; unplug then moves the face to a new
    // one.
    node.sessions[client] = node.face->session.load();
}

void onKernelClose(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    Node& node = *static_cast<Node*>(user);
    std::lock_guard<std::mutex> hold(node.mutex);
    node.sessions.erase(client);
}

// Like the driver: a file opened before the device left the bus, or any file
// while it is off the bus, gets "no device" (ENODEV) for every read and write.
bool deviceGone(Node& node, UMockdevIoctlClient* client) {
    Face& face = *node.face;
    std::lock_guard<std::mutex> hold(node.mutex);
    const auto found = node.sessions.find(client);
    // A call gets through only while the device is on the bus and the file was opened in the
    // current session.
    if (face.onBus.load() && found != node.sessions.end() && found->second == face.session.load()) return false;
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return true;
}

// The kernel driver node: a read takes at most what the device has said,
// 0 bytes when nothing came within a brief hold.
gboolean onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    Node& node = *static_cast<Node*>(user);
    Face& face = *node.face;
    if (deviceGone(node, client)) return TRUE;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::vector<uint8_t> bytes;
    // At most two tries: if the first finds nothing, the second follows after a kReapHold sleep,
    // and an empty result reads 0 bytes.
    for (int attempt = 0; attempt < 2 && bytes.empty(); ++attempt) {
        if (attempt) std::this_thread::sleep_for(kReapHold);
        std::lock_guard<std::mutex> hold(face.outMutex);
        // At most the caller's buffer length is taken; the rest waits for the next read.
        const size_t n = std::min(face.out.size(), static_cast<size_t>(arg->data_len));
        bytes.assign(face.out.begin(), face.out.begin() + static_cast<std::ptrdiff_t>(n));
        face.out.erase(face.out.begin(), face.out.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (!bytes.empty()) umockdev_ioctl_data_update(arg, 0, bytes.data(), static_cast<gint>(bytes.size()));
    ++face.stats.kernelReads;
    umockdev_ioctl_client_complete(client, static_cast<glong>(bytes.size()), 0);
    return TRUE;
}

gboolean onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    Node& node = *static_cast<Node*>(user);
    if (deviceGone(node, client)) return TRUE;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    {
        std::lock_guard<std::mutex> hold(node.mutex);
        ++node.face->stats.kernelWrites;
        // Fed under the node's mutex, as a bulk OUT submit is.
        feed(node, arg->data, static_cast<size_t>(arg->data_len));
    }
    // A write is always accepted whole.
    umockdev_ioctl_client_complete(client, arg->data_len, 0);
    return TRUE;
}

}  // namespace

void completeUrb(Node& node, Urb& urb, int status, int actual) {
    // Status and actual length go into the caller's urb, and the transfer waits in done until it
    // is reaped.
    umockdev_ioctl_data_update(urb.urb, kUrbStatus, reinterpret_cast<guint8*>(&status), sizeof status);
    umockdev_ioctl_data_update(urb.urb, kUrbActual, reinterpret_cast<guint8*>(&actual), sizeof actual);
    node.done.push_back(urb);
}

std::string usbRecord(Face& face) {
    std::string r;
    appendLine(r, "P: %s", face.sysPath.c_str() + 4);  // the record's path has no /sys
    appendLine(r, "N: bus/usb/%03d/%03d", kBus, face.address);
    appendLine(r, "E: DEVNAME=/dev/bus/usb/%03d/%03d", kBus, face.address);
    appendLine(r, "E: DEVTYPE=usb_device");
    appendLine(r, "E: DRIVER=usb");
    appendLine(r, "E: SUBSYSTEM=usb");
    appendLine(r, "E: PRODUCT=%x/%x/100", kVendor, productId(face));
    appendLine(r, "E: BUSNUM=%03d", kBus);
    appendLine(r, "E: DEVNUM=%03d", face.address);
    // The usb_device major is 189, and the minor is (bus - 1) * 128 + address - 1: bus 1, address
    // 5 gives 189:4.
    appendLine(r, "A: dev=189:%d", (kBus - 1) * 128 + face.address - 1);
    appendLine(r, "A: busnum=%d", kBus);
    appendLine(r, "A: devnum=%d", face.address);
    appendLine(r, "A: idVendor=%04x", kVendor);
    appendLine(r, "A: idProduct=%04x", productId(face));
    appendLine(r, "A: speed=480");
    appendLine(r, "A: bConfigurationValue=1");
    appendLine(r, "A: bNumConfigurations=1");
    appendLine(r, "A: serial=%s", serialText(face).c_str());
    // A blank line ends the record.
    r += "H: descriptors=" + hex(descriptors(face)) + "\n\n";
    return r;
}

std::string kernelRecord(Face& face) {
    char text[512];
    // Named from the configured serial number, not the one stored after REBOOT, so the node keeps
    // its name while the device comes and goes.
    std::snprintf(text, sizeof text,
                  "P: /devices/virtual/vorlestan/vorlestan.%08X\nN: vorlestan.%08X=00\nE: SUBSYSTEM=vorlestan\n"
                  "E: DEVNAME=/dev/vorlestan.%08X\n\n",
                  face.device->settings().serialNumber, face.device->settings().serialNumber,
                  face.device->settings().serialNumber);
    return text;
}

void handleCalls(Node& node, bool kernel) {
    // Kernel nodes answer reads, writes, opens and closes; usbfs nodes answer ioctls only. The
    // node is the signals' user data, so it must outlive its handler.
    if (kernel) {
        g_signal_connect(node.handler, "handle-read", G_CALLBACK(onRead), &node);
        g_signal_connect(node.handler, "handle-write", G_CALLBACK(onWrite), &node);
        g_signal_connect(node.handler, "client-connected", G_CALLBACK(onKernelOpen), &node);
        g_signal_connect(node.handler, "client-vanished", G_CALLBACK(onKernelClose), &node);
    } else {
        g_signal_connect(node.handler, "handle-ioctl", G_CALLBACK(onIoctl), &node);
    }
}

}  // namespace sim
