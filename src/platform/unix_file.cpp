/*
 * Wraps a C stdio stream in a heap record that each call checks by a marker word before use, and
 * maps stdio and POSIX failures onto aErr codes. Open picks the stdio mode string by index from
 * the numeric mode. Read, Write, ReadLine and Printf record the direction of the last access, so
 * that a change between reading and writing first passes through a seek, as one stdio stream
 * requires. GetSize walks to the end and back, and Seek reuses it to bound every target to the
 * file's current size. Close clears the marker before freeing the record.
 */
#include "unix_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Stored in each live record and cleared on close; validFile refuses any record without it.
constexpr uint16_t kFileCheck = 0xFEED;

// None means the next access needs no seek: it is set at open and after every explicit
// repositioning.
enum class LastOp { None, Read, Write };

// Refuses an empty path as well as a long one: 4096 characters passes, 4097 fails.
bool pathUsable(const char* path) {
    return path && path[0] != '\0' && std::strlen(path) <= aFILE_MAX_PATH;
}

}  // namespace

struct aFile {
    FILE* handle;
    uint32_t mode;
    // Equals kFileCheck while the record is open.
    uint16_t check;
    // A read after a write (and the reverse) on one stream needs a seek between them.
    LastOp last;
};

static bool validFile(const aFile* file) {
    return file && file->check == kFileCheck;
}

// Seeks by zero only when the direction changes after an earlier access; the first access after
// open, Seek or GetSize only records the direction.
static void switchTo(aFile* file, LastOp op) {
    if (file->last != LastOp::None && file->last != op) std::fseek(file->handle, 0, SEEK_CUR);
    file->last = op;
}

bool aFile_Exists(const char* path) {
    // Unlike Open, an empty path is not refused here and reaches stat; a directory counts as
    // absent.
    if (!path || std::strlen(path) > aFILE_MAX_PATH) return false;
    struct stat info{};
    return stat(path, &info) == 0 && !S_ISDIR(info.st_mode);
}

aFile* aFile_Open(const char* path, uint32_t mode) {
    // Indexed by mode, so mode is checked against aFileModeAppend before use; "ab+" also allows
    // reading.
    static const char* const kModes[] = {"rb", "wb", "ab+"};
    if (!pathUsable(path) || mode > aFileModeAppend) return nullptr;
    FILE* handle = std::fopen(path, kModes[mode]);
    if (!handle) return nullptr;
    // Places the starting position at the end, as the header promises for append mode.
    if (mode == aFileModeAppend && std::fseek(handle, 0, SEEK_END) != 0) {
        std::fclose(handle);
        return nullptr;
    }
    // Allocated with malloc to pair with free in Close; the stream is closed if no record can be
    // had.
    auto* file = static_cast<aFile*>(std::malloc(sizeof(aFile)));
    if (!file) {
        std::fclose(handle);
        return nullptr;
    }
    *file = aFile{handle, mode, kFileCheck, LastOp::None};
    return file;
}

aErr aFile_Close(aFile** file) {
    if (!file || !validFile(*file)) return aErrParam;
    // The record is freed and the pointer nulled even when fclose fails; that failure shows only
    // as aErrIO.
    const int closed = std::fclose((*file)->handle);
    (*file)->check = 0;
    std::free(*file);
    *file = nullptr;
    return closed == 0 ? aErrNone : aErrIO;
}

// count is zeroed once the arguments pass, so it reads 0 on a zero length or at end of file. A
// short read returns aErrNone with the smaller count; only zero bytes gives aErrEOF, and a stream
// error also lands there.
aErr aFile_Read(aFile* file, uint8_t* buffer, size_t length, size_t* count) {
    if (!validFile(file) || !buffer) return aErrParam;
    if (file->mode == aFileModeWrite) return aErrMode;
    if (count) *count = 0;
    if (length == 0) return aErrNone;
    switchTo(file, LastOp::Read);
    const size_t got = std::fread(buffer, 1, length, file->handle);
    if (count) *count = got;
    return got == 0 ? aErrEOF : aErrNone;
}

// A partial write returns aErrNone; only when nothing went out is it aErrIO, so callers compare
// count with length.
aErr aFile_Write(aFile* file, const uint8_t* data, size_t length, size_t* count) {
    if (!validFile(file) || !data) return aErrParam;
    if (file->mode == aFileModeRead) return aErrMode;
    if (count) *count = 0;
    if (length == 0) return aErrNone;
    switchTo(file, LastOp::Write);
    const size_t put = std::fwrite(data, 1, length, file->handle);
    if (count) *count = put;
    return put == 0 ? aErrIO : aErrNone;
}

// Measures by seeking to the end and back to the saved position: at position 6 of a 10-byte file,
// ftell gives 6, the end gives 10, and the stream returns to 6. Because it repositions, the
// direction is reset. On failure *size stays 0.
aErr aFile_GetSize(aFile* file, size_t* size) {
    if (!validFile(file) || !size) return aErrParam;
    *size = 0;
    const long position = std::ftell(file->handle);
    if (position < 0 || std::fseek(file->handle, 0, SEEK_END) != 0) return aErrIO;
    const long end = std::ftell(file->handle);
    if (std::fseek(file->handle, position, SEEK_SET) != 0 || end < 0) return aErrIO;
    file->last = LastOp::None;
    *size = static_cast<size_t>(end);
    return aErrNone;
}

// Turns every origin into an absolute target and allows only 0 through the current size, so a seek
// past the end is refused. For a 10-byte file at position 6, offset -10 from aSeekEnd gives base
// 10 and target 0, while offset 5 from aSeekCurrent fails because 5 > 10 - 6.
aErr aFile_Seek(aFile* file, int64_t offset, int origin) {
    if (!validFile(file) || origin < aSeekStart || origin > aSeekEnd) return aErrParam;
    const long position = std::ftell(file->handle);
    if (position < 0) return aErrIO;
    size_t size = 0;
    if (aFile_GetSize(file, &size) != aErrNone) return aErrIO;
    int64_t base = 0;
    if (origin == aSeekCurrent) base = position;
    if (origin == aSeekEnd) base = static_cast<int64_t>(size);
    // Checked before adding so that an extreme offset cannot overflow.
    if (offset < -base || offset > static_cast<int64_t>(size) - base) return aErrRange;
    if (std::fseek(file->handle, static_cast<long>(base + offset), SEEK_SET) != 0) return aErrIO;
    // An explicit seek satisfies the rule for switching between reading and writing, so the
    // direction starts afresh.
    file->last = LastOp::None;
    return aErrNone;
}

// An empty path gets no check of its own; unlink's errno decides, mapped onto three codes.
aErr aFile_Delete(const char* path) {
    if (!path) return aErrParam;
    if (std::strlen(path) > aFILE_MAX_PATH) return aErrFileNameLength;
    if (unlink(path) == 0) return aErrNone;
    switch (errno) {
        case ENOENT: return aErrNotFound;
        case EACCES: case EPERM: return aErrPermission;
        default: return aErrIO;
    }
}

// size must hold at least one character and the terminator. Once the arguments pass, buffer holds
// an empty string on every error path except an overrun.
aErr aFile_ReadLine(aFile* file, char* buffer, size_t size, size_t* length) {
    if (!validFile(file) || !buffer || size < 2) return aErrParam;
    if (file->mode == aFileModeWrite) return aErrMode;
    if (length) *length = 0;
    buffer[0] = '\0';
    switchTo(file, LastOp::Read);
    // fgets takes an int count, so a larger buffer is capped, which only shortens the longest line
    // one call can return.
    if (size > INT32_MAX) size = INT32_MAX;
    if (!std::fgets(buffer, static_cast<int>(size), file->handle)) {
        buffer[0] = '\0';
        // fgets gives null both at end of file and on a stream error; ferror tells them apart.
        return std::ferror(file->handle) ? aErrIO : aErrEOF;
    }
    const size_t got = std::strlen(buffer);
    if (length) *length = got;
    // A full buffer without a trailing newline means the line goes on. With size 8, "much lo"
    // fills 7 characters and the rest comes on the next call. A last line without a newline that
    // is shorter than the buffer still gives aErrNone.
    if (got == size - 1 && buffer[got - 1] != '\n') return aErrOverrun;
    return aErrNone;
}

// The C standard allows setvbuf only before any other operation on the stream; a refusal is
// reported as aErrMode.
aErr aFile_SetUnbuffered(aFile* file) {
    if (!validFile(file)) return aErrParam;
    if (file->mode == aFileModeRead) return aErrMode;
    return std::setvbuf(file->handle, nullptr, _IONBF, 0) == 0 ? aErrNone : aErrMode;
}

// Only a negative vfprintf result counts as a failure; the character count is not passed back.
aErr aFile_Printf(aFile* file, const char* format, ...) {
    if (!validFile(file) || !format) return aErrParam;
    if (file->mode == aFileModeRead) return aErrMode;
    switchTo(file, LastOp::Write);
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vfprintf(file->handle, format, arguments);
    va_end(arguments);
    return written < 0 ? aErrIO : aErrNone;
}
