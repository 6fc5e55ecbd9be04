/*
 * Client calls to the update server. Each public call builds its parameter map and runs request(),
 * which does the GET, requires status 200 and a first line of "ok", then hands the lines to a
 * lambda that calls the matching ServerAnswer Take function. The outcome of the latest call on the
 * calling thread is kept in t_lastFailure, which LastFailure returns. Build lists can be ordered
 * newest first by SortBuildsByVersion, which compares three-part versions through versionKey.
 */
#include "UpdateServerRequest.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>

#include "HTTPRequest.h"
#include "Log.h"
#include "ServerAnswer.h"

namespace {

using Parameters = std::map<std::string, std::string>;
using Failure = UpdateServerRequest::Failure;

// Each thread keeps the outcome of its own latest request.
thread_local Failure t_lastFailure;

// Transport, and any value not listed, falls through to Transport.
Failure::Kind failureKind(HTTPError::Kind kind) {
    switch (kind) {
    case HTTPError::Kind::UntrustedCertificate: return Failure::Kind::UntrustedCertificate;
    case HTTPError::Kind::AnswerTooLarge: return Failure::Kind::AnswerTooLarge;
    case HTTPError::Kind::Transport: break;
    }
    return Failure::Kind::Transport;
}

std::string serialText(unsigned int serial) {
    char text[16];
    // Eight upper-case hex digits with leading zeros: 255 becomes "000000FF".
    snprintf(text, sizeof(text), "%08X", serial);
    return text;
}

// Runs the common course of a request: GET, status 200, first line "ok".
// On success the lines of the body are handed to take, whose result is returned.
template <typename Take>
bool request(const char* name, const char* url, Parameters& parameters, Take take) {
    // A null url selects DEFAULT_URL.
    if (!url)
        url = UpdateServerRequest::DEFAULT_URL;
    // Refused is recorded first. A non-200 status, a first line other than "ok" or a take that
    // returns false all leave it in place; only full success clears it.
    t_lastFailure = Failure{Failure::Kind::Refused, ""};
    try {
        HTTPResponse response = HTTPRequest::GET(url, parameters);
        if (response.get_status() != 200) {
            // ping logs under "PING" rather than under its own name.
            if (std::string(name) == "ping")
                Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(response.get_status()),
                         response.get_response());
            else
                Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, static_cast<int>(response.get_status()),
                         response.get_response());
            return false;
        }
        // The lines are views into response.body(), so they are used only while response lives in
        // this block.
        ServerAnswer::Lines lines = ServerAnswer::SplitLines(response.body());
        if (!ServerAnswer::IsOk(lines)) {
            Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name, response.get_request());
            return false;
        }
        if (!take(lines))
            return false;
        t_lastFailure = Failure{};
        return true;
    } catch (const HTTPError& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        if (!e.detail().empty())
            Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.detail().c_str());
        t_lastFailure = Failure{failureKind(e.kind()), e.detail()};
        return false;
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        t_lastFailure = Failure{Failure::Kind::Transport, ""};
        return false;
    }
}

// The three parts of a version, each modulo 256, or nothing when it is not
// three numbers.
std::optional<std::array<uint8_t, 3>> versionKey(const std::string& version) {
    // SplitVorlestanVersion returns no parts unless there are exactly three.
    std::vector<std::string> parts = UpdateServerRequest::SplitVorlestanVersion(version);
    if (parts.size() != 3)
        return std::nullopt;
    std::array<uint8_t, 3> key{};
    try {
        // std::stoi reads leading digits and ignores what follows, and each part keeps only its
        // low 8 bits: "1.2.300" gives {1, 2, 44}. A part with no leading digits, or one too large
        // for int, throws and gives nothing.
        for (size_t i = 0; i < 3; ++i)
            key[i] = static_cast<uint8_t>(std::stoi(parts[i]) & 0xFF);
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", e.what());
        return std::nullopt;
    }
    return key;
}

}  // namespace

const UpdateServerRequest::Failure& UpdateServerRequest::LastFailure() { return t_lastFailure; }

bool UpdateServerRequest::ping(const char* url) {
    // ping accepts any "ok" answer without reading its lines.
    Parameters parameters{{"op", "hi"}, {"rv", "2"}};
    return request("ping", url, parameters, [](const ServerAnswer::Lines&) { return true; });
}

bool UpdateServerRequest::QueryBuild(unsigned int serial, std::string& build, std::string& fw, const char* url) {
    Parameters parameters{{"op", "qu"}, {"sn", serialText(serial)}};
    return request("QueryBuild", url, parameters, [&](const ServerAnswer::Lines& lines) {
        ServerAnswer::TakeQueryBuild(lines, build, fw);
        return true;
    });
}

bool UpdateServerRequest::GetBuild(unsigned int serial, const char* fw, const char* build, std::string& data,
                                   const char* url, bool no_cal) {
    // A null fw or build is sent as an empty value.
    Parameters parameters{{"bld", build ? build : ""},
                          {"fw", fw ? fw : ""},
                          {"no_cal", no_cal ? "true" : "false"},
                          {"op", "bird"},
                          {"sn", serialText(serial)}};
    return request("GetBuild", url, parameters, [&](const ServerAnswer::Lines& lines) {
        ServerAnswer::TakeBuild(lines, data);
        return true;
    });
}

bool UpdateServerRequest::GetBuildList(unsigned int serial, BuildMap& builds, const char* url) {
    // builds is cleared first, so it is empty after any failure.
    builds.clear();
    Parameters parameters{{"op", "builds"}, {"sn", serialText(serial)}};
    return request("GetBuildList", url, parameters, [&](const ServerAnswer::Lines& lines) {
        ServerAnswer::TakeBuildList(lines, builds);
        return true;
    });
}

bool UpdateServerRequest::GetRecoveryInfo(const unsigned int* id, unsigned int* serial, unsigned int* build,
                                          const char* url) {
    // id must point to four words. A null id fails at once, without a request and without touching
    // LastFailure.
    if (!id)
        return false;
    char fingerprint[64];
    // "%%20" prints a literal "%20", and BuildURL does not escape it. The four 8-digit hex words
    // therefore reach the server separated by encoded blanks, 41 characters that fit the 64-byte
    // buffer.
    snprintf(fingerprint, sizeof(fingerprint), "%08X%%20%08X%%20%08X%%20%08X", id[0], id[1], id[2], id[3]);
    Parameters parameters{{"brief", "true"}, {"fp", fingerprint}, {"op", "fix"}};
    return request("GetRecoveryInfo", url, parameters, [&](const ServerAnswer::Lines& lines) {
        ServerAnswer::TakeRecoveryInfo(lines, serial, build);
        return true;
    });
}

bool UpdateServerRequest::GetDeviceJWT(unsigned int serial, std::string& jwt, const char* url) {
    Parameters parameters{{"json", "false"}, {"op", "ent_jwt"}, {"sn", serialText(serial)}};
    // Only here can take fail. An "ok" answer without a well-formed token returns false and leaves
    // LastFailure as Refused.
    return request("GetDeviceJWT", url, parameters,
                   [&](const ServerAnswer::Lines& lines) { return ServerAnswer::TakeDeviceJWT(lines, jwt); });
}

std::vector<std::string> UpdateServerRequest::SplitVorlestanVersion(std::string version) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = version.find('.', start);
        if (dot == std::string::npos) {
            parts.push_back(version.substr(start));
            break;
        }
        parts.push_back(version.substr(start, dot - start));
        start = dot + 1;
    }
    if (parts.size() != 3)
        parts.clear();
    return parts;
}

bool UpdateServerRequest::_sortVersion(const BuildVersion& a, const BuildVersion& b) {
    // Versions that are not three numbers rank below every valid one and equal
    // among themselves, which keeps the ordering a strict weak ordering.
    auto ka = versionKey(a.second);
    auto kb = versionKey(b.second);
    if (!ka || !kb)
        return ka.has_value() && !kb.has_value();
    // std::array compares part by part, and > puts the higher version first. SortBuildsByVersion
    // therefore lists the newest first and invalid versions last.
    return *ka > *kb;
}

std::vector<UpdateServerRequest::BuildVersion> UpdateServerRequest::SortBuildsByVersion(const BuildMap& builds) {
    std::vector<BuildVersion> sorted(builds.begin(), builds.end());
    // std::sort is not stable, so builds with equal keys may come out in any order.
    std::sort(sorted.begin(), sorted.end(), _sortVersion);
    return sorted;
}
