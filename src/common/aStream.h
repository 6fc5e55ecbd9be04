#pragma once
/**
 * @file aStream.h
 * @brief aStream, a byte stream over one transport, for aLink_Create and
 * for reading and writing files.
 *
 * A program may make a stream over its own transport with aStream_Create
 * and run a link over it. A stream belongs to its creator until handed to
 * aLink_Create, which owns it from then on.
 */
#include <stddef.h>
#include <stdint.h>

#include "aExport.h"
#include "aError.h"

VORLESTAN_API_BEGIN

/// Reads one byte from the transport; ref is the stream's procRef. Answers
/// aErrNotReady while no byte is available yet and aErrEOF at the end.
typedef aErr (*aStreamGetProc)(uint8_t* byte, void* ref);
/// Writes one byte to the transport.
typedef aErr (*aStreamPutProc)(const uint8_t* byte, void* ref);
/// Writes a block of bytes to the transport.
typedef aErr (*aStreamWriteProc)(const uint8_t* data, size_t length, void* ref);
/// Releases the transport, once, when the stream is destroyed.
typedef aErr (*aStreamDeleteProc)(void* ref);
/// How many times the transport has replaced a broken connection with a new one.
typedef uint32_t (*aStreamReconnectsProc)(void* ref);

/// A byte stream over one transport, with a push-back ring for reads that
/// could not finish. One reader and one writer may use it at the same time.
typedef struct aStream aStream;

/// New stream owned by the caller (free it with aStream_Destroy, or hand it
/// to aLink_Create); every procedure may be absent. Null when memory runs out.
aStream* aStream_Create(aStreamGetProc getProc, aStreamPutProc putProc, aStreamWriteProc writeProc,
                        aStreamDeleteProc deleteProc, void* procRef);

/// Lets a transport that reconnects by itself report it; a stream without
/// this procedure reports no reconnects.
aErr aStream_SetReconnectsProc(aStream* stream, aStreamReconnectsProc reconnectsProc);

/// How many times the transport has reconnected after a broken connection;
/// 0 for an invalid stream. A transparent reconnect keeps the stream usable,
/// so this is how a caller learns that the peer went away in between.
uint32_t aStream_GetReconnects(const aStream* stream);

/// Read-only stream over a file, owned by the caller; aErrResource when it
/// cannot be opened or made.
aErr aStream_CreateFileInput(const char* path, aStream** stream);

/// Write-only stream over a new or truncated file; aErrResource as above.
aErr aStream_CreateFileOutput(const char* path, aStream** stream);

/// Reads exactly length bytes. While the transport is merely not ready the
/// read is all or nothing: the bytes taken are kept for the next read and
/// aErrNotReady leaves buffer untouched. aErrEOF copies the bytes that came.
aErr aStream_Read(aStream* stream, uint8_t* buffer, size_t length);

/// Writes length bytes: one writeProc call for a block when the transport has
/// one, else one putProc call per byte.
aErr aStream_Write(aStream* stream, const uint8_t* data, size_t length);

/// Reads a record of at most bufferSize bytes up to the delimiter sequence,
/// which is consumed but not stored. A record that fills the buffer ends
/// there. aErrEOF after some bytes ends the record successfully; aErrNotReady
/// keeps the record bytes in the stream. A partial match of a multi-byte
/// delimiter that breaks off counts as record bytes.
aErr aStream_ReadRecord(aStream* stream, uint8_t* buffer, size_t* recordLength, size_t bufferSize,
                        const uint8_t* delimiter, size_t delimiterLength);

/// Writes the record, then the delimiter.
aErr aStream_WriteRecord(aStream* stream, const uint8_t* record, size_t recordLength,
                         const uint8_t* delimiter, size_t delimiterLength);

/// Reads a NUL-terminated text of at most size - 1 bytes into buffer.
aErr aStream_ReadCString(aStream* stream, char* buffer, size_t size);

/// Writes the text and its NUL.
aErr aStream_WriteCString(aStream* stream, const char* text);

/// Reads text up to the bytes of delimiterText, at most size - 1 bytes, NUL-terminated.
aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t size, const char* delimiterText);

/// Writes the text without its NUL, then the delimiter text with its NUL.
aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* delimiterText);

/// Copies bytes from source's transport to destination until source reports
/// aErrEOF (success); any other error ends the copy and is returned.
aErr aStream_Flush(aStream* source, aStream* destination);

/// Releases the stream and its transport (deleteProc's result); the caller's
/// pointer becomes null in every case.
aErr aStream_Destroy(aStream** stream);

VORLESTAN_API_END
