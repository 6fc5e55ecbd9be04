// The recovery answers a store keeps, one key per fingerprint in the device's
// settings: "RECOVERY_INFO_<four words>" = "<serial> <build>".
#include "RecoveryMemory.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "UpdaterStoreFactory.h"

namespace {

// A serial directory name, and the serial part of a kept value, are exactly this many characters.
constexpr size_t kSerialDigits = 8;

std::string key(const Fingerprint& fingerprint) {
    char text[64];
    snprintf(text, sizeof text, "RECOVERY_INFO_%08X_%08X_%08X_%08X", fingerprint.words[0], fingerprint.words[1],
             fingerprint.words[2], fingerprint.words[3]);
    return text;
}

bool hexSerial(const std::string& text, uint32_t& serial) {
    // Only the uppercase form that _keep_recovery_info writes is accepted, so "0000abcd" is
    // refused; eight hex digits always fit in 32 bits.
    if (text.size() != kSerialDigits || text.find_first_not_of("0123456789ABCDEF") != std::string::npos)
        return false;
    serial = static_cast<uint32_t>(std::stoul(text, nullptr, 16));
    return true;
}

// "<8 hex digits> <decimal build>", nothing else.
std::optional<RecoveryInfo> parse(const std::string& value) {
    const size_t space = value.find(' ');
    RecoveryInfo info;
    // The text after the first space must satisfy _parse_build, and build 0 is refused as well.
    if (space == std::string::npos || !hexSerial(value.substr(0, space), info.serial) ||
        !_parse_build(value.substr(space + 1), info.build) || info.build == 0)
        return std::nullopt;
    return info;
}

}  // namespace

void _keep_recovery_info(UpdaterStore& store, const Fingerprint& fingerprint, const RecoveryInfo& info) {
    UpdaterStoreItem device = store.AddDevice(info.serial);
    char value[32];
    // At most 8 + 1 + 10 digits plus the terminator, well within 32 bytes.
    snprintf(value, sizeof value, "%08X %u", info.serial, info.build);
    device.store.Add(key(fingerprint).c_str(), value);
    // Save follows Add so the key survives this process.
    device.store.Save();
}

std::optional<RecoveryInfo> _recall_recovery_info(UpdaterStore& store, const Fingerprint& fingerprint) {
    const std::string name = key(fingerprint);
    std::optional<RecoveryInfo> found;
    std::error_code error;
    // With the error_code form, an unreadable base path yields no entries, and the result is
    // nothing found.
    for (const auto& entry : std::filesystem::directory_iterator(store.BasePath(), error)) {
        uint32_t serial = 0;
        if (!entry.is_directory(error) || !hexSerial(entry.path().filename().string(), serial))
            continue;
        UpdaterStoreItem device;
        if (!store.FindDevice(serial, &device, UpdaterStoreItem::Settings::ReadOnly))
            continue;
        const std::string value = device.store.GetString(name.c_str(), "");
        if (value.empty())
            continue;
        const std::optional<RecoveryInfo> info = parse(value);
        // Kept in another device's directory, or unreadable: not this chip's.
        if (!info || info->serial != serial)
            continue;
        // Each match carries the serial of its own directory, so a match in a second directory
        // differs and both are discarded.
        if (found && (found->serial != info->serial || found->build != info->build))
            return std::nullopt;
        found = info;
    }
    return found;
}
