#include "Updater.h"

#include <utility>

Updater::Updater(std::string url, std::string directory, UpdaterDisplayInterface& out)
    : server_url(std::move(url)), store_directory(std::move(directory)), display(out) {}

void Updater::notAvailable(const char* operation) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s: not available yet", operation);
}

bool Updater::Get_Fingerprint(Fingerprint&, std::string, uint32_t, std::string, uint32_t, bool) {
    notAvailable("Get_Fingerprint");
    return false;
}

bool Updater::Recover_Firmware(std::string, uint32_t, uint32_t, uint32_t, std::string, bool) {
    notAvailable("Recover_Firmware");
    return false;
}
