/*
 * Tests the fleet run's display: the end-of-run summary as a text table and as a JSON object, the
 * writer that merges many device threads' lines into stdout and stderr, the per-device JSON lines,
 * and the live terminal view. sample and recoveredSample build the results that the summary tests
 * check. contents reads back a temporary file. SmallTerminal and redraws let the terminal tests
 * see what a pseudo-terminal received and how far each redraw moved the cursor back.
 */
#include "FleetDisplay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <regex>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <set>
#include <sstream>
#include <string>
#include <mutex>
#include <thread>
#include <algorithm>
#include <vector>

namespace {

// Five results, one for each outcome, plus a fifth that has only a serial and keeps the default
// outcome; the tables show that default as "pending" and count it with the skipped.
std::vector<FleetResult> sample() {
    std::vector<FleetResult> results(5);
    results[0].serial = 0x40F5849A;
    results[0].outcome = FleetResult::UPDATED;
    results[0].from = HistoryVersion{"2.12.4", 1100};
    results[0].to = HistoryVersion{"2.13.0", 1234};
    results[0].verified = true;
    results[0].seconds = 3.5;
    results[1].serial = 0x40F5849C;
    results[1].outcome = FleetResult::ALREADY_CURRENT;
    // Both versions are the same, as for any device that was already current.
    results[1].from = results[1].to = HistoryVersion{"2.13.0", 1234};
    results[2].serial = 0x0012ABCD;
    results[2].outcome = FleetResult::FAILED;
    results[2].reason = "transfer-failed";
    results[2].from = HistoryVersion{"2.12.4", 1234};
    results[3].serial = 0x00ABCDE0;
    results[3].outcome = FleetResult::SKIPPED;
    results[3].reason = "device-in-use";
    results[4].serial = 0x0BADF00D;  // a signal stopped the run before it began
    return results;
}

// Columns have fixed widths, seconds are shown with one decimal, and an absent version is shown as
// "-". Failed and skipped rows carry their reason in parentheses. The count line says "skipped 2":
// the skipped device plus the pending one.
TEST(FleetSummary, TableAndCounts) {
    EXPECT_EQ(_fleet_summary_text(sample()),
              "Device    From              To                Result                        Seconds\n"
              "40F5849A  2.12.4 (1100)     2.13.0 (1234)     updated, verified                 3.5\n"
              "40F5849C  2.13.0 (1234)     2.13.0 (1234)     already current                   0.0\n"
              "0012ABCD  2.12.4 (1234)     -                 failed (transfer-failed)          0.0\n"
              "00ABCDE0  -                 -                 skipped (device-in-use)           0.0\n"
              "0BADF00D  -                 -                 pending                           0.0\n"
              "Updated 1, already current 1, failed 1, skipped 2\n");
}

// The JSON counts match the text table. Each device object carries only the fields that were set.
TEST(FleetSummary, JsonObject) {
    const nlohmann::json summary = _fleet_summary_json(sample());
    EXPECT_EQ(summary["schema"], 1);
    EXPECT_EQ(summary["event"], "summary");
    EXPECT_EQ(summary["updated"], 1);
    EXPECT_EQ(summary["alreadyCurrent"], 1);
    EXPECT_EQ(summary["failed"], 1);
    EXPECT_EQ(summary["skipped"], 2);
    ASSERT_EQ(summary["devices"].size(), 5u);
    EXPECT_EQ(summary["devices"][0],
              nlohmann::json({{"serial", "40F5849A"},
                              {"result", "updated"},
                              {"seconds", 3.5},
                              {"verified", true},
                              {"from", {{"version", "2.12.4"}, {"build", 1100}}},
                              {"to", {{"version", "2.13.0"}, {"build", 1234}}}}));
    EXPECT_EQ(summary["devices"][3]["reason"], "device-in-use");
    // The skipped device never had a version read, so the key is absent rather than null.
    EXPECT_FALSE(summary["devices"][3].contains("from"));
    // The run's result as well: failed and skipped devices make it not ok.
    EXPECT_EQ(summary["command"], "update");
    EXPECT_EQ(summary["ok"], false);
    // The 3 in the message is failed 1 plus skipped 2, out of the 5 results.
    EXPECT_EQ(summary["error"], nlohmann::json({{"code", "command-failed"},
                                                {"message", "3 of 5 devices failed or were skipped"}}));
    EXPECT_EQ(summary["warnings"], nlohmann::json::array());
    EXPECT_TRUE(summary["time"].is_string());

    const std::vector<FleetResult> all = sample();
    // Only the updated and the already-current results, so nothing failed or was skipped.
    const std::vector<FleetResult> good(all.begin(), all.begin() + 2);
    const nlohmann::json done = _fleet_summary_json(good);
    EXPECT_EQ(done["ok"], true);
    // A run that is ok carries no error key at all.
    EXPECT_FALSE(done.contains("error"));
}

// A run with --recover: the chips it brought back show their port and the
// recovered count; a chip nobody could name is known by its port alone.
std::vector<FleetResult> recoveredSample() {
    // Keeps the first two results of sample. The second becomes a recovered update with a port and
    // no starting version. A third, unnamed result is added.
    std::vector<FleetResult> results = sample();
    results.resize(2);
    results[1].outcome = FleetResult::UPDATED;
    results[1].recovered = true;
    results[1].port = "1-2.3";
    results[1].from.reset();
    results[1].verified = true;
    // Its serial stays at the default, so it shows as "-" in the table and has no serial in the
    // JSON.
    FleetResult unnamed;
    unnamed.port = "/dev/ttyUSB0";
    unnamed.outcome = FleetResult::FAILED;
    unnamed.reason = "device-not-found";
    results.push_back(unnamed);
    return results;
}

TEST(FleetSummary, RecoveredDevicesShowTheirPortAndCount) {
    // With the flag, a Port column appears, sized to the longest port plus two spaces:
    // "/dev/ttyUSB0" is 12 characters, so "Port" is padded to 14. Recovered rows get a "recovered,
    // " prefix, and the count line gains "recovered 1".
    EXPECT_EQ(_fleet_summary_text(recoveredSample(), true),
              "Device    Port          From              To                Result                        Seconds\n"
              "40F5849A  -             2.12.4 (1100)     2.13.0 (1234)     updated, verified                 3.5\n"
              "40F5849C  1-2.3         -                 2.13.0 (1234)     recovered, updated, verified      0.0\n"
              "-         /dev/ttyUSB0  -                 -                 failed (device-not-found)         0.0\n"
              "Updated 2, already current 0, failed 1, skipped 0, recovered 1\n");
    // Without --recover the table is as it always was.
    EXPECT_EQ(_fleet_summary_text(sample()).substr(0, 10), "Device    ");
    // Without the flag there is no Port column anywhere in the text.
    EXPECT_EQ(_fleet_summary_text(sample()).find("Port"), std::string::npos);

    const nlohmann::json summary = _fleet_summary_json(recoveredSample(), true);
    EXPECT_EQ(summary["recovered"], 1);
    EXPECT_EQ(summary["devices"][1]["port"], "1-2.3");
    EXPECT_EQ(summary["devices"][1]["recovered"], true);
    EXPECT_FALSE(summary["devices"][2].contains("serial"));
    EXPECT_EQ(summary["devices"][2]["port"], "/dev/ttyUSB0");
    // The recovered count appears in the JSON only when the flag is passed.
    EXPECT_FALSE(_fleet_summary_json(sample()).contains("recovered"));
}

// The flush has to come before the rewind so that buffered writes reach the file; the whole file
// is then read from its start.
std::string contents(FILE* file) {
    fflush(file);
    rewind(file);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    return text;
}

// Devices report from their own threads at once; every line comes out
// whole, marked with its own device, on the stream of its level.
TEST(FleetWriter, LinesFromManyDevicesStayWholeAndMarked) {
    // Separate temporary files for the two streams let the test tell which stream each line went
    // to.
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    ASSERT_TRUE(out && err);
    constexpr int kDevices = 8, kLines = 200;
    {
        FleetWriter writer(_make_fleet_output(FleetOutput::PLAIN, out, err), 0);
        std::vector<std::thread> threads;
        for (int d = 0; d < kDevices; ++d)
            threads.emplace_back([&writer, d] {
                // Each thread has its own sink, with serial 0x1000 + d. Printed as eight hex
                // digits these read 00001000 to 00001007, so the regex's last four digits minus
                // 1000 give d back: for d = 3, "1003" gives 3.
                FleetDeviceSink sink(writer, 0x1000 + d, false);
                for (int i = 0; i < kLines; ++i)
                    sink.message(i % 10 ? UpdaterDisplayInterface::LEVEL_INFO : UpdaterDisplayInterface::LEVEL_ERROR,
                                 "device %d line %d of a transfer", d, i);
            });
        for (std::thread& t : threads)
            t.join();
        // The files are read only after stop and after the writer has gone out of scope.
        writer.stop();
    }
    const std::regex line(R"(\[0000(\d{4})\] device (\d) line (\d+) of a transfer)");
    size_t total = 0;
    for (FILE* stream : {out, err}) {
        std::istringstream text(contents(stream));
        std::string l;
        while (std::getline(text, l)) {
            std::smatch m;
            // The line must match from start to end, so a line that was torn apart or merged with
            // another fails here.
            ASSERT_TRUE(std::regex_match(l, m, line)) << l;
            EXPECT_EQ(std::stoi(m[1]) - 1000, std::stoi(m[2]));
            // A line is on err exactly when it was sent at error level.
            EXPECT_EQ(stream == err, std::stoi(m[3]) % 10 == 0) << l;
            ++total;
        }
    }
    // 8 devices × 200 lines = 1600: no line lost or duplicated.
    EXPECT_EQ(total, static_cast<size_t>(kDevices * kLines));
    fclose(out);
    fclose(err);
}

// A device's JSON lines carry its serial number and end with its result;
// the failure it named is the result's code.
TEST(FleetDeviceSink, JsonLinesCarryTheSerial) {
    FILE* out = tmpfile();
    ASSERT_TRUE(out);
    {
        FleetWriter writer(_make_fleet_output(FleetOutput::JSON, out, stderr), 0);
        // The test never sends a start event, yet lines[0] must be one, so the sink itself writes
        // it.
        FleetDeviceSink sink(writer, 0x40F5849B, true);
        sink.event("phase", {{"phase", "firmware"}});
        sink.fail("transfer-failed");
        // In JSON mode this error message does not become a line of its own: only three lines come
        // out. It becomes the result's error message instead.
        sink.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to update firmware");
        EXPECT_EQ(sink.failureCode(), "transfer-failed");
        sink.finish_json(false);
        writer.stop();
    }
    std::istringstream text(contents(out));
    std::vector<nlohmann::json> lines;
    for (std::string l; std::getline(text, l);)
        lines.push_back(nlohmann::json::parse(l));
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& l : lines)
        EXPECT_EQ(l["serial"], "40F5849B") << l;
    EXPECT_EQ(lines[0]["event"], "start");
    EXPECT_EQ(lines[1]["phase"], "firmware");
    EXPECT_EQ(lines[2]["event"], "result");
    EXPECT_EQ(lines[2]["ok"], false);
    EXPECT_EQ(lines[2]["error"]["code"], "transfer-failed");
    EXPECT_EQ(lines[2]["error"]["message"], "Failed to update firmware");
    fclose(out);
}

// A pseudo-terminal of rows x 100 for TerminalOutput, and everything written to it.
class SmallTerminal {
public:
    // The slave side is put in raw mode, so output processing is off and each "\n" arrives
    // unchanged, which keeps the newline counts below exact. The window size tells the output its
    // height.
    explicit SmallTerminal(unsigned short rows) {
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(m_master, 0);
        grantpt(m_master);
        unlockpt(m_master);
        const int slave = open(ptsname(m_master), O_RDWR | O_NOCTTY);
        EXPECT_GE(slave, 0);
        termios raw{};
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        winsize size{};
        size.ws_row = rows;
        size.ws_col = 100;
        ioctl(slave, TIOCSWINSZ, &size);
        out = fdopen(slave, "w");
        err = tmpfile();
        // Drained all along, or a writer that redraws too often would block.
        m_reader = std::thread([this] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = read(m_master, buffer, sizeof buffer);
                // read fails or ends once the slave side is closed in the destructor, which ends
                // the thread.
                if (n <= 0)
                    return;
                std::lock_guard<std::mutex> lock(m_mutex);
                m_text.append(buffer, static_cast<size_t>(n));
            }
        });
    }
    ~SmallTerminal() {
        // The slave is closed before the join, since only that ends the reader's blocking read;
        // the master is closed last.
        fclose(out);
        fclose(err);
        m_reader.join();
        close(m_master);
    }
    // What has arrived once the writes so far have.
    std::string text() {
        fflush(out);
        // Waits 50 ms so the reader can take in what the flush sent; the test relies on that time
        // being enough.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

    FILE* out = nullptr;
    FILE* err = nullptr;

private:
    int m_master = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::string m_text;
};

// How many lines each redraw moved back over.
std::vector<int> redraws(const std::string& text) {
    std::vector<int> lines;
    static const std::regex up("\x1b\\[(\\d+)A");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), up); it != std::sregex_iterator(); ++it)
        lines.push_back(std::stoi((*it)[1]));
    return lines;
}

TEST(FleetTerminal, RedrawsAtMostEveryTenthOfASecondAndFitsTheHeight) {
    SmallTerminal terminal(5);
    std::unique_ptr<FleetOutput> output = _make_fleet_output(FleetOutput::TERMINAL, terminal.out, terminal.err);
    // Twelve devices, 0x40F58400 to 0x40F5840B.
    for (uint32_t serial = 0x40F58400; serial < 0x40F5840C; ++serial)
        output->device(serial, "Dawnick");
    FleetResult done;
    done.serial = 0x40F5840B;
    done.outcome = FleetResult::UPDATED;
    output->finished(done);
    output->phase(0x40F58405, "firmware");
    output->phase(0x40F58407, "firmware");
    // A burst of events: one draw for the first, none again within 100 ms.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) {
        // Progress alternates between the two devices that are in their firmware phase.
        output->progress(0x40F58405 + (i % 2) * 2, i / 2000.0);
        output->tick();
    }
    const auto burst = std::chrono::steady_clock::now() - start;
    std::string text = terminal.text();
    // One draw for the first event, plus one per full 100 ms the burst took: a 250 ms burst allows
    // 3.
    const size_t allowed = 1 + static_cast<size_t>(burst / std::chrono::milliseconds(100));
    EXPECT_LE(redraws(text).size(), allowed) << "the burst took " << burst.count() << " ns";
    // Once 110 ms have passed the throttle has elapsed, so the next tick draws again.
    std::this_thread::sleep_for(std::chrono::milliseconds(110));
    output->tick();
    text = terminal.text();
    // Four lines of five: the devices in flight, the one done, and a row for the rest.
    const std::string last = text.substr(text.rfind("\x1b[J") + 3);
    // Of 12 devices, two in flight and one done get rows; the other 9 share one row. That row says
    // "0 done" because the only finished device has its own row. Four lines fit a five-row
    // terminal.
    EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 4) << last;
    EXPECT_NE(last.find("40F58405  Dawnick      firmware"), std::string::npos) << last;
    EXPECT_NE(last.find("40F58407  Dawnick      firmware"), std::string::npos) << last;
    EXPECT_NE(last.find("40F5840B  Dawnick      done"), std::string::npos) << last;
    EXPECT_NE(last.find("... 9 more devices: 0 done, 9 waiting or in flight"), std::string::npos) << last;
    for (int lines : redraws(text))
        EXPECT_LE(lines, 4);
}

// A chip found in a boot ROM has a row under its port until its recovery
// names it; the row then carries the device's serial number and the port.
TEST(FleetTerminal, AChipsRowTakesItsDevicesNameAndKeepsItsPort) {
    SmallTerminal terminal(10);
    std::unique_ptr<FleetOutput> output =
        _make_fleet_output(FleetOutput::TERMINAL, terminal.out, terminal.err, true);
    // The chip is first known only by its port.
    output->device(FleetName("1-2.3"), "");
    output->phase(FleetName("1-2.3"), "recovery");
    // Recovery named the chip, so its row moves from the port name to the serial.
    output->rename(FleetName("1-2.3"), FleetName(0x40F5849C));
    FleetResult done;
    done.serial = 0x40F5849C;
    done.port = "1-2.3";
    done.recovered = true;
    done.verified = true;
    done.outcome = FleetResult::UPDATED;
    output->finished(done);
    output->summary({done});
    // Drawn once, so nothing was erased: the whole text is the last draw.
    const std::string text = terminal.text();
    EXPECT_NE(text.find("40F5849C at 1-2.3   "), std::string::npos) << text;
    // No row headed by the bare port is left.
    EXPECT_EQ(text.find("\n1-2.3 "), std::string::npos) << text;
    // Here the Port column is "1-2.3" plus two spaces, because that is the only port.
    EXPECT_NE(text.find("40F5849C  1-2.3  -                 -                 recovered, updated, verified"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("recovered 1\n"), std::string::npos) << text;
}

}  // namespace
