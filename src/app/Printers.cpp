#include "Printers.h"

#include "UpdateServerRequest.h"

void _display_app_version(UpdaterDisplayInterface& display) {
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Vorlestan Updater version %s", UPDATER_APP_VERSION);
}

void _display_banner(UpdaterDisplayInterface& display) {
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Copyright (c) Quenmark. All rights reserved.");
}

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fp) {
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "[ %08X %08X %08X %08X ]", fp.words[0], fp.words[1],
                    fp.words[2], fp.words[3]);
}

void _display_jwt(UpdaterDisplayInterface& display, const std::string& text) {
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s", text.c_str());
}

void _display_builds(UpdaterDisplayInterface& display, const std::map<std::string, std::string>& builds,
                     uint32_t serial) {
    if (builds.empty()) {
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "No builds found for device [%08X]", serial);
        return;
    }
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Build List for device [%08X]:\n", serial);
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "%-15.15s\t%-15.15s", "Build", "Version");
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "%-15.15s\t%-15.15s", build.c_str(), version.c_str());
}
