#pragma once
#include <cstdio>

#include "UpdaterDisplayInterface.h"

// The console display: messages to standard output and standard error,
// progress bar and spinner only when standard output is a terminal.
class CLI_Display : public UpdaterDisplayInterface {
public:
    // Makes both standard streams unbuffered so progress appears at once.
    CLI_Display();
    // For tests: explicit streams and terminal flag; the streams are not touched.
    CLI_Display(FILE* out, FILE* err, bool terminal);

    void display_progress(bool on) override;
    void update_progress(double fraction, const char* label) override;
    void update_spinner(bool on, const char* label) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;

private:
    void erase_line();

    FILE* m_out;
    FILE* m_err;
    bool m_terminal;
};
