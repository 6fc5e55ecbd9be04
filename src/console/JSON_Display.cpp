#include "JSON_Display.h"

#include <algorithm>
#include <chrono>

namespace {

// A failure that no workflow named more closely.
constexpr const char* kGenericFailure = "command-failed";

uint64_t nowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

JSON_Display::JSON_Display(FILE* out) : m_out(out) {}

JSON_Display::JSON_Display(std::function<void(std::string)> write) : m_write(std::move(write)) {}

std::string JSON_Display::Dump(const nlohmann::json& object) {
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void JSON_Display::write(nlohmann::json object) {
    object.update(m_tags);
    std::string line = Dump(object);
    line += '\n';
    if (m_write) {
        m_write(std::move(line));
        return;
    }
    fwrite(line.data(), 1, line.size(), m_out);
    fflush(m_out);
}

void JSON_Display::begin(const char* command, bool streaming) {
    m_command = command;
    m_streaming = streaming;
}

void JSON_Display::error_message(const char* text) {
    // The first line says what went wrong; later ones follow from it.
    if (m_errorMessage.empty()) {
        m_errorMessage = text;
        m_errorMessage.erase(std::min(m_errorMessage.find('\n'), m_errorMessage.size()));
    }
}

void JSON_Display::failure_code(const char* code) {
    if (m_errorCode.empty())
        m_errorCode = code;
}

void JSON_Display::result_field(const char* key, const nlohmann::json& value) { m_result[key] = value; }

void JSON_Display::event(const char* kind, const nlohmann::json& fields) {
    if (!m_streaming)
        return;
    nlohmann::json object = {{"schema", SCHEMA}, {"event", kind}};
    if (fields.is_object())
        object.update(fields);
    write(std::move(object));
}

void JSON_Display::progress_step(unsigned block, unsigned blocks, uint64_t done, uint64_t total) {
    if (!m_streaming)
        return;
    const uint64_t now = nowMs();
    const bool last = done >= total;
    if (m_progressShown && !last && now - m_lastProgressMs < PROGRESS_INTERVAL_MS)
        return;
    m_progressShown = true;
    m_lastProgressMs = now;
    write({{"schema", SCHEMA},
           {"event", "progress"},
           {"block", block},
           {"blocks", blocks},
           {"bytesDone", done},
           {"bytesTotal", total}});
}

void JSON_Display::verify_result(const VerifyReport& report) {
    static const char* const kOutcome[] = {"verified", "not-back", "mismatch"};
    char serial[9];
    snprintf(serial, sizeof serial, "%08X", report.serial);
    const bool verified = report.outcome == VerifyReport::VERIFIED;
    nlohmann::json fields = {{"serial", serial},
                             {"verified", verified},
                             {"outcome", kOutcome[report.outcome]},
                             {"expected", {{"version", report.expected_version}, {"build", report.expected_build}}}};
    if (report.outcome != VerifyReport::NOT_BACK)
        fields["running"] = {{"version", report.version}, {"build", report.build}};
    event("verify", fields);
    m_result["verified"] = verified;
    if (!verified) {
        failure_code("verify-failed");
        error_message(report.Text().c_str());
    }
}

bool JSON_Display::finish(bool succeeded) {
    const bool ok = succeeded && m_errorCode.empty();
    nlohmann::json object = {{"schema", SCHEMA}};
    if (m_streaming)
        object["event"] = "result";
    object["command"] = m_command;
    object.update(m_result);
    object["ok"] = ok;
    if (!ok) {
        object["error"] = {{"code", m_errorCode.empty() ? kGenericFailure : m_errorCode},
                           {"message", m_errorMessage}};
    }
    write(std::move(object));
    return ok;
}
