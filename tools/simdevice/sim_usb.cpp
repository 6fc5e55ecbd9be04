/*
 * Puts a simulated device on a umockdev testbed that emulates a USB bus, and starts processes so
 * that they see that bus. attach registers a Face, takes its port and gives it a testbed of its
 * own. It sends the device's output into the face's buffer and decides what a REBOOT does to the
 * face: fall, unplug or restart. plug adds the sysfs record and serves the usbfs node (and, if
 * asked, the kernel driver node). unplug marks that node gone and fails transfers still waiting.
 * Work that changes the testbed goes through later onto the bus's worker thread, which the
 * destructor stops before it frees the nodes and testbeds.
 */
#include "sim_usb.h"

#include <errno.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim_upgrade.h"
#include "sim_usb_face.h"

namespace sim {

namespace {

constexpr int kBus = kUsbBus;
// The library put first in LD_PRELOAD, both for the processes given environment() and for the
// restart in enterPreload.
const char kPreload[] = "libumockdev-preload.so.0";

// Events reach other processes only from a process under the preload.
bool underPreload() {
    const char* preload = std::getenv("LD_PRELOAD");
    // A substring match, so the library counts under any directory or suffix; an unset LD_PRELOAD
    // gives false.
    return preload && std::strstr(preload, "umockdev-preload");
}

// AddressSanitizer wants its runtime first among the libraries; the preload
// comes before it, which is harmless.
std::string asanOptions() {
    const char* given = std::getenv("ASAN_OPTIONS");
    std::string options = given ? given : "";
    // Appended only when the option is absent, so a value the user gave is kept: "detect_leaks=0"
    // becomes "detect_leaks=0:verify_asan_link_order=0", and an unset variable becomes
    // "verify_asan_link_order=0".
    if (options.find("verify_asan_link_order") == std::string::npos)
        options += std::string(options.empty() ? "" : ":") + "verify_asan_link_order=0";
    return options;
}

std::string rootOf(UMockdevTestbed* testbed) {
    // The returned string is a new allocation: it is copied and then freed, and null gives an
    // empty root.
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    std::string text = root ? root : "";
    g_free(root);
    return text;
}

// Makes the directories above path; false when one cannot be made.
bool makeParents(const std::string& path, size_t from) {
    // The search starts at from, so the root and the directories above it are not made again; each
    // later '/' ends one directory, and the last component is left for the caller. For root
    // "/tmp/x" and from 7, "/tmp/x/ioctl/dev/bus/usb/001/005" makes ioctl, dev, bus, usb and 001
    // under it. A directory that exists already counts as made.
    for (size_t at = path.find('/', from); at != std::string::npos; at = path.find('/', at + 1)) {
        if (::mkdir(path.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Serves path's calls on the device's own testbed: the node is added there
// too, and the bus's socket for path becomes a link to that testbed's. False,
// with nothing changed on the bus, when that cannot be done.
bool serveFromOwn(UMockdevTestbed* bus, Face& face, const std::string& record, const char* path, Node& node) {
    // Without the device's own testbed the caller serves the node from the bus's testbed instead.
    if (!face.own) return false;
    GError* error = nullptr;
    // The record goes into the own testbed too, so that the device exists there before its handler
    // is attached.
    if (!umockdev_testbed_add_from_string(face.own, record.c_str(), &error) ||
        !umockdev_testbed_attach_ioctl(face.own, path, node.handler, &error)) {
        if (error) g_error_free(error);
        return false;
    }
    const std::string socket = rootOf(face.own) + "/ioctl" + path;
    const std::string busRoot = rootOf(bus);
    const std::string linked = busRoot + "/ioctl" + path;
    struct stat info {};
    // Stops at the first failure: the own socket must exist and be a socket, the parent
    // directories must be made, any old entry at the linked path is removed (an absent one is
    // fine), and the link is then made.
    const bool served = ::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
                        makeParents(linked, busRoot.size() + 1) &&
                        (::unlink(linked.c_str()) == 0 || errno == ENOENT) &&
                        ::symlink(socket.c_str(), linked.c_str()) == 0;
    if (!served) {
        // Only the own testbed's handler is undone; the bus's ioctl directory is left as it was.
        umockdev_testbed_detach_ioctl(face.own, path, nullptr);
        return false;
    }
    // Later calls use this to detach the handler from the right testbed and to remove the device
    // from it.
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
    // The handler's signals are connected before the handler is attached, so every call that
    // reaches the node is answered.
    node->handler = umockdev_ioctl_base_new();
    handleCalls(*node, kernel);
    if (serveFromOwn(testbed, face, record, path, *node)) return node;
    node->servedBy = testbed;
    // A failure here is only reported; the node is still returned, so plug carries on with it.
    if (!umockdev_testbed_attach_ioctl(testbed, path, node->handler, &error)) {
        std::fprintf(stderr, "vorlestan-sim: cannot serve %s: %s\n", path, error ? error->message : "?");
        if (error) g_error_free(error);
    }
    return node;
}

}  // namespace

void UsbBus::Impl::plug(Face& face) {
    // Plugs and unplugs hold the bus mutex, so one never runs while the other is halfway done.
    std::lock_guard<std::mutex> hold(mutex);
    if (face.fallen) return;
    // Each plug takes a fresh address, so a device that comes back appears at a new node path: for
    // example, bus 1 and address 5 give "/dev/bus/usb/001/005".
    face.address = ports.nextAddress();
    char path[128];
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", kBus, face.address);
    auto node = serveNode(testbed, face, usbRecord(face), path, false);
    if (!node) return;
    face.nodePath = path;
    // One node is kept for each time the device is plugged in; unplug acts on the newest one, at
    // the back.
    face.nodes.push_back(std::move(node));
    // Mode 0 on the testbed's copy of the node, so an open by a process that cannot override file
    // modes fails.
    if (face.options.denied) ::chmod((rootOf(testbed) + path).c_str(), 0);
    // The kernel driver's node stays while the device comes and goes.
    if (face.options.kernelNode && !face.kernel) {
        // Made only on the first plug, named from the configured serial number, and kept in
        // face.kernel rather than nodes, so it survives later replugs.
        std::snprintf(path, sizeof path, "/dev/vorlestan.%08X", face.device->settings().serialNumber);
        face.kernel = serveNode(testbed, face, kernelRecord(face), path, true);
    }
    // plugIn and feed read this count: plugIn to skip a device that has already appeared, feed to
    // tell the loader's return from the enumeration at LOAD.
    ++face.stats.enumerations;
    face.onBus = true;
    // Processes already watching the bus hear of it (when this one runs
    // under the preload too; else they find it when they list devices anew).
    if (underPreload()) umockdev_testbed_uevent(testbed, face.sysPath.c_str(), "add");
}

void UsbBus::Impl::unplug(Face& face) {
    std::lock_guard<std::mutex> hold(mutex);
    // A face that was never plugged in has nothing to take off.
    if (face.nodes.empty()) return;
    Node& node = *face.nodes.back();
    // gone makes onIoctl answer ENODEV, except reaps of transfers already completed; the new
    // session makes kernel-node files opened before now fail as well.
    node.gone = true;
    face.onBus = false;
    ++face.session;
    {
        std::lock_guard<std::mutex> nodeHold(node.mutex);
        // Transfers in flight end with "no device", to be reaped as such.
        while (!node.pendingIn.empty()) {
            Urb urb = node.pendingIn.front();
            node.pendingIn.pop_front();
            completeUrb(node, urb, -ENODEV, 0);
        }
    }
    {
        std::lock_guard<std::mutex> outHold(face.outMutex);
        // Output nobody read is dropped, so the device's next appearance starts with nothing
        // waiting on bulk IN.
        face.out.clear();
    }
    if (underPreload()) umockdev_testbed_uevent(testbed, face.sysPath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, face.sysPath.c_str());
    // serveFromOwn added the same device to the own testbed, so it is removed there too.
    if (node.servedBy != testbed) umockdev_testbed_remove_device(node.servedBy, face.sysPath.c_str());
}

UsbBus::UsbBus() : m_impl(std::make_unique<Impl>()) {
    m_impl->testbed = umockdev_testbed_new();
    // The worker runs the tasks given to later; the testbed is made first, and ok() reports when
    // it could not be.
    m_impl->worker = std::thread([impl = m_impl.get()] { impl->run(); });
}

UsbBus::~UsbBus() {
    {
        // stopping is set under taskMutex and waiters are woken, so the worker sees it while it
        // waits; it is joined before the faces are torn down, so no queued task runs during
        // teardown.
        std::lock_guard<std::mutex> hold(m_impl->taskMutex);
        m_impl->stopping = true;
        m_impl->taskReady.notify_all();
    }
    m_impl->worker.join();
    for (auto& face : m_impl->faces) {
        // The kernel node joins the others, so one loop detaches and releases every handler.
        if (face->kernel) face->nodes.push_back(std::move(face->kernel));
        for (auto& node : face->nodes) {
            // Only nodes that are not marked gone are detached, each from the testbed recorded in
            // servedBy.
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
    // The fault counts are copied into the face, where each transfer that uses one counts it down.
    f.stallIn = options.stallIn;
    f.transferErrors = options.transferErrors;
    f.loaderReplugs = options.loaderReplugs;
    {
        std::lock_guard<std::mutex> hold(m_impl->mutex);
        // index is the face's position in faces, which replug uses to find it again.
        f.index = m_impl->faces.size();
        m_impl->faces.push_back(std::move(face));
    }
    f.portPath = takePort(options.portPath);
    f.stats.portPath = f.portPath;
    // Without a port the face stays in the list but is never plugged in, and its stats show an
    // empty port path.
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
    // The device's output piles up in face.out under outMutex; matchIn and onRead take bytes from
    // the front.
    device.setOutput([&f](const uint8_t* bytes, size_t length) {
        std::lock_guard<std::mutex> hold(f.outMutex);
        f.out.insert(f.out.end(), bytes, bytes + length);
    });
    {
        UsbBus::Impl* bus = m_impl.get();
        // Set under the upgrade state's mutex, the same lock feed takes when it reads the load
        // count.
        std::lock_guard<std::mutex> hold(f.state->upgrade->mutex);
        // The work is sent to the bus's thread with later(0), where the testbed may change:
        // RomAfter::reboot falls into the ROM, goneAfterReboot leaves for good, and anything else
        // comes back after kReplugGapMs.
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
    // A held device waits for plugIn; otherwise it is plugged after plugAfterMs, or at once on the
    // calling thread when that is 0.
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
        // Each hub above the port gets a record at a fresh address; a hub that cannot be added is
        // only reported, and the port path is still returned.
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
        // An index with no face behind it is ignored.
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
    // A device without a port is never plugged in.
    if (!face || face->sysPath.empty()) return;
    Impl* bus = m_impl.get();
    bus->later(ms, [bus, face] {
        // Checked when the task runs, on the bus's thread, so a device plugged in meanwhile, or a
        // second plugIn, adds no second node.
        if (face->stats.enumerations.load() == 0) bus->plug(*face);
    });
}

void enterPreload(char** argv) {
    if (underPreload()) return;
    // ASAN_OPTIONS is set first, so the restarted program starts with link-order checking off.
    setenv("ASAN_OPTIONS", asanOptions().c_str(), 1);
    const char* preload = std::getenv("LD_PRELOAD");
    std::string libraries = kPreload;
    if (preload && *preload) libraries += std::string(" ") + preload;
    setenv("LD_PRELOAD", libraries.c_str(), 1);
    // execv returns only when it fails; the restarted process finds the preload and returns at the
    // top.
    execv("/proc/self/exe", argv);
    // Without the preload the bus still works; only hot-plug news is lost.
    unsetenv("LD_PRELOAD");
    if (preload) setenv("LD_PRELOAD", preload, 1);
}

}  // namespace sim
