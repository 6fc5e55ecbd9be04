/*
 * Wraps POSIX directory and path calls behind aErr results. Creation walks a path's prefixes from
 * the root down and makes each missing one. Listing and tree deletion build each child's path and
 * stat it before acting on it. Path building copies up to ten parts into a caller's buffer with
 * single separators and reports when they would not fit. The home and executable lookups fill
 * caller buffers in the same way. No state is kept between calls.
 */
#include "aDirectory.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Stack buffer size for each listed entry's full path; an entry whose joined path does not fit is
// skipped.
constexpr size_t kListPathSize = 2048;
constexpr int kMaxPathParts = 10;

// Unlike aDirectory_Exists, true for a file of any kind, so a file standing at a prefix is passed
// over and the mkdir below it fails instead.
bool pathExists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// EEXIST counts as success, so a directory made by another process between the check and the mkdir
// is accepted; the caller checks at the end that a directory is what stands there.
bool makeDirectory(const char* path, mode_t mode) {
    return mkdir(path, mode) == 0 || errno == EEXIST;
}

}  // namespace

bool aDirectory_Exists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

aErr aDirectory_Ensure(const char* path, mode_t mode) {
    if (!path || !*path)
        return aErrParam;
    if (aDirectory_Exists(path))
        return aErrNone;

    // Make each missing parent in turn, from the root down; the walk never
    // goes above the first component.
    std::string copy(path);
    // The search starts at index 1 so a leading separator gives no empty prefix: for "/t/a/b" the
    // prefixes are "/t" and "/t/a", and the full path is made after the loop.
    for (size_t sep = copy.find(aDIR_PATH_SEP, 1); sep != std::string::npos;
         sep = copy.find(aDIR_PATH_SEP, sep + 1)) {
        // For "a//c" the prefix "a/" names the same directory as "a", so it is not made twice.
        if (copy[sep - 1] == aDIR_PATH_SEP)
            continue;  // empty component
        std::string prefix = copy.substr(0, sep);
        // A failing mkdir at any level ends the walk; directories made before it stay.
        if (!pathExists(prefix.c_str()) && !makeDirectory(prefix.c_str(), mode))
            return aErrPermission;
    }
    if (!pathExists(path) && !makeDirectory(path, mode))
        return aErrPermission;
    // A file standing where the directory belongs (or one that a racing
    // creator put there) is no success.
    return aDirectory_Exists(path) ? aErrNone : aErrPermission;
}

aErr aDirectory_List(const char* path, aDirectoryListProc proc, void* ref) {
    if (!path || !proc)
        return aErrParam;
    DIR* dir = opendir(path);
    if (!dir)
        return aErrNotFound;
    char full[kListPathSize];
    // readdir also returns "." and "..", and they reach proc like any other entry.
    while (struct dirent* entry = readdir(dir)) {
        if (aDirectory_JoinPath(full, sizeof(full), path, entry->d_name) != aErrNone)
            continue;
        struct stat st;
        if (stat(full, &st) != 0)
            continue;
        // stat follows symbolic links, so a link to a directory is reported as a directory.
        aDirectoryListData data{full, static_cast<uint32_t>(st.st_size), S_ISDIR(st.st_mode) ? 1u : 0u};
        // A false return from proc ends the listing early, still with aErrNone.
        if (!proc(&data, ref))
            break;
    }
    closedir(dir);
    return aErrNone;
}

aErr aDirectory_Delete(const char* path) {
    if (!path)
        return aErrParam;
    return rmdir(path) == 0 ? aErrNone : aErrUnknown;
}

aErr aDirectory_DeleteTree(const char* path) {
    if (!path)
        return aErrParam;
    DIR* dir = opendir(path);
    if (!dir)
        return aErrNotFound;
    while (struct dirent* entry = readdir(dir)) {
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, ".."))
            continue;
        std::string child = std::string(path) + aDIR_PATH_SEP_STR + entry->d_name;
        struct stat st;
        // lstat does not follow links, so a link to a directory is unlinked rather than descended
        // into.
        if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // A child left non-empty makes the final rmdir of path fail, which is how an error
            // below reaches the caller.
            aDirectory_DeleteTree(child.c_str());
        } else if (unlink(child.c_str()) != 0) {
            perror("aDirectory_DeleteTree");
            printf("---error unlink-ing file [%s]\n", child.c_str());
            break;
        }
    }
    closedir(dir);
    return aDirectory_Delete(path);
}

aErr aDirectory_CWD(char* buf, size_t size) {
    if (!buf || size == 0)
        return aErrParam;
    return getcwd(buf, size) ? aErrNone : aErrParam;
}

aErr aDirectory_ExecutableFilePath(char* buf, size_t size) {
    if (!buf || size == 0)
        return aErrParam;
    // readlink writes no terminator, so one byte is kept back for it; a longer path is cut to size
    // - 1 bytes.
    ssize_t n = readlink("/proc/self/exe", buf, size - 1);
    if (n < 0) {
        buf[0] = '\0';
        return aErrRead;
    }
    buf[n] = '\0';
    return aErrNone;
}

aErr aDirectory_GetHomeDirectory(char* buf, size_t size) {
    if (!buf || size == 0)
        return aErrParam;
    const char* home = nullptr;
    // An empty directory in the password database falls back to HOME.
    if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
        home = pw->pw_dir;
    else
        home = getenv("HOME");
    buf[0] = '\0';
    if (!home || !*home)
        return aErrNotFound;
    // A length equal to size would leave no room for the terminator; with size 2, "/h" is already
    // too long.
    if (strlen(home) >= size)
        return aErrOverrun;
    strncpy(buf, home, size);
    return aErrNone;
}

aErr aDirectory_BuildPath(char* buf, size_t size, const char* first, ...) {
    if (!buf || size == 0)
        return aErrParam;
    buf[0] = '\0';
    // buf is cleared above before it would be read, so first must not alias it.
    if (!first || first == buf)
        return aErrParam;

    const char* parts[kMaxPathParts];
    int count = 0;
    parts[count++] = first;
    va_list args;
    va_start(args, first);
    aErr err = aErrNone;
    for (const char* p = va_arg(args, const char*); p; p = va_arg(args, const char*)) {
        // A part equal to buf or an eleventh part ends the scan with aErrParam, before anything is
        // written.
        if (p == buf || count == kMaxPathParts) {
            err = aErrParam;
            break;
        }
        parts[count++] = p;
    }
    va_end(args);
    if (err != aErrNone)
        return err;

    size_t len = strlen(first);
    // With size 8, a first part of seven characters gives 7 + 1 >= 8 and aErrOverrun.
    if (len + 1 >= size)
        return aErrOverrun;
    memcpy(buf, first, len + 1);
    for (int i = 1; i < count; ++i) {
        const char* part = parts[i];
        size_t partLen = strlen(part);
        // "a/" + "b" and "a" + "/b" both join with one separator; "a/" + "/b" keeps both and gives
        // "a//b".
        bool separator = size - len > 1 && (len == 0 || buf[len - 1] != aDIR_PATH_SEP) && part[0] != aDIR_PATH_SEP;
        size_t need = partLen + (separator ? 1 : 0);
        // With size 8, "123" + "456" needs 3 + 4 + 1 = 8 bytes and fits; "4567" needs 9 and clears
        // buf.
        if (len + need + 1 > size) {
            buf[0] = '\0';
            return aErrOverrun;
        }
        if (separator)
            buf[len++] = aDIR_PATH_SEP;
        // Copying each part's terminator keeps buf a valid string after every step.
        memcpy(buf + len, part, partLen + 1);
        len += partLen;
    }
    return aErrNone;
}

aErr aDirectory_JoinPath(char* buf, size_t size, const char* dir, const char* name) {
    // The cast gives the list's terminator the pointer type that va_arg reads.
    return aDirectory_BuildPath(buf, size, dir, name, static_cast<const char*>(nullptr));
}

const char* backwards_memcmp(const char* text, const char* pattern) {
    if (!text || !pattern)
        return nullptr;
    size_t tl = strlen(text), pl = strlen(pattern);
    if (pl == 0)
        return text;
    if (pl > tl)
        return nullptr;
    // i counts down from tl - pl to 0, so the first match found is the last in text: "a/b" in
    // "a/b/a/b" gives offset 4.
    for (size_t i = tl - pl + 1; i-- > 0;)
        if (memcmp(text + i, pattern, pl) == 0)
            return text + i;
    return nullptr;
}
