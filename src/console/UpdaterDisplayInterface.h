#pragma once
#include <cstdint>
#include <string>

// What reading a device's firmware back after an update found.
struct VerifyReport {
    enum Outcome { VERIFIED, NOT_BACK, MISMATCH };
    Outcome outcome = NOT_BACK;
    uint32_t serial = 0;
    std::string version;  // what the device runs (VERIFIED, MISMATCH)
    uint32_t build = 0;
    std::string expected_version;  // what was installed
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

    // Silences message() for a nested workflow; progress output is not affected.
    void mute_messages(bool mute) { muted = mute; }
    bool messages_muted() const { return muted; }

    virtual void display_progress(bool on) = 0;
    virtual void update_progress(double fraction, const char* label) = 0;
    virtual void update_spinner(bool on, const char* label) = 0;
    virtual void info_message(const char* text) = 0;
    virtual void error_message(const char* text) = 0;
    // The outcome of --verify; by default its line at its level.
    virtual void verify_result(const VerifyReport& report);

protected:
    UpdaterDisplayInterface() = default;
    ~UpdaterDisplayInterface() = default;

private:
    bool muted = false;
};
