#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Decoding of the update server's text answers, apart from the transport so
// that it can be tested and fuzzed on plain bodies. Views point into the body.
namespace ServerAnswer {

using Lines = std::vector<std::string_view>;

// Lines split at "\n" with empty lines dropped; a "\r" stays in its line.
Lines SplitLines(std::string_view body);

// A decimal number of an answer line: its leading digits, followed by nothing
// but "\r" and blanks (servers that end lines with "\r\n"). False for any
// other text or a value past 32 bits.
bool ReadNumber(std::string_view text, uint32_t& value);

// The first line begins with "ok" (nothing after it is compared).
bool IsOk(const Lines& lines);

// Each takes the lines after "ok"; outputs whose line is absent stay as they are.
void TakeQueryBuild(const Lines& lines, std::string& build, std::string& fw);
void TakeBuild(const Lines& lines, std::string& data);
void TakeBuildList(const Lines& lines, std::map<std::string, std::string>& builds);
void TakeRecoveryInfo(const Lines& lines, unsigned int* serial, unsigned int* build);
bool TakeDeviceJWT(const Lines& lines, std::string& jwt);

}  // namespace ServerAnswer
