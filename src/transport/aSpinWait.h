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

// The processor's spin-wait hint: the sibling hyperthread gets the pipeline
// and the loop draws less power, without giving up the processor.
inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#else
    asm volatile("" ::: "memory");
#endif
}

// Whether this thread may run on more than one processor. With one, a spin
// would hold up the very thread (or kernel worker) that brings the reply.
inline bool severalProcessors() {
    cpu_set_t allowed;
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 1;
}

// Pauses between looks, so that each look (a system call) is not repeated
// faster than a reply could come.
constexpr int kPausesPerLook = 16;

// Calls look until it returns true or limitNs have passed; true when it did.
template <typename Look>
bool spinFor(int64_t limitNs, Look look) {
    const int64_t until = steadyNs() + limitNs;
    do {
        for (int i = 0; i < kPausesPerLook; ++i) pause();
        if (look()) return true;
    } while (steadyNs() < until);
    return false;
}

}  // namespace aspin
