#include "UpdateHistory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "TestDir.h"

using testsupport::readFile;
using testsupport::TestDir;
using testsupport::writeFile;

namespace {

HistoryRecord goodUpdate() {
    HistoryRecord r;
    r.time = "2026-12-13T19:10:09Z";
    r.action = "update";
    r.transport = "TCPIP";
    r.host = "bench";
    r.user = "lab";
    r.from = HistoryVersion{"2.12.4", 1100};
    r.to = HistoryVersion{"2.13.0", 1234};
    r.file = "1234.bird";
    r.sha256 = std::string(64, 'a');
    r.bytes = 6004;
    r.seconds = 1.5;
    r.ok = true;
    r.verified = true;
    return r;
}

}  // namespace

TEST(UpdateHistory, RecordsKeepTheirFieldsAndLeaveUnsetOnesOut) {
    HistoryRecord failed = goodUpdate();
    failed.ok = false;
    failed.error = "Failed to update firmware on module [40F5849A] [6, Timeout]";
    failed.from.reset();
    failed.verified.reset();
    HistoryRecord download = goodUpdate();
    download.action = "download";
    download.from.reset();
    download.verified.reset();

    TestDir dir;
    UpdateHistory history(dir.path());
    std::string error;
    for (const HistoryRecord* r : {&failed, &download})
        ASSERT_TRUE(history.Append(UpdateHistory::ToJson(*r), error)) << error;
    std::vector<std::string> warnings;
    const std::vector<nlohmann::json> records = history.Read(warnings);
    EXPECT_TRUE(warnings.empty());
    ASSERT_EQ(records.size(), 2u);

    const nlohmann::json& f = records[0];
    EXPECT_EQ(f["schema"], 1);
    EXPECT_EQ(f["time"], "2026-12-13T19:10:09Z");
    EXPECT_EQ(f["to"], (nlohmann::json{{"version", "2.13.0"}, {"build", 1234}}));
    EXPECT_EQ(f["ok"], false);
    EXPECT_EQ(f["error"], failed.error);
    EXPECT_FALSE(f.contains("from"));
    EXPECT_FALSE(f.contains("verified"));
    const nlohmann::json& d = records[1];
    EXPECT_EQ(d["action"], "download");
    EXPECT_EQ(d["bytes"], 6004);
    EXPECT_FALSE(d.contains("error"));

    const nlohmann::json full = UpdateHistory::ToJson(goodUpdate());
    EXPECT_EQ(full["from"]["build"], 1100);
    EXPECT_EQ(full["verified"], true);
    EXPECT_EQ(full["user"], "lab");
}

TEST(UpdateHistory, ACutLastLineIsSkippedAndTheNextRecordStillLands) {
    TestDir dir;
    UpdateHistory history(dir.path());
    std::string error;
    ASSERT_TRUE(history.Append(UpdateHistory::ToJson(goodUpdate()), error));
    const std::string whole = readFile(history.Path());
    // A power cut halfway through the second record.
    writeFile(history.Path(), whole + whole.substr(0, whole.size() / 2));
    std::vector<std::string> warnings;
    EXPECT_EQ(history.Read(warnings).size(), 1u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Skipped damaged line 2 of " + history.Path());

    HistoryRecord next = goodUpdate();
    next.file = "next.bird";
    ASSERT_TRUE(history.Append(UpdateHistory::ToJson(next), error));
    warnings.clear();
    const std::vector<nlohmann::json> records = history.Read(warnings);
    EXPECT_EQ(warnings.size(), 1u);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["file"], "next.bird");
}

TEST(UpdateHistory, ConcurrentAppendsNeitherInterleaveNorGetLost) {
    TestDir dir;
    UpdateHistory history(dir.path());
    constexpr int kThreads = 8, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&history, t] {
            HistoryRecord r = goodUpdate();
            // Long enough that a split write would show.
            r.error = std::string(3000, static_cast<char>('a' + t));
            for (int i = 0; i < kEach; ++i) {
                r.bytes = static_cast<uint64_t>(t * kEach + i);
                std::string error;
                EXPECT_TRUE(history.Append(UpdateHistory::ToJson(r), error)) << error;
            }
        });
    for (std::thread& t : threads)
        t.join();
    std::vector<std::string> warnings;
    const std::vector<nlohmann::json> records = history.Read(warnings);
    EXPECT_TRUE(warnings.empty());
    std::vector<bool> seen(kThreads * kEach, false);
    for (const nlohmann::json& r : records)
        seen.at(r["bytes"].get<size_t>()) = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
}

TEST(UpdateHistory, HelpersGiveTheKnownAnswers) {
    const unsigned char abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(UpdateHistory::Sha256({{abc, 1}, {abc + 1, 2}}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(UpdateHistory::Sha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string now = UpdateHistory::Now();
    EXPECT_EQ(now.size(), 20u);
    EXPECT_EQ(now[10], 'T');
    EXPECT_EQ(now.back(), 'Z');
    std::vector<std::string> warnings;
    EXPECT_TRUE(UpdateHistory("/nonexistent-dir").Read(warnings).empty());
    EXPECT_TRUE(warnings.empty());
    std::string error;
    EXPECT_FALSE(UpdateHistory("/nonexistent-dir").Append(nlohmann::json::object(), error));
    EXPECT_NE(error.find("/nonexistent-dir/history.jsonl"), std::string::npos);
}
