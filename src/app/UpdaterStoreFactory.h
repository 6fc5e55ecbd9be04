#pragma once
#include <memory>

#include "UpdaterDisplayInterface.h"
#include "UpdaterStore.h"

// Opens the store at directory; on failure shows why, naming the calling
// operation, and returns none.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const char* directory,
                                                  const char* caller);

// Decimal text as an unsigned 32-bit number; false for anything else.
bool _parse_build(const std::string& text, uint32_t& build);

// A build number from a server answer line (ServerAnswer::ReadNumber); a text
// that is no number is logged and gives 0.
uint32_t _build_or_zero(const std::string& text);
