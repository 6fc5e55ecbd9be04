#include "Log.h"

#include <atomic>
#include <cstdarg>
#include <memory>

namespace {
// The download worker logs while the main thread runs, so both fields are atomic.
std::atomic<uint32_t> g_package_bitmask{0};
std::atomic<FILE*> g_fh{nullptr};

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
std::unique_ptr<FILE, FileCloser> g_ownedFile;

thread_local std::string t_tag;
// Whether the thread's next character starts a line, so that a line written
// by several calls gets its tag once.
thread_local bool t_lineStart = true;
}  // namespace

void Log::SetThreadTag(const std::string& tag) {
    t_tag = tag;
    t_lineStart = true;
}

void Log::SetOutput(FILE* stream) { g_fh.store(stream); }

bool Log::SetOutputFile(const char* path) {
    std::unique_ptr<FILE, FileCloser> file(fopen(path, "a"));
    if (!file)
        return false;
    setvbuf(file.get(), nullptr, _IOLBF, 0);
    g_fh.store(file.get());
    g_ownedFile = std::move(file);
    return true;
}

FILE* Log::Output() { return g_fh.load(); }

void Log::ActivatePackage(uint32_t mask) { g_package_bitmask.fetch_or(mask); }

void Log::DeactivatePackage(uint32_t mask) { g_package_bitmask.fetch_and(~mask); }

uint32_t Log::PackageMask() { return g_package_bitmask.load(); }

bool Log::IsActive(uint32_t package) {
    return package == 0 || (g_package_bitmask.load(std::memory_order_relaxed) & package) != 0;
}

void Log::log(uint32_t package, const char* format, ...) {
    if (!IsActive(package))
        return;
    FILE* fh = g_fh.load();
    if (!fh)
        return;
    char buffer[2048];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (n < 0)
        return;
    size_t len = static_cast<size_t>(n) < sizeof(buffer) ? static_cast<size_t>(n) : sizeof(buffer) - 1;
    if (t_tag.empty() || len == 0) {
        fwrite(buffer, 1, len, fh);
        return;
    }
    // One write for the whole text, so that other threads' lines do not cut into it.
    std::string text;
    text.reserve(len + t_tag.size() * 2);
    for (size_t i = 0; i < len; ++i) {
        if (t_lineStart && buffer[i] != '\n')
            text += t_tag;
        text += buffer[i];
        t_lineStart = buffer[i] == '\n';
    }
    fwrite(text.data(), 1, text.size(), fh);
}
