// The inspection commands: what a BIRD file holds (-C) and what the store
// keeps about a device (-I).
#include <cstdio>
#include <span>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "BuildPath.h"
#include "KeyValueStore.h"
#include "Printers.h"
#include "Updater.h"
#include "aDirectory.h"

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// One name serves both the JSON facts and the printed table; any type byte not listed reads as
// unknown.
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

// Only loader and firmware blocks carry a load address. Callers also require length >= 4; a
// shorter block of either type is shown with its raw length and no address.
bool hasImageAddress(uint8_t type) { return type == BLOCK_TYPE_LOADER || type == BLOCK_TYPE_FIRMWARE; }

}  // namespace

// Checks a file in two separate ways: VerifyFile checks the header, and the BirdFile constructor
// parses the blocks, throwing runtime_error when it cannot. A file that parses but fails the
// header check is still shown in full and marked invalid. A file that cannot be parsed reports
// file-invalid and returns false with nothing else shown. The result is true only when the header
// passes and the named block count equals the held count.
bool Updater::Check_BirdFile(const std::string& file) {
    bool headerOk = BirdFile::VerifyFile(file.c_str());
    BirdFile bird;
    try {
        bird = BirdFile(file.c_str());
    } catch (const std::runtime_error& e) {
        display.fail("file-invalid");
        display.message(ERROR, "Could not load BIRD file %s: %s", file.c_str(), e.what());
        return false;
    }
    uint32_t sig = bird.Signature();
    // The signature word is spelled out most significant byte first as four characters. Any byte
    // outside printable ASCII 0x20–0x7E, such as a zero byte, becomes '?' so the text stays
    // printable.
    char signature[5] = {static_cast<char>(sig >> 24), static_cast<char>(sig >> 16), static_cast<char>(sig >> 8),
                         static_cast<char>(sig), 0};
    for (char& c : std::span<char>(signature, 4))
        if (c < 0x20 || c > 0x7E)
            c = '?';
    char serial[9];
    // Nine bytes hold eight hex digits plus the terminator: 0x1234 prints as 00001234.
    snprintf(serial, sizeof serial, "%08X", bird.GetSerialNumber());
    nlohmann::json blockFacts = nlohmann::json::array();
    unsigned number = 0;
    for (const BirdBlock& b : bird.Blocks()) {
        // The same image test as in the printed table below, so JSON and text agree on which
        // blocks get an address and an image length.
        const bool image = hasImageAddress(b.type) && b.length >= 4;
        blockFacts.push_back({{"index", number++},
                              {"type", blockTypeName(b.type)},
                              {"flags", b.flags},
                              {"length", image ? b.ImageLength() : b.length},
                              {"address", image ? nlohmann::json(b.address) : nlohmann::json(nullptr)}});
    }
    const bool valid = headerOk && bird.ReportedBlockCount() == bird.BlockCount();
    display.result_field("file", file);
    display.result_field("valid", valid);
    display.result_field("signature", signature);
    // Major is the high byte and minor the low byte: 0x0102 shows as 1.2.
    display.result_field("format", std::to_string(bird.FormatVersion() >> 8) + "." +
                                       std::to_string(bird.FormatVersion() & 0xFF));
    display.result_field("checksum", bird.Checksum());
    // A file with a serial block is reported as generic. Its serial is then null in the info facts
    // and printed as generic in the table.
    display.result_field("generic", bird.HasSerialBlock());
    display.result_field("info", {{"build", bird.GetBuild()},
                                  {"version", bird.GetVersion()},
                                  {"serial", bird.HasSerialBlock() ? nlohmann::json(nullptr) : nlohmann::json(serial)},
                                  {"model", bird.GetModel()}});
    display.result_field("blocks", blockFacts);
    // All result facts are emitted before the failure mark, so a reader of the result still sees
    // what an invalid file holds.
    if (!valid)
        display.fail("file-invalid");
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

// Reports what the store keeps for one serial without creating anything. A missing device
// directory is not an error: the call reports stored false and returns true. Otherwise it lists
// the settings file's entries and the local builds, printing an empty version as '-'.
bool Updater::Show_Device_Info(uint32_t serial) {
    char name[9];
    snprintf(name, sizeof name, "%08X", serial);
    std::string directory = BuildPath(store_directory.c_str(), name, nullptr);
    display.result_field("serial", name);
    display.result_field("storeDirectory", directory);
    display.result_field("stored", aDirectory_Exists(directory.c_str()));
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
    nlohmann::json settingFacts = nlohmann::json::object();
    // A settings file that cannot be read leaves the settings facts empty instead of failing the
    // command.
    if (settings.Read(settingsPath.c_str()))
        for (const auto& [key, value] : settings.Entries()) {
            settingFacts[key] = value;
            display.message(INFO, "    %s=%s", key.c_str(), value.c_str());
        }
    display.result_field("settings", settingFacts);
    display.message(INFO, "  Local builds:");
    nlohmann::json buildFacts = nlohmann::json::array();
    for (const auto& [build, version] : Get_BuildListLocal(serial)) {
        buildFacts.push_back({{"build", _build_fact(build)}, {"version", version}});
        display.message(INFO, "    %-15s %s", build.c_str(), version.empty() ? "-" : version.c_str());
    }
    display.result_field("builds", buildFacts);
    return true;
}
