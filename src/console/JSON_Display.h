#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "UpdaterDisplayInterface.h"

// Machine-readable output: nothing of the human text reaches standard
// output. A short command ends in one object; a long command (streaming)
// writes one line per event as it happens and ends with its result line.
class JSON_Display : public UpdaterDisplayInterface {
public:
    static constexpr int SCHEMA = 1;
    // Progress lines are written at most this often, besides a block's last.
    static constexpr uint64_t PROGRESS_INTERVAL_MS = 100;

    explicit JSON_Display(FILE* out);
    // Hands each finished line (with its line end) to write instead, for a
    // caller that brings several displays' lines to one writer.
    explicit JSON_Display(std::function<void(std::string)> write);

    // A field every object written from now on carries (a fleet run's serial).
    void tag(const char* key, const nlohmann::json& value) { m_tags[key] = value; }

    // Names the command the result object reports; streaming sends events.
    void begin(const char* command, bool streaming);
    // Writes the result object: ok unless a failure code was named or the
    // run did not succeed. Returns whether it said ok.
    bool finish(bool succeeded);

    // The moment of a line: RFC 3339, UTC, milliseconds.
    static std::string Now();

    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char* text) override;
    void warning_message(const char* text) override;
    void failure_recovered() override;
    void result_field(const char* key, const nlohmann::json& value) override;
    void result_items(const char* key, ResultItems items) override;
    void event(const char* kind, const nlohmann::json& fields) override;
    void progress_step(unsigned block, unsigned blocks, uint64_t done, uint64_t total) override;
    // A verify event, and "verified" in the result; a failed check fails the run.
    void verify_result(const VerifyReport& report) override;

    // Any bytes may arrive in a device name or path: invalid UTF-8 is
    // replaced rather than written raw.
    static std::string Dump(const nlohmann::json& object);

protected:
    void failure_code(const char* code) override;

private:
    void write(nlohmann::json object);
    // The object as one line, with the tags and the time, without its end.
    std::string line(nlohmann::json object) const;

    FILE* m_out = nullptr;
    std::function<void(std::string)> m_write;
    nlohmann::json m_tags = nlohmann::json::object();
    std::string m_command = "none";
    bool m_streaming = false;
    nlohmann::json m_result = nlohmann::json::object();
    std::string m_itemsKey;
    ResultItems m_items;
    // Every error line and warning in order, and how many there were when
    // the failure code was named: its message is the first error line from
    // there (else the last before it); the lines before that are warnings.
    struct Line {
        std::string text;
        bool warning;
    };
    std::vector<Line> m_lines;
    size_t m_codeAt = 0;
    std::string m_errorCode;
    uint64_t m_lastProgressMs = 0;
    bool m_progressShown = false;
};
