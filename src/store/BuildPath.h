#pragma once
#include <string>

// Joins its arguments, up to a terminating null pointer, with "/". Nothing is
// merged or removed and there is no limit on count or length.
std::string BuildPath(const char* first, ...);
