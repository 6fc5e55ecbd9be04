#pragma once
// The link engine's tuning, and what the transports, the object layer and
// the sharing server use of it beyond the calls a program makes (aLink.h).
#include <cstddef>
#include <cstdint>

#include "aLink.h"
#include "aLinkTypes.h"
#include "aStream.h"
#include "packetfifo.h"

#define aLINK_START_POLLS 200
#define aLINK_POLL_MS 10
#define aLINK_WRITER_SLICE_MS 1000
#define aLINK_IO_ERROR_PAUSE_MS 100
#define aLINK_REPLY_TIMEOUT_MS 1000
#define aLINK_POOL_BUFFER 4096
#define aLINK_SYNC_REQUESTS 6
/// While answers to a batch of sync requests may still be on their way, a
/// stray byte does not send another batch sooner than this.
#define aLINK_SYNC_RESEND_MS 50
#define aLINK_RESET_ATTEMPTS 20
#define aLINK_RESET_RETRY_MS 100
/// After the last caller that read its own reply, the reader thread waits
/// this long before it reads again, checking every aLINK_ASSIST_PAUSE_MS.
#define aLINK_ASSIST_GRACE_MS 10
#define aLINK_ASSIST_PAUSE_MS 10
/// A caller that finds another one reading looks again this often.
#define aLINK_ASSIST_RETRY_MS 1

/// Makes a fresh stream for a reset from the entry's identity; registered by
/// each transport for its link type.
typedef aErr (*aLinkStreamFactoryProc)(int32_t ident0, int32_t ident1, int32_t ident2,
                                       aStream** stream);

/// Registers the stream maker that aLink_Reset uses for type; a null proc
/// removes it. aErrParam for a type outside 0 to 7.
aErr aLink_RegisterStreamFactory(int32_t type, aLinkStreamFactoryProc proc);

/// What the engine asks of an attached sharing server; filled in by the
/// server module.
typedef struct aLinkServerOps {
    aErr (*setModuleAddress)(aServer* server, uint8_t address);
    aErr (*setModel)(aServer* server, uint8_t model);
    aErr (*flushFifo)(aServer* server);
    aErr (*destroy)(aServer** server);
} aLinkServerOps;

/// Installs the server operations (copied); null clears them.
void aLink_RegisterServerOps(const aLinkServerOps* ops);

/// Initialises the record of an existing entry with stream (none: status
/// kLinkInvalid). Returns id, or 0 when the entry is missing.
int32_t aLink_Init(int32_t id, aStream* stream);

/// Stops the threads after queuing the route-off packet, which the writer
/// still sends. aErrNone at once when stopped or stopping.
aErr aLink_Stop(aLink* link);

/// Asks the device for its module address (0xAD, length 0).
aErr _aLink_GetModuleAddress(int32_t id, uint8_t* address);

/// Asks the module for its model (system entity option 8).
aErr _aLink_GetModel(int32_t id, uint8_t moduleAddress, uint8_t* model);

/// Tells server the module address and model of the device behind link id;
/// on a failure the server flushes its pending queue. The first error is returned.
aErr _aLink_ConfigureServerDetails(int32_t id, aServer* server);
