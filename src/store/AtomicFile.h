#pragma once
#include <cstddef>
#include <string>

#include "aError.h"

// Replaces path with the given bytes so that readers see either the old file
// or the complete new one: the bytes go to a hidden temporary file in the same
// directory, which is flushed to disk and renamed over path. On failure the
// old file is left as it was and errnoOut (when given) holds the cause.
// aErrNotFound when the temporary file cannot be created, aErrIO when writing,
// flushing or renaming fails.
aErr AtomicFile_Write(const std::string& path, const void* data, size_t length, int* errnoOut = nullptr);
