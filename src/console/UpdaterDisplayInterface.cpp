/*
 * Formats message and warning text for the display's virtual sinks and builds the console line of
 * a verify report, which verify_result sends as information when verified and as an error
 * otherwise.
 */
#include "UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

void UpdaterDisplayInterface::message(Level level, const char* format, ...) {
    if (muted)
        return;
    char buffer[2048];
    va_list args;
    va_start(args, format);
    // Text longer than the buffer is cut to 2047 characters, and the sink still gets a terminated
    // string.
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (level == LEVEL_ERROR)
        error_message(buffer);
    else
        info_message(buffer);
}

void UpdaterDisplayInterface::warn(const char* format, ...) {
    if (muted)
        return;
    char buffer[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    warning_message(buffer);
}

std::string VerifyReport::Text() const {
    char text[512];
    switch (outcome) {
    case VERIFIED:
        snprintf(text, sizeof text, "Verified: %08X runs %s (%d)", serial, version.c_str(), static_cast<int>(build));
        break;
    case MISMATCH:
        // Checks in order a different serial, then a different known model, then the version and
        // build; only the first that applies is reported.
        if (running_serial != serial)
            snprintf(text, sizeof text, "Device %08X came back reporting serial number %08X", serial, running_serial);
        else if (!expected_model.empty() && model != expected_model)
            snprintf(text, sizeof text, "Device %08X came back as a %s, not the %s it was", serial, model.c_str(),
                     expected_model.c_str());
        else
            snprintf(text, sizeof text, "Device %08X runs %s (%d), not the installed %s (%d)", serial, version.c_str(),
                     static_cast<int>(build), expected_version.c_str(), static_cast<int>(expected_build));
        break;
    // NOT_BACK, like any other outcome not named above, gives the timeout line.
    default:
        snprintf(text, sizeof text, "Device %08X did not come back within %d s after the update", serial,
                 static_cast<int>(timeout_s));
        break;
    }
    return text;
}

void UpdaterDisplayInterface::verify_result(const VerifyReport& report) {
    // Passed through "%s", so a percent sign in a version or model is printed as it stands.
    message(report.outcome == VerifyReport::VERIFIED ? LEVEL_INFO : LEVEL_ERROR, "%s", report.Text().c_str());
}
