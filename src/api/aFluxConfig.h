#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace Quenmark::Vorlestan {

/// Networking configuration of a link: sharing through a local server,
/// discovery fallback, and where discovery and the server look.
struct aFluxConfig {
    bool enabled = true;
    bool fallback = true;
    bool localOnly = true;
    uint16_t port = 0;
    uint32_t networkInterface = htonl(INADDR_LOOPBACK);  // network byte order
};

}  // namespace Quenmark::Vorlestan
