#pragma once
#include <string>

#include "Updater.h"
#include "UpdaterDisplayInterface.h"

#define UPDATER_APP_VERSION "1.0.0"

// The version line that opens every run.
void _display_app_version(UpdaterDisplayInterface& display);
// The line that precedes the usage text.
void _display_banner(UpdaterDisplayInterface& display);
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);
void _display_jwt(UpdaterDisplayInterface& display, const std::string& text);
