/*
 * Parses the unsigned 32-bit numbers in switch values. parseWord takes one whole number and
 * rejects a sign, trailing text or overflow. parseWords needs exactly four comma-separated
 * numbers, each read in base 0.
 */
#include "sim_fields.h"

#include <cerrno>
#include <cstdlib>

namespace sim {

bool parseWord(const std::string& text, int base, uint32_t& value) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, base);
    if (text.empty() || *end || errno || v > 0xFFFFFFFFul || text[0] == '-' || text[0] == '+') return false;
    value = static_cast<uint32_t>(v);
    return true;
}

bool parseWords(const std::string& text, uint32_t words[4]) {
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t comma = text.find(',', at);
        // A comma must follow each of the first three numbers and none may follow the fourth, so
        // both "1,2,3" and "1,2,3,4,5" fail.
        if ((comma == std::string::npos) != (i == 3)) return false;
        if (!parseWord(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at), 0, words[i]))
            return false;
        at = comma + 1;
    }
    return true;
}

}  // namespace sim
