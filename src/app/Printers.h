#pragma once
#include <map>
#include <string>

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
void _display_jwt(UpdaterDisplayInterface& display, const std::string& text);
