/*
 * Formats the results of the update commands for the display. Most functions set machine-readable
 * result fields and also print the matching human-readable lines. Build lists go through
 * UpdateServerRequest::SortBuildsByVersion, so every listing shows the same order. Each build
 * becomes a number when ServerAnswer::ReadNumber accepts its text, and stays text otherwise. The
 * local listing also adds, for each build that has a file, the file's path, size and SHA-256.
 */
#include "Printers.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "ServerAnswer.h"
#include "UpdateHistory.h"
#include "UpdateServerRequest.h"

namespace {

std::string serialText(uint32_t serial) {
    // Eight hex digits plus the terminator: %08X pads with zeros, so 0xABCD becomes "0000ABCD".
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// Hexadecimal SHA-256 of a file's bytes, empty when it cannot be read.
std::string sha256File(const std::string& path) {
    // A directory opens as a stream but fails its first read by throwing.
    std::error_code error;
    // The error_code overload does not throw, and a missing path or a directory returns false
    // here, which gives the empty hash.
    if (!std::filesystem::is_regular_file(path, error))
        return "";
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The whole file is hashed as a single span.
    return UpdateHistory::Sha256({{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}});
}

}  // namespace

// Build "77" becomes the JSON number 77 when ReadNumber accepts it; any other text is kept as a
// string.
nlohmann::json _build_fact(const std::string& build) {
    uint32_t number = 0;
    if (ServerAnswer::ReadNumber(build, number))
        return number;
    return build;
}

void _display_app_version(UpdaterDisplayInterface& display) {
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Vorlestan Updater version %s", UPDATER_APP_VERSION);
}

void _display_banner(UpdaterDisplayInterface& display) {
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Copyright (c) Quenmark. All rights reserved.");
}

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fp) {
    display.result_field("fingerprint", {serialText(fp.words[0]), serialText(fp.words[1]), serialText(fp.words[2]),
                                         serialText(fp.words[3])});
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "[ %08X %08X %08X %08X ]", fp.words[0], fp.words[1],
                    fp.words[2], fp.words[3]);
}

void _display_jwt(UpdaterDisplayInterface& display, const std::string& text) {
    display.result_field("jwt", text);
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s", text.c_str());
}

void _display_builds(UpdaterDisplayInterface& display, const std::map<std::string, std::string>& builds,
                     uint32_t serial) {
    nlohmann::json facts = nlohmann::json::array();
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
        facts.push_back({{"build", _build_fact(build)}, {"version", version}});
    // These fields are set before the empty check, so an empty map still yields the serial and an
    // empty builds array.
    display.result_field("serial", serialText(serial));
    display.result_field("builds", facts);
    if (builds.empty()) {
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "No builds found for device [%08X]", serial);
        return;
    }
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Build List for device [%08X]:\n", serial);
    // %-15.15s pads each column to 15 characters and also cuts longer text to 15.
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "%-15.15s\t%-15.15s", "Build", "Version");
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "%-15.15s\t%-15.15s", build.c_str(), version.c_str());
}

void _display_local_build_files(UpdaterDisplayInterface& display, const std::map<std::string, std::string>& builds,
                                const std::map<std::string, std::string>& files) {
    nlohmann::json facts = nlohmann::json::array();
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds)) {
        // facts is empty only while the first, newest-version build is handled, so only that build
        // gets latest = true.
        nlohmann::json fact = {{"build", _build_fact(build)}, {"version", version}, {"latest", facts.empty()}};
        auto file = files.find(build);
        if (file != files.end()) {
            struct stat st{};
            fact["file"] = file->second;
            // When stat fails the size is left out, but sha256 is still written, as the empty
            // string if the file cannot be read.
            if (stat(file->second.c_str(), &st) == 0)
                fact["bytes"] = static_cast<uint64_t>(st.st_size);
            fact["sha256"] = sha256File(file->second);
        }
        facts.push_back(std::move(fact));
    }
    display.result_field("builds", facts);
}
