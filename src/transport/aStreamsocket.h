#pragma once
#include <cstdint>

#include "aLinkInternal.h"
#include "aStream.h"

#define aVALIDSS_CHECK 0xDEAD
/// Tries per block write, and the pause between them.
#define aSOCKET_MAX_SEND_RETRY 10
#define aSOCKET_RETRY_DELAY_MS 60
/// Longest wait for data inside one read, so that the link reader
/// sleeps instead of spinning on an idle connection yet still hears
/// aErrNotReady well within its answer time-outs.
#define aSOCKET_READ_WAIT_MS 50
/// A read that finds nothing within aSOCKET_ACTIVE_NS of the stream's last
/// write (a reply may be due) looks again for up to aSOCKET_SPIN_NS, with the
/// processor offered to whatever else is ready on it between looks, before it
/// waits; only where the process may run on more than one processor.
#define aSOCKET_ACTIVE_NS 250000
#define aSOCKET_SPIN_NS 30000
/// Longest wait for one connect, so that a host that vanished holds up a
/// reconnecting read or write (and whoever waits for them) only this long.
#define aSOCKET_CONNECT_TIMEOUT_MS 1000
/// After a failed reconnect, reads and writes try again no sooner than this.
#define aSOCKET_RECONNECT_INTERVAL_MS 500

/// A stream over one TCP connection to address (32 bits, network byte order,
/// exactly as in a socket address) and port. Reads never block for longer
/// than aSOCKET_READ_WAIT_MS; a connection found broken by a read or a write
/// is reconnected by that call, each connect bounded by
/// aSOCKET_CONNECT_TIMEOUT_MS. While the peer refuses, later reads and writes
/// give aErrConnection and try again at most every
/// aSOCKET_RECONNECT_INTERVAL_MS. Any failure gives aErrResource and no stream.
aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream);
