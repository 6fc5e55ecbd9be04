#pragma once
// Tests that send discovery datagrams run only inside the private network
// made by scripts/netns-run, whose ctest entry sets UPDATER_NETNS=1. Both the
// mark and the interface list are checked, so a stray run on the real
// network skips instead of multicasting.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <cstdlib>
#include <cstring>

namespace nettest {

inline bool insidePrivateNetwork() {
    const char* mark = std::getenv("UPDATER_NETNS");
    if (!mark || std::strcmp(mark, "1") != 0) return false;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return false;
    bool onlyOurs = true;
    for (ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        const char* name = entry->ifa_name;
        if (std::strcmp(name, "lo") != 0 && std::strcmp(name, "v0") != 0 && std::strcmp(name, "v1") != 0)
            onlyOurs = false;
    }
    freeifaddrs(interfaces);
    return onlyOurs;
}

// The two ends of the namespace's veth pair, in network order.
inline uint32_t address(const char* text) {
    in_addr value{};
    inet_pton(AF_INET, text, &value);
    return value.s_addr;
}
inline const uint32_t kV0 = address("10.200.0.1");
inline const uint32_t kV1 = address("10.200.0.2");

}  // namespace nettest

#define REQUIRE_PRIVATE_NETWORK()                                                             \
    do {                                                                                      \
        if (!nettest::insidePrivateNetwork())                                                 \
            GTEST_SKIP() << "sends multicast: runs only under scripts/netns-run with UPDATER_NETNS=1"; \
    } while (0)
