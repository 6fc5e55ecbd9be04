/*
 * Tests CLI_Display and Log by pointing them at temporary files or at a child process's standard
 * output and comparing the exact bytes written. Captured owns two tmpfile streams and reads them
 * back from the start. The layout cases pin the bar widths and percent format, and the spinner
 * test first finds where the process-wide frame counter stands. The terminal test forks a child on
 * a pseudo-terminal or a pipe so the default constructor's isatty check sees each kind. The Log
 * test restores the global output and package mask it changes.
 */
#include "CLI_Display.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Log.h"

namespace {

// Captures what a CLI_Display with explicit streams writes.
struct Captured {
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    ~Captured() {
        fclose(out);
        fclose(err);
    }
    static std::string read(FILE* f) {
        // Flushing first puts buffered writes in the file before rewinding to read from the start.
        fflush(f);
        std::string s;
        rewind(f);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        return s;
    }
    std::string outText() { return read(out); }
    std::string errText() { return read(err); }
};

// What erase_line writes: a carriage return, 88 spaces, another carriage return.
const std::string kErase = "\r" + std::string(88, ' ') + "\r";

TEST(CLI_Display, MessagesGoToTheirStreamsWithLineEnds) {
    Captured c;
    CLI_Display d(c.out, c.err, false);
    d.message(UpdaterDisplayInterface::LEVEL_INFO, "build %u", 42u);
    d.message(UpdaterDisplayInterface::LEVEL_ERROR, "failed %s", "here");
    // While muted, both info and error messages are dropped, as the expected output shows.
    d.mute_messages(true);
    d.message(UpdaterDisplayInterface::LEVEL_INFO, "dropped");
    d.message(UpdaterDisplayInterface::LEVEL_ERROR, "dropped");
    d.mute_messages(false);
    d.message(UpdaterDisplayInterface::LEVEL_INFO, "%s", std::string(3000, 'x').c_str());
    // The expectation limits the formatted text to 2047 characters: 3000 'x' in, 2047 out, then
    // the line end.
    EXPECT_EQ(c.outText(), "build 42\n" + std::string(2047, 'x') + "\n");
    EXPECT_EQ(c.errText(), "failed here\n");
}

// Without a label the bar is 69 columns: 0.5 fills 34 (34.5 truncated) and pads 69-34-1 = 34
// spaces.
TEST(CLI_Display, ProgressBarLayout) {
    struct Case {
        double fraction;
        const char* label;
        std::string expected;
    } cases[] = {
        {0.0, nullptr, "\r[>" + std::string(68, ' ') + "] (  0% ) "},
        {0.5, nullptr, "\r[" + std::string(34, '=') + ">" + std::string(34, ' ') + "] ( 50% ) "},
        {1.0, nullptr, "\r[" + std::string(69, '=') + "> ] (100% ) "},
        {0.5, "ab", "\r (ab) [" + std::string(31, '=') + ">" + std::string(31, ' ') + "] ( 50% ) "},
    };
    for (const Case& k : cases) {
        Captured c;
        CLI_Display d(c.out, c.err, true);
        d.update_progress(k.fraction, k.label);
        EXPECT_EQ(c.outText(), k.expected) << k.fraction;
    }
}

TEST(CLI_Display, SpinnerCyclesEightFramesAndErases) {
    Captured c;
    CLI_Display d(c.out, c.err, true);
    // The frame counter is process-wide: find where it stands first.
    d.update_spinner(true, nullptr);
    std::string first = c.outText();
    const char* frames[] = {".", "..", "...", "....", ".....", "....", "...", ".."};
    int start = -1;
    // The loop stops at the first frame whose text matches.
    for (int i = 0; i < 8 && start < 0; ++i)
        if (first == std::string("\r ") + frames[i] + "      \r")
            start = i;
    ASSERT_GE(start, 0) << first;
    // Frames 1 and 7 look alike, as do 2/6 and 3/5: the sequence decides.
    std::string expected = first;
    // Eight further calls make one full turn, so the last frame drawn equals the first.
    for (int i = 1; i <= 8; ++i) {
        d.update_spinner(true, "Downloading");
        expected += std::string("\r (Downloading) ") + frames[(start + i) % 8] + "      \r";
    }
    d.update_spinner(false, "Downloading");
    d.display_progress(true);
    d.display_progress(false);
    // Stopping the spinner and turning progress off each erase once; turning progress on writes
    // nothing, hence two erase sequences.
    expected += kErase + kErase;
    EXPECT_EQ(c.outText(), expected);
}

TEST(CLI_Display, NoProgressOutputWithoutTerminal) {
    Captured c;
    CLI_Display d(c.out, c.err, false);
    d.display_progress(true);
    d.update_progress(0.5, nullptr);
    d.update_spinner(true, "Downloading");
    d.update_spinner(false, nullptr);
    d.display_progress(false);
    EXPECT_EQ(c.outText(), "");
}

// Runs the default display in a child whose standard output is either a
// pseudo-terminal or a pipe, and returns what it wrote there.
std::string runChildDisplay(bool terminal) {
    int master = -1, fds[2] = {-1, -1};
    pid_t pid;
    if (terminal) {
        // forkpty makes the child's standard streams a pseudo-terminal and gives the parent its
        // master side to read.
        pid = forkpty(&master, nullptr, nullptr, nullptr);
    } else {
        if (pipe(fds) != 0)
            return "pipe failed";
        pid = fork();
        if (pid == 0) {
            // Only the child points its standard output at the pipe's write end.
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
        }
        master = fds[0];
    }
    if (pid == 0) {
        CLI_Display d;
        d.update_progress(1.0, nullptr);
        d.display_progress(false);
        d.message(UpdaterDisplayInterface::LEVEL_INFO, "done");
        // _exit ends the forked copy of the test process without running its exit handlers.
        _exit(0);
    }
    // The parent must close its own write end, or read would not see end of file while that end
    // stays open.
    if (!terminal)
        close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    // Reads until read returns 0 or -1, either of which ends the child's output here.
    while ((n = read(master, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(master);
    int status = 0;
    // Reaps the child so it does not linger as a zombie.
    waitpid(pid, &status, 0);
    return out;
}

TEST(CLI_Display, TerminalDetectionOfStandardOutput) {
    std::string tty = runChildDisplay(true);
    // The terminal turns "\n" into "\r\n".
    EXPECT_EQ(tty, "\r[" + std::string(69, '=') + "> ] (100% ) " + kErase + "done\r\n");
    // Through a pipe the display sees no terminal, so the bar and erase are dropped and only the
    // message appears.
    EXPECT_EQ(runChildDisplay(false), "done\n");
}

TEST(Log, PackageMaskAndOutput) {
    FILE* f = tmpfile();
    FILE* before = Log::Output();
    uint32_t mask = Log::PackageMask();
    Log::DeactivatePackage(0xFFFFFFFF);
    // With every package bit off and no output set, the "unset" line appears nowhere, as the
    // expected text shows.
    Log::SetOutput(nullptr);
    Log::log(0, "unset\n");
    Log::SetOutput(f);
    Log::log(0, "always %d\n", 1);
    // Package 0 lines appear even with the mask cleared, while a package bit must be active for
    // its lines to show.
    Log::log(DEBUG_BirdFile, "hidden\n");
    Log::ActivatePackage(DEBUG_BirdFile | DEBUG_APP);
    // Deactivating DEBUG_APP leaves DEBUG_BirdFile active, so only the first of the next two lines
    // appears.
    Log::DeactivatePackage(DEBUG_APP);
    Log::log(DEBUG_BirdFile, "shown");
    Log::log(DEBUG_APP, "hidden");
    Log::log(0, "%s", std::string(3000, 'y').c_str());
    // Log adds no line end of its own, and the long line is cut to 2047 characters.
    EXPECT_EQ(Captured::read(f), "always 1\nshown" + std::string(2047, 'y'));
    // Puts the global output and mask back so later tests see the state from before.
    Log::SetOutput(before);
    Log::DeactivatePackage(0xFFFFFFFF);
    Log::ActivatePackage(mask);
    fclose(f);
}

}  // namespace
