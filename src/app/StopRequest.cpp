/*
 * Holds one process-wide stop level that only rises until it is cleared. Each query compares
 * against its threshold, so a TRANSFERS request also counts as a WAITS request.
 */
#include "StopRequest.h"

#include <atomic>

namespace {
// Lock-free, so that a signal handler may set it.
std::atomic<int> g_level{0};
static_assert(std::atomic<int>::is_always_lock_free);
}  // namespace

void _request_stop(StopLevel level) {
    const int wanted = static_cast<int>(level);
    int now = g_level.load();
    // On failure, now is reloaded; a request for WAITS after TRANSFERS leaves the level at 2.
    while (now < wanted && !g_level.compare_exchange_weak(now, wanted)) {
    }
}

void _clear_stop_request() { g_level.store(0); }

bool _stop_waits_requested() { return g_level.load() >= static_cast<int>(StopLevel::WAITS); }

bool _stop_transfers_requested() { return g_level.load() >= static_cast<int>(StopLevel::TRANSFERS); }
