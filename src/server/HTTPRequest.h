#pragma once
#include <map>
#include <string>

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
    void process(const char* data, unsigned long length);

private:
    std::string m_request;
    long m_status = 0;
    std::string m_response;
};

class HTTPRequest {
public:
    // Environment variable naming a PEM file of certificate authorities to
    // trust instead of the built-in bundle (a private server, a test).
    static constexpr const char* CA_BUNDLE_ENV = "UPDATER_CA_BUNDLE";
    // Environment variable overriding how many seconds a transfer may stall
    // below 1 byte per second before it is abandoned.
    static constexpr const char* STALL_SECONDS_ENV = "UPDATER_HTTP_STALL_SECONDS";
    static constexpr long CONNECT_TIMEOUT_SECONDS = 30;
    static constexpr long STALL_SECONDS = 60;

    // Blocking GET of url with the parameters appended unescaped in map order,
    // each followed by "&". Throws std::runtime_error with libcurl's text on a
    // transport failure; any HTTP status is returned, not thrown.
    static HTTPResponse GET(const char* url, std::map<std::string, std::string>& parameters);

    static std::string BuildURL(const char* url, const std::map<std::string, std::string>& parameters);
};

// libcurl write callback: appends the chunk to the HTTPResponse.
unsigned long _rcv_data(void* data, unsigned long size, unsigned long count, void* response);
