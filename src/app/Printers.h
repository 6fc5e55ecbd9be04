#pragma once
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Updater.h"
#include "UpdaterDisplayInterface.h"

#define UPDATER_APP_VERSION "1.0.0"

// The version line that opens every run.
void _display_app_version(UpdaterDisplayInterface& display);
// The line that precedes the usage text.
void _display_banner(UpdaterDisplayInterface& display);
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);
// The builds, newest version first, or a line saying there are none.
void _display_builds(UpdaterDisplayInterface& display, const std::map<std::string, std::string>& builds,
                     uint32_t serial);
// The local builds with their files (build to path) for the machine-readable
// list, in the order _display_builds shows them; the first is the latest.
void _display_local_build_files(UpdaterDisplayInterface& display, const std::map<std::string, std::string>& builds,
                                const std::map<std::string, std::string>& files);
// A build number as a number, or the text when it is not one.
nlohmann::json _build_fact(const std::string& build);
void _display_jwt(UpdaterDisplayInterface& display, const std::string& text);
