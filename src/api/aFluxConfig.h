#pragma once
/**
 * @file aFluxConfig.h
 * @brief aFluxConfig, the networking configuration of a Link or Module.
 */
#include <cstdint>

namespace Quenmark::Vorlestan {

/// Networking configuration of a link: sharing through a local server,
/// discovery fallback, and where discovery and the server look. A plain
/// value: copy it freely; Link::setConfig and Module::setConfig take a copy.
struct aFluxConfig {
    /// Share every non-aFlux link through a local sharing server, and allow aFlux links.
    bool enabled = true;
    /// Retry a failed discover-and-connect with the other transport family.
    bool fallback = true;
    /// The sharing server serves clients on this host only.
    bool localOnly = true;
    /// The sharing server's port, host byte order (0: the server picks one
    /// and reports it back here).
    uint16_t port = 0;
    /// IPv4 address of the interface for discovery and for the server, in
    /// network byte order (default: 127.0.0.1).
    uint32_t networkInterface =
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        0x7F000001u;
#else
        0x0100007Fu;
#endif
};

}  // namespace Quenmark::Vorlestan
