#pragma once
#include <string>

namespace ptyline {

// One pseudo-terminal pair as a serial-line double holds it: the master end
// (non-blocking, so that a host that stops reading never blocks the double)
// and a hold of its own on the terminal end, in raw mode, which keeps the
// pair alive while no host has it open and lets the double read the speed a
// host has set. path is the terminal end that a host opens.
struct RawPty {
    int master = -1;
    int terminal = -1;
    std::string path;
};

// Opens a pair; false (and nothing left open) when the system refuses.
bool openRawPty(RawPty* pty);

// Closes whatever of the pair is open.
void closeRawPty(RawPty* pty);

}  // namespace ptyline
