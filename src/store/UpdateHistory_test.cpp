/*
 * Google Test cases for UpdateHistory, each working in its own TestDir so no history carries over
 * between tests. They cover ToJson and its left-out fields, recovery after a cut last line, and
 * 400 appends from eight threads. They also check the helper functions, field-by-field validation
 * through both Read and ReadLast, backward reading across blocks and overlong lines, unreadable
 * files, and links.
 */
#include "UpdateHistory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <thread>

#include "TestDir.h"

using testsupport::readFile;
using testsupport::TestDir;
using testsupport::writeFile;

namespace {

// Every field is set, optional ones included, and the result passes Valid; the other tests change
// one thing from here.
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
    // Appended in this order, so Read must give back failed first and then download.
    for (const HistoryRecord* r : {&failed, &download})
        ASSERT_TRUE(history.Append(UpdateHistory::ToJson(*r), error)) << error;
    std::vector<std::string> warnings;
    std::vector<nlohmann::json> records;
    ASSERT_TRUE(history.Read(records, warnings, error)) << error;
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
    // download keeps ok true from goodUpdate, so ToJson writes no "error".
    EXPECT_FALSE(d.contains("error"));

    // Checks the fields that the two file records dropped, on an object that never went through
    // the file.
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
    std::vector<nlohmann::json> records;
    ASSERT_TRUE(history.Read(records, warnings, error)) << error;
    EXPECT_EQ(records.size(), 1u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Skipped damaged line 2 of " + history.Path());

    HistoryRecord next = goodUpdate();
    next.file = "next.bird";
    ASSERT_TRUE(history.Append(UpdateHistory::ToJson(next), error));
    warnings.clear();
    records.clear();
    ASSERT_TRUE(history.Read(records, warnings, error)) << error;
    EXPECT_EQ(warnings.size(), 1u);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["file"], "next.bird");
}

TEST(UpdateHistory, ConcurrentAppendsNeitherInterleaveNorGetLost) {
    TestDir dir;
    UpdateHistory history(dir.path());
    // Eight threads times 50 appends gives 400 records. bytes = t*50+i runs from 0 to 399, a
    // distinct value for each append.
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
    std::vector<nlohmann::json> records;
    std::string error;
    ASSERT_TRUE(history.Read(records, warnings, error)) << error;
    EXPECT_TRUE(warnings.empty());
    std::vector<bool> seen(kThreads * kEach, false);
    for (const nlohmann::json& r : records)
        seen.at(r["bytes"].get<size_t>()) = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
}

TEST(UpdateHistory, HelpersGiveTheKnownAnswers) {
    const unsigned char abc[] = {'a', 'b', 'c'};
    // Hashing a 1-byte part and then a 2-byte part must give the digest of the three bytes
    // together. An empty list gives the digest of no bytes.
    EXPECT_EQ(UpdateHistory::Sha256({{abc, 1}, {abc + 1, 2}}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(UpdateHistory::Sha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string now = UpdateHistory::Now();
    EXPECT_EQ(now.size(), 20u);
    EXPECT_EQ(now[10], 'T');
    EXPECT_EQ(now.back(), 'Z');
    std::vector<std::string> warnings;
    std::vector<nlohmann::json> records;
    std::string error;
    // The open fails with ENOENT, which Read reports as an empty history, not an error.
    EXPECT_TRUE(UpdateHistory("/nonexistent-dir").Read(records, warnings, error));
    EXPECT_TRUE(records.empty() && warnings.empty());
    // O_CREAT cannot make a file in a missing directory, and the error must name the full file
    // path.
    EXPECT_FALSE(UpdateHistory("/nonexistent-dir").Append(nlohmann::json::object(), error));
    EXPECT_NE(error.find("/nonexistent-dir/history.jsonl"), std::string::npos);
}

namespace {

nlohmann::json goodLine() { return UpdateHistory::ToJson(goodUpdate()); }

// Changes or adds one key on an otherwise valid record, so any failure comes from that key alone;
// lineWithout drops one key instead.
std::string lineWith(const char* key, const nlohmann::json& value) {
    nlohmann::json j = goodLine();
    j[key] = value;
    return j.dump();
}

std::string lineWithout(const char* key) {
    nlohmann::json j = goodLine();
    j.erase(key);
    return j.dump();
}

}  // namespace

// What the published schema refuses is a damaged line, whatever its types:
// reading it must neither throw nor pass it on.
TEST(UpdateHistory, LinesAreCheckedAgainstTheRecordRules) {
    // The second case carries only the four required keys. The third writes integers as floats and
    // a time with a fraction, all of which must still pass.
    struct Case {
        std::string line;
        bool valid;
    } cases[] = {
        {goodLine().dump(), true},
        {R"({"schema":1,"time":"2026-12-13T19:10:09Z","action":"download","ok":false})", true},
        {R"({"schema":1.0,"time":"2026-12-13T19:10:09.123Z","action":"recover","ok":true,"bytes":6004.0})", true},
        {lineWith("ok", "yes"), false},
        {lineWith("schema", "1"), false},
        {lineWith("schema", 2), false},
        {lineWith("seconds", "1.0"), false},
        {lineWith("seconds", -1), false},
        {lineWith("time", "2026-12-13 19:10:09"), false},
        {lineWith("time", "2026-12-13T19:10:09.Z"), false},
        {lineWith("time", 20261213), false},
        {lineWith("action", "flash"), false},
        {lineWith("transport", 5), false},
        {lineWith("error", nullptr), false},
        {lineWith("from", {{"version", "2.12.4"}}), false},
        {lineWith("to", {{"version", "2.13.0"}, {"build", -1}}), false},
        {lineWith("to", {{"version", "2.13.0"}, {"build", 4294967296ull}}), false},
        {lineWith("to", {{"version", "2.13.0"}, {"build", 12.5}}), false},
        {lineWith("to", "2.13.0"), false},
        {lineWith("sha256", std::string(64, 'A')), false},
        {lineWith("sha256", ""), false},
        {lineWith("bytes", -1), false},
        {lineWith("bytes", "6004"), false},
        {lineWith("verified", "true"), false},
        {lineWithout("ok"), false},
        {lineWithout("time"), false},
        {"[1,2]", false},
        {"\"update\"", false},
    };
    for (const Case& c : cases) {
        TestDir dir;
        UpdateHistory history(dir.path());
        writeFile(history.Path(), goodLine().dump() + "\n" + c.line + "\n");
        std::vector<std::string> warnings;
        std::vector<nlohmann::json> records;
        std::string error;
        ASSERT_TRUE(history.Read(records, warnings, error)) << c.line;
        EXPECT_EQ(records.size(), c.valid ? 2u : 1u) << c.line;
        EXPECT_EQ(warnings.size(), c.valid ? 0u : 1u) << c.line;
        nlohmann::json last;
        warnings.clear();
        ASSERT_TRUE(history.ReadLast(last, warnings, error)) << c.line;
        EXPECT_EQ(last, records.back()) << c.line;
        EXPECT_EQ(warnings, c.valid ? std::vector<std::string>{}
                                    : std::vector<std::string>{"Skipped damaged line 2 of " + history.Path()})
            << c.line;
    }
}

// The last record comes from the end of the file: damaged and blank lines
// after it are named by their numbers, lines longer than a read are whole,
// and an endless line is damage, not memory.
TEST(UpdateHistory, TheLastRecordIsReadFromTheEnd) {
    HistoryRecord big = goodUpdate();
    // An error of 200000 bytes makes a line longer than one 65536-byte block, so ReadLast must
    // join it across blocks.
    big.error = std::string(200000, 'e');
    big.ok = false;
    const std::string bigLine = UpdateHistory::ToJson(big).dump();
    const std::string good = goodLine().dump();
    // Ten bytes past MAX_LINE, so it is overlong whether it is read forward or backward.
    const std::string endless(UpdateHistory::MAX_LINE + 10, 'x');
    struct Case {
        std::string text;
        int last;  // which of the file's records is last: 0 none, 1 good, 2 big
        // Listed in the order ReadLast meets them, back to front. For the case ending in a cut
        // good line, that line is 3, the endless line is 2, and the search stops at bigLine.
        std::vector<int> damaged;
    } cases[] = {
        {"", 0, {}},
        {"\n\n", 0, {}},
        {good + "\n", 1, {}},
        {good + "\n" + bigLine + "\n", 2, {}},
        {bigLine + "\n" + good, 1, {}},
        {good + "\n" + bigLine + "\n\n{\"cut", 2, {4}},
        {bigLine + "\n" + endless + "\n" + good.substr(0, 40), 2, {3, 2}},
        {"garbage\n" + bigLine.substr(0, 100000) + "\n", 0, {2, 1}},
        {good + "\n" + endless, 1, {2}},
    };
    for (const Case& c : cases) {
        TestDir dir;
        UpdateHistory history(dir.path());
        writeFile(history.Path(), c.text);
        // Starts as a string so the test shows that ReadLast sets null itself when there is no
        // record.
        nlohmann::json last = "unset";
        std::vector<std::string> warnings;
        std::string error;
        ASSERT_TRUE(history.ReadLast(last, warnings, error)) << error;
        const nlohmann::json expected = c.last == 0   ? nlohmann::json()
                                        : c.last == 1 ? goodLine()
                                                      : nlohmann::json::parse(bigLine);
        EXPECT_EQ(last, expected) << c.text.size();
        std::vector<std::string> named;
        for (int n : c.damaged)
            named.push_back("Skipped damaged line " + std::to_string(n) + " of " + history.Path());
        EXPECT_EQ(warnings, named) << c.text.size();

        // Read from the start, the same file gives the same last record.
        std::vector<nlohmann::json> records;
        warnings.clear();
        ASSERT_TRUE(history.Read(records, warnings, error));
        // Read's warnings are not compared, because it names lines front to back.
        EXPECT_EQ(records.empty() ? nlohmann::json() : records.back(), expected);
    }
}

TEST(UpdateHistory, AHistoryThatCannotBeReadIsAnErrorNotAnEmptyOne) {
    TestDir dir;
    UpdateHistory history(dir.path());
    // A directory in the file's place must make both readers fail, not report an empty history.
    std::filesystem::create_directory(history.Path());
    std::vector<nlohmann::json> records;
    std::vector<std::string> warnings;
    std::string error;
    EXPECT_FALSE(history.Read(records, warnings, error));
    EXPECT_EQ(error, history.Path() + ": Is a directory");
    nlohmann::json last;
    error.clear();
    EXPECT_FALSE(history.ReadLast(last, warnings, error));
    EXPECT_EQ(error, history.Path() + ": Is a directory");
    std::filesystem::remove(history.Path());

    if (geteuid() != 0) {  // permissions do not hold back root
        writeFile(history.Path(), goodLine().dump() + "\n");
        // No permissions make open fail with EACCES, but root ignores these bits, hence the
        // geteuid check.
        std::filesystem::permissions(history.Path(), std::filesystem::perms::none);
        error.clear();
        EXPECT_FALSE(history.Read(records, warnings, error));
        EXPECT_EQ(error, history.Path() + ": Permission denied");
    }
    // The failing calls left both output vectors as they were.
    EXPECT_TRUE(records.empty() && warnings.empty());
}

TEST(UpdateHistory, AppendDoesNotFollowALink) {
    TestDir dir;
    const std::string elsewhere = dir.path() + "/elsewhere";
    writeFile(elsewhere, "keep\n");
    UpdateHistory history(dir.path());
    // The history path is a link to another file. O_NOFOLLOW makes open fail with ELOOP, which
    // Append turns into its own message.
    std::filesystem::create_symlink(elsewhere, history.Path());
    std::string error;
    EXPECT_FALSE(history.Append(goodLine(), error));
    EXPECT_EQ(error, history.Path() + ": a symbolic link, not followed");
    // The link's target is left unchanged.
    EXPECT_EQ(readFile(elsewhere), "keep\n");

    // Nor a directory in the file's place.
    std::filesystem::remove(history.Path());
    std::filesystem::create_directory(history.Path());
    // Refused either at open or at the regular-file check; the error text is not compared.
    EXPECT_FALSE(history.Append(goodLine(), error));
}

TEST(UpdateHistory, ARecordWithoutAnImageLeavesTheHashOut) {
    HistoryRecord failed = goodUpdate();
    failed.sha256.clear();
    failed.ok = false;
    const nlohmann::json line = UpdateHistory::ToJson(failed);
    // ToJson leaves out an empty hash, and Valid accepts the line because sha256 is optional. An
    // empty string written in its place would fail isSha256.
    EXPECT_FALSE(line.contains("sha256"));
    EXPECT_TRUE(UpdateHistory::Valid(line));
}
