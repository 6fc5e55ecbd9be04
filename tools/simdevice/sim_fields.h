#pragma once
#include <cstdint>
#include <string>

namespace sim {

// The values of the doubles' FIELD=VALUE switches (--imx-rom, --lpc-rom).

// A whole 32-bit number in base (0: C's prefixes), without a sign.
bool parseWord(const std::string& text, int base, uint32_t& value);

// Four such numbers, as "W0,W1,W2,W3".
bool parseWords(const std::string& text, uint32_t words[4]);

}  // namespace sim
