#pragma once
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "JSON_Display.h"
#include "UpdateHistory.h"
#include "UpdaterDisplayInterface.h"

// How one device of a fleet run ended.
struct FleetResult {
    enum Outcome { PENDING, UPDATED, ALREADY_CURRENT, FAILED, SKIPPED };
    uint32_t serial = 0;
    std::string model;
    Outcome outcome = PENDING;
    // The failure code of a failed or skipped device.
    std::string reason;
    std::optional<HistoryVersion> from;
    std::optional<HistoryVersion> to;
    std::optional<bool> verified;
    double seconds = 0.0;

    // "updated", "already-current", "failed", "skipped" ("pending" before the end).
    const char* OutcomeName() const;
    // The result column of the summary table: the outcome, with the reason.
    std::string ResultText() const;
};

struct FleetCounts {
    int updated = 0, already_current = 0, failed = 0, skipped = 0;
};
FleetCounts _count_results(const std::vector<FleetResult>& results);

// The summary table and the counts line, as both text forms end.
std::string _fleet_summary_text(const std::vector<FleetResult>& results);
// The last JSON object of a fleet run.
nlohmann::json _fleet_summary_json(const std::vector<FleetResult>& results);

// What a fleet run shows, in one of three forms. Only the writer thread
// calls it, so implementations keep their state unguarded.
class FleetOutput {
public:
    enum Style { PLAIN, TERMINAL, JSON };
    virtual ~FleetOutput() = default;

    virtual void line(uint32_t serial, bool error, const std::string& text) = 0;
    // A device joins the run (shown as waiting until it starts).
    virtual void device(uint32_t /*serial*/, const std::string& /*model*/) {}
    virtual void phase(uint32_t /*serial*/, const std::string& /*phase*/) {}
    virtual void progress(uint32_t /*serial*/, double /*fraction*/) {}
    // A device that failed is tried again; note says so.
    virtual void restart(uint32_t serial, const std::string& note) = 0;
    // A line of the run's own (the answer to a signal), on standard error.
    virtual void notice(const std::string& text) = 0;
    // A finished JSON line, written as it is.
    virtual void json(const std::string& /*line*/) {}
    virtual void finished(const FleetResult& result) = 0;
    virtual void summary(const std::vector<FleetResult>& results) = 0;
    // Called every tick while the writer runs, to redraw.
    virtual void tick() {}
};

std::unique_ptr<FleetOutput> _make_fleet_output(FleetOutput::Style style, FILE* out, FILE* err);

// The one thread that writes a fleet run's output: the workers' sinks post
// to it and never touch the streams themselves.
class FleetWriter {
public:
    FleetWriter(std::unique_ptr<FleetOutput> output, unsigned tick_ms);
    ~FleetWriter();
    FleetWriter(const FleetWriter&) = delete;
    FleetWriter& operator=(const FleetWriter&) = delete;

    void post(std::function<void(FleetOutput&)> job);
    // Writes everything posted so far and ends the thread.
    void stop();

private:
    void run();

    std::unique_ptr<FleetOutput> m_output;
    unsigned m_tick_ms;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void(FleetOutput&)>> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;
};

// One device's display in a fleet run: what the single-device workflow
// reports goes to the writer as that device's, and the facts the result
// needs (versions, verification, failure code) are kept.
class FleetDeviceSink : public UpdaterDisplayInterface {
public:
    FleetDeviceSink(FleetWriter& writer, uint32_t serial, bool json);

    void display_progress(bool) override {}
    void update_progress(double fraction, const char* label) override;
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override;
    void error_message(const char* text) override;
    void warning_message(const char* text) override;
    void verify_result(const VerifyReport& report) override;
    void result_field(const char* key, const nlohmann::json& value) override;
    void event(const char* kind, const nlohmann::json& fields) override;
    void progress_step(unsigned block, unsigned blocks, uint64_t done, uint64_t total) override;

    // The device's JSON result line (JSON runs only); returns its ok.
    void finish_json(bool ok);
    const std::string& failureCode() const { return m_code; }
    const std::optional<bool>& verified() const { return m_verified; }
    const nlohmann::json& fields() const { return m_fields; }

protected:
    void failure_code(const char* code) override;

private:
    FleetWriter& m_writer;
    uint32_t m_serial;
    std::unique_ptr<JSON_Display> m_json;
    std::string m_code;
    std::optional<bool> m_verified;
    nlohmann::json m_fields = nlohmann::json::object();
    int m_percent = -1;
};
