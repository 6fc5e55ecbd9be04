#pragma once
#include <functional>
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

// What reading a device's firmware back after an update found.
struct VerifyReport {
    enum Outcome { VERIFIED, NOT_BACK, MISMATCH };
    Outcome outcome = NOT_BACK;
    uint32_t serial = 0;
    // What the device reports (VERIFIED, MISMATCH).
    uint32_t running_serial = 0;
    std::string model;
    std::string version;
    uint32_t build = 0;
    // What was installed, into a device of this model (empty: not known).
    std::string expected_model;
    std::string expected_version;
    uint32_t expected_build = 0;
    unsigned timeout_s = 0;  // how long it was waited for

    // The console line: information when verified, else the error.
    std::string Text() const;
};

// The sink through which every workflow reports messages, progress bars and
// spinners. Workflows never print directly.
class UpdaterDisplayInterface {
public:
    enum Level { LEVEL_INFO = 0, LEVEL_ERROR = 1 };

    // Formats with printf rules into 2048 bytes (cut to 2047 characters) and
    // hands the text to error_message for LEVEL_ERROR, info_message otherwise.
    // Dropped while muted. The sink adds the line end.
    void message(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // A problem that leaves the command's outcome as it is (a history record
    // that could not be written): formatted and muted as message() does and
    // handed to warning_message.
    void warn(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Silences message() for a nested workflow; progress output is not affected.
    void mute_messages(bool mute) { muted = mute; }
    bool messages_muted() const { return muted; }

    virtual void display_progress(bool on) = 0;
    virtual void update_progress(double fraction, const char* label) = 0;
    virtual void update_spinner(bool on, const char* label) = 0;
    virtual void info_message(const char* text) = 0;
    virtual void error_message(const char* text) = 0;
    // By default shown as an error line.
    virtual void warning_message(const char* text) { error_message(text); }
    // The outcome of --verify; by default its line at its level.
    virtual void verify_result(const VerifyReport& report);

    // Machine-readable facts, given beside the text that shows them. The
    // console has printed that text already and ignores them.

    // A field of the command's result object; a later call replaces it.
    virtual void result_field(const char* /*key*/, const nlohmann::json& /*value*/) {}
    // A list field of the result too long to hold in memory: items is called
    // once, while the result is written, and hands each element to emit in
    // order. It must stay callable until then.
    using ResultItems = std::function<void(const std::function<void(const nlohmann::json&)>& emit)>;
    virtual void result_items(const char* /*key*/, ResultItems /*items*/) {}
    // An event of a long command (start, download, phase), as it happens.
    virtual void event(const char* /*kind*/, const nlohmann::json& /*fields*/) {}
    // Bytes done of a transfer made of numbered blocks.
    virtual void progress_step(unsigned /*block*/, unsigned /*blocks*/, uint64_t /*done*/, uint64_t /*total*/) {}

    // Names the kind of failure that the error line shown with it reports,
    // as a stable machine code. Dropped while muted, like the line.
    void fail(const char* code) {
        if (!muted)
            failure_code(code);
    }
    // A later step made good what failed so far (-U installed from the store
    // after -G could not reach the server): that failure becomes a warning.
    virtual void failure_recovered() {}

protected:
    virtual void failure_code(const char* /*code*/) {}

    UpdaterDisplayInterface() = default;
    ~UpdaterDisplayInterface() = default;

private:
    bool muted = false;
};
