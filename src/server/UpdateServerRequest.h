#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

// Client of the update server's query interface. Every request returns true
// only when the status was 200, the answer began with "ok" and could be taken.
// A null url means DEFAULT_URL.
class UpdateServerRequest {
public:
    static constexpr const char* DEFAULT_HOST = "update.quenmark.com";
    static constexpr const char* DEFAULT_URL = "http://update.quenmark.com/cgi/u";
    static constexpr const char* DEFAULT_HTTPS_URL = "https://update.quenmark.com/cgi/u";

    using BuildMap = std::map<std::string, std::string>;
    using BuildVersion = std::pair<std::string, std::string>;

    // Why a request failed, for the causes a user can act on.
    struct Failure {
        enum class Kind {
            None,
            Transport,             // no answer: connection, time-out and the like
            UntrustedCertificate,  // the server's certificate failed verification
            AnswerTooLarge,        // the answer passed the transport's size cap
            Refused,               // an answer came but was not a usable one
        };
        Kind kind = Kind::None;
        std::string detail;  // the transport's own words, when it gave any
    };
    // The failure of the calling thread's last request (Kind::None after a
    // success). Per thread, so the download worker's requests do not mix
    // with the main thread's.
    static const Failure& LastFailure();

    static bool ping(const char* url);
    static bool QueryBuild(unsigned int serial, std::string& build, std::string& fw, const char* url);
    static bool GetBuild(unsigned int serial, const char* fw, const char* build, std::string& data, const char* url,
                         bool no_cal);
    // The map is cleared first, also when the request fails.
    static bool GetBuildList(unsigned int serial, BuildMap& builds, const char* url);
    // id points to the four words of the boot-ROM identifier.
    static bool GetRecoveryInfo(const unsigned int* id, unsigned int* serial, unsigned int* build, const char* url);
    static bool GetDeviceJWT(unsigned int serial, std::string& jwt, const char* url);

    // Newest version first; versions that are not three numbers go last.
    static std::vector<BuildVersion> SortBuildsByVersion(const BuildMap& builds);
    // The three dot-separated parts, or nothing when there are not exactly three.
    static std::vector<std::string> SplitVorlestanVersion(std::string version);
    // True when a's version is strictly newer than b's (each part taken modulo 256).
    static bool _sortVersion(const BuildVersion& a, const BuildVersion& b);
};
