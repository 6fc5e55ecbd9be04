/*
 * Wraps a transport's byte callbacks in a checked record and builds exact-length reads, delimited
 * records and C strings on them. Reads go through takeByte, which drains a push-back ring before
 * asking getProc. When the transport answers aErrNotReady partway, the bytes already taken go back
 * into the ring so the next read sees them again. The ring is allocated on first use and grows by
 * chunks. File streams plug aFile calls in as callbacks, and aStream_Destroy runs deleteProc,
 * frees the ring and clears the marker.
 */
#include "aStream.h"
#include "aStreamInternal.h"

#include <cstdlib>
#include <cstring>

#include "unix_file.h"

// Marks a live stream record; the push-back ring grows in chunks of this size.
#define aSTREAMCHECK 0x4321
#define aSTREAMBUFCHUNK 512

// The ring holds bufferCount bytes from readIndex, wrapping at bufferSize; writeIndex is where the
// next appended byte goes. buffer stays null until the first push-back.
struct aStream {
    aStreamGetProc getProc;
    aStreamPutProc putProc;
    aStreamWriteProc writeProc;
    aStreamDeleteProc deleteProc;
    aStreamReconnectsProc reconnectsProc;
    aStreamWakeProc wakeProc;
    void* procRef;
    uint8_t* buffer;
    uint32_t bufferSize;
    uint32_t bufferCount;
    uint32_t readIndex;
    uint32_t writeIndex;
    uint16_t check;
};

namespace {

// Reads of up to this many bytes need no heap scratch area.
constexpr size_t kStackScratch = 64;

bool validStream(const aStream* stream) {
    return stream && stream->check == aSTREAMCHECK;
}

// Makes room for one more byte: the ring keeps one slot free and grows by a
// chunk, its held bytes moved in order to the start of the new ring.
aErr reserveOne(aStream* stream) {
    if (!stream->buffer) {
        stream->buffer = static_cast<uint8_t*>(std::malloc(aSTREAMBUFCHUNK));
        if (!stream->buffer) return aErrMemory;
        stream->bufferSize = aSTREAMBUFCHUNK;
        stream->bufferCount = stream->readIndex = stream->writeIndex = 0;
        return aErrNone;
    }
    // Growing once only one free slot is left keeps bufferCount below bufferSize, so the ring is
    // never completely full.
    if (stream->bufferCount < stream->bufferSize - 1) return aErrNone;
    const uint32_t grown = stream->bufferSize + aSTREAMBUFCHUNK;
    auto* ring = static_cast<uint8_t*>(std::malloc(grown));
    if (!ring) return aErrMemory;
    // Held bytes are copied in two runs: readIndex to the end, then the wrapped rest. With size
    // 512, readIndex 500 and 511 held, first is 12 and the second run is 499, leaving them in
    // order at ring[0..510].
    const uint32_t first = stream->bufferSize - stream->readIndex < stream->bufferCount
                               ? stream->bufferSize - stream->readIndex
                               : stream->bufferCount;
    std::memcpy(ring, stream->buffer + stream->readIndex, first);
    std::memcpy(ring + first, stream->buffer, stream->bufferCount - first);
    std::free(stream->buffer);
    stream->buffer = ring;
    stream->bufferSize = grown;
    stream->readIndex = 0;
    stream->writeIndex = stream->bufferCount;
    return aErrNone;
}

// Pushes a byte back behind the bytes already held.
aErr aStreamBufferChar(aStream* stream, uint8_t byte) {
    const aErr err = reserveOne(stream);
    if (err != aErrNone) return err;
    stream->buffer[stream->writeIndex] = byte;
    stream->writeIndex = (stream->writeIndex + 1) % stream->bufferSize;
    stream->bufferCount++;
    return aErrNone;
}

// Puts a byte back in front of the bytes already held, so it is read next.
aErr unreadByte(aStream* stream, uint8_t byte) {
    const aErr err = reserveOne(stream);
    if (err != aErrNone) return err;
    // Adding bufferSize before subtracting keeps the unsigned index from going below zero:
    // readIndex 0 in a 512-byte ring steps back to 511.
    stream->readIndex = (stream->readIndex + stream->bufferSize - 1) % stream->bufferSize;
    stream->buffer[stream->readIndex] = byte;
    stream->bufferCount++;
    return aErrNone;
}

// Held bytes are served before the transport, so getProc is asked only when the ring is empty;
// aStream_Read checks that getProc exists first.
aErr takeByte(aStream* stream, uint8_t* byte) {
    if (stream->bufferCount > 0) {
        *byte = stream->buffer[stream->readIndex];
        stream->readIndex = (stream->readIndex + 1) % stream->bufferSize;
        stream->bufferCount--;
        return aErrNone;
    }
    return stream->getProc(byte, stream->procRef);
}

// A heap scratch area only for reads too long for the stack one.
class Scratch {
public:
    // m_heap is declared before m_data, so it is initialized first and m_data can point at it; a
    // failed malloc leaves data() null.
    explicit Scratch(size_t length)
        : m_heap(length > kStackScratch ? static_cast<uint8_t*>(std::malloc(length)) : nullptr),
          m_data(length > kStackScratch ? m_heap : m_stack) {}
    ~Scratch() { std::free(m_heap); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    uint8_t* data() { return m_data; }

private:
    uint8_t m_stack[kStackScratch];
    uint8_t* m_heap;
    uint8_t* m_data;
};

aErr fileGet(uint8_t* byte, void* ref) {
    size_t count = 0;
    return aFile_Read(static_cast<aFile*>(ref), byte, 1, &count);
}

aErr filePut(const uint8_t* byte, void* ref) {
    return aFile_Write(static_cast<aFile*>(ref), byte, 1, nullptr);
}

aErr fileWrite(const uint8_t* data, size_t length, void* ref) {
    size_t count = 0;
    const aErr err = aFile_Write(static_cast<aFile*>(ref), data, length, &count);
    // A write that reports success but stores fewer bytes than asked becomes aErrIO.
    return err == aErrNone && count < length ? aErrIO : err;
}

aErr fileDelete(void* ref) {
    // aFile_Close takes a pointer's address, so a local copy of procRef is passed.
    auto* file = static_cast<aFile*>(ref);
    return aFile_Close(&file);
}

aErr createFileStream(const char* path, uint32_t mode, aStream** stream) {
    if (!path || !stream) return aErrResource;
    aFile* file = aFile_Open(path, mode);
    if (!file) return aErrResource;
    *stream = mode == aFileModeRead
                  ? aStream_Create(fileGet, nullptr, nullptr, fileDelete, file)
                  : aStream_Create(nullptr, filePut, fileWrite, fileDelete, file);
    if (!*stream) {
        aFile_Close(&file);
        return aErrResource;
    }
    return aErrNone;
}

}  // namespace

aStream* aStream_Create(aStreamGetProc getProc, aStreamPutProc putProc, aStreamWriteProc writeProc,
                        aStreamDeleteProc deleteProc, void* procRef) {
    // calloc leaves the ring empty with a null buffer and the reconnect and wake procedures unset.
    auto* stream = static_cast<aStream*>(std::calloc(1, sizeof(aStream)));
    if (!stream) return nullptr;
    stream->getProc = getProc;
    stream->putProc = putProc;
    stream->writeProc = writeProc;
    stream->deleteProc = deleteProc;
    stream->procRef = procRef;
    stream->check = aSTREAMCHECK;
    return stream;
}

aErr aStream_SetReconnectsProc(aStream* stream, aStreamReconnectsProc reconnectsProc) {
    if (!validStream(stream)) return aErrParam;
    stream->reconnectsProc = reconnectsProc;
    return aErrNone;
}

aErr aStream_SetWakeProc(aStream* stream, aStreamWakeProc wakeProc) {
    if (!validStream(stream)) return aErrParam;
    stream->wakeProc = wakeProc;
    return aErrNone;
}

void aStream_Wake(aStream* stream) {
    if (validStream(stream) && stream->wakeProc) stream->wakeProc(stream->procRef);
}

uint32_t aStream_GetReconnects(const aStream* stream) {
    return validStream(stream) && stream->reconnectsProc ? stream->reconnectsProc(stream->procRef) : 0;
}

aErr aStream_CreateFileInput(const char* path, aStream** stream) {
    return createFileStream(path, aFileModeRead, stream);
}

aErr aStream_CreateFileOutput(const char* path, aStream** stream) {
    return createFileStream(path, aFileModeWrite, stream);
}

aErr aStream_Read(aStream* stream, uint8_t* buffer, size_t length) {
    if (!validStream(stream) || !buffer) return aErrParam;
    if (!stream->getProc) return aErrMode;
    if (length == 0) return aErrNone;
    // Bytes gather in scratch so that buffer is written only once the outcome is known.
    Scratch scratch(length);
    uint8_t* bytes = scratch.data();
    if (!bytes) return aErrResource;
    size_t got = 0;
    aErr err = aErrNone;
    while (got < length && err == aErrNone) {
        err = takeByte(stream, &bytes[got]);
        if (err == aErrNone) got++;
    }
    // getProc is asked only once the ring is empty, so appending the taken bytes rebuilds their
    // original order ahead of later transport bytes.
    if (err == aErrNotReady) {
        for (size_t i = 0; i < got; ++i) {
            const aErr pushed = aStreamBufferChar(stream, bytes[i]);
            if (pushed != aErrNone) return pushed;
        }
        return aErrNotReady;
    }
    // On aErrEOF only the got bytes are copied; other errors copy nothing and the taken bytes are
    // not kept.
    if (err == aErrNone || err == aErrEOF) std::memcpy(buffer, bytes, got);
    return err;
}

aErr aStream_Write(aStream* stream, const uint8_t* data, size_t length) {
    if (!validStream(stream) || !data) return aErrParam;
    if (!stream->putProc && !stream->writeProc) return aErrMode;
    // writeProc takes every write longer than one byte, and any write when putProc is absent. A
    // single byte goes through putProc when it exists. A zero-length block write answers aErrNone
    // without a call.
    if (stream->writeProc && (length > 1 || !stream->putProc))
        return length == 0 ? aErrNone : stream->writeProc(data, length, stream->procRef);
    for (size_t i = 0; i < length; ++i) {
        const aErr err = stream->putProc(&data[i], stream->procRef);
        if (err != aErrNone) return err;
    }
    return aErrNone;
}

aErr aStream_ReadRecord(aStream* stream, uint8_t* buffer, size_t* recordLength, size_t bufferSize,
                        const uint8_t* delimiter, size_t delimiterLength) {
    if (!validStream(stream) || !buffer || !delimiter || delimiterLength == 0 || bufferSize == 0)
        return aErrParam;
    if (recordLength) *recordLength = 0;
    auto* record = static_cast<uint8_t*>(std::malloc(bufferSize));
    if (!record) return aErrResource;
    // n counts stored record bytes; p counts how many leading delimiter bytes the latest input has
    // matched.
    size_t n = 0;
    size_t p = 0;
    bool full = false;
    aErr err = aErrNone;
    while (!full && p < delimiterLength) {
        uint8_t byte = 0;
        err = aStream_Read(stream, &byte, 1);
        if (err != aErrNone) break;
        if (byte == delimiter[p]) {
            p++;
            continue;
        }
        // On a mismatch the matched delimiter prefix is stored first as record bytes, stopping if
        // the record fills.
        for (size_t i = 0; i < p && !full; ++i) {
            record[n++] = delimiter[i];
            full = n == bufferSize;
        }
        p = 0;
        // When the record fills, the current byte goes in front of the ring so the next read
        // starts with it.
        if (full) {
            err = unreadByte(stream, byte);
            break;
        }
        // A mismatching byte equal to the first delimiter byte starts a new match. With delimiter
        // "\r\n", input "a\r\rb\r\n" gives the record "a\r\rb": each '\r' is stored when the byte
        // after it breaks the match.
        if (byte == delimiter[0]) {
            p = 1;
            continue;
        }
        record[n++] = byte;
        full = n == bufferSize;
    }
    // The failed one-byte read took nothing, so the ring is empty and appending the stored record
    // bytes keeps their order for the next call.
    if (err == aErrNotReady) {
        for (size_t i = 0; i < n && err == aErrNotReady; ++i) {
            const aErr pushed = aStreamBufferChar(stream, record[i]);
            if (pushed != aErrNone) err = pushed;
        }
    } else if (err == aErrNone || (err == aErrEOF && n > 0)) {
        // aErrEOF after at least one byte counts as success; aErrEOF with nothing read, and other
        // errors, leave buffer untouched.
        std::memcpy(buffer, record, n);
        if (recordLength) *recordLength = n;
        err = aErrNone;
    }
    std::free(record);
    return err;
}

aErr aStream_WriteRecord(aStream* stream, const uint8_t* record, size_t recordLength,
                         const uint8_t* delimiter, size_t delimiterLength) {
    if (!validStream(stream) || !record || !delimiter || delimiterLength == 0) return aErrParam;
    const aErr err = aStream_Write(stream, record, recordLength);
    if (err != aErrNone) return err;
    return aStream_Write(stream, delimiter, delimiterLength);
}

aErr aStream_ReadCString(aStream* stream, char* buffer, size_t size) {
    static const uint8_t kNul = 0;
    if (!validStream(stream) || !buffer || size < 2) return aErrParam;
    size_t length = 0;
    // Passing size - 1 leaves room for the NUL at buffer[length]; with size 8 at most 7 bytes are
    // read. A size below 2 is refused because aStream_ReadRecord refuses a limit of 0.
    const aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length,
                                        size - 1, &kNul, 1);
    if (err == aErrNone) buffer[length] = '\0';
    return err;
}

aErr aStream_WriteCString(aStream* stream, const char* text) {
    if (!validStream(stream) || !text) return aErrParam;
    // strlen + 1 sends the terminating NUL, which aStream_ReadCString uses as the delimiter.
    return aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), std::strlen(text) + 1);
}

aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t size, const char* delimiterText) {
    if (!validStream(stream) || !buffer || size < 2 || !delimiterText) return aErrParam;
    size_t length = 0;
    const aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1,
                                        reinterpret_cast<const uint8_t*>(delimiterText),
                                        std::strlen(delimiterText));
    if (err == aErrNone) buffer[length] = '\0';
    return err;
}

aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* delimiterText) {
    if (!validStream(stream) || !text || !delimiterText) return aErrParam;
    const size_t length = std::strlen(text);
    if (length > 0) {
        const aErr err = aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), length);
        if (err != aErrNone) return err;
    }
    return aStream_Write(stream, reinterpret_cast<const uint8_t*>(delimiterText),
                         std::strlen(delimiterText) + 1);
}

aErr aStream_Flush(aStream* source, aStream* destination) {
    if (!validStream(source) || !validStream(destination)) return aErrParam;
    if (!source->getProc || !destination->putProc) return aErrMode;
    // The procedures are called directly, so bytes held in source's ring are not copied and
    // destination's writeProc is unused; aErrNotReady ends the copy like any other error.
    for (;;) {
        uint8_t byte = 0;
        const aErr got = source->getProc(&byte, source->procRef);
        if (got == aErrEOF) return aErrNone;
        if (got != aErrNone) return got;
        const aErr put = destination->putProc(&byte, destination->procRef);
        if (put != aErrNone) return put;
    }
}

aErr aStream_Destroy(aStream** stream) {
    if (!stream) return aErrParam;
    aStream* record = *stream;
    *stream = nullptr;
    // The caller's pointer is cleared before the check, so it is null even when the record is
    // refused.
    if (!validStream(record)) return aErrParam;
    const aErr err = record->deleteProc ? record->deleteProc(record->procRef) : aErrNone;
    std::free(record->buffer);
    record->check = 0;
    std::free(record);
    return err;
}
