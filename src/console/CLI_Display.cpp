/*
 * Draws the console updater display. Messages go to the out or error stream with a line end. The
 * progress bar and spinner rewrite the current line using carriage returns and are drawn only when
 * the display holds a terminal flag. Hiding progress or stopping the spinner clears that line by
 * overwriting it with spaces. The default constructor takes the terminal flag from standard output
 * and unbuffers both standard streams.
 */
#include "CLI_Display.h"

#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int kRuleLength = 69;
constexpr char kRule[] = "=====================================================================";
// The bar prints a prefix of kRule as its filled part, so the text must be exactly kRuleLength
// characters.
static_assert(sizeof(kRule) - 1 == kRuleLength);
// A full unlabelled bar is 82 visible characters ('[', 69 rule characters, '>', one space, ']
// (100% ) '), which fits in this width.
constexpr int kEraseWidth = 88;
constexpr const char* kSpinnerFrames[] = {".", "..", "...", "....", ".....", "....", "...", ".."};

}  // namespace

CLI_Display::CLI_Display() : m_out(stdout), m_err(stderr), m_terminal(isatty(STDOUT_FILENO) == 1) {
    // Unbuffered so each carriage-return redraw shows at once instead of waiting for a line end.
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
}

CLI_Display::CLI_Display(FILE* out, FILE* err, bool terminal) : m_out(out), m_err(err), m_terminal(terminal) {}

void CLI_Display::info_message(const char* text) { fprintf(m_out, "%s\n", text); }

void CLI_Display::error_message(const char* text) { fprintf(m_err, "%s\n", text); }

void CLI_Display::erase_line() { fprintf(m_out, "\r%*s\r", kEraseWidth, " "); }

void CLI_Display::display_progress(bool on) {
    // Turning progress on draws nothing; only turning it off on a terminal clears the line.
    if (m_terminal && !on)
        erase_line();
}

void CLI_Display::update_progress(double fraction, const char* label) {
    if (!m_terminal)
        return;
    // fraction != fraction holds only for NaN, which is drawn as 0%.
    if (fraction < 0.0 || fraction != fraction)
        fraction = 0.0;
    if (fraction > 1.0)
        fraction = 1.0;
    int width = kRuleLength;
    if (label) {
        // The label, its parentheses and two spaces take len+4 columns from the rule: label "ab"
        // leaves 69-2-4 = 63, and 0.5 then fills 31.
        width = kRuleLength - static_cast<int>(strlen(label)) - 4;
        if (width < 1)
            width = 1;  // an over-long label must not turn the widths negative
    }
    int percent = static_cast<int>(100 * fraction);
    // At 1.0 filled equals width, so the padding width width-filled-1 is -1, which printf treats
    // as a left-justified width of 1, giving "> ]".
    int filled = static_cast<int>(width * fraction);
    if (label)
        fprintf(m_out, "\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, kRule, width - filled - 1, "", percent);
    else
        fprintf(m_out, "\r[%.*s>%*s] (%3d%% ) ", filled, kRule, width - filled - 1, "", percent);
}

void CLI_Display::update_spinner(bool on, const char* label) {
    // Shared by every CLI_Display in the process and wrapped over the eight frames.
    static uint8_t frame = 0;
    if (!m_terminal)
        return;
    if (!on) {
        erase_line();
        return;
    }
    if (label)
        fprintf(m_out, "\r (%s) %s      \r", label, kSpinnerFrames[frame]);
    else
        fprintf(m_out, "\r %s      \r", kSpinnerFrames[frame]);
    frame = static_cast<uint8_t>((frame + 1) % 8);
}
