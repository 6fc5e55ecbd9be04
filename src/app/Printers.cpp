#include "Printers.h"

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
