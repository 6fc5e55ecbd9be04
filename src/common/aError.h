#pragma once
/**
 * @file aError.h
 * @brief aErr, the result of every library call, and its texts.
 *
 * The numbers are fixed: devices report their errors with the same values,
 * and programs may store them. The texts are static and never freed; the
 * calls may be made from any thread.
 */

#include "aExport.h"

VORLESTAN_API_BEGIN

/// Library-wide result code. Devices report their errors with the same numbers.
typedef enum {
    aErrNone = 0,  ///< Success, no error
    aErrMemory = 1,  ///< Memory allocation
    aErrParam = 2,  ///< Invalid parameter
    aErrNotFound = 3,  ///< Not found
    aErrFileNameLength = 4,  ///< File name too long
    aErrBusy = 5,  ///< Resource busy
    aErrIO = 6,  ///< Input/Output error
    aErrMode = 7,  ///< Invalid Mode
    aErrWrite = 8,  ///< Write error
    aErrRead = 9,  ///< Read error
    aErrEOF = 10,  ///< End of file
    aErrNotReady = 11,  ///< Not ready, no bytes available
    aErrPermission = 12,  ///< Insufficient permissions
    aErrRange = 13,  ///< Value out of range
    aErrSize = 14,  ///< Invalid Size
    aErrOverrun = 15,  ///< Buffer/queue overrun
    aErrParse = 16,  ///< Parse error
    aErrConfiguration = 17,  ///< Configuration error
    aErrTimeout = 18,  ///< Timeout occurred
    aErrInitialization = 19,  ///< Initialization error
    aErrVersion = 20,  ///< Invalid version
    aErrUnimplemented = 21,  ///< Functionality unimplemented
    aErrDuplicate = 22,  ///< Duplicate request
    aErrCancel = 23,  ///< Cancellation occurred, or did not complete
    aErrPacket = 24,  ///< Packet byte invalid
    aErrConnection = 25,  ///< Connection error
    aErrIndexRange = 26,  ///< Index out of range
    aErrShortCommand = 27,  ///< Vorlestan command to short
    aErrInvalidEntity = 28,  ///< Invalid entity error
    aErrInvalidOption = 29,  ///< Invalid option code
    aErrResource = 30,  ///< Resource unavailable
    aErrMedia = 31,  ///< Media error
    aErrAsyncReturn = 32,  ///< Asynchronous return error
    aErrStreamStale = 33,  ///< Stream value is stale
    aErrUnknown = 34,  ///< Unknown error
} aErr;

/// Name of an error code, static text ("aErrNone"); any value above the last gives "aErrUnknown".
const char* aError_GetErrorText(unsigned int code);

/// Description of an error code, static text; any value above the last gives "Unknown error".
const char* aError_GetErrorDescription(unsigned int code);

VORLESTAN_API_END
