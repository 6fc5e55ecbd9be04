#pragma once
#include <cstddef>
#include <cstdint>

#include "aError.h"

#define aFILE_MAX_PATH 4096

/// File modes.
#define aFileModeRead 0
#define aFileModeWrite 1
#define aFileModeAppend 2

/// Seek origins.
#define aSeekStart 0
#define aSeekCurrent 1
#define aSeekEnd 2

typedef struct aFile aFile;

/// True when path names an existing entry that is not a directory.
bool aFile_Exists(const char* path);

/// Opens path for reading (mode 0, from the start), writing (1, created or
/// truncated) or reading and appending (2, created when absent, positioned at
/// the end). Null for a null, empty or over-long path, another mode or a failed open.
aFile* aFile_Open(const char* path, uint32_t mode);

/// Closes and frees the file; nulls the caller's pointer.
aErr aFile_Close(aFile** file);

/// Reads up to length bytes; aErrEOF when none came. count is optional.
aErr aFile_Read(aFile* file, uint8_t* buffer, size_t length, size_t* count);

/// Writes length bytes; aErrIO when none went out. count is optional.
aErr aFile_Write(aFile* file, const uint8_t* data, size_t length, size_t* count);

/// Moves to offset from the start, the current position or the end;
/// aErrRange for a target before the start or past the end.
aErr aFile_Seek(aFile* file, int64_t offset, int origin);

/// Size in bytes; the position is unchanged.
aErr aFile_GetSize(aFile* file, size_t* size);

aErr aFile_Delete(const char* path);

/// Reads one line, newline included, NUL-terminated; aErrOverrun when the line
/// fills the buffer without its newline (the part read stays in the buffer).
aErr aFile_ReadLine(aFile* file, char* buffer, size_t size, size_t* length);

/// Unbuffered output, for files opened to write or append.
aErr aFile_SetUnbuffered(aFile* file);

/// Formatted write, for files opened to write or append.
aErr aFile_Printf(aFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
