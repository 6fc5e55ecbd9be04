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

// What a fleet run's lines and rows are named by: a device's serial number,
// or, for a chip whose boot ROM has not yet said which device it is, the
// port it waits at ("1-2.3", "/dev/ttyUSB0").
struct FleetName {
    FleetName(uint32_t serial);
    FleetName(std::string port) : text(std::move(port)) {}
    FleetName(const char* port) : text(port) {}
    std::string text;
};

// How one device of a fleet run ended.
struct FleetResult {
    enum Outcome { PENDING, UPDATED, ALREADY_CURRENT, FAILED, SKIPPED };
    // 0 for a chip in a boot ROM that was never named.
    uint32_t serial = 0;
    // Where a device brought back from its boot ROM or liveloader sits: a
    // USB port path or a serial port; empty for the others.
    std::string port;
    // Brought back by this run before its update.
    bool recovered = false;
    // Not part of the run after all (a boot ROM of a device not asked for).
    bool omitted = false;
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
    // The serial number, or the port of a chip never named.
    FleetName Name() const;
    // The result column of the summary table: the outcome, with the reason.
    std::string ResultText() const;
};

struct FleetCounts {
    int updated = 0, already_current = 0, failed = 0, skipped = 0, recovered = 0;
};
FleetCounts _count_results(const std::vector<FleetResult>& results);

// The summary table and the counts line, as both text forms end. A run
// that recovers (--recover) adds the port column and the recovered count.
std::string _fleet_summary_text(const std::vector<FleetResult>& results, bool recovering = false);
// The last JSON object of a fleet run.
nlohmann::json _fleet_summary_json(const std::vector<FleetResult>& results, bool recovering = false);

// What a fleet run shows, in one of three forms. Only the writer thread
// calls it, so implementations keep their state unguarded.
class FleetOutput {
public:
    enum Style { PLAIN, TERMINAL, JSON };
    virtual ~FleetOutput() = default;

    virtual void line(const FleetName& name, bool error, const std::string& text) = 0;
    // A device joins the run (shown as waiting until it starts).
    virtual void device(const FleetName& /*name*/, const std::string& /*model*/) {}
    virtual void phase(const FleetName& /*name*/, const std::string& /*phase*/) {}
    virtual void progress(const FleetName& /*name*/, double /*fraction*/) {}
    // A device that failed is tried again; note says so.
    virtual void restart(const FleetName& name, const std::string& note) = 0;
    // A line of the run's own (the answer to a signal), on standard error.
    virtual void notice(const std::string& text) = 0;
    // A finished JSON line, written as it is.
    virtual void json(const std::string& /*line*/) {}
    // A chip found in a boot ROM turned out to be the device to.
    virtual void rename(const FleetName& /*from*/, const FleetName& /*to*/) {}
    virtual void finished(const FleetResult& result) = 0;
    virtual void summary(const std::vector<FleetResult>& results) = 0;
    // Called every tick while the writer runs, to redraw.
    virtual void tick() {}
};

std::unique_ptr<FleetOutput> _make_fleet_output(FleetOutput::Style style, FILE* out, FILE* err,
                                               bool recovering = false);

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
    // command names the JSON lines' command: "update", or "recover" for a
    // chip brought back from its boot ROM (tagged with its port until then).
    FleetDeviceSink(FleetWriter& writer, const FleetName& name, bool json, const char* command = "update");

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
    FleetName m_name;
    std::unique_ptr<JSON_Display> m_json;
    std::string m_code;
    std::optional<bool> m_verified;
    nlohmann::json m_fields = nlohmann::json::object();
    int m_percent = -1;
};
