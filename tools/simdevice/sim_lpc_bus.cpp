/*
 * Turns a --lpc-rom text into settings, then runs the LPC boot ROM on a pseudo-terminal reached
 * through a symbolic link. With a reboot serial, the constructor also builds a hub SimDevice with
 * the standard handlers and attaches it to the bus held back. When the ROM runs firmware, boot
 * copies the firmware's version, build and model into the hub's system values and plugs the hub
 * in. finish runs once, from the owner or the destructor: it stops the ROM, saves the flash,
 * removes the link and builds the summary.
 */
#include "sim_lpc_bus.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "sim_fields.h"
#include "sim_upgrade.h"

namespace sim {

namespace {

// Keys into the hub's system values that boot overwrites.
constexpr uint8_t kSystemVersion = 7, kSystemModel = 8, kSystemBuild = 43;
// A chip takes a moment from G to its USB connect.
constexpr uint32_t kBootMs = 50;

// The path link names, when it is a symbolic link; empty otherwise.
std::string linkTarget(const std::string& link) {
    char target[PATH_MAX];
    // readlink does not terminate the text and returns -1 on failure, so only a positive count
    // yields a name.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

}  // namespace

bool parseLpcBusRom(const std::string& text, LpcBusRomSettings& settings) {
    const size_t first = text.find(':');
    // The link is the text up to the first colon, or the whole text when there is no colon.
    settings.link = text.substr(0, first);
    if (settings.link.empty()) return false;
    bool hubFields = false;
    // Without a colon the start lies past the end, so the loop does not run. A trailing colon, as
    // in "LINK:", gives an empty field, which is rejected.
    for (size_t at = first == std::string::npos ? text.size() + 1 : first + 1; at <= text.size();) {
        // flash= takes the rest of the text, colons included: "flash=/tmp/a:b" names the file
        // "/tmp/a:b".
        const bool file = text.compare(at, 6, "flash=") == 0;
        const size_t next = file ? std::string::npos : text.find(':', at);
        const std::string field = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
        const size_t equals = field.find('=');
        const std::string name = field.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : field.substr(equals + 1);
        uint32_t v = 0;
        bool ok = true;
        // pace is accepted only as a bare word; "pace=1" falls through to the final else and
        // fails.
        if (name == "pace" && equals == std::string::npos) settings.rom.pace = true;
        else if (name == "uid") ok = parseWords(value, settings.rom.deviceId);
        else if (name == "reboot-serial") ok = parseWord(value, 16, settings.hubSerial) && settings.hubSerial != 0;
        else if (name == "erase-ms") ok = parseWord(value, 10, settings.rom.eraseMsPerSector);
        else if (name == "program-ms") ok = parseWord(value, 10, settings.rom.programMsPer256);
        else if (name == "model") {
            ok = parseWord(value, 0, v) && v >= 1 && v <= 255;
            settings.hubModel = static_cast<uint8_t>(v);
            hubFields = true;
        } else if (name == "port") {
            settings.portPath = value;
            ok = validPortPath(value);
            hubFields = true;
        } else if (name == "flash" && !value.empty()) settings.flashFile = value;
        else ok = false;
        if (!ok) return false;
        if (next == std::string::npos) break;
        at = next + 1;
    }
    // model or port without a non-zero reboot-serial is rejected, whatever order the fields came
    // in.
    return !hubFields || settings.hubSerial != 0;
}

LpcBusRom::LpcBusRom(UsbBus& bus, const LpcBusRomSettings& settings) : m_settings(settings), m_bus(bus) {
    lpcrom::Options options = settings.rom;
    if (settings.hubSerial) {
        SimSettings hub;
        hub.serialNumber = settings.hubSerial;
        hub.model = settings.hubModel;
        m_hub = std::make_unique<SimDevice>(hub);
        m_state = installStandardHandlers(*m_hub);
        {
            // The fingerprint is read from the unique identifier last word
            // first, so the hub's names the chip it boots from.
            std::lock_guard<std::mutex> hold(m_state->mutex);
            // The reversal puts deviceId[3] into uniqueId[0] and deviceId[0] into uniqueId[3].
            std::reverse_copy(settings.rom.deviceId, settings.rom.deviceId + 4, m_state->uniqueId);
        }
        UsbOptions usb;
        usb.portPath = settings.portPath;
        usb.held = true;
        m_hubStats = &bus.attach(*m_hub, m_state, usb);
        // Without a port, no ROM is made and m_open stays false; finish then reports zero counts.
        if (m_hubStats->portPath.empty()) return;
        // The callback reaches this object, and finish stops the ROM before the hub and state it
        // uses go away.
        options.onRun = [this](uint32_t, const std::vector<uint8_t>& flash) { boot(flash); };
    }
    m_rom = std::make_unique<lpcrom::LpcRom>(options);
    if (!m_rom->open()) {
        std::fprintf(stderr, "vorlestan-sim: no pseudo-terminal for the LPC boot ROM %s\n", settings.link.c_str());
        return;
    }
    // Failing here leaves the ROM open but m_linked false, so finish will not unlink anything.
    if (::symlink(m_rom->path().c_str(), settings.link.c_str()) != 0) {
        std::fprintf(stderr, "vorlestan-sim: cannot make the link %s: %s\n", settings.link.c_str(), strerror(errno));
        return;
    }
    m_linked = true;
    m_open = true;
}

LpcBusRom::~LpcBusRom() {
    finish();
}

// The chip runs its firmware: the hub reports what the flash holds and
// connects to the bus.
void LpcBusRom::boot(const std::vector<uint8_t>& flash) {
    // Without firmware info the hub keeps its values but is still plugged in; a zero model leaves
    // the hub's model unchanged.
    if (const std::optional<FirmwareInfo> info = findFirmwareInfo(flash)) {
        std::lock_guard<std::mutex> hold(m_state->mutex);
        m_state->values[kSystemBuild] = info->build;
        m_state->values[kSystemVersion] = info->version;
        if (info->model) m_state->values[kSystemModel] = info->model;
    }
    m_bus.plugIn(*m_hubStats, kBootMs);
}

bool LpcBusRom::finish() {
    // The destructor calls this too, so an earlier explicit call makes the later one do nothing.
    if (m_finished) return true;
    m_finished = true;
    bool ok = true;
    // Reported when the ROM was never made.
    std::string seen = "bytes-in=0 bytes-out=0 lost=0 resends=0 jumped=0";
    if (m_rom) {
        m_rom->stop();
        lpcrom::Stats& s = m_rom->stats();
        char text[256];
        std::snprintf(text, sizeof text, "bytes-in=%llu bytes-out=%llu lost=%llu resends=%llu jumped=%d",
                      static_cast<unsigned long long>(s.bytesReceived.load()),
                      static_cast<unsigned long long>(s.bytesSent.load()),
                      static_cast<unsigned long long>(s.bytesLost.load()),
                      static_cast<unsigned long long>(s.resends.load()), s.lastExecuted.load() != 0xFFFFFFFFu);
        seen = text;
        // A failed save makes the result false, but the link is still removed below.
        if (!m_settings.flashFile.empty() && !m_rom->saveFlash(m_settings.flashFile)) {
            std::fprintf(stderr, "vorlestan-sim: could not write %s\n", m_settings.flashFile.c_str());
            ok = false;
        }
        // Only the link made here goes; something put in its place stays.
        if (m_linked && linkTarget(m_settings.link) == m_rom->path()) ::unlink(m_settings.link.c_str());
    }
    m_summary = "lpc-rom " + m_settings.link + " " + seen;
    if (m_hubStats) {
        char text[128];
        // The serial is printed as eight hex digits, and the port as "none" when the attach got
        // none.
        std::snprintf(text, sizeof text, " hub=%08X port=%s enumerations=%llu", m_settings.hubSerial,
                      m_hubStats->portPath.empty() ? "none" : m_hubStats->portPath.c_str(),
                      static_cast<unsigned long long>(m_hubStats->enumerations.load()));
        m_summary += text;
    }
    return ok;
}

}  // namespace sim
