#pragma once
#include <cstdio>
#include <string>

#include "Log.h"

namespace storetest {

// Routes the diagnostic logger into a temporary file for one test, with the
// given packages switched on, and gives back what was written.
class LogCapture {
public:
    explicit LogCapture(uint32_t packages) : m_packages(packages), m_previous(Log::Output()) {
        m_file = tmpfile();
        Log::SetOutput(m_file);
        Log::ActivatePackage(packages);
    }
    ~LogCapture() {
        Log::DeactivatePackage(m_packages);
        Log::SetOutput(m_previous);
        if (m_file)
            fclose(m_file);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        std::string out;
        if (!m_file)
            return out;
        fflush(m_file);
        rewind(m_file);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), m_file)) > 0)
            out.append(buf, n);
        return out;
    }

private:
    uint32_t m_packages;
    FILE* m_previous;
    FILE* m_file = nullptr;
};

}  // namespace storetest
