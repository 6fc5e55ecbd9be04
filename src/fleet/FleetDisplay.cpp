// A fleet run's output: one writer thread, and the three forms it writes in.
#include "FleetDisplay.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Formats a serial as eight upper-case hex digits with leading zeros, e.g. 0x1A becomes
// "0000001A"; the nine-byte buffer holds those eight and the terminator.
std::string hex8(uint32_t value) {
    char text[9];
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

// An absent version shows as "-", a present one as its text with the build in parentheses, e.g.
// version "1.2" with build 7 gives "1.2 (7)".
std::string versionText(const std::optional<HistoryVersion>& v) {
    return v ? v->version + " (" + std::to_string(v->build) + ")" : "-";
}

nlohmann::json versionJson(const HistoryVersion& v) { return {{"version", v.version}, {"build", v.build}}; }

// Used by the plain and terminal forms so both end with the same table; the flush puts it on
// screen at once.
void countsLine(FILE* out, const std::vector<FleetResult>& results, bool recovering) {
    fputs(_fleet_summary_text(results, recovering).c_str(), out);
    fflush(out);
}

// Not on a terminal: every line as it comes, marked with its device.
class PlainOutput : public FleetOutput {
public:
    PlainOutput(FILE* out, FILE* err, bool recovering) : m_out(out), m_err(err), m_recovering(recovering) {}

    // Error lines go to the error stream and all others to the output stream, each prefixed with
    // the device's name and flushed at once, so lines from several devices appear in the order the
    // writer runs them.
    void line(const FleetName& name, bool error, const std::string& text) override {
        FILE* to = error ? m_err : m_out;
        fprintf(to, "[%s] %s\n", name.text.c_str(), text.c_str());
        fflush(to);
    }
    void finished(const FleetResult& r) override {
        fprintf(m_out, "[%s] Result: %s\n", r.Name().text.c_str(), r.ResultText().c_str());
        fflush(m_out);
    }
    void restart(const FleetName& name, const std::string& note) override { line(name, false, note); }
    // Plain output has no rows to relabel, so the new name is only reported as a line under the
    // old one.
    void rename(const FleetName& from, const FleetName& to) override {
        line(from, false, "The chip here is device " + to.text);
    }
    void notice(const std::string& text) override {
        fprintf(m_err, "%s\n", text.c_str());
        fflush(m_err);
    }
    // The blank line separates the last device line from the summary table.
    void summary(const std::vector<FleetResult>& results) override {
        fputc('\n', m_out);
        countsLine(m_out, results, m_recovering);
    }


private:
    FILE* m_out;
    FILE* m_err;
    // A run with --recover: the table's port column and the recovered count.
    const bool m_recovering;
};

// On a terminal: one line per device, redrawn in place at most every
// kRedrawMs and cut to the terminal's size (the devices that do not fit are
// counted on a last row); errors scroll above.
class TerminalOutput : public FleetOutput {
public:
    TerminalOutput(FILE* out, FILE* err, bool recovering) : m_out(out), m_err(err), m_recovering(recovering) {}

    // Ordinary lines are dropped because the device's row shows its state; an error line clears
    // the table, prints where it stood and marks it dirty so the next tick draws it again below.
    void line(const FleetName& name, bool error, const std::string& text) override {
        if (!error)
            return;
        erase();
        fprintf(m_err, "[%s] %s\n", name.text.c_str(), text.c_str());
        fflush(m_err);
        m_dirty = true;
    }
    void notice(const std::string& text) override {
        erase();
        fprintf(m_err, "%s\n", text.c_str());
        fflush(m_err);
        m_dirty = true;
    }
    // An empty model keeps whatever model the row already has.
    void device(const FleetName& name, const std::string& model) override {
        Row& row = rowOf(name);
        if (!model.empty())
            row.model = model;
        m_dirty = true;
    }
    // A retried device goes back to an empty bar with the note in its result column, and is no
    // longer counted as done.
    void restart(const FleetName& name, const std::string& note) override {
        Row& row = rowOf(name);
        row.phase = "retry";
        row.fraction = 0.0;
        row.result = note;
        row.done = false;
        m_dirty = true;
    }
    // Entering the firmware phase starts the bar over from zero, so progress from earlier phases
    // does not carry into it.
    void phase(const FleetName& name, const std::string& phase) override {
        Row& row = rowOf(name);
        row.phase = phase;
        if (phase == "firmware")
            row.fraction = 0.0;
        m_dirty = true;
    }
    void progress(const FleetName& name, double fraction) override {
        rowOf(name).fraction = fraction;
        m_dirty = true;
    }
    void rename(const FleetName& from, const FleetName& to) override {
        // The row is found by the old name, or created under it, and relabelled, so later calls
        // under the new name reach this same row.
        Row& row = rowOf(from);
        // The port stays in the row: it tells the chip from its neighbours.
        row.port = from.text;
        row.name = to.text;
        m_dirty = true;
    }
    // Only an update fills the bar; other outcomes leave it where progress stopped, and done makes
    // the phase column read "done".
    void finished(const FleetResult& r) override {
        Row& row = rowOf(r.Name());
        row.result = r.ResultText();
        row.done = true;
        if (r.outcome == FleetResult::UPDATED)
            row.fraction = 1.0;
        if (!r.model.empty())
            row.model = r.model;
        m_dirty = true;
    }
    // Redraws at most once per kRedrawMs and only when something changed since the last draw; the
    // writer calls this after each batch of jobs and on each wait timeout.
    void tick() override {
        using namespace std::chrono;
        if (m_dirty && steady_clock::now() - m_drawnAt >= milliseconds(kRedrawMs))
            draw();
    }
    // Draws regardless of the throttle, so the last state of every row is on screen before the
    // summary table goes below it.
    void summary(const std::vector<FleetResult>& results) override {
        draw();
        fputc('\n', m_out);
        countsLine(m_out, results, m_recovering);
    }


private:
    static constexpr unsigned kRedrawMs = 100;

    struct Row {
        std::string name;
        std::string port;
        std::string model;
        std::string phase = "waiting";
        double fraction = 0.0;
        std::string result;
        bool done = false;
    };

    // Linear search by name text; an unknown name appends a fresh row in the waiting phase, so
    // rows keep the order in which their devices were first mentioned.
    Row& rowOf(const FleetName& name) {
        for (Row& row : m_rows)
            if (row.name == name.text)
                return row;
        m_rows.emplace_back();
        m_rows.back().name = name.text;
        return m_rows.back();
    }

    // Moves back to the first device line and clears from there down.
    void erase() {
        // With nothing drawn there is nothing to move over; otherwise the cursor goes up m_drawn
        // lines, back to column zero, and the screen is cleared from there to its end.
        if (m_drawn > 0)
            fprintf(m_out, "\x1b[%dA\r\x1b[J", m_drawn);
        fflush(m_out);
        m_drawn = 0;
    }

    // The terminal's rows and columns; nothing known is taken as unlimited.
    std::pair<size_t, size_t> size() const {
        struct winsize ws {};
        // Fails when the stream is not a terminal; then, as when the terminal reports zero rows or
        // columns, no limit is applied.
        if (ioctl(fileno(m_out), TIOCGWINSZ, &ws) != 0)
            return {SIZE_MAX, SIZE_MAX};
        return {ws.ws_row ? ws.ws_row : SIZE_MAX, ws.ws_col ? ws.ws_col : SIZE_MAX};
    }

    // The rows that fit in lines: those in flight first, then the last to
    // finish, then those waiting; shown in their own order.
    std::vector<bool> chosen(size_t lines) const {
        // When every row fits, all are shown and the selection passes below are skipped.
        std::vector<bool> shown(m_rows.size(), m_rows.size() <= lines);
        if (m_rows.size() <= lines)
            return shown;
        // One line is kept for the "more devices" row. Example: 10 rows and 5 lines leave room for
        // 4, filled by in-flight rows first, then finished rows from the last added, then the rest
        // from the top.
        size_t room = lines - 1;
        const auto take = [&](auto wanted, bool newestFirst) {
            for (size_t n = 0; n < m_rows.size() && room > 0; ++n) {
                // newestFirst walks from the last added row back to the first; otherwise the walk
                // goes from the first.
                const size_t i = newestFirst ? m_rows.size() - 1 - n : n;
                if (!shown[i] && wanted(m_rows[i])) {
                    shown[i] = true;
                    --room;
                }
            }
        };
        // In flight means not done and past the waiting phase.
        take([](const Row& r) { return !r.done && r.phase != "waiting"; }, false);
        take([](const Row& r) { return r.done; }, true);
        // Whatever room is left goes to the remaining rows in order.
        take([](const Row&) { return true; }, false);
        return shown;
    }

    void put(std::string text, size_t columns) {
        // A line longer than the terminal would wrap, and the count of lines
        // to move back over would be wrong.
        if (columns != SIZE_MAX && text.size() >= columns)
            text.resize(columns - 1);
        fprintf(m_out, "%s\n", text.c_str());
        // Every line printed here is one that erase must move back over.
        ++m_drawn;
    }

    void draw() {
        constexpr int kBar = 30;
        erase();
        const auto [rows, columns] = size();
        // One line stays free for the cursor.
        const size_t lines = rows == SIZE_MAX ? SIZE_MAX : std::max<size_t>(1, rows - 1);
        const std::vector<bool> shown = chosen(lines);
        size_t hidden = 0, hiddenDone = 0;
        char text[512];
        for (size_t i = 0; i < m_rows.size(); ++i) {
            const Row& row = m_rows[i];
            if (!shown[i]) {
                ++hidden;
                hiddenDone += row.done;
                continue;
            }
            // Clamping to 0..1 keeps the bar's filled and padded widths within kBar.
            const double f = row.fraction < 0.0 ? 0.0 : row.fraction > 1.0 ? 1.0 : row.fraction;
            // Example: 0.42 gives 12 '#' characters, 18 spaces of padding and "42%".
            const int filled = static_cast<int>(f * kBar);
            // A renamed chip shows as its new name plus the port it was found at.
            const std::string who = row.port.empty() ? row.name : row.name + " at " + row.port;
            // Model and phase are cut to 12 and 9 characters; the whole line is cut to the buffer
            // by snprintf and then to the terminal width by put.
            snprintf(text, sizeof text, "%-8s  %-12.12s %-9.9s [%s%*s] %3d%%  %s", who.c_str(), row.model.c_str(),
                     row.done ? "done" : row.phase.c_str(), std::string(static_cast<size_t>(filled), '#').c_str(),
                     kBar - filled, "", static_cast<int>(f * 100), row.result.c_str());
            put(text, columns);
        }
        // Hidden rows that are done are counted apart; the rest are reported as waiting or in
        // flight.
        if (hidden > 0) {
            snprintf(text, sizeof text, "... %zu more devices: %zu done, %zu waiting or in flight", hidden,
                     hiddenDone, hidden - hiddenDone);
            put(text, columns);
        }
        fflush(m_out);
        // Clearing dirty and stamping the time restarts the throttle that tick checks.
        m_dirty = false;
        m_drawnAt = std::chrono::steady_clock::now();
    }

    FILE* m_out;
    FILE* m_err;
    // A run with --recover: the table's port column and the recovered count.
    const bool m_recovering;
    std::vector<Row> m_rows;
    int m_drawn = 0;
    bool m_dirty = false;
    std::chrono::steady_clock::time_point m_drawnAt{};
};

// --json: the devices' own lines as they come, then the summary object.
class JsonOutput : public FleetOutput {
public:
    JsonOutput(FILE* out, FILE* err, bool recovering) : m_out(out), m_err(err), m_recovering(recovering) {}

    // Device lines, restarts and results travel as JSON lines posted through json(), so these
    // print nothing and m_out receives only what json() writes.
    void line(const FleetName&, bool, const std::string&) override {}
    void restart(const FleetName&, const std::string&) override {}
    void notice(const std::string& text) override {
        fprintf(m_err, "%s\n", text.c_str());
        fflush(m_err);
    }
    // The line is written byte for byte; the caller adds any newline, as summary does.
    void json(const std::string& line) override {
        fwrite(line.data(), 1, line.size(), m_out);
        fflush(m_out);
    }
    void finished(const FleetResult&) override {}
    void summary(const std::vector<FleetResult>& results) override {
        json(JSON_Display::Dump(_fleet_summary_json(results, m_recovering)) + "\n");
    }


private:
    FILE* m_out;
    FILE* m_err;
    // A run with --recover: the table's port column and the recovered count.
    const bool m_recovering;
};

}  // namespace

// Any outcome not listed, PENDING included, is named "pending".
const char* FleetResult::OutcomeName() const {
    switch (outcome) {
    case UPDATED: return "updated";
    case ALREADY_CURRENT: return "already-current";
    case FAILED: return "failed";
    case SKIPPED: return "skipped";
    default: return "pending";
    }
}

FleetName::FleetName(uint32_t serial) : text(hex8(serial)) {}

// A nonzero serial, or a missing port, names the device by serial; only a chip with serial 0 and a
// known port is named by its port.
FleetName FleetResult::Name() const { return serial || port.empty() ? FleetName(serial) : FleetName(port); }

// Example: a recovered device that failed with reason "x" reads "recovered, failed (x)"; an update
// reads "updated, verified" only when verification ran and passed.
std::string FleetResult::ResultText() const {
    const std::string first = recovered ? "recovered, " : "";
    switch (outcome) {
    case UPDATED: return first + (verified && *verified ? "updated, verified" : "updated");
    case ALREADY_CURRENT: return first + "already current";
    default: return first + (reason.empty() ? OutcomeName() : std::string(OutcomeName()) + " (" + reason + ")");
    }
}

// The default branch counts PENDING as well as SKIPPED outcomes as skipped; recovered is counted
// apart from the outcome.
FleetCounts _count_results(const std::vector<FleetResult>& results) {
    FleetCounts c;
    for (const FleetResult& r : results) {
        switch (r.outcome) {
        case FleetResult::UPDATED: ++c.updated; break;
        case FleetResult::ALREADY_CURRENT: ++c.already_current; break;
        case FleetResult::FAILED: ++c.failed; break;
        default: ++c.skipped; break;
        }
        c.recovered += r.recovered;
    }
    return c;
}

std::string _fleet_summary_text(const std::vector<FleetResult>& results, bool recovering) {
    std::string text;
    char line[512];
    // The port column tells apart the chips a recovery found; devices that
    // share a serial number (0xDEADDEAD) differ only there.
    size_t portWidth = 4;
    // The port column is as wide as the longest port, and at least the four characters of "Port".
    for (const FleetResult& r : results)
        portWidth = std::max(portWidth, r.port.size());
    // Pads each value to portWidth plus two spaces; without recovering the column is an empty
    // string and vanishes. Example: with "1-2.3" the longest port, "Port" gets three trailing
    // spaces.
    const auto port = [&](const std::string& value) {
        return recovering ? value + std::string(portWidth - std::min(portWidth, value.size()) + 2, ' ') : "";
    };
    snprintf(line, sizeof line, "%-8s  %s%-16s  %-16s  %-28s  %7s\n", "Device", port("Port").c_str(), "From", "To",
             "Result", "Seconds");
    text += line;
    for (const FleetResult& r : results) {
        // Matches Name(): a chip known only by its port shows "-" here and its port in the port
        // column.
        const std::string device = r.serial || r.port.empty() ? hex8(r.serial) : "-";
        snprintf(line, sizeof line, "%-8s  %s%-16s  %-16s  %-28s  %7.1f\n", device.c_str(),
                 port(r.port.empty() ? "-" : r.port).c_str(), versionText(r.from).c_str(), versionText(r.to).c_str(),
                 r.ResultText().c_str(), r.seconds);
        text += line;
    }
    const FleetCounts c = _count_results(results);
    snprintf(line, sizeof line, "Updated %d, already current %d, failed %d, skipped %d", c.updated,
             c.already_current, c.failed, c.skipped);
    text += line;
    if (recovering)
        text += ", recovered " + std::to_string(c.recovered);
    text += "\n";
    return text;
}

// Each device's object carries only the fields it has: serial under the same rule as Name(), port,
// model, reason, versions and verification when present, and recovered only when true.
nlohmann::json _fleet_summary_json(const std::vector<FleetResult>& results, bool recovering) {
    const FleetCounts c = _count_results(results);
    nlohmann::json devices = nlohmann::json::array();
    for (const FleetResult& r : results) {
        nlohmann::json d = {{"result", r.OutcomeName()}, {"seconds", r.seconds}};
        if (r.serial || r.port.empty())
            d["serial"] = hex8(r.serial);
        if (!r.port.empty())
            d["port"] = r.port;
        if (r.recovered)
            d["recovered"] = true;
        if (!r.model.empty())
            d["model"] = r.model;
        if (!r.reason.empty())
            d["reason"] = r.reason;
        if (r.from)
            d["from"] = versionJson(*r.from);
        if (r.to)
            d["to"] = versionJson(*r.to);
        if (r.verified)
            d["verified"] = *r.verified;
        devices.push_back(std::move(d));
    }
    // The run's result line too: ok as the exit status has it.
    const bool ok = c.failed == 0 && c.skipped == 0;
    // Pending devices are counted as skipped, so any left pending also make ok false.
    nlohmann::json summary = {{"schema", JSON_Display::SCHEMA},
                              {"event", "summary"},
                              {"command", "update"},
                              {"ok", ok},
                              {"time", JSON_Display::Now()},
                              {"warnings", nlohmann::json::array()},
                              {"updated", c.updated},
                              {"alreadyCurrent", c.already_current},
                              {"failed", c.failed},
                              {"skipped", c.skipped},
                              {"devices", std::move(devices)}};
    if (recovering)
        summary["recovered"] = c.recovered;
    // Example: 2 failed and 1 skipped of 10 gives "3 of 10 devices failed or were skipped".
    if (!ok) {
        char text[128];
        snprintf(text, sizeof text, "%d of %d devices failed or were skipped", c.failed + c.skipped,
                 static_cast<int>(results.size()));
        summary["error"] = {{"code", "command-failed"}, {"message", text}};
    }
    return summary;
}

// PLAIN and any other style value get the plain form.
std::unique_ptr<FleetOutput> _make_fleet_output(FleetOutput::Style style, FILE* out, FILE* err, bool recovering) {
    switch (style) {
    case FleetOutput::TERMINAL: return std::make_unique<TerminalOutput>(out, err, recovering);
    case FleetOutput::JSON: return std::make_unique<JsonOutput>(out, err, recovering);
    default: return std::make_unique<PlainOutput>(out, err, recovering);
    }
}

// m_thread is declared last, so the output, mutex, queue and flag are constructed before run()
// starts on the new thread.
FleetWriter::FleetWriter(std::unique_ptr<FleetOutput> output, unsigned tick_ms)
    : m_output(std::move(output)), m_tick_ms(tick_ms), m_thread([this] { run(); }) {}

// Destruction drains every posted job and joins the thread; after an explicit stop() the thread is
// no longer joinable and the join is skipped.
FleetWriter::~FleetWriter() { stop(); }

// The lock covers only the push; the notify comes after it is released.
void FleetWriter::post(std::function<void(FleetOutput&)> job) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

// Setting the flag under the lock keeps the writer from missing it between its check and its wait.
void FleetWriter::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

void FleetWriter::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // With a tick interval the wait also returns on timeout, so tick() runs every m_tick_ms
        // even with no jobs; with zero the thread sleeps until a job or stop arrives.
        if (m_tick_ms)
            m_wake.wait_for(lock, std::chrono::milliseconds(m_tick_ms),
                            [this] { return m_stopping || !m_jobs.empty(); });
        else
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        // Taking the whole queue and unlocking lets workers keep posting while these jobs write to
        // the streams.
        std::deque<std::function<void(FleetOutput&)>> jobs;
        jobs.swap(m_jobs);
        const bool stopping = m_stopping;
        lock.unlock();
        for (auto& job : jobs)
            job(*m_output);
        m_output->tick();
        lock.lock();
        // The thread ends only when stop was seen before this batch and nothing was posted while
        // it ran; otherwise it loops and the wait returns at once for the new jobs.
        if (stopping && m_jobs.empty())
            return;
    }
}

// Without JSON no JSON_Display is made, and the methods below that forward to it check m_json
// first.
FleetDeviceSink::FleetDeviceSink(FleetWriter& writer, const FleetName& name, bool json, const char* command)
    : m_writer(writer), m_name(name) {
    if (!json)
        return;
    // Each finished JSON line is posted to the writer, which writes it through FleetOutput::json
    // on its own thread.
    m_json = std::make_unique<JSON_Display>(
        [this](std::string line) { m_writer.post([line = std::move(line)](FleetOutput& o) { o.json(line); }); });
    // A recovery's lines name the device once it is known (its result's
    // serial field), and its port in the result.
    if (std::string(command) != "recover")
        m_json->tag("serial", name.text);
    // These run after tagging, so the begin and start lines already carry the tag.
    m_json->begin(command, true);
    m_json->event("start", {{"command", command}});
}

void FleetDeviceSink::update_progress(double fraction, const char*) {
    // Whole percents are enough for a bar, and keep the writer's queue short.
    const int percent = static_cast<int>(fraction * 100);
    if (percent == m_percent)
        return;
    m_percent = percent;
    // The name is copied into the job because the job runs later on the writer thread.
    const FleetName serial = m_name;
    m_writer.post([serial, fraction](FleetOutput& o) { o.progress(serial, fraction); });
}

void FleetDeviceSink::info_message(const char* text) {
    const FleetName serial = m_name;
    m_writer.post([serial, line = std::string(text)](FleetOutput& o) { o.line(serial, false, line); });
}

// Errors, and warnings below, go to the JSON display when there is one, and in every form to the
// writer as error lines.
void FleetDeviceSink::error_message(const char* text) {
    if (m_json)
        m_json->error_message(text);
    const FleetName serial = m_name;
    m_writer.post([serial, line = std::string(text)](FleetOutput& o) { o.line(serial, true, line); });
}

void FleetDeviceSink::warning_message(const char* text) {
    if (m_json)
        m_json->warning_message(text);
    const FleetName serial = m_name;
    m_writer.post([serial, line = std::string(text)](FleetOutput& o) { o.line(serial, true, line); });
}

void FleetDeviceSink::verify_result(const VerifyReport& report) {
    // Only VERIFIED counts as passed; any other outcome reports the code "verify-failed", which
    // stays behind any code reported earlier.
    m_verified = report.outcome == VerifyReport::VERIFIED;
    if (!*m_verified)
        failure_code("verify-failed");
    // Text runs hand the report to the base class's handling.
    if (m_json)
        m_json->verify_result(report);
    else
        UpdaterDisplayInterface::verify_result(report);
    const FleetName serial = m_name;
    m_writer.post([serial](FleetOutput& o) { o.phase(serial, "verified"); });
}

void FleetDeviceSink::result_field(const char* key, const nlohmann::json& value) {
    // Kept for the result; a repeated key overwrites the earlier value.
    m_fields[key] = value;
    if (m_json)
        m_json->result_field(key, value);
}

void FleetDeviceSink::event(const char* kind, const nlohmann::json& fields) {
    if (m_json)
        m_json->event(kind, fields);
    // Only phase events reach the writer; every other kind goes to the JSON display alone.
    if (std::string(kind) == "phase" && fields.contains("phase")) {
        const FleetName serial = m_name;
        m_writer.post([serial, phase = fields["phase"].get<std::string>()](FleetOutput& o) { o.phase(serial, phase); });
    }
}

void FleetDeviceSink::progress_step(unsigned block, unsigned blocks, uint64_t done, uint64_t total) {
    // Block-level progress goes to JSON only; the bar follows update_progress.
    if (m_json)
        m_json->progress_step(block, blocks, done, total);
}

void FleetDeviceSink::failure_code(const char* code) {
    // The first code reported is kept as the device's failure code; every code is still passed on
    // to the JSON display.
    if (m_code.empty())
        m_code = code;
    if (m_json)
        m_json->fail(code);
}

void FleetDeviceSink::finish_json(bool ok) {
    // A text run has no JSON result line, so this does nothing there.
    if (m_json)
        m_json->finish(ok);
}
