/*
 * Parses the update server's text answers into values. SplitLines breaks a body into views, IsOk
 * checks the first line, and each Take function reads the lines after it into the caller's
 * outputs. The views point into the body the caller passed, so that body must outlive the Lines.
 * Answers with "\r\n" endings leave a "\r" on each line, which cutAtLineEnd, the delimiters given
 * to tokens, ReadNumber and strtoul each skip in their own way.
 */
#include "ServerAnswer.h"

#include <cstdlib>

#include "Log.h"

namespace ServerAnswer {

namespace {

// Splits at any of the delimiters, dropping empty fields.
std::vector<std::string_view> tokens(std::string_view text, std::string_view delimiters) {
    // Each pass skips a run of delimiters and takes the field up to the next delimiter. So
    // tokens("a;;b;", ";") gives "a" and "b", and text made only of delimiters gives nothing.
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = text.find_first_not_of(delimiters, pos);
        if (start == std::string_view::npos)
            break;
        size_t end = text.find_first_of(delimiters, start);
        if (end == std::string_view::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        pos = end;
    }
    return out;
}

// Cuts at the first "\r" or "\n"; text with neither is returned whole.
std::string_view cutAtLineEnd(std::string_view text) { return text.substr(0, text.find_first_of("\r\n")); }

// The %.*s precision must be an int, so the size is narrowed for it.
int width(std::string_view text) { return static_cast<int>(text.size()); }

std::string_view lineOrEmpty(const Lines& lines, size_t index) {
    return index < lines.size() ? lines[index] : std::string_view();
}

}  // namespace

Lines SplitLines(std::string_view body) { return tokens(body, "\n"); }

bool ReadNumber(std::string_view text, uint32_t& value) {
    size_t digits = 0;
    uint64_t number = 0;
    // The number is kept in 64 bits and checked after each digit, so it can pass UINT32_MAX by at
    // most one digit before false is returned. "4294967296" fails at its last digit.
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        number = number * 10 + static_cast<uint64_t>(text[digits] - '0');
        if (number > UINT32_MAX)
            return false;
    }
    // Only "\r", blanks and tabs may follow the digits. "42\r" gives 42, while "42x" and "" give
    // false; on false, value is left untouched.
    if (digits == 0 || text.find_first_not_of("\r \t", digits) != std::string_view::npos)
        return false;
    value = static_cast<uint32_t>(number);
    return true;
}

bool IsOk(const Lines& lines) { return !lines.empty() && lines[0].substr(0, 2) == "ok"; }

void TakeQueryBuild(const Lines& lines, std::string& build, std::string& fw) {
    // build is copied whole, while fw is cut at its line end.
    if (lines.size() > 1)
        build = std::string(lines[1]);
    if (lines.size() > 2)
        fw = std::string(cutAtLineEnd(lines[2]));
}

void TakeBuild(const Lines& lines, std::string& data) {
    // data is cleared first, so an answer with only the "ok" line leaves it empty.
    data.clear();
    if (lines.size() > 1)
        data = std::string(lines[1]);
}

void TakeBuildList(const Lines& lines, std::map<std::string, std::string>& builds) {
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.size() < 3)
            continue;
        // The view is not NUL-terminated, so its width bounds the printed text.
        Log::log(DEBUG_ServerComm, "%s processing entry: [%.*s]\n", "GetBuildList", width(line), line.data());
        // Fields are split at ";" and at line ends. "b1;1.2.3\r" gives build "b1" with version
        // "1.2.3", and "b1" alone gives an empty version. emplace keeps the first entry when a
        // build name repeats.
        auto fields = tokens(line, ";\r\n");
        // A line made only of separators names no build.
        if (fields.empty())
            continue;
        std::string build(fields[0]);
        std::string version(fields.size() > 1 ? fields[1] : std::string_view());
        builds.emplace(build, version);
        Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", build.c_str(), version.c_str());
    }
}

void TakeRecoveryInfo(const Lines& lines, unsigned int* serial, unsigned int* build) {
    // Absent lines become empty strings so that the log below can print all three.
    std::string second(lineOrEmpty(lines, 1));
    std::string third(lineOrEmpty(lines, 2));
    if (lines.size() > 1 && serial)
        *serial = static_cast<unsigned int>(strtoul(second.c_str(), nullptr, 16));
    if (lines.size() > 2 && build)
        *build = static_cast<unsigned int>(strtoul(third.c_str(), nullptr, 0));
    std::string first(lineOrEmpty(lines, 0));
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", first.c_str(), second.c_str(),
             third.c_str());
}

bool TakeDeviceJWT(const Lines& lines, std::string& jwt) {
    if (lines.size() < 2 || lines[1].size() < 3)
        return false;
    std::string_view line = lines[1];
    Log::log(DEBUG_ServerComm, "%s processing entry: [%.*s]\n", "GetDeviceJWT", width(line), line.data());
    // The token needs two dots. The third part runs to the line end and keeps any further dots.
    size_t firstDot = line.find('.');
    if (firstDot == std::string_view::npos)
        return false;
    size_t secondDot = line.find('.', firstDot + 1);
    if (secondDot == std::string_view::npos)
        return false;
    std::string_view header = line.substr(0, firstDot);
    std::string_view payload = line.substr(firstDot + 1, secondDot - firstDot - 1);
    std::string_view signature = cutAtLineEnd(line.substr(secondDot + 1));
    // Each part needs at least 2 characters. "ab.cd.ef\r" gives "ab.cd.ef", while "a.bc.de" gives
    // false and leaves jwt unchanged.
    if (header.size() < 2 || payload.size() < 2 || signature.size() < 2)
        return false;
    jwt = std::string(header) + "." + std::string(payload) + "." + std::string(signature);
    return true;
}

}  // namespace ServerAnswer
