// The inspection commands: what a BIRD file holds (-C) and what the store
// keeps about a device (-I).
#include <cstdio>
#include <span>
#include <stdexcept>

#include "BuildPath.h"
#include "KeyValueStore.h"
#include "Updater.h"
#include "aDirectory.h"

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

const char* blockTypeName(uint8_t type) {
    switch (type) {
    case BLOCK_TYPE_LOADER: return "loader";
    case BLOCK_TYPE_FIRMWARE: return "firmware";
    case BLOCK_TYPE_SERIAL_OFFSETS: return "serial offsets";
    case BLOCK_TYPE_INFO: return "info";
    case BLOCK_TYPE_LOADER_ADDRESS: return "loader address";
    default: return "unknown";
    }
}

bool hasImageAddress(uint8_t type) { return type == BLOCK_TYPE_LOADER || type == BLOCK_TYPE_FIRMWARE; }

}  // namespace

bool Updater::Check_BirdFile(const std::string& file) {
    bool headerOk = BirdFile::VerifyFile(file.c_str());
    BirdFile bird;
    try {
        bird = BirdFile(file.c_str());
    } catch (const std::runtime_error& e) {
        display.message(ERROR, "Could not load BIRD file %s: %s", file.c_str(), e.what());
        return false;
    }
    uint32_t sig = bird.Signature();
    char signature[5] = {static_cast<char>(sig >> 24), static_cast<char>(sig >> 16), static_cast<char>(sig >> 8),
                         static_cast<char>(sig), 0};
    for (char& c : std::span<char>(signature, 4))
        if (c < 0x20 || c > 0x7E)
            c = '?';
    display.message(INFO, "BIRD file:       %s", file.c_str());
    display.message(INFO, "  Signature:     %s", signature);
    display.message(INFO, "  Format:        %u.%u", bird.FormatVersion() >> 8, bird.FormatVersion() & 0xFF);
    display.message(INFO, "  Checksum:      0x%08X", bird.Checksum());
    display.message(INFO, "  Build:         %u", bird.GetBuild());
    display.message(INFO, "  Version:       %s", bird.GetVersion().c_str());
    if (bird.HasSerialBlock())
        display.message(INFO, "  Serial number: generic");
    else
        display.message(INFO, "  Serial number: %08X", bird.GetSerialNumber());
    display.message(INFO, "  Model:         %s", bird.GetModel().c_str());
    display.message(INFO, "  Blocks:        %u", bird.BlockCount());
    display.message(INFO, "    #  Type            Flags  Length    Load address");
    unsigned index = 0;
    for (const BirdBlock& b : bird.Blocks()) {
        if (hasImageAddress(b.type) && b.length >= 4)
            display.message(INFO, "  %3u  %-14s  0x%02X   %-8u  0x%08X", index, blockTypeName(b.type), b.flags,
                            b.ImageLength(), b.address);
        else
            display.message(INFO, "  %3u  %-14s  0x%02X   %-8u  -", index, blockTypeName(b.type), b.flags, b.length);
        ++index;
    }
    if (bird.ReportedBlockCount() != bird.BlockCount())
        display.message(ERROR, "The file names %u blocks but holds %u", bird.ReportedBlockCount(), bird.BlockCount());
    if (!headerOk)
        display.message(ERROR, "The file's header check failed: not a BIRD file of a known format version");
    return headerOk && bird.ReportedBlockCount() == bird.BlockCount();
}

bool Updater::Show_Device_Info(uint32_t serial) {
    char name[9];
    snprintf(name, sizeof name, "%08X", serial);
    std::string directory = BuildPath(store_directory.c_str(), name, nullptr);
    if (!aDirectory_Exists(directory.c_str())) {
        display.message(INFO, "No stored information for device [%08X]", serial);
        return true;
    }
    display.message(INFO, "Device %08X", serial);
    display.message(INFO, "  Store directory: %s", directory.c_str());
    std::string settingsPath = BuildPath(directory.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr);
    display.message(INFO, "  Settings:");
    // Only read: viewing must not create or change the settings file.
    KeyValueStore settings;
    if (settings.Read(settingsPath.c_str()))
        for (const auto& [key, value] : settings.Entries())
            display.message(INFO, "    %s=%s", key.c_str(), value.c_str());
    display.message(INFO, "  Local builds:");
    for (const auto& [build, version] : Get_BuildListLocal(serial))
        display.message(INFO, "    %-15s %s", build.c_str(), version.empty() ? "-" : version.c_str());
    return true;
}
