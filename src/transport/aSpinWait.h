#pragma once
// The bounded wait a stream read does before it sleeps: a reply that is
// microseconds away is cheaper to catch on this processor than to be woken
// for from another one.
#include <sched.h>

#include <chrono>
#include <cstdint>

namespace aspin {

inline int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether this thread may run on more than one processor. With one, a spin
// would hold up the very thread (or kernel worker) that brings the reply.
inline bool severalProcessors() {
    cpu_set_t allowed;
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 1;
}

// Calls look until it returns true or limitNs have passed; true when it did.
// Between looks the processor is offered to whatever else is ready on it:
// the scheduler often wakes the device (or the kernel worker that carries
// its reply) onto this very processor, and a spin that kept it would hold
// that reply up for the whole spin. With nothing else ready, the offer
// returns at once and the spin goes on.
template <typename Look>
bool spinFor(int64_t limitNs, Look look) {
    const int64_t until = steadyNs() + limitNs;
    do {
        sched_yield();
        if (look()) return true;
    } while (steadyNs() < until);
    return false;
}

}  // namespace aspin
