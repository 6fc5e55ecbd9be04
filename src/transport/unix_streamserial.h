#pragma once
#include <termios.h>

#include <cstdint>

#include "aLinkInternal.h"
#include "aStream.h"

#define aVALIDSS_SERIAL_CHECK 0xBEEF
/// Longest port path kept.
#define aSERIAL_PATH_MAX 4096
/// Longest wait for input inside one read, so that a reader polling an idle
/// port sleeps instead of spinning, yet still hears aErrNotReady well within
/// the link engine's answer time-outs.
#define aSERIAL_READ_WAIT_MS 50
/// A read that finds nothing within aSERIAL_ACTIVE_NS of the stream's last
/// write (a reply may be due) looks again for up to aSERIAL_SPIN_NS, with the
/// processor offered to whatever else is ready on it between looks, before
/// it waits for input: waking a sleeping reader costs more than a reply that
/// is microseconds away. Only
/// where the process may run on more than one processor: the bytes of a
/// serial line reach the reader through a kernel worker, which a reader
/// spinning on the only processor would hold up.
#define aSERIAL_ACTIVE_NS 250000
#define aSERIAL_SPIN_NS 30000

/// Baud-rate indices 0 to 7: 2400, 4800, 9600, 19200, 38400, 57600, 115200,
/// 230400. Any other index sets speed 0.
#define aSERIAL_BAUD_COUNT 8

/// The speed of a baud-rate index, 0 for an index outside the table.
uint32_t aSerial_BaudRate(uint32_t baudIndex);

/// The index of a baud rate, or -1 when the table does not have it.
int32_t aSerial_BaudIndex(uint32_t baudRate);

/// Turns settings into the raw ones the streams apply: no input or output
/// processing, no local modes, receiver on, modem lines ignored, the speed of
/// baudIndex, and reads that return at once. aErrParam for dataBits or
/// stopBits above 1 (settings untouched).
aErr aSerial_MakeRawSettings(termios* settings, uint32_t baudIndex, bool parity, uint32_t dataBits,
                             uint32_t stopBits);

/// Opens a serial port as a raw byte pipe: parity on means even parity, with
/// bytes that fail parity or framing ignored; dataBits 0 is eight bits and 1
/// seven; stopBits 0 is one stop bit and 1 two. Reads take one byte and wait
/// at most aSERIAL_READ_WAIT_MS for one (aErrNotReady when none came); block
/// writes return once the bytes are on the line. Destroying the stream
/// restores the port's settings as found and closes it.
/// dataBits or stopBits above 1, no path or result pointer, no memory: aErrResource.
/// Open failures: no such port aErrNotFound, no access aErrPermission, others aErrIO.
aErr aStream_CreateSerial(const char* portPath, uint32_t baudIndex, bool parity, uint32_t dataBits,
                          uint32_t stopBits, aStream** stream);

/// The same port wrapped in the packet framing (aStream_CobsEncoding.h), as
/// serial links use it. Failures before the open: aErrResource; open and
/// framing failures return their error, with the port closed again.
aErr aStream_CreateSerial_Packetized(const char* portPath, uint32_t baudIndex, bool parity, uint32_t dataBits,
                                     uint32_t stopBits, aStream** stream);
