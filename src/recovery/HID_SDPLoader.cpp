#include <hidapi/hidapi.h>
#include <libudev.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "Log.h"
#include "SDPLoader.h"
#include "unix_discovery.h"

namespace {

constexpr size_t REPORT_BUFFER = 65;
constexpr unsigned char REPORT_HAB_STATUS = 3;
constexpr unsigned char REPORT_RESPONSE = 4;
// Report 3 carries its id and the 4-byte security status.
constexpr size_t HAB_STATUS_SIZE = 5;
// Report 3 (5 bytes) then report 4 (65 bytes).
constexpr size_t ANSWER_SIZE = 70;
constexpr size_t ANSWER_WORD_AT = 6;
// A device that keeps sending reports must not hold a read forever.
constexpr int MAX_REPORTS_PER_READ = 64;
// Right after the ROM appears, udev may not yet have given its node the
// rule's permissions: a found device that will not open is tried again.
constexpr int OPEN_ATTEMPTS = 5;
constexpr auto OPEN_RETRY = std::chrono::milliseconds(100);

// The USB port path of the device a hidraw node hangs from: the name of its
// usb_device parent ("1-2.3"); empty when udev cannot tell.
std::string usbPortOf(const char* node) {
    const char* name = std::strrchr(node, '/');
    name = name ? name + 1 : node;
    std::string port;
    udev* context = udev_new();
    if (!context) return port;
    if (udev_device* raw = udev_device_new_from_subsystem_sysname(context, "hidraw", name)) {
        // The parent belongs to raw and goes with it.
        udev_device* usb = udev_device_get_parent_with_subsystem_devtype(raw, "usb", "usb_device");
        const char* sysname = usb ? udev_device_get_sysname(usb) : nullptr;
        if (sysname && aUSBPortPath_Parse(sysname, nullptr)) port = sysname;
        udev_device_unref(raw);
    }
    udev_unref(context);
    return port;
}

struct Found {
    std::string node;
    std::string port;
};

// The node of the first matching device, or of the one at port when port is
// given; an empty node when there is none.
Found findDevice(unsigned short vid, unsigned short pid, const std::string& port) {
    Found found;
    hid_device_info* list = hid_enumerate(vid, pid);
    for (hid_device_info* info = list; info; info = info->next) {
        if (!info->path) continue;
        std::string at = usbPortOf(info->path);
        if (!port.empty() && at != port) continue;
        found = {info->path, std::move(at)};
        break;
    }
    hid_free_enumeration(list);
    return found;
}

// hidapi starts and ends once for the whole process, not per loader: its
// exit frees what another thread's loader may be using (a fleet run
// recovers several chips at once).
std::mutex g_hidapiMutex;
unsigned g_hidapiUsers = 0;

bool holdHidapi() {
    std::lock_guard<std::mutex> lock(g_hidapiMutex);
    if (g_hidapiUsers == 0 && hid_init() != 0) return false;
    ++g_hidapiUsers;
    return true;
}

void releaseHidapi() {
    std::lock_guard<std::mutex> lock(g_hidapiMutex);
    if (--g_hidapiUsers == 0) hid_exit();
}

}  // namespace

HID_SDPLoader::HID_SDPLoader(unsigned short vid, unsigned short pid) : m_vid(vid), m_pid(pid) {}

HID_SDPLoader::HID_SDPLoader(unsigned short vid, unsigned short pid, std::string portPath)
    : m_vid(vid), m_pid(pid), m_port(std::move(portPath)) {}

HID_SDPLoader::~HID_SDPLoader() {
    if (m_handle) hid_close(m_handle);
    m_handle = nullptr;
    if (m_hidInit) releaseHidapi();
}

bool HID_SDPLoader::init() {
    if (m_handle) return true;
    if (!m_hidInit) {
        if (!holdHidapi()) return false;
        m_hidInit = true;
    }
    // Opened by its node, so that the device whose port was read is the one
    // opened.
    std::string path;
    for (int attempt = 0; attempt < OPEN_ATTEMPTS && !m_handle; ++attempt) {
        if (attempt) std::this_thread::sleep_for(OPEN_RETRY);
        const Found found = findDevice(m_vid, m_pid, m_port);
        if ((path = found.node).empty()) break;
        m_handle = hid_open_path(path.c_str());
        if (m_handle) m_openedPort = found.port;
    }
    if (!m_port.empty()) Log::log(DEBUG_iMXSerial, "port %s: node %s\n", m_port.c_str(), path.c_str());
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(m_handle));
    if (!m_handle && !path.empty())
        Log::log(DEBUG_iMXSerial,
                 "Error: the i.MX boot ROM at %s does not open: install the udev rule udev/70-vorlestan.rules "
                 "or run with access to it\n",
                 path.c_str());
    return m_handle != nullptr;
}

long HID_SDPLoader::writeData(const std::vector<unsigned char>& packet) {
    if (!m_handle || packet.empty()) return -1;
    return hid_write(m_handle, packet.data(), packet.size());
}

long HID_SDPLoader::readData(std::vector<unsigned char>& answer, uint32_t timeout) {
    if (!m_handle) return 0;
    long appended = 0;
    unsigned char buffer[REPORT_BUFFER];
    for (int reports = 0; reports < MAX_REPORTS_PER_READ; ++reports) {
        const int n = hid_read_timeout(m_handle, buffer, sizeof buffer, static_cast<int>(timeout));
        if (n <= 0) break;
        const size_t keep = buffer[0] == REPORT_HAB_STATUS && n > static_cast<int>(HAB_STATUS_SIZE)
                                ? HAB_STATUS_SIZE
                                : static_cast<size_t>(n);
        answer.insert(answer.end(), buffer, buffer + keep);
        appended += static_cast<long>(keep);
        // Nothing follows the response report: waiting out another time-out
        // would only delay every answer.
        if (buffer[0] == REPORT_RESPONSE) break;
    }
    return appended;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<unsigned char>& answer, unsigned int offset, uint32_t& word) {
    if (offset > 15 || answer.size() != ANSWER_SIZE) return false;
    const size_t at = ANSWER_WORD_AT + offset;
    word |= static_cast<uint32_t>(answer[at]) | static_cast<uint32_t>(answer[at + 1]) << 8 |
            static_cast<uint32_t>(answer[at + 2]) << 16 | static_cast<uint32_t>(answer[at + 3]) << 24;
    return true;
}
