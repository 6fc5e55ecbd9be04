#include "sim_usb.h"

#include <errno.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "sim_upgrade.h"

namespace sim {

namespace {

constexpr uint16_t kVendor = 0x24FF;
constexpr uint8_t kOutEndpoint = 0x01;
constexpr uint8_t kInEndpoint = 0x81;
constexpr uint8_t kSystemModel = 8;
constexpr uint8_t kSystemSerial = 9;
constexpr int kBus = kUsbBus;
// libusb asks for completed transfers over and over while one waits; holding
// the "none yet" answer this long keeps a waiting read from spinning.
constexpr auto kReapHold = std::chrono::milliseconds(2);
// How long the device stays off the bus when it restarts.
constexpr uint32_t kReplugGapMs = 50;
// After LOAD the device restarts a little later, so that the host reads the
// answer first.
constexpr uint32_t kLoadRestartDelayMs = 100;
// A loader that leaves after a sync does so once the host has read the
// answer, well before the host's next request.
constexpr uint32_t kSyncLeaveDelayMs = 20;
const char kPreload[] = "libumockdev-preload.so.0";

std::vector<uint8_t> le16(uint16_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
}

void append(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes) {
    out.insert(out.end(), bytes);
}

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
constexpr size_t kUrbStatus = offsetof(usbdevfs_urb, status);
constexpr size_t kUrbBuffer = offsetof(usbdevfs_urb, buffer);
constexpr size_t kUrbActual = offsetof(usbdevfs_urb, actual_length);

// Events reach other processes only from a process under the preload.
bool underPreload() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "umockdev-preload");
}

// AddressSanitizer wants its runtime first among the libraries; the preload
// comes before it, which is harmless.
std::string asanOptions() {
    const char* given = std::getenv("ASAN_OPTIONS");
    std::string options = given ? given : "";
    if (options.find("verify_asan_link_order") == std::string::npos)
        options += std::string(options.empty() ? "" : ":") + "verify_asan_link_order=0";
    return options;
}

struct Urb {
    UMockdevIoctlData* urb = nullptr;     // owned reference
    UMockdevIoctlData* buffer = nullptr;  // owned reference, may be null
    uint8_t type = 0;
    uint8_t endpoint = 0;
    int length = 0;
    // The open file that submitted it: only that one reaps it, as each file
    // of a usbfs node has its own transfers.
    UMockdevIoctlClient* client = nullptr;
};

}  // namespace

struct Face;

// One appearance of a device on the bus: its node and the handler of the
// calls made on it. A node whose device has left answers ENODEV.
struct Node {
    Face* face = nullptr;
    std::string path;
    UMockdevIoctlBase* handler = nullptr;
    UMockdevTestbed* servedBy = nullptr;  // the testbed whose thread answers its calls
    std::atomic<bool> gone{false};
    std::mutex mutex;  // the lists below, and the device's feed
    std::deque<Urb> pendingIn;
    std::deque<Urb> done;
    bool lastReapEmpty = false;
    // The kernel node's open files, each with the device session it was
    // opened in.
    std::map<UMockdevIoctlClient*, uint64_t> sessions;
};

struct Face {
    UsbBus::Impl* bus = nullptr;
    size_t index = 0;
    SimDevice* device = nullptr;
    std::shared_ptr<SimModuleState> state;
    UsbOptions options;
    UsbStats stats;
    std::string portPath;
    int address = 0;
    std::string sysPath;
    std::string nodePath;
    // Device output not yet taken by bulk IN, under outMutex.
    std::mutex outMutex;
    std::deque<uint8_t> out;
    std::vector<std::unique_ptr<Node>> nodes;
    std::unique_ptr<Node> kernel;
    // A testbed of the device's own, whose thread answers its calls: a
    // testbed answers every call on one thread, and the host's side of each
    // call waits while the handler reads the caller's memory, so devices
    // sharing one would wait on each other as no real bus makes them.
    UMockdevTestbed* own = nullptr;
    uint32_t stallIn = 0;
    uint32_t transferErrors = 0;
    // Bumped whenever the device leaves the bus: the kernel driver's files
    // opened before answer "no device" from then on, as the driver's do.
    std::atomic<uint64_t> session{1};
    std::atomic<bool> onBus{false};
    // Appearances on the bus when the last LOAD came; 0 before any LOAD.
    std::atomic<uint64_t> loadEnumeration{0};
    std::atomic<uint32_t> loaderReplugs{0};
    std::atomic<bool> fallen{false};
};

struct UsbBus::Impl {
    UMockdevTestbed* testbed = nullptr;
    std::mutex mutex;
    std::vector<std::unique_ptr<Face>> faces;
    UsbPorts ports;

    // Restarts run on a thread of their own: the handler must not change the
    // testbed while it answers a call.
    std::mutex taskMutex;
    std::condition_variable taskReady;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> tasks;
    bool stopping = false;
    std::thread worker;

    void later(uint32_t ms, std::function<void()> task) {
        std::lock_guard<std::mutex> hold(taskMutex);
        // In order of when they are due: a device plugged in later must not
        // hold up another's restart queued after it.
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        const auto after = std::find_if(tasks.begin(), tasks.end(), [due](const auto& t) { return t.first > due; });
        tasks.emplace(after, due, std::move(task));
        taskReady.notify_all();
    }
    void run() {
        std::unique_lock<std::mutex> hold(taskMutex);
        while (!stopping) {
            if (tasks.empty()) {
                taskReady.wait(hold);
                continue;
            }
            if (taskReady.wait_until(hold, tasks.front().first) != std::cv_status::timeout && !stopping) continue;
            if (stopping) break;
            auto task = std::move(tasks.front().second);
            tasks.pop_front();
            hold.unlock();
            task();
            hold.lock();
        }
    }

    void plug(Face& face);
    void unplug(Face& face);
    // Set by the program's thread once the bus runs, called on the bus's.
    std::mutex fallHookLock;
    UsbBus::FallHook fallHook;
    // The device drops into its boot ROM: off the bus for good, its port
    // handed to the ROM the hook brings up.
    void fall(Face& face) {
        unplug(face);
        face.fallen = true;
        ports.release(face.portPath);
        UsbBus::FallHook hook;
        {
            std::lock_guard<std::mutex> hold(fallHookLock);
            hook = fallHook;
        }
        if (hook) hook(face.portPath, *face.device, *face.state);
    }
    void restart(Face& face, uint32_t gapMs) {
        unplug(face);
        later(gapMs, [this, &face] { plug(face); });
    }
};

namespace {

uint8_t currentModel(Face& face) {
    std::lock_guard<std::mutex> hold(face.state->mutex);
    const auto found = face.state->values.find(kSystemModel);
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
    std::string serial = face.options.serialText.empty() ? text : face.options.serialText;
    if (face.options.shortSerial) serial.pop_back();
    return serial;
}

uint16_t productId(Face& face) {
    return static_cast<uint16_t>(currentModel(face) | (face.options.excludedProduct ? 0x8000 : 0));
}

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
    append(d, {18, 1, 0x00, 0x02, 0, 0, 0, 64});
    for (uint16_t v : {kVendor, productId(face), uint16_t{0x0100}}) {
        const auto b = le16(v);
        d.insert(d.end(), b.begin(), b.end());
    }
    append(d, {1, 2, 3, 1});
    const auto max = le16(face.options.maxPacket);
    const uint8_t total = 9 + 9 + 7 + 7;
    append(d, {9, 2, total, 0, 1, 1, 0, 0x80, 50});
    append(d, {9, 4, 0, 0, 2, 0xFF, 0x88, 0x10, 0});
    append(d, {7, 5, kInEndpoint, 2, max[0], max[1], 0});
    append(d, {7, 5, kOutEndpoint, 2, max[0], max[1], 0});
    return d;
}

// One line of a umockdev record.
__attribute__((format(printf, 2, 3))) void appendLine(std::string& record, const char* format, ...) {
    char line[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    record += line;
    record += '\n';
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
    appendLine(r, "A: dev=189:%d", (kBus - 1) * 128 + face.address - 1);
    appendLine(r, "A: busnum=%d", kBus);
    appendLine(r, "A: devnum=%d", face.address);
    appendLine(r, "A: idVendor=%04x", kVendor);
    appendLine(r, "A: idProduct=%04x", productId(face));
    appendLine(r, "A: speed=480");
    appendLine(r, "A: bConfigurationValue=1");
    appendLine(r, "A: bNumConfigurations=1");
    appendLine(r, "A: serial=%s", serialText(face).c_str());
    r += "H: descriptors=" + hex(descriptors(face)) + "\n\n";
    return r;
}

std::string kernelRecord(Face& face) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "P: /devices/virtual/vorlestan/vorlestan.%08X\nN: vorlestan.%08X=00\nE: SUBSYSTEM=vorlestan\n"
                  "E: DEVNAME=/dev/vorlestan.%08X\n\n",
                  face.device->settings().serialNumber, face.device->settings().serialNumber,
                  face.device->settings().serialNumber);
    return text;
}

void finish(Node& node, Urb& urb, int status, int actual) {
    umockdev_ioctl_data_update(urb.urb, kUrbStatus, reinterpret_cast<guint8*>(&status), sizeof status);
    umockdev_ioctl_data_update(urb.urb, kUrbActual, reinterpret_cast<guint8*>(&actual), sizeof actual);
    node.done.push_back(urb);
}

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
        if (face.stallIn || face.transferErrors) {
            node.pendingIn.pop_front();
            const int status = face.stallIn ? -EPIPE : -EPROTO;
            face.stallIn ? --face.stallIn : --face.transferErrors;
            finish(node, urb, status, 0);
            continue;
        }
        std::vector<uint8_t> bytes;
        {
            std::lock_guard<std::mutex> hold(face.outMutex);
            const size_t n = std::min(face.out.size(), static_cast<size_t>(urb.length));
            bytes.assign(face.out.begin(), face.out.begin() + static_cast<std::ptrdiff_t>(n));
            face.out.erase(face.out.begin(), face.out.begin() + static_cast<std::ptrdiff_t>(n));
        }
        if (bytes.empty()) return;
        node.pendingIn.pop_front();
        umockdev_ioctl_data_update(urb.buffer, 0, bytes.data(), static_cast<gint>(bytes.size()));
        ++face.stats.bulkIn;
        finish(node, urb, 0, static_cast<int>(bytes.size()));
    }
}

void control(Node& node, Urb& urb) {
    const guint8* setup = urb.buffer ? urb.buffer->data : nullptr;
    std::vector<uint8_t> answer;
    bool stall = true;
    if (setup && urb.length >= 8 && setup[0] == 0x80 && setup[1] == 6 && setup[3] == 3) {
        const int index = setup[2];
        const int wanted = setup[6] | setup[7] << 8;
        std::string keep;
        if (index == 0) {
            answer = {4, 3, 0x09, 0x04};
            stall = false;
        } else if (const char* text = stringDescriptor(*node.face, index, keep)) {
            answer = {static_cast<uint8_t>(2 + 2 * std::strlen(text)), 3};
            for (const char* c = text; *c; ++c) append(answer, {static_cast<uint8_t>(*c), 0});
            stall = false;
        }
        if (static_cast<int>(answer.size()) > wanted) answer.resize(static_cast<size_t>(wanted));
    }
    if (stall) {
        finish(node, urb, -EPIPE, 0);
        return;
    }
    umockdev_ioctl_data_update(urb.buffer, 8, answer.data(), static_cast<gint>(answer.size()));
    finish(node, urb, 0, static_cast<int>(answer.size()));
}

// Feeds bytes to the device; a LOAD among them restarts it as its loader.
void feed(Node& node, const uint8_t* bytes, size_t length) {
    Face& face = *node.face;
    uint32_t loadsBefore = 0;
    {
        std::lock_guard<std::mutex> hold(face.state->upgrade->mutex);
        loadsBefore = face.state->upgrade->loads;
    }
    const uint64_t syncsBefore = face.device->stats().syncRequests.load();
    face.device->feed(bytes, length);
    bool loaded;
    {
        std::lock_guard<std::mutex> hold(face.state->upgrade->mutex);
        loaded = face.state->upgrade->loads != loadsBefore;
    }
    if (face.options.kernelNode) return;
    UsbBus::Impl* bus = face.bus;
    Face* target = &face;
    if (loaded) {
        face.loadEnumeration = face.stats.enumerations.load();
        if (face.options.romAfter == UsbOptions::RomAfter::load)
            bus->later(kLoadRestartDelayMs, [bus, target] { bus->fall(*target); });
        else
            bus->later(kLoadRestartDelayMs, [bus, target] { bus->restart(*target, kReplugGapMs); });
        return;
    }
    // A sync that reached the loader (back on the bus since the LOAD).
    const uint64_t loadedAt = face.loadEnumeration.load();
    if (face.device->stats().syncRequests.load() == syncsBefore || !loadedAt ||
        face.stats.enumerations.load() <= loadedAt)
        return;
    uint32_t left = face.loaderReplugs.load();
    while (left && !face.loaderReplugs.compare_exchange_weak(left, left - 1)) {
    }
    if (left) bus->later(kSyncLeaveDelayMs, [bus, target] { bus->restart(*target, kReplugGapMs); });
}

void submit(Node& node, UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    Urb urb;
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
    if (urb.length > 0) urb.buffer = umockdev_ioctl_data_resolve(urb.urb, kUrbBuffer, static_cast<gsize>(urb.length), nullptr);
    Face& face = *node.face;
    std::lock_guard<std::mutex> hold(node.mutex);
    if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
        control(node, urb);
    } else if (urb.type == USBDEVFS_URB_TYPE_BULK && !(urb.endpoint & 0x80)) {
        ++face.stats.bulkOut;
        face.stats.bulkOutBytes += static_cast<uint64_t>(urb.length);
        if (urb.buffer) feed(node, urb.buffer->data, static_cast<size_t>(urb.length));
        finish(node, urb, 0, urb.length);
        matchIn(node);
    } else if (urb.type == USBDEVFS_URB_TYPE_BULK) {
        node.pendingIn.push_back(urb);
        matchIn(node);
    } else {
        finish(node, urb, -EPIPE, 0);
    }
    umockdev_ioctl_client_complete(client, 0, 0);
}

// The first completed transfer of client; node.mutex held.
std::deque<Urb>::iterator doneOf(Node& node, UMockdevIoctlClient* client) {
    return std::find_if(node.done.begin(), node.done.end(), [client](const Urb& u) { return u.client == client; });
}

// Answers a reap from the completed transfers; node.mutex held.
void answerReap(Node& node, UMockdevIoctlClient* client) {
    const auto found = doneOf(node, client);
    node.lastReapEmpty = found == node.done.end();
    if (found == node.done.end()) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return;
    }
    Urb urb = *found;
    node.done.erase(found);
    UMockdevIoctlData* target = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*), nullptr);
    if (target) {
        umockdev_ioctl_data_set_ptr(target, 0, urb.urb);
        g_object_unref(target);
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    release(urb);
}

struct HeldReap {
    Node* node;
    UMockdevIoctlClient* client;
};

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
            auto* held = new HeldReap{&node, static_cast<UMockdevIoctlClient*>(g_object_ref(client))};
            GSource* timer = g_timeout_source_new(static_cast<guint>(kReapHold.count()));
            g_source_set_callback(timer, answerHeldReap, held, nullptr);
            g_source_attach(timer, loop);
            g_source_unref(timer);
            return;
        }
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
    std::memcpy(&address, arg->data, std::min<size_t>(sizeof address, static_cast<size_t>(arg->data_len)));
    std::lock_guard<std::mutex> hold(node.mutex);
    for (auto it = node.pendingIn.begin(); it != node.pendingIn.end(); ++it) {
        if (it->client == client && it->urb->client_addr == address) {
            Urb urb = *it;
            node.pendingIn.erase(it);
            finish(node, urb, -ENOENT, 0);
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
        umockdev_ioctl_client_complete(client, busy ? -1 : 0, busy ? EBUSY : 0);
        break;
    }
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESET:
        umockdev_ioctl_client_complete(client, 0, 0);
        break;
    default:
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        break;
    }
    return TRUE;
}

void onKernelOpen(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    Node& node = *static_cast<Node*>(user);
    std::lock_guard<std::mutex> hold(node.mutex);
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
    for (int attempt = 0; attempt < 2 && bytes.empty(); ++attempt) {
        if (attempt) std::this_thread::sleep_for(kReapHold);
        std::lock_guard<std::mutex> hold(face.outMutex);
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
        feed(node, arg->data, static_cast<size_t>(arg->data_len));
    }
    umockdev_ioctl_client_complete(client, arg->data_len, 0);
    return TRUE;
}

}  // namespace

namespace {

std::string rootOf(UMockdevTestbed* testbed) {
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    std::string text = root ? root : "";
    g_free(root);
    return text;
}

// Makes the directories above path; false when one cannot be made.
bool makeParents(const std::string& path, size_t from) {
    for (size_t at = path.find('/', from); at != std::string::npos; at = path.find('/', at + 1)) {
        if (::mkdir(path.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Serves path's calls on the device's own testbed: the node is added there
// too, and the bus's socket for path becomes a link to that testbed's. False,
// with nothing changed on the bus, when that cannot be done.
bool serveFromOwn(UMockdevTestbed* bus, Face& face, const std::string& record, const char* path, Node& node) {
    if (!face.own) return false;
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(face.own, record.c_str(), &error) ||
        !umockdev_testbed_attach_ioctl(face.own, path, node.handler, &error)) {
        if (error) g_error_free(error);
        return false;
    }
    const std::string socket = rootOf(face.own) + "/ioctl" + path;
    const std::string busRoot = rootOf(bus);
    const std::string linked = busRoot + "/ioctl" + path;
    struct stat info {};
    const bool served = ::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
                        makeParents(linked, busRoot.size() + 1) &&
                        (::unlink(linked.c_str()) == 0 || errno == ENOENT) &&
                        ::symlink(socket.c_str(), linked.c_str()) == 0;
    if (!served) {
        umockdev_testbed_detach_ioctl(face.own, path, nullptr);
        return false;
    }
    node.servedBy = face.own;
    return true;
}

// Adds record to the testbed and serves path with a new node; null on failure.
std::unique_ptr<Node> serveNode(UMockdevTestbed* testbed, Face& face, const std::string& record, const char* path,
                                bool kernel) {
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, record.c_str(), &error)) {
        std::fprintf(stderr, "vorlestan-sim: cannot add %s: %s\n", path, error ? error->message : "?");
        if (error) g_error_free(error);
        return nullptr;
    }
    auto node = std::make_unique<Node>();
    node->face = &face;
    node->path = path;
    node->handler = umockdev_ioctl_base_new();
    if (kernel) {
        g_signal_connect(node->handler, "handle-read", G_CALLBACK(onRead), node.get());
        g_signal_connect(node->handler, "handle-write", G_CALLBACK(onWrite), node.get());
        g_signal_connect(node->handler, "client-connected", G_CALLBACK(onKernelOpen), node.get());
        g_signal_connect(node->handler, "client-vanished", G_CALLBACK(onKernelClose), node.get());
    } else {
        g_signal_connect(node->handler, "handle-ioctl", G_CALLBACK(onIoctl), node.get());
    }
    if (serveFromOwn(testbed, face, record, path, *node)) return node;
    node->servedBy = testbed;
    if (!umockdev_testbed_attach_ioctl(testbed, path, node->handler, &error)) {
        std::fprintf(stderr, "vorlestan-sim: cannot serve %s: %s\n", path, error ? error->message : "?");
        if (error) g_error_free(error);
    }
    return node;
}

}  // namespace

void UsbBus::Impl::plug(Face& face) {
    std::lock_guard<std::mutex> hold(mutex);
    if (face.fallen) return;
    face.address = ports.nextAddress();
    char path[128];
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", kBus, face.address);
    auto node = serveNode(testbed, face, usbRecord(face), path, false);
    if (!node) return;
    face.nodePath = path;
    face.nodes.push_back(std::move(node));
    if (face.options.denied) ::chmod((rootOf(testbed) + path).c_str(), 0);
    // The kernel driver's node stays while the device comes and goes.
    if (face.options.kernelNode && !face.kernel) {
        std::snprintf(path, sizeof path, "/dev/vorlestan.%08X", face.device->settings().serialNumber);
        face.kernel = serveNode(testbed, face, kernelRecord(face), path, true);
    }
    ++face.stats.enumerations;
    face.onBus = true;
    // Processes already watching the bus hear of it (when this one runs
    // under the preload too; else they find it when they list devices anew).
    if (underPreload()) umockdev_testbed_uevent(testbed, face.sysPath.c_str(), "add");
}

void UsbBus::Impl::unplug(Face& face) {
    std::lock_guard<std::mutex> hold(mutex);
    if (face.nodes.empty()) return;
    Node& node = *face.nodes.back();
    node.gone = true;
    face.onBus = false;
    ++face.session;
    {
        std::lock_guard<std::mutex> nodeHold(node.mutex);
        // Transfers in flight end with "no device", to be reaped as such.
        while (!node.pendingIn.empty()) {
            Urb urb = node.pendingIn.front();
            node.pendingIn.pop_front();
            finish(node, urb, -ENODEV, 0);
        }
    }
    {
        std::lock_guard<std::mutex> outHold(face.outMutex);
        face.out.clear();
    }
    if (underPreload()) umockdev_testbed_uevent(testbed, face.sysPath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, face.sysPath.c_str());
    if (node.servedBy != testbed) umockdev_testbed_remove_device(node.servedBy, face.sysPath.c_str());
}

UsbBus::UsbBus() : m_impl(std::make_unique<Impl>()) {
    m_impl->testbed = umockdev_testbed_new();
    m_impl->worker = std::thread([impl = m_impl.get()] { impl->run(); });
}

UsbBus::~UsbBus() {
    {
        std::lock_guard<std::mutex> hold(m_impl->taskMutex);
        m_impl->stopping = true;
        m_impl->taskReady.notify_all();
    }
    m_impl->worker.join();
    for (auto& face : m_impl->faces) {
        if (face->kernel) face->nodes.push_back(std::move(face->kernel));
        for (auto& node : face->nodes) {
            if (!node->gone) umockdev_testbed_detach_ioctl(node->servedBy, node->path.c_str(), nullptr);
            g_object_unref(node->handler);
        }
        if (face->own) g_object_unref(face->own);
    }
    if (m_impl->testbed) g_object_unref(m_impl->testbed);
}

bool UsbBus::ok() const {
    return m_impl->testbed != nullptr;
}

std::string UsbBus::rootDir() const {
    return rootOf(m_impl->testbed);
}

_UMockdevTestbed* UsbBus::testbed() const {
    return m_impl->testbed;
}

std::vector<std::pair<std::string, std::string>> UsbBus::environment() const {
    const char* preload = std::getenv("LD_PRELOAD");
    std::string libraries = kPreload;
    // Running under the preload already, as the simulator does, the list has it.
    if (underPreload()) libraries = preload;
    else if (preload && *preload) libraries += std::string(" ") + preload;
    return {{"UMOCKDEV_DIR", rootDir()}, {"LD_PRELOAD", libraries}, {"ASAN_OPTIONS", asanOptions()}};
}

UsbStats& UsbBus::attach(SimDevice& device, std::shared_ptr<SimModuleState> state, const UsbOptions& options) {
    auto face = std::make_unique<Face>();
    Face& f = *face;
    f.bus = m_impl.get();
    f.device = &device;
    f.state = std::move(state);
    f.options = options;
    f.stallIn = options.stallIn;
    f.transferErrors = options.transferErrors;
    f.loaderReplugs = options.loaderReplugs;
    {
        std::lock_guard<std::mutex> hold(m_impl->mutex);
        f.index = m_impl->faces.size();
        m_impl->faces.push_back(std::move(face));
    }
    f.portPath = takePort(options.portPath);
    f.stats.portPath = f.portPath;
    if (f.portPath.empty()) {
        std::fprintf(stderr, "vorlestan-sim: USB port %s is not free\n", options.portPath.c_str());
        return f.stats;
    }
    f.sysPath = sysfsPath(f.portPath);
    {
        // A new testbed points UMOCKDEV_DIR at itself; the bus's stays the
        // one processes are given.
        const std::string bus = rootDir();
        f.own = umockdev_testbed_new();
        setenv("UMOCKDEV_DIR", bus.c_str(), 1);
    }
    device.setOutput([&f](const uint8_t* bytes, size_t length) {
        std::lock_guard<std::mutex> hold(f.outMutex);
        f.out.insert(f.out.end(), bytes, bytes + length);
    });
    {
        UsbBus::Impl* bus = m_impl.get();
        std::lock_guard<std::mutex> hold(f.state->upgrade->mutex);
        if (options.romAfter == UsbOptions::RomAfter::reboot)
            f.state->upgrade->onReboot = [bus, &f] { bus->later(0, [bus, &f] { bus->fall(f); }); };
        else if (f.state->upgrade->settings.goneAfterReboot)
            f.state->upgrade->onReboot = [bus, &f] { bus->later(0, [bus, &f] { bus->unplug(f); }); };
        else
            f.state->upgrade->onReboot = [bus, &f] {
                // What comes back is the firmware, no longer the loader.
                f.loadEnumeration = 0;
                bus->later(0, [bus, &f] { bus->restart(f, kReplugGapMs); });
            };
    }
    if (options.plugAfterMs && !options.held) {
        UsbBus::Impl* bus = m_impl.get();
        bus->later(options.plugAfterMs, [bus, &f] { bus->plug(f); });
    } else if (!options.held) {
        m_impl->plug(f);
    }
    return f.stats;
}

std::string UsbBus::takePort(const std::string& wanted) {
    std::vector<std::string> hubs;
    const std::string path = m_impl->ports.take(wanted, hubs);
    for (const std::string& hub : hubs) {
        GError* error = nullptr;
        if (!umockdev_testbed_add_from_string(m_impl->testbed, hubRecord(hub, nextAddress()).c_str(), &error)) {
            std::fprintf(stderr, "vorlestan-sim: cannot add the hub at %s: %s\n", hub.c_str(),
                         error ? error->message : "?");
            if (error) g_error_free(error);
        }
    }
    return path;
}

void UsbBus::releasePort(const std::string& path) {
    m_impl->ports.release(path);
}

void UsbBus::later(uint32_t ms, std::function<void()> task) {
    m_impl->later(ms, std::move(task));
}

void UsbBus::onFallToRom(FallHook hook) {
    std::lock_guard<std::mutex> hold(m_impl->fallHookLock);
    m_impl->fallHook = std::move(hook);
}

void UsbBus::expectPort(const std::string& path) {
    m_impl->ports.expect(path);
}

int UsbBus::nextAddress() {
    return m_impl->ports.nextAddress();
}

void UsbBus::replug(size_t index, uint32_t gapMs) {
    Face* face = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_impl->mutex);
        if (index >= m_impl->faces.size()) return;
        face = m_impl->faces[index].get();
    }
    m_impl->restart(*face, gapMs);
}

void UsbBus::plugIn(const UsbStats& device, uint32_t ms) {
    Face* face = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_impl->mutex);
        for (auto& f : m_impl->faces)
            if (&f->stats == &device) face = f.get();
    }
    if (!face || face->sysPath.empty()) return;
    Impl* bus = m_impl.get();
    bus->later(ms, [bus, face] {
        if (face->stats.enumerations.load() == 0) bus->plug(*face);
    });
}

void enterPreload(char** argv) {
    if (underPreload()) return;
    setenv("ASAN_OPTIONS", asanOptions().c_str(), 1);
    const char* preload = std::getenv("LD_PRELOAD");
    std::string libraries = kPreload;
    if (preload && *preload) libraries += std::string(" ") + preload;
    setenv("LD_PRELOAD", libraries.c_str(), 1);
    execv("/proc/self/exe", argv);
    // Without the preload the bus still works; only hot-plug news is lost.
    unsetenv("LD_PRELOAD");
    if (preload) setenv("LD_PRELOAD", preload, 1);
}

}  // namespace sim
