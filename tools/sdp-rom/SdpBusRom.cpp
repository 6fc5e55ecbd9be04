/*
 * Turns a settings string into BusRomSettings and runs a simulated ROM on a USB bus that hands
 * over to a simulated loader. BusRom builds the loader device and its state first. It then plugs
 * in the HidRom face, either at once or plugAfterMs later through the bus, and attaches the loader
 * on the same port when the face reports a jump. One mutex guards the face, the port and the
 * failed and finished flags. finish stops the face, writes the dumps and builds the summary, which
 * stays empty until then.
 */
#include "SdpBusRom.h"

#include <errno.h>

#include <algorithm>
#include <cstdlib>

#include "aDefs.h"
#include "sim_fields.h"
#include "sim_upgrade.h"
#include "sim_usb.h"

namespace sdprom {

// The text before the first colon is the port path, checked only when it is not empty; the rest is
// colon-separated fields. ram-dump= and flash-dump= take everything after them, colons included,
// so "p:ram-dump=/a:b" gives ramDump "/a:b" and nothing after it is parsed. A trailing colon
// yields an empty field and fails, secure and silent fail when given a value, and fields set
// before a failure stay set.
bool parseBusRom(const std::string& text, BusRomSettings& settings) {
    const size_t first = text.find(':');
    settings.portPath = text.substr(0, first);
    if (!settings.portPath.empty() && !sim::validPortPath(settings.portPath)) return false;
    // Without any colon, at starts past the end, so no field is read.
    for (size_t at = first == std::string::npos ? text.size() + 1 : first + 1; at <= text.size();) {
        const bool file = text.compare(at, 9, "ram-dump=") == 0 || text.compare(at, 11, "flash-dump=") == 0;
        const size_t next = file ? std::string::npos : text.find(':', at);
        const std::string field = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
        const size_t equals = field.find('=');
        const std::string name = field.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : field.substr(equals + 1);
        uint32_t v = 0;
        bool ok = true;
        if (name == "secure" && equals == std::string::npos) settings.rom.secure = true;
        else if (name == "silent" && equals == std::string::npos) settings.rom.silent = true;
        else if (name == "uid") ok = sim::parseWords(value, settings.uid);
        else if (name == "serial") ok = sim::parseWord(value, 16, settings.loaderSerial);
        else if (name == "reboot-serial") ok = sim::parseWord(value, 16, settings.rebootSerial);
        else if (name == "plug-after") ok = sim::parseWord(value, 10, settings.plugAfterMs);
        else if (name == "cfg0") ok = sim::parseWord(value, 16, settings.rom.cfg0);
        else if (name == "cfg1") ok = sim::parseWord(value, 16, settings.rom.cfg1);
        else if (name == "model") {
            // A model of 0 is refused, so a loaderModel of 0 only ever means that no model was
            // given, and the constructor then keeps the loader's default.
            ok = sim::parseWord(value, 0, v) && v >= 1 && v <= 255;
            settings.loaderModel = static_cast<uint8_t>(v);
        } else if (name == "ram-dump" && !value.empty()) settings.ramDump = value;
        else if (name == "flash-dump" && !value.empty()) settings.flashDump = value;
        else ok = false;
        if (!ok) return false;
        if (next == std::string::npos) break;
        at = next + 1;
    }
    return true;
}

BusRom::BusRom(sim::UsbBus& bus, const BusRomSettings& settings) : m_settings(settings), m_bus(bus) {
    sim::SimSettings loader;
    loader.serialNumber = settings.loaderSerial;
    if (settings.loaderModel) loader.model = settings.loaderModel;
    loader.upgrade.rebootSerial = settings.rebootSerial;
    m_loader = std::make_unique<sim::SimDevice>(loader);
    m_state = sim::installStandardHandlers(*m_loader);
    {
        std::lock_guard<std::mutex> hold(m_state->mutex);
        std::copy(settings.uid, settings.uid + 4, m_state->uniqueId);
    }
    {
        std::lock_guard<std::mutex> hold(m_state->upgrade->mutex);
        m_state->upgrade->loaderRunning = true;
        if (!settings.flashDump.empty()) {
            std::weak_ptr<sim::UpgradeState> weak = m_state->upgrade;
            // The callback holds only a weak pointer, so once the upgrade state is gone it dumps
            // nothing instead of reaching freed state.
            m_state->upgrade->onWrite = [weak, path = settings.flashDump] {
                if (auto alive = weak.lock()) sim::dumpFlash(*alive, path);
            };
        }
    }
    if (settings.plugAfterMs)
        bus.later(settings.plugAfterMs, [this] { plugIn(); });
    else
        plugIn();
}

void BusRom::plugIn() {
    std::lock_guard<std::mutex> hold(m_mutex);
    // A plug-in delayed until after finish() creates no face.
    if (m_finished) return;
    m_hid = std::make_unique<HidRom>(m_bus, m_settings.rom, m_settings.portPath);
    if (!m_hid->open()) {
        // On failure, the reported port falls back to the configured path and open() returns
        // false.
        m_failed = true;
        m_port = m_settings.portPath;
        m_hid.reset();
        return;
    }
    m_port = m_hid->portPath();
    // The loader comes up where the ROM was; the face gave the port up.
    m_hid->onJumped([this, port = m_port](uint32_t) {
        sim::UsbOptions options;
        options.portPath = port;
        m_bus.attach(*m_loader, m_state, options);
    });
}

BusRom::~BusRom() {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (m_hid) m_hid->stop();
}

bool BusRom::open() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return !m_failed;
}

const std::string& BusRom::portPath() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_port;
}

// Runs once; later calls return true without redoing anything. The default seen line stands when
// no face exists. Each dump is tried even if an earlier one failed, because the call comes before
// "&& ok".
bool BusRom::finish() {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (m_finished) return true;
    m_finished = true;
    bool ok = true;
    std::string seen = "status=0 read-register=0 write-file=0 bytes=0 jump=none lost=0 dropped=0";
    if (m_hid) {
        m_hid->stop();
        if (!m_settings.ramDump.empty()) ok = m_hid->engine().dumpRam(m_settings.ramDump) && ok;
        // Without the program's prefix: the caller adds its own.
        seen = sdprom::summary(m_hid->stats()).substr(9);
        m_hid.reset();
    }
    if (!m_settings.flashDump.empty()) ok = sim::dumpFlash(*m_state->upgrade, m_settings.flashDump) && ok;
    m_summary = "imx-rom " + (m_port.empty() ? std::string("unplugged") : m_port) + " " + seen +
                " loader-resets=" + std::to_string(sim::systemResets(*m_state));
    return ok;
}

const std::string& BusRom::summary() const { return m_summary; }

}  // namespace sdprom
