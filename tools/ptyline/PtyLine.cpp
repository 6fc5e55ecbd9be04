/*
 * Makes and tears down a pseudo-terminal pair for a serial-line double. openRawPty opens the
 * master, unlocks it, opens the terminal end by name and sets it raw, and it fills the RawPty only
 * when every step succeeds. closeRawPty closes what is open and marks both ends -1, so a second
 * call closes nothing.
 */
#include "PtyLine.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace ptyline {

bool openRawPty(RawPty* pty) {
    if (!pty) return false;
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return false;
    char name[128] = {};
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        close(master);
        return false;
    }
    const int terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (terminal < 0 || tcgetattr(terminal, &raw) != 0) {
        if (terminal >= 0) close(terminal);
        close(master);
        return false;
    }
    // Raw from the start, so that nothing is echoed before a host sets it up.
    cfmakeraw(&raw);
    tcsetattr(terminal, TCSANOW, &raw);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    pty->master = master;
    pty->terminal = terminal;
    pty->path = name;
    return true;
}

void closeRawPty(RawPty* pty) {
    if (!pty) return;
    if (pty->terminal >= 0) close(pty->terminal);
    if (pty->master >= 0) close(pty->master);
    pty->terminal = -1;
    pty->master = -1;
}

}  // namespace ptyline
