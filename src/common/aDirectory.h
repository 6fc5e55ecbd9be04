#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "aError.h"

#define aDIR_PATH_SEP '/'
#define aDIR_PATH_SEP_STR "/"

/// One entry handed to an aDirectory_List callback; path is valid only during the call.
typedef struct aDirectoryListData {
    const char* path;
    uint32_t size;
    uint32_t isDirectory;
} aDirectoryListData;

/// Return false to stop the listing.
typedef bool (*aDirectoryListProc)(const aDirectoryListData* data, void* ref);

/// True when path is not null and names a directory.
bool aDirectory_Exists(const char* path);

/// Creates path and every missing parent with the given mode. An existing
/// directory (also one made by a racing creator) is success; aErrPermission
/// when a mkdir fails or anything but a directory stands at path afterwards.
aErr aDirectory_Ensure(const char* path, mode_t mode);

/// Calls proc for every entry of path in listing order, "." and ".." included;
/// entries that cannot be stat'ed are skipped. aErrNotFound when path cannot be opened.
aErr aDirectory_List(const char* path, aDirectoryListProc proc, void* ref);

/// Removes an empty directory; aErrUnknown on failure.
aErr aDirectory_Delete(const char* path);

/// Removes everything below path, depth first, then path itself.
aErr aDirectory_DeleteTree(const char* path);

/// Current working directory; aErrParam when it cannot be read into buf.
aErr aDirectory_CWD(char* buf, size_t size);

/// Path of the running executable; aErrRead when it cannot be read.
aErr aDirectory_ExecutableFilePath(char* buf, size_t size);

/// Home directory of the current user: the password database first, then HOME.
/// buf always holds a terminated string afterwards; aErrNotFound when neither
/// source gives a directory, aErrOverrun when it does not fit.
aErr aDirectory_GetHomeDirectory(char* buf, size_t size);

/// Joins up to 10 parts (first included, list ended by a null pointer) with
/// single separators into buf. aErrParam for a null buf, a part aliasing buf
/// or too many parts; aErrOverrun when the result does not fit.
aErr aDirectory_BuildPath(char* buf, size_t size, const char* first, ...);

/// aDirectory_BuildPath(buf, size, dir, name, null).
aErr aDirectory_JoinPath(char* buf, size_t size, const char* dir, const char* name);

/// Last occurrence of pattern in text; text for an empty pattern; null when none.
const char* backwards_memcmp(const char* text, const char* pattern);
