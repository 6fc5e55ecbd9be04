/*
 * Collects what an updater run reports and writes it as JSON lines. Each write adds the tags and a
 * UTC timestamp, dumps the object on one line and hands it to the write callback or to the FILE.
 * Error and warning text is kept as first lines in m_lines, and naming a failure code records how
 * many lines existed then; finish uses that position to pick the error message and turn the other
 * lines into warnings. Events and progress go out only when begin chose streaming, and finish
 * writes the result object, streaming any result items after its other fields.
 */
#include "JSON_Display.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace {

// A failure that no workflow named more closely.
constexpr const char* kGenericFailure = "command-failed";

std::string firstLine(const char* text) {
    std::string line = text;
    // find gives npos when there is no newline, and min clamps it to size so nothing is erased;
    // "a\nb" keeps "a".
    line.erase(std::min(line.find('\n'), line.size()));
    return line;
}

uint64_t nowMs() {
    using namespace std::chrono;
    // A steady clock for spacing progress lines, unaffected by changes to the wall clock.
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

JSON_Display::JSON_Display(FILE* out) : m_out(out) {}

JSON_Display::JSON_Display(std::function<void(std::string)> write) : m_write(std::move(write)) {}

std::string JSON_Display::Dump(const nlohmann::json& object) {
    // Indent -1 gives a single line; the replace handler puts U+FFFD in place of invalid UTF-8
    // instead of throwing.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string JSON_Display::Now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const time_t seconds = system_clock::to_time_t(now);
    // Milliseconds within the current second, e.g. a time ending in 12.345 s gives 345, printed as
    // ".345".
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char text[40];
    // strftime writes 19 characters for a four-digit year, and the rest of the 40-byte buffer
    // takes ".mmmZ" after them.
    const size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(ms));
    return text;
}

std::string JSON_Display::line(nlohmann::json object) const {
    // update overwrites same-named fields with the tags, and time is set last, so a "time" field
    // from the object or tags is replaced.
    object.update(m_tags);
    object["time"] = Now();
    return Dump(object);
}

void JSON_Display::write(nlohmann::json object) {
    std::string text = line(std::move(object));
    text += '\n';
    // The callback receives the whole line; otherwise it is flushed at once so a reader sees each
    // event as it happens.
    if (m_write) {
        m_write(std::move(text));
        return;
    }
    fwrite(text.data(), 1, text.size(), m_out);
    fflush(m_out);
}

void JSON_Display::result_items(const char* key, ResultItems items) {
    m_itemsKey = key;
    m_items = std::move(items);
}

void JSON_Display::begin(const char* command, bool streaming) {
    m_command = command;
    m_streaming = streaming;
}

void JSON_Display::error_message(const char* text) { m_lines.push_back({firstLine(text), false}); }

void JSON_Display::warning_message(const char* text) { m_lines.push_back({firstLine(text), true}); }

void JSON_Display::failure_code(const char* code) {
    // Only the first code counts; later calls keep both the code and its position.
    if (!m_errorCode.empty())
        return;
    m_errorCode = code;
    // With two lines recorded, m_codeAt is 2 and the message search in finish starts at index 2.
    m_codeAt = m_lines.size();
}

void JSON_Display::failure_recovered() {
    // Every line so far becomes a warning and the code is forgotten, so a later failure_code can
    // name a new one.
    for (Line& line : m_lines)
        line.warning = true;
    m_errorCode.clear();
    m_codeAt = 0;
}

void JSON_Display::result_field(const char* key, const nlohmann::json& value) { m_result[key] = value; }

void JSON_Display::event(const char* kind, const nlohmann::json& fields) {
    if (!m_streaming)
        return;
    nlohmann::json object = {{"schema", SCHEMA}, {"event", kind}};
    // Non-object fields are ignored; an object's fields may replace schema and event, since update
    // overwrites.
    if (fields.is_object())
        object.update(fields);
    write(std::move(object));
}

void JSON_Display::progress_step(unsigned block, unsigned blocks, uint64_t done, uint64_t total) {
    if (!m_streaming)
        return;
    const uint64_t now = nowMs();
    const bool last = done >= total;
    // The first line and any with done >= total always go out; otherwise a step within
    // PROGRESS_INTERVAL_MS of the last written one, e.g. 40 ms, is dropped.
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
    // Indexed by report.outcome, so the order must follow the outcome values.
    static const char* const kOutcome[] = {"verified", "not-back", "mismatch"};
    char serial[9];
    // Eight upper-case hex digits and the terminator fill the 9-byte buffer; 0x1A2B gives
    // "00001A2B".
    snprintf(serial, sizeof serial, "%08X", report.serial);
    const bool verified = report.outcome == VerifyReport::VERIFIED;
    nlohmann::json expected = {{"serial", serial}, {"version", report.expected_version}, {"build", report.expected_build}};
    if (!report.expected_model.empty())
        expected["model"] = report.expected_model;
    nlohmann::json fields = {
        {"serial", serial}, {"verified", verified}, {"outcome", kOutcome[report.outcome]}, {"expected", expected}};
    // A device that did not come back has no running identity to report.
    if (report.outcome != VerifyReport::NOT_BACK) {
        char running[9];
        snprintf(running, sizeof running, "%08X", report.running_serial);
        fields["running"] = {
            {"serial", running}, {"model", report.model}, {"version", report.version}, {"build", report.build}};
    }
    event("verify", fields);
    m_result["verified"] = verified;
    // Going through failure_code and error_message lets finish report this like any other failure:
    // code "verify-failed" unless one was named earlier, message from the report's first line.
    if (!verified) {
        failure_code("verify-failed");
        error_message(report.Text().c_str());
    }
}

bool JSON_Display::finish(bool succeeded) {
    // ok needs both the caller's success and no named failure code.
    const bool ok = succeeded && m_errorCode.empty();
    nlohmann::json object = {{"schema", SCHEMA}};
    if (m_streaming)
        object["event"] = "result";
    object["command"] = m_command;
    // Result fields can replace command but not ok, which is set afterwards.
    object.update(m_result);
    object["ok"] = ok;
    // Lines some step showed besides the failure (or in a run that went
    // well) are warnings; the message is the line of the failure the code names.
    size_t message = m_lines.size();
    // E.g. lines [error A, warning B, error C] with m_codeAt 1: the first pass picks C (index 2),
    // and A and B become warnings.
    if (!ok) {
        // First pass: the first error line at or after the code's position, or from 0 when no code
        // was named.
        for (size_t i = m_errorCode.empty() ? 0 : m_codeAt; i < m_lines.size() && message == m_lines.size(); ++i)
            if (!m_lines[i].warning)
                message = i;
        // Only if that finds none: the last error line before the position, scanning backwards;
        // min keeps the start within the lines.
        for (size_t i = std::min(m_codeAt, m_lines.size()); i-- > 0 && message == m_lines.size();)
            if (!m_lines[i].warning)
                message = i;
    }
    nlohmann::json warnings = nlohmann::json::array();
    // A given "warnings" array is kept, and the line warnings are appended after its entries.
    if (auto given = m_result.find("warnings"); given != m_result.end() && given->is_array())
        warnings = *given;
    // Lines before the message count as warnings even if they were errors; error lines after it
    // are left out. When ok, message equals the size, so every line is a warning.
    for (size_t i = 0; i < m_lines.size(); ++i)
        if (m_lines[i].warning || i < message)
            warnings.push_back(m_lines[i].text);
    object["warnings"] = warnings;
    if (!ok) {
        // The message stays empty when no error line was recorded.
        object["error"] = {{"code", m_errorCode.empty() ? kGenericFailure : m_errorCode},
                           {"message", message < m_lines.size() ? m_lines[message].text : std::string()}};
    }
    if (!m_items) {
        write(std::move(object));
        return ok;
    }
    // The list goes out an element at a time: the object's own fields first,
    // then the list as its last field.
    object.erase(m_itemsKey);
    std::string text = line(std::move(object));
    // Drops the closing brace so the list can follow as the last field: {"ok":true} becomes
    // {"ok":true,"items":[.
    text.pop_back();
    text += "," + Dump(m_itemsKey) + ":[";
    // With a callback the whole line is built in memory and handed over as one string; with a FILE
    // each element is written as it is produced.
    if (m_write) {
        bool first = true;
        m_items([&](const nlohmann::json& item) {
            text += (first ? "" : ",") + Dump(item);
            first = false;
        });
        m_write(text + "]}\n");
        return ok;
    }
    fwrite(text.data(), 1, text.size(), m_out);
    bool first = true;
    m_items([&](const nlohmann::json& item) {
        const std::string element = (first ? "" : ",") + Dump(item);
        first = false;
        fwrite(element.data(), 1, element.size(), m_out);
    });
    // Closes the list, the object and the line in one write, then flushes so the result reaches
    // the reader at once.
    fputs("]}\n", m_out);
    fflush(m_out);
    return ok;
}
