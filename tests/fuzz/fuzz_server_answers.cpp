// Server answers and base64 text come from the network: every parser of them
// must take any bytes, and the version ordering must stay consistent.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "ServerAnswer.h"
#include "UpdateServerRequest.h"
#include "base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string body(reinterpret_cast<const char*>(data), size);

    ServerAnswer::Lines lines = ServerAnswer::SplitLines(body);
    ServerAnswer::IsOk(lines);
    std::string build, fw, bird, jwt;
    ServerAnswer::TakeQueryBuild(lines, build, fw);
    ServerAnswer::TakeBuild(lines, bird);
    unsigned int serial = 0, recovery = 0;
    ServerAnswer::TakeRecoveryInfo(lines, &serial, &recovery);
    if (ServerAnswer::TakeDeviceJWT(lines, jwt) && std::count(jwt.begin(), jwt.end(), '.') < 2)
        abort();

    // A number read from a line is its leading digits, and only blanks or a
    // "\r" may follow them.
    for (std::string_view line : lines) {
        uint32_t number = 0;
        if (!ServerAnswer::ReadNumber(line, number)) continue;
        const size_t digits = line.find_first_not_of("0123456789");
        if (digits == 0 || (digits != std::string_view::npos && line.find_first_not_of(" \t\r", digits) != std::string_view::npos))
            abort();
        const std::string text(line.substr(0, digits));
        if (text.size() <= 19 && std::strtoull(text.c_str(), nullptr, 10) != number)
            abort();
    }

    UpdateServerRequest::BuildMap builds;
    ServerAnswer::TakeBuildList(lines, builds);
    auto sorted = UpdateServerRequest::SortBuildsByVersion(builds);
    if (sorted.size() != builds.size())
        abort();
    for (size_t i = 0; i + 1 < sorted.size(); ++i)
        if (UpdateServerRequest::_sortVersion(sorted[i + 1], sorted[i]))
            abort();

    size_t decoded = 0;
    auto bytes = base64_decode(body.data(), body.size(), &decoded);
    if (bytes && decoded > size / 4 * 3)
        abort();

    size_t encoded = 0;
    auto text = base64_encode(data, size, &encoded);
    auto back = base64_decode(text.get(), encoded, &decoded);
    if (!back || decoded != size || (size && memcmp(back.get(), data, size) != 0))
        abort();
    return 0;
}
