/*
 * Puts a simulated boot ROM's HID face on an emulated USB bus by adding sysfs and udev records for
 * a device and its hidraw node to a umockdev testbed, then serving that node's ioctl, write and
 * read calls through three signal callbacks. Output reports written by the host go to the Engine,
 * and the Engine's answers come back through send and push as input reports. Those reports either
 * finish a read that is already waiting or join a queue that later reads drain, with both lists
 * guarded by one mutex. A jump wakes a thread of the face's own, which waits briefly, removes the
 * device, releases the port and then calls the registered callback. The gone flag makes every call
 * that arrives afterwards fail with ENODEV.
 */
#include "SdpHid.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>

#include "sim_usb.h"

namespace sdprom {

namespace {

// Each face on a bus in this process gets its own hidraw node.
std::atomic<int> nextHidraw{0};
// Payload size of input report 4; each report handed to a reader is this plus one byte for the
// report id, so 65 bytes.
constexpr size_t kInputReport = 64;
// The ROM answers a jump before it leaves; the host reads that answer first.
constexpr auto kJumpDelay = std::chrono::milliseconds(50);

// Vendor page; out 1 (16 bytes) and 2 (1024 bytes), in 3 (4) and 4 (64).
const uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
    0x85, 0x01, 0x95, 0x10, 0x09, 0x01, 0x91, 0x02,
    0x85, 0x02, 0x96, 0x00, 0x04, 0x09, 0x01, 0x91, 0x02,
    0x85, 0x03, 0x95, 0x04, 0x09, 0x01, 0x81, 0x02,
    0x85, 0x04, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02,
    0xC0};

// Uppercase hex with no separators, two digits per byte, as the record's H: lines carry it; for
// example {0x1F, 0x0A} becomes "1F0A".
std::string hex(const uint8_t* bytes, size_t n) {
    std::string text;
    char digits[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(digits, sizeof digits, "%02X", bytes[i]);
        text += digits;
    }
    return text;
}

// usb_device, its HID interface, the hid device and its hidraw node: the
// chain hidapi walks with libudev. The descriptors keep libusb's listing
// of the bus sound too.
std::string record(const std::string& usbPath, const std::string& portPath, int devnum, int hidraw) {
    const uint8_t descriptors[] = {
        18, 1, 0x00, 0x02, 0, 0, 0, 64, 0xC9, 0x1F, 0x30, 0x01, 0x01, 0x00, 1, 2, 0, 1,
        9, 2, 34, 0, 1, 1, 0, 0xC0, 50,
        9, 4, 0, 0, 1, 3, 0, 0, 0,
        9, 0x21, 0x10, 0x01, 0, 1, 0x22, sizeof kReportDescriptor, 0,
        7, 5, 0x81, 3, 64, 0, 1};
    // Drops the first four characters, the "/sys" that usbPath starts with, because P: lines give
    // paths relative to the sysfs root.
    const std::string usb = usbPath.substr(4);
    const std::string intf = usb + "/" + portPath + ":1.0";
    char hidName[32];
    // The hid device's name carries hidraw + 1 as four hex digits, so hidraw 0 is named
    // "0003:1FC9:0130.0001" and each face's name stays distinct.
    snprintf(hidName, sizeof hidName, "0003:1FC9:0130.%04X", hidraw + 1);
    const std::string hid = intf + "/" + hidName;
    const std::string raw = "hidraw" + std::to_string(hidraw);
    char number[16];
    // udev names the device node with a three-digit, zero-padded number: devnum 5 gives
    // "bus/usb/001/005".
    snprintf(number, sizeof number, "%03d", devnum);
    const std::string devnumText = number;
    std::string r;
    // portPath.substr(2) drops the leading "1-", so port "1-2.3" gives devpath "2.3"; this assumes
    // every port path starts with a one-digit bus number and a dash.
    r += "P: " + usb + "\nN: bus/usb/001/" + devnumText + "\nE: DEVNAME=/dev/bus/usb/001/" + devnumText +
         "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: BUSNUM=001\nE: DEVNUM=" + devnumText +
         "\nA: busnum=1\nA: devnum=" + std::to_string(devnum) + "\nA: devpath=" + portPath.substr(2) +
         "\nA: speed=12\nA: bConfigurationValue=1\nA: idVendor=1fc9\nA: idProduct=0130\nA: bcdDevice=0001"
         "\nA: manufacturer=NXP SemiConductor Inc\nA: product=SE Blank RT Family\nH: descriptors=" +
         hex(descriptors, sizeof descriptors) + "\n\n";
    r += "P: " + intf + "\nE: DEVTYPE=usb_interface\nE: SUBSYSTEM=usb\nE: DRIVER=usbhid\nA: bInterfaceNumber=00"
         "\nA: bInterfaceClass=03\n\n";
    r += "P: " + hid + "\nE: SUBSYSTEM=hid\nE: DRIVER=hid-generic\nE: HID_ID=0003:00001FC9:00000130"
         "\nE: HID_NAME=NXP SemiConductor Inc SE Blank RT Family\nE: HID_UNIQ=\nE: HID_PHYS=usb-0000:00:14.0-" + portPath.substr(2) + "/input0\nH: report_descriptor=" +
         hex(kReportDescriptor, sizeof kReportDescriptor) + "\n\n";
    // The hidraw node's "device" link climbs back to the hid device record, which is the chain
    // that lets a lookup starting at /dev/hidrawN find the USB parent.
    r += "P: " + hid + "/hidraw/" + raw + "\nN: " + raw + "\nE: DEVNAME=/dev/" + raw +
         "\nE: SUBSYSTEM=hidraw\nA: dev=247:" + std::to_string(hidraw) + "\nL: device=../../../" + hidName + "\n\n";
    return r;
}

}  // namespace

// Every member is shared by the umockdev callbacks, the Engine's send callback and the jump
// thread, so each one is read under its own lock or is atomic.
struct HidRom::Impl {
    sim::UsbBus& bus;
    UMockdevTestbed* testbed = nullptr;
    std::string portPath;
    std::string usbPath;  // under /sys
    std::string node;     // /dev/hidrawN
    Options options;
    Stats stats;
    Engine engine;
    UMockdevIoctlBase* handler = nullptr;
    int tokenIn = -1;   // the pty's master end, which umockdev keeps: one byte per queued report
    int tokenOut = -1;  // our own hold on the host's end, to take the tokens back
    std::atomic<bool> gone{false};

    // Input reports not yet read, and reads waiting for one; under mutex.
    std::mutex mutex;
    std::deque<std::vector<uint8_t>> reports;
    std::deque<UMockdevIoctlClient*> waiting;

    // The jump: the ROM leaves the bus on a thread of its own, since the
    // testbed must not change while a call is answered.
    std::mutex jumpMutex;
    std::condition_variable jumpReady;
    bool jumpDue = false;
    bool stopping = false;
    uint32_t jumpAddress = 0;
    std::function<void(uint32_t)> started;
    std::thread jumper;

    Impl(sim::UsbBus& b, const Options& o)
        : bus(b), options(o), engine(o, stats, [this](uint8_t r, const std::vector<uint8_t>& d) { send(r, d); }) {}

    // Report 3 goes out as a single report made of its id followed by the data as given. Any other
    // answer is cut into 64-byte report 4 chunks padded with zeros, so 100 bytes become two
    // reports, the second holding 36 bytes and 28 zeros. Empty data still yields one all-zero
    // report, and the break stops the loop there.
    void send(uint8_t report, const std::vector<uint8_t>& data) {
        if (report == 3) {
            std::vector<uint8_t> r{3};
            r.insert(r.end(), data.begin(), data.end());
            push(std::move(r));
            return;
        }
        for (size_t at = 0; at < data.size() || at == 0; at += kInputReport) {
            std::vector<uint8_t> r(1 + kInputReport, 0);
            r[0] = 4;
            const size_t n = std::min(kInputReport, data.size() - std::min(at, data.size()));
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, r.begin() + 1);
            push(std::move(r));
            if (data.empty()) break;
        }
    }

    // A waiting read is served directly and gets no token. A queued report writes one byte into
    // the pty, so the number of unread token bytes always matches the length of the queue.
    void push(std::vector<uint8_t> report) {
        std::lock_guard<std::mutex> hold(mutex);
        if (!waiting.empty()) {
            UMockdevIoctlClient* client = waiting.front();
            waiting.pop_front();
            deliver(client, report);
            return;
        }
        reports.push_back(std::move(report));
        const uint8_t token = 0;
        (void)!write(tokenIn, &token, 1);
    }

    // The host's buffer may be shorter than the report; the report is then truncated, and the read
    // returns the number of bytes actually copied. Completing the read drops the reference the
    // caller took when the client was stored or answered.
    static void deliver(UMockdevIoctlClient* client, const std::vector<uint8_t>& report) {
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        const size_t n = std::min(report.size(), static_cast<size_t>(arg->data_len));
        umockdev_ioctl_data_update(arg, 0, const_cast<uint8_t*>(report.data()), static_cast<gint>(n));
        umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
        g_object_unref(client);
    }

    // Only records the jump and wakes the jump thread. Leaving the bus here would change the
    // testbed while the write that carried the jump command is still being answered.
    void jump(uint32_t address) {
        std::lock_guard<std::mutex> hold(jumpMutex);
        jumpDue = true;
        jumpAddress = address;
        jumpReady.notify_all();
    }

    // Handles a single jump and then the thread ends. After the 50 ms delay the host has had time
    // to read the jump's status. The callback is copied and the lock is released before leave
    // runs, so stop and onJumped are not blocked while the device is removed.
    void runJumps() {
        std::unique_lock<std::mutex> hold(jumpMutex);
        jumpReady.wait(hold, [this] { return jumpDue || stopping; });
        if (stopping) return;
        jumpReady.wait_for(hold, kJumpDelay, [this] { return stopping; });
        if (stopping) return;
        const auto then = started;
        const uint32_t address = jumpAddress;
        hold.unlock();
        leave();
        if (then) then(address);
    }

    // Takes the device off the bus; calls still made on the node fail.
    void leave() {
        // exchange lets only the first caller remove the device, whether that is the jump thread
        // or stop, so a second call never removes it twice.
        if (gone.exchange(true)) return;
        {
            std::lock_guard<std::mutex> hold(mutex);
            // Reads that are blocked waiting for a report would otherwise never finish; they fail
            // with ENODEV, just as calls on a device that has gone do.
            for (UMockdevIoctlClient* client : waiting) {
                umockdev_ioctl_client_complete(client, -1, ENODEV);
                g_object_unref(client);
            }
            waiting.clear();
            reports.clear();
        }
        const char* preload = getenv("LD_PRELOAD");
        // The remove uevent is sent only when the umockdev preload library is in LD_PRELOAD.
        if (preload && strstr(preload, "umockdev-preload")) umockdev_testbed_uevent(testbed, usbPath.c_str(), "remove");
        umockdev_testbed_remove_device(testbed, usbPath.c_str());
        // What the chip starts comes back at this port.
        bus.releasePort(portPath);
    }
};

namespace {

// Answers only the three hidraw queries hidapi uses: descriptor size, descriptor and raw info.
// Every other request fails with ENOTTY, and a host pointer that cannot be resolved gives EFAULT.
gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto& impl = *static_cast<HidRom::Impl*>(user);
    if (impl.gone) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    if (request == HIDIOCGRDESCSIZE) {
        UMockdevIoctlData* size = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), &error);
        int value = sizeof kReportDescriptor;
        if (size) {
            umockdev_ioctl_data_update(size, 0, reinterpret_cast<guint8*>(&value), sizeof value);
            umockdev_ioctl_data_unref(size);
        }
        umockdev_ioctl_client_complete(client, size ? 0 : -1, size ? 0 : EFAULT);
    } else if (request == HIDIOCGRDESC) {
        UMockdevIoctlData* desc = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), &error);
        if (desc) {
            // The descriptor bytes go at offset 4, past the size field at the start of
            // hidraw_report_descriptor, into its value array.
            umockdev_ioctl_data_update(desc, 4, const_cast<guint8*>(kReportDescriptor), sizeof kReportDescriptor);
            umockdev_ioctl_data_unref(desc);
        }
        umockdev_ioctl_client_complete(client, desc ? 0 : -1, desc ? 0 : EFAULT);
    } else if (request == HIDIOCGRAWINFO) {
        UMockdevIoctlData* info = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_devinfo), &error);
        // Bus type 3 is BUS_USB from the Linux input headers; vendor and product are the same
        // values the udev record carries.
        hidraw_devinfo value{3, static_cast<__s16>(kHidVendor), static_cast<__s16>(kHidProduct)};
        if (info) {
            umockdev_ioctl_data_update(info, 0, reinterpret_cast<guint8*>(&value), sizeof value);
            umockdev_ioctl_data_unref(info);
        }
        umockdev_ioctl_client_complete(client, info ? 0 : -1, info ? 0 : EFAULT);
    } else {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
    }
    if (error) g_error_free(error);
    return TRUE;
}

// The write is always reported as fully accepted. A command needs report id 1 and a full command
// after it, while shorter writes are ignored. Report 2 is taken only while a WRITE_FILE is
// expecting data, and Engine::data drops any padding past the bytes still owed.
gboolean onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto& impl = *static_cast<HidRom::Impl*>(user);
    if (impl.gone) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const uint8_t* report = arg->data;
    const size_t length = static_cast<size_t>(arg->data_len);
    // The answers are queued before the write returns, as the ROM's would
    // be by the time the host looks.
    if (length >= 1 + kCommandSize && report[0] == 1)
        impl.engine.command(report + 1);
    else if (length > 1 && report[0] == 2 && impl.engine.receivingData())
        impl.engine.data(report + 1, length - 1);
    umockdev_ioctl_client_complete(client, static_cast<glong>(length), 0);
    return TRUE;
}

// Reads from the queue in the order reports were pushed. Taking a report also consumes its token
// byte, which keeps the count of pending bytes on the host's end equal to the number of reports
// still queued.
gboolean onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto& impl = *static_cast<HidRom::Impl*>(user);
    if (impl.gone) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    std::lock_guard<std::mutex> hold(impl.mutex);
    if (impl.reports.empty()) {
        // A blocking read: answered when a report comes.
        impl.waiting.push_back(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
        return TRUE;
    }
    uint8_t token = 0;
    (void)!read(impl.tokenOut, &token, 1);
    const std::vector<uint8_t> report = std::move(impl.reports.front());
    impl.reports.pop_front();
    // Balances the unref that deliver does, which stands for the reference a waiting read holds.
    g_object_ref(client);
    HidRom::Impl::deliver(client, report);
    return TRUE;
}

}  // namespace

// Each failed step returns early and leaves handler null, which makes open() false. In that case
// the jump thread is never started, and the destructor skips both the detach and leave.
HidRom::HidRom(sim::UsbBus& bus, const Options& options, const std::string& portPath)
    : m_impl(std::make_unique<Impl>(bus, options)) {
    Impl& impl = *m_impl;
    impl.testbed = bus.testbed();
    if (!impl.testbed) return;
    impl.portPath = bus.takePort(portPath);
    if (impl.portPath.empty()) {
        fprintf(stderr, "sdp-rom: USB port %s is not free\n", portPath.c_str());
        return;
    }
    impl.usbPath = sim::sysfsPath(impl.portPath);
    const int hidraw = nextHidraw++;
    impl.node = "/dev/hidraw" + std::to_string(hidraw);
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(impl.testbed,
                                          record(impl.usbPath, impl.portPath, bus.nextAddress(), hidraw).c_str(),
                                          &error)) {
        fprintf(stderr, "sdp-rom: cannot add the HID device: %s\n", error ? error->message : "?");
        if (error) g_error_free(error);
        return;
    }
    // umockdev hands back the pty master behind the node as tokenIn; the node's path under the
    // testbed root is a symlink to the pty's other end, which readlink resolves so it can be
    // opened as tokenOut.
    impl.tokenIn = umockdev_testbed_get_dev_fd(impl.testbed, impl.node.c_str());
    gchar* root = umockdev_testbed_get_root_dir(impl.testbed);
    char target[256] = {};
    const std::string link = std::string(root) + impl.node;
    g_free(root);
    if (impl.tokenIn < 0 || readlink(link.c_str(), target, sizeof target - 1) <= 0) return;
    impl.tokenOut = ::open(target, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios raw{};
    if (impl.tokenOut < 0 || tcgetattr(impl.tokenOut, &raw) != 0) return;
    // Tokens are single bytes: no line discipline may hold or change them.
    cfmakeraw(&raw);
    tcsetattr(impl.tokenOut, TCSANOW, &raw);
    // Set before the handler can run.
    impl.engine.onJump = [&impl](uint32_t address) { impl.jump(address); };
    impl.handler = umockdev_ioctl_base_new();
    g_signal_connect(impl.handler, "handle-ioctl", G_CALLBACK(onIoctl), &impl);
    g_signal_connect(impl.handler, "handle-write", G_CALLBACK(onWrite), &impl);
    g_signal_connect(impl.handler, "handle-read", G_CALLBACK(onRead), &impl);
    if (!umockdev_testbed_attach_ioctl(impl.testbed, impl.node.c_str(), impl.handler, &error)) {
        fprintf(stderr, "sdp-rom: cannot serve %s: %s\n", impl.node.c_str(), error ? error->message : "?");
        if (error) g_error_free(error);
        g_object_unref(impl.handler);
        impl.handler = nullptr;
        return;
    }
    // The jump thread starts last; the thread and the callbacks reach the same Impl through the
    // pointer and reference passed to them.
    impl.jumper = std::thread([&impl] { impl.runJumps(); });
}

// The order matters. stop joins the jump thread and takes the device off the bus, and only after
// that is the handler detached and released. tokenIn is not closed here, because umockdev keeps
// it.
HidRom::~HidRom() {
    stop();
    Impl& impl = *m_impl;
    if (impl.handler) {
        umockdev_testbed_detach_ioctl(impl.testbed, impl.node.c_str(), nullptr);
        g_object_unref(impl.handler);
    }
    if (impl.tokenOut >= 0) close(impl.tokenOut);
}

bool HidRom::open() const { return m_impl->handler != nullptr; }

const std::string& HidRom::portPath() const { return m_impl->portPath; }

Stats& HidRom::stats() { return m_impl->stats; }

Engine& HidRom::engine() { return m_impl->engine; }

void HidRom::onJumped(std::function<void(uint32_t)> started) {
    std::lock_guard<std::mutex> hold(m_impl->jumpMutex);
    m_impl->started = std::move(started);
}

// Setting stopping under jumpMutex wakes the jump thread from either of its waits, so join returns
// without the thread carrying out a pending jump. leave then removes the device if the jump thread
// has not already done so.
void HidRom::stop() {
    Impl& impl = *m_impl;
    {
        std::lock_guard<std::mutex> hold(impl.jumpMutex);
        impl.stopping = true;
        impl.jumpReady.notify_all();
    }
    if (impl.jumper.joinable()) impl.jumper.join();
    if (impl.handler) impl.leave();
}

}  // namespace sdprom
