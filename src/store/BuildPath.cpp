/*
 * Concatenates C strings up to a null pointer, putting aDIR_PATH_SEP_STR between neighbours.
 */
#include "BuildPath.h"

#include <cstdarg>

#include "aDirectory.h"

std::string BuildPath(const char* first, ...) {
    // A null first counts as empty, so (null, "a", null) gives the separator followed by "a".
    std::string path(first ? first : "");
    va_list args;
    va_start(args, first);
    for (const char* p = va_arg(args, const char*); p; p = va_arg(args, const char*)) {
        path += aDIR_PATH_SEP_STR;
        path += p;
    }
    va_end(args);
    return path;
}
