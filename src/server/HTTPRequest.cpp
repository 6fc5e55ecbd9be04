#include "HTTPRequest.h"

#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "Log.h"

HTTPResponse::HTTPResponse(const char* request) : m_request(request ? request : "") {}

void HTTPResponse::process(const char* data, unsigned long length) { m_response.append(data, length); }

unsigned long _rcv_data(void* data, unsigned long size, unsigned long count, void* response) {
    unsigned long total = size * count;
    // The chunk is not NUL-terminated: never print past its end.
    int shown = total < 100 ? static_cast<int>(total) : 100;
    Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.*s]\n", static_cast<int>(size),
             static_cast<int>(count), static_cast<unsigned>(reinterpret_cast<uintptr_t>(response)), shown,
             static_cast<const char*>(data));
    static_cast<HTTPResponse*>(response)->process(static_cast<const char*>(data), total);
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

long stallSeconds() {
    const char* text = getenv(HTTPRequest::STALL_SECONDS_ENV);
    if (!text || !*text)
        return HTTPRequest::STALL_SECONDS;
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    return (*end == '\0' && value > 0) ? value : HTTPRequest::STALL_SECONDS;
}

CURLcode configure(CURL* handle, HTTPResponse& response) {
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
        rc = curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stallSeconds());
    return rc;
}

}  // namespace

HTTPResponse HTTPRequest::GET(const char* url, std::map<std::string, std::string>& parameters) {
    std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
    HTTPResponse response(BuildURL(url, parameters).c_str());
    if (!handle)
        throw std::runtime_error("Could not create curl instance");

    CURLcode rc = configure(handle.get(), response);
    if (rc == CURLE_OK) {
        Log::log(DEBUG_ServerComm, "GET(%s)\n", response.get_request());
        rc = curl_easy_perform(handle.get());
    }
    long status = 0;
    if (rc == CURLE_OK)
        rc = curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK)
        throw std::runtime_error(curl_easy_strerror(rc));
    response.set_status(status);
    return response;
}
