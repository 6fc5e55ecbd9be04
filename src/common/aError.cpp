/*
 * Maps error codes to names and descriptions through one table indexed by code, whose rows follow
 * the aErr values in order. Codes past the last row are clamped to it, so every unsigned input
 * gives static text.
 */
#include "aError.h"

namespace {

struct ErrorRow {
    const char* name;
    const char* description;
};

// Row n must describe aErr value n, since lookups index by code, and aErrUnknown must stay the
// last row because it is the fallback.
constexpr ErrorRow kErrors[] = {
    {"aErrNone", "Success, no error"},
    {"aErrMemory", "Memory allocation"},
    {"aErrParam", "Invalid parameter"},
    {"aErrNotFound", "Not found"},
    {"aErrFileNameLength", "File name too long"},
    {"aErrBusy", "Resource busy"},
    {"aErrIO", "Input/Output error"},
    {"aErrMode", "Invalid Mode"},
    {"aErrWrite", "Write error"},
    {"aErrRead", "Read error"},
    {"aErrEOF", "End of file"},
    {"aErrNotReady", "Not ready, no bytes available"},
    {"aErrPermission", "Insufficient permissions"},
    {"aErrRange", "Value out of range"},
    {"aErrSize", "Invalid Size"},
    {"aErrOverrun", "Buffer/queue overrun"},
    {"aErrParse", "Parse error"},
    {"aErrConfiguration", "Configuration error"},
    {"aErrTimeout", "Timeout occurred"},
    {"aErrInitialization", "Initialization error"},
    {"aErrVersion", "Invalid version"},
    {"aErrUnimplemented", "Functionality unimplemented"},
    {"aErrDuplicate", "Duplicate request"},
    {"aErrCancel", "Cancellation occurred, or did not complete"},
    {"aErrPacket", "Packet byte invalid"},
    {"aErrConnection", "Connection error"},
    {"aErrIndexRange", "Index out of range"},
    {"aErrShortCommand", "Vorlestan command to short"},
    {"aErrInvalidEntity", "Invalid entity error"},
    {"aErrInvalidOption", "Invalid option code"},
    {"aErrResource", "Resource unavailable"},
    {"aErrMedia", "Media error"},
    {"aErrAsyncReturn", "Asynchronous return error"},
    {"aErrStreamStale", "Stream value is stale"},
    {"aErrUnknown", "Unknown error"},
};

// Index of the last row: 35 rows give 34, aErrUnknown.
constexpr unsigned int kLast = sizeof(kErrors) / sizeof(kErrors[0]) - 1;

}  // namespace

const char* aError_GetErrorText(unsigned int code) {
    // Any code above kLast, such as 1000 or 0xFFFFFFFF, reads row 34; an unsigned code has no
    // negative values to guard against.
    return kErrors[code > kLast ? kLast : code].name;
}

const char* aError_GetErrorDescription(unsigned int code) {
    return kErrors[code > kLast ? kLast : code].description;
}
