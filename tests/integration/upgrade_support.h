#pragma once
// An UpdaterEntity against the simulated device over TCP/IP on loopback:
// the device, its connected module, a display that records what it was
// shown, and the diagnostic log captured into a file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Log.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterEntity.h"
#include "api_support.h"
#include "sim_upgrade.h"

namespace upgradetest {

using Bytes = std::vector<uint8_t>;

// A BIRD block's content: the big-endian load address, then the image.
inline Bytes block(uint32_t address, const Bytes& image) {
    Bytes out = {static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                 static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    out.insert(out.end(), image.begin(), image.end());
    return out;
}

// Bytes that differ from position to position, so a shifted or repeated
// slice shows up in a comparison.
inline Bytes pattern(size_t length, uint32_t seed = 1) {
    Bytes out(length);
    uint32_t x = seed;
    for (auto& byte : out) {
        x = x * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

struct RecordingDisplay : UpdaterDisplayInterface {
    void display_progress(bool on) override { progressOn.push_back(on); }
    void update_progress(double fraction, const char*) override { fractions.push_back(fraction); }
    void update_spinner(bool on, const char* label) override {
        if (on) ++spinnerSteps;
        spinnerLabel = label ? label : "";
    }
    void info_message(const char* text) override { infos.emplace_back(text); }
    void error_message(const char* text) override { errors.emplace_back(text); }

    std::vector<bool> progressOn;
    std::vector<double> fractions;
    int spinnerSteps = 0;
    std::string spinnerLabel;
    std::vector<std::string> infos, errors;
};

// Sends the logger to a temporary file with the given packages active and
// restores it afterwards.
class LogCapture {
public:
    explicit LogCapture(uint32_t packages) : m_file(std::tmpfile()), m_previous(Log::Output()), m_mask(Log::PackageMask()) {
        Log::DeactivatePackage(0xFFFFFFFFu);
        Log::ActivatePackage(packages);
        Log::SetOutput(m_file);
    }
    ~LogCapture() {
        Log::SetOutput(m_previous);
        Log::DeactivatePackage(0xFFFFFFFFu);
        Log::ActivatePackage(m_mask);
        if (m_file) std::fclose(m_file);
    }
    std::string text() const {
        std::fflush(m_file);
        std::rewind(m_file);
        std::string out;
        char buffer[4096];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, m_file)) > 0) out.append(buffer, got);
        return out;
    }
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

private:
    FILE* m_file;
    FILE* m_previous;
    uint32_t m_mask;
};

inline bool eventually(const std::function<bool()>& condition, int tenths = 50) {
    for (int i = 0; i < tenths; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

// A simulated device on loopback with a module connected to it directly.
struct Device {
    explicit Device(const sim::SimSettings& settings = {}) : sim(settings), module(2) {
        EXPECT_EQ(module.setConfig(apitest::directConfig()), aErrNone);
        sim::attachTcpReboot(*sim.state->upgrade, sim.listener);
        connectErr = module.connectFromSpec(sim.spec());
    }
    sim::UpgradeState& device() { return *sim.state->upgrade; }

    apitest::SimTcpDevice sim;
    Quenmark::Vorlestan::Module module;
    aErr connectErr = aErrUnknown;
};

}  // namespace upgradetest
