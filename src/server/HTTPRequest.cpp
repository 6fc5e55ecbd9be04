#include "HTTPRequest.h"

#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "Log.h"

HTTPResponse::HTTPResponse(const char* request) : m_request(request ? request : "") {}

bool HTTPResponse::process(const char* data, unsigned long length) {
    if (m_tooLarge || length > HTTPRequest::MAX_RESPONSE_BYTES - m_response.size()) {
        m_tooLarge = true;
        return false;
    }
    m_response.append(data, length);
    return true;
}

unsigned long _rcv_data(void* data, unsigned long size, unsigned long count, void* response) {
    unsigned long total = size * count;
    // The chunk is not NUL-terminated: never print past its end.
    int shown = total < 100 ? static_cast<int>(total) : 100;
    Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.*s]\n", static_cast<int>(size),
             static_cast<int>(count), static_cast<unsigned>(reinterpret_cast<uintptr_t>(response)), shown,
             static_cast<const char*>(data));
    if (!static_cast<HTTPResponse*>(response)->process(static_cast<const char*>(data), total)) {
        Log::log(DEBUG_ServerComm, "rcv_data returns 0: answer larger than %lu bytes\n",
                 HTTPRequest::MAX_RESPONSE_BYTES);
        return 0;
    }
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(total));
    return total;
}

std::string HTTPRequest::BuildURL(const char* url, const std::map<std::string, std::string>& parameters) {
    std::string request = url ? url : "";
    if (!parameters.empty())
        request += "?";
    for (const auto& [name, value] : parameters)
        request += name + "=" + value + "&";
    return request;
}

namespace {

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// A positive number of seconds from the environment, else the default.
long secondsFromEnv(const char* name, long fallback) {
    const char* text = getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    return (*end == '\0' && value > 0) ? value : fallback;
}

CURLcode configure(CURL* handle, HTTPResponse& response, char* errorText) {
    using Callback = unsigned long (*)(void*, unsigned long, unsigned long, void*);
    CURLcode rc = curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, static_cast<Callback>(_rcv_data));
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_URL, response.get_request());
    // The server delivers firmware: its certificate and name are always checked.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYSTATUS, 0L);
    const char* bundle = getenv(HTTPRequest::CA_BUNDLE_ENV);
    if (rc == CURLE_OK && bundle && *bundle)
        rc = curl_easy_setopt(handle, CURLOPT_CAINFO, bundle);
    // A dead or silent server must end in an error, not hang the tool.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, HTTPRequest::CONNECT_TIMEOUT_SECONDS);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                              secondsFromEnv(HTTPRequest::STALL_SECONDS_ENV, HTTPRequest::STALL_SECONDS));
    // Bytes that keep coming must not hold the tool for ever either.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_TIMEOUT,
                              secondsFromEnv(HTTPRequest::TOTAL_SECONDS_ENV, HTTPRequest::TOTAL_SECONDS));
    // An announced length past the cap is refused before any byte is kept;
    // the write callback bounds answers of unannounced length.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                              static_cast<curl_off_t>(HTTPRequest::MAX_RESPONSE_BYTES));
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    return rc;
}

[[noreturn]] void fail(CURLcode rc, const HTTPResponse& response, const char* errorText) {
    if (response.too_large() || rc == CURLE_FILESIZE_EXCEEDED)
        throw HTTPError(HTTPError::Kind::AnswerTooLarge,
                        "Answer larger than " + std::to_string(HTTPRequest::MAX_RESPONSE_BYTES) + " bytes",
                        errorText);
    throw HTTPError(rc == CURLE_PEER_FAILED_VERIFICATION ? HTTPError::Kind::UntrustedCertificate
                                                          : HTTPError::Kind::Transport,
                    curl_easy_strerror(rc), errorText);
}

// libcurl starts once per process, before any handle: a handle made first
// starts it on the spot, and two threads doing that at once (a fleet run's
// workers) race inside it.
void startCurl() {
    static std::once_flag started;
    std::call_once(started, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HTTPResponse HTTPRequest::GET(const char* url, std::map<std::string, std::string>& parameters) {
    startCurl();
    std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
    HTTPResponse response(BuildURL(url, parameters).c_str());
    if (!handle)
        throw std::runtime_error("Could not create curl instance");

    char errorText[CURL_ERROR_SIZE] = "";
    CURLcode rc = configure(handle.get(), response, errorText);
    if (rc == CURLE_OK) {
        Log::log(DEBUG_ServerComm, "GET(%s)\n", response.get_request());
        rc = curl_easy_perform(handle.get());
    }
    long status = 0;
    if (rc == CURLE_OK)
        rc = curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK)
        fail(rc, response, errorText);
    response.set_status(status);
    return response;
}
