#pragma once
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

// One answer of the update server: the URL asked for, the HTTP status (0
// until a transfer completed) and the body as it arrived.
class HTTPResponse {
public:
    explicit HTTPResponse(const char* request);

    const char* get_request() const { return m_request.c_str(); }
    long get_status() const { return m_status; }
    // Writable so that callers can split the body in place.
    char* get_response() { return m_response.data(); }
    const std::string& body() const { return m_response; }

    void set_status(long status) { m_status = status; }
    // Appends the bytes unless the body would grow past
    // HTTPRequest::MAX_RESPONSE_BYTES; then nothing is kept and false is
    // returned, and the answer counts as too large.
    bool process(const char* data, unsigned long length);
    bool too_large() const { return m_tooLarge; }

private:
    std::string m_request;
    long m_status = 0;
    std::string m_response;
    bool m_tooLarge = false;
};

// A transfer that failed. what() is libcurl's text for its code, or ours for
// an answer past the size cap; detail() is libcurl's own account of this
// failure (for example the certificate problem), empty when it gave none.
class HTTPError : public std::runtime_error {
public:
    enum class Kind {
        Transport,             // connection, time-out, protocol and the like
        UntrustedCertificate,  // the server's certificate failed verification
        AnswerTooLarge,        // the answer passed MAX_RESPONSE_BYTES
    };
    HTTPError(Kind kind, const std::string& what, std::string detail)
        : std::runtime_error(what), m_kind(kind), m_detail(std::move(detail)) {}
    Kind kind() const { return m_kind; }
    const std::string& detail() const { return m_detail; }

private:
    Kind m_kind;
    std::string m_detail;
};

class HTTPRequest {
public:
    // Environment variable naming a PEM file of certificate authorities to
    // trust instead of the built-in bundle (a private server, a test).
    static constexpr const char* CA_BUNDLE_ENV = "UPDATER_CA_BUNDLE";
    // Environment variable overriding how many seconds a transfer may stall
    // below 1 byte per second before it is abandoned.
    static constexpr const char* STALL_SECONDS_ENV = "UPDATER_HTTP_STALL_SECONDS";
    // Environment variable overriding how many seconds one request may take in
    // all, so that a server dripping bytes just above the stall rate cannot
    // hold the tool for ever.
    static constexpr const char* TOTAL_SECONDS_ENV = "UPDATER_HTTP_TOTAL_SECONDS";
    static constexpr long CONNECT_TIMEOUT_SECONDS = 30;
    static constexpr long STALL_SECONDS = 60;
    static constexpr long TOTAL_SECONDS = 10 * 60;
    // The largest answer kept. The largest real answer is a base64 BIRD file
    // of a few MiB; anything far past that is a fault and must not exhaust memory.
    static constexpr unsigned long MAX_RESPONSE_BYTES = 64ul * 1024 * 1024;

    // Blocking GET of url with the parameters appended unescaped in map order,
    // each followed by "&". Throws HTTPError on a transport failure, a
    // certificate that is not trusted or an answer past MAX_RESPONSE_BYTES;
    // any HTTP status is returned, not thrown.
    static HTTPResponse GET(const char* url, std::map<std::string, std::string>& parameters);

    static std::string BuildURL(const char* url, const std::map<std::string, std::string>& parameters);
};

// libcurl write callback: appends the chunk to the HTTPResponse; refuses it
// (which ends the transfer) when the answer would pass the size cap.
unsigned long _rcv_data(void* data, unsigned long size, unsigned long count, void* response);
