/*
 * Reads wall-clock milliseconds from gettimeofday, and sleeps by cutting a request into sub-second
 * nanosleep slices, each resumed after a signal interrupts it.
 */
#include "unix_time.h"

#include <cerrno>
#include <ctime>
#include <sys/time.h>

namespace {

// Each slice stays below one second, as a microsecond sleep requires.
constexpr uint64_t kMaxSliceMicros = 999999;

void sleepMicros(uint64_t micros) {
    // As each slice is below a second, tv_sec is 0 and tv_nsec stays below one billion.
    timespec want{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
    timespec left{};
    while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

}  // namespace

uint64_t aTime_GetMSTicks() {
    timeval now{};
    if (gettimeofday(&now, nullptr) != 0) return 0;
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_usec) / 1000;
}

void aTime_MSSleep(uint64_t milliseconds) {
    // 2500 ms is 2,500,000 µs: two slices of 999,999 and one of 500,002.
    uint64_t micros = milliseconds * 1000;
    while (micros > 0) {
        const uint64_t slice = micros > kMaxSliceMicros ? kMaxSliceMicros : micros;
        sleepMicros(slice);
        micros -= slice;
    }
}
