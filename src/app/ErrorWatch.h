#pragma once
#include <string>

#include "UpdaterDisplayInterface.h"

// Passes everything on to the display it wraps and notes whether an error
// was shown, so that a failed step that reported only diagnostics still
// ends with the workflow's one error line. Keeps the last error line for
// the history record of a failed run.
class ErrorWatch : public UpdaterDisplayInterface {
public:
    explicit ErrorWatch(UpdaterDisplayInterface& display) : m_display(display) {
        mute_messages(display.messages_muted());
    }
    bool errorShown() const { return m_errorShown; }
    const std::string& lastError() const { return m_lastError; }
    void forget() {
        m_errorShown = false;
        m_lastError.clear();
    }

    void display_progress(bool on) override { m_display.display_progress(on); }
    void update_progress(double fraction, const char* label) override { m_display.update_progress(fraction, label); }
    void update_spinner(bool on, const char* label) override { m_display.update_spinner(on, label); }
    void info_message(const char* text) override { m_display.info_message(text); }
    void error_message(const char* text) override {
        m_errorShown = true;
        m_lastError = text;
        m_display.error_message(text);
    }
    // Not an error of the run: it neither counts as shown nor goes into the record.
    void warning_message(const char* text) override { m_display.warning_message(text); }
    void failure_recovered() override { m_display.failure_recovered(); }
    void verify_result(const VerifyReport& report) override {
        if (messages_muted())
            return;
        if (report.outcome != VerifyReport::VERIFIED) {
            m_errorShown = true;
            m_lastError = report.Text();
        }
        m_display.verify_result(report);
    }
    void result_field(const char* key, const nlohmann::json& value) override { m_display.result_field(key, value); }
    void result_items(const char* key, ResultItems items) override { m_display.result_items(key, std::move(items)); }
    void event(const char* kind, const nlohmann::json& fields) override { m_display.event(kind, fields); }
    void progress_step(unsigned block, unsigned blocks, uint64_t done, uint64_t total) override {
        m_display.progress_step(block, blocks, done, total);
    }

protected:
    void failure_code(const char* code) override { m_display.fail(code); }

private:
    UpdaterDisplayInterface& m_display;
    bool m_errorShown = false;
    std::string m_lastError;
};
