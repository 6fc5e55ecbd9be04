/*
 * Turns failures into return values: a store that throws runtime_error is reported through the
 * display, naming the caller, and comes back null, while build text becomes a 32-bit number or
 * false or 0.
 */
#include "UpdaterStoreFactory.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "Log.h"
#include "ServerAnswer.h"

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const char* directory,
                                                  const char* caller) {
    try {
        return std::make_unique<UpdaterStore>(directory);
    } catch (const std::runtime_error& e) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s",
                        caller, e.what());
        return nullptr;
    }
}

bool _parse_build(const std::string& text, uint32_t& build) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // errno is cleared first so that a stale ERANGE is not taken for overflow. The digit check
    // above already rejects the signs and spaces that strtoull would accept.
    errno = 0;
    unsigned long long value = strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value > UINT32_MAX)
        return false;
    build = static_cast<uint32_t>(value);
    return true;
}

uint32_t _build_or_zero(const std::string& text) {
    uint32_t build = 0;
    if (!ServerAnswer::ReadNumber(text, build)) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
        return 0;
    }
    return build;
}
