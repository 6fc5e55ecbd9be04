#include "OutputGuard.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

std::atomic<bool> g_gone{false};

// Called by stdio with the stream locked. A reader that went away takes the
// rest of the output with it; reporting that as a failure would only make
// every later line fail the same way.
ssize_t writeOut(void*, const char* data, size_t size) {
    size_t done = 0;
    while (done < size && !g_gone.load(std::memory_order_relaxed)) {
        const ssize_t n = write(STDOUT_FILENO, data + done, size - done);
        if (n >= 0) {
            done += static_cast<size_t>(n);
        } else if (errno == EPIPE) {
            g_gone.store(true, std::memory_order_relaxed);
        } else if (errno != EINTR) {
            return done ? static_cast<ssize_t>(done) : -1;
        }
    }
    return static_cast<ssize_t>(size);
}

}  // namespace

void _guard_output() {
    signal(SIGPIPE, SIG_IGN);
    cookie_io_functions_t functions{};
    functions.write = writeOut;
    FILE* out = fopencookie(nullptr, "w", functions);
    if (!out)
        return;  // the plain stdout still works; only a closed reader is not caught
    // The buffering stdout would have had: by lines on a terminal.
    setvbuf(out, nullptr, isatty(STDOUT_FILENO) == 1 ? _IOLBF : _IOFBF, BUFSIZ);
    fflush(stdout);
    stdout = out;
}
