/*
 * Drives JSON_Display through the display calls a workflow makes and checks the JSON lines it
 * writes. A short command writes one result object. A streaming command writes events and
 * throttled progress before its result. Failure codes and error lines become an error object and a
 * warnings list. Output goes to a tmpfile that lines() reads back, or to a writer callback, and
 * the time field every line carries is checked for its form and removed before comparing. Every
 * test but the Dump one calls begin first and finish last, and finish returns whether the result
 * says ok.
 */
#include "JSON_Display.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// The lines a JSON_Display wrote, each parsed; the time every line carries
// is checked for its form and taken out.
std::vector<json> lines(FILE* f) {
    // JSON_Display writes through the stream's buffer, so the buffer is flushed before the same
    // file is read back from its start.
    fflush(f);
    rewind(f);
    std::vector<json> parsed;
    char buffer[4096];
    // fgets reads one line at a time, so each JSON object must sit on a single line shorter than
    // 4096 bytes, and a newline inside a string must stay escaped for the parse to succeed.
    while (fgets(buffer, sizeof buffer, f)) {
        json line = json::parse(buffer);
        const std::string time = line.value("time", std::string());
        // The time must be UTC to the millisecond, in exactly the regex's form; a line with no
        // time gives the empty default and fails here.
        EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << time;
        line.erase("time");
        parsed.push_back(line);
    }
    return parsed;
}

TEST(JSON_Display, ShortCommandWritesOnlyItsResultAndDropsTheText) {
    FILE* out = tmpfile();
    JSON_Display d(out);
    // With false the run is not streaming: the message, the event and the progress step leave no
    // line of their own, and the one result line has no event key.
    d.begin("discover", false);
    d.message(UpdaterDisplayInterface::LEVEL_INFO, "Searching for Vorlestan devices");
    d.event("phase", {{"phase", "loader"}});
    d.progress_step(1, 1, 10, 10);
    d.result_field("devices", json::array());
    EXPECT_TRUE(d.finish(true));
    // The result holds schema, command, ok, each field set with result_field, and a warnings list
    // that is empty here.
    EXPECT_EQ(lines(out), (std::vector<json>{{{"schema", 1}, {"command", "discover"}, {"ok", true},
                                              {"devices", json::array()}, {"warnings", json::array()}}}));
    fclose(out);
}

// A list handed out an element at a time reads as the same object as one
// given whole, written to a file or handed to a writer, empty or not.
TEST(JSON_Display, ItemsHandedOutOneByOneMakeTheSameResultAsAWholeList) {
    // The second list mixes objects with a bare number, and "x\ny" checks that a newline inside a
    // value stays escaped within the one output line.
    for (const json& list : {json::array(), json::array({{{"a", 1}}, {{"b", "x\ny"}}, 3})}) {
        // Stands for a source too long to hold: it hands the elements to emit one at a time, and
        // it can be called again for the second display.
        const auto items = [&](const std::function<void(const json&)>& emit) {
            for (const json& item : list) emit(item);
        };
        const json expected = {{"schema", 1}, {"command", "history"}, {"ok", true}, {"serial", "40F5849A"},
                               {"records", list}, {"warnings", json::array()}};
        FILE* out = tmpfile();
        JSON_Display toFile(out);
        toFile.begin("history", false);
        toFile.result_field("serial", "40F5849A");
        toFile.result_items("records", items);
        EXPECT_TRUE(toFile.finish(true));
        EXPECT_EQ(lines(out), std::vector<json>{expected});
        fclose(out);

        std::string written;
        // The writer gets each finished line with its line end, so the whole string parses as one
        // object.
        JSON_Display toWriter([&](std::string line) { written += line; });
        toWriter.begin("history", false);
        toWriter.result_field("serial", "40F5849A");
        toWriter.result_items("records", items);
        EXPECT_TRUE(toWriter.finish(true));
        ASSERT_EQ(written.back(), '\n');
        json parsed = json::parse(written);
        // Only lines() strips the time, so here it is taken out by hand.
        parsed.erase("time");
        EXPECT_EQ(parsed, expected);
    }
}

TEST(JSON_Display, FailureKeepsTheFirstCodeAndTheFirstLineOfTheFirstError) {
    struct Case {
        bool succeeded;
        std::vector<const char*> codes;
        std::vector<const char*> errors;
        json error;
    };
    // Each case lists the codes given to fail, then the error lines shown, then the error object
    // expected.
    const std::vector<Case> cases = {
        {false, {"usage", "server-unreachable"}, {"Invalid transport type:[X]\nMust be one of", "later"},
         {{"code", "usage"}, {"message", "Invalid transport type:[X]"}}},
        // A code named makes the run fail even where the run itself went on.
        {true, {"server-unreachable"}, {"Server request failed for u"},
         {{"code", "server-unreachable"}, {"message", "Server request failed for u"}}},
        {false, {}, {}, {{"code", "command-failed"}, {"message", ""}}},
    };
    // Every case names its codes before any error line. Only the first code is kept, and the
    // message is the first error line shown after it, cut to its own first line, so "Invalid
    // transport type:[X]" remains. With no code, finish(false) gives "command-failed" with an
    // empty message.
    for (const Case& c : cases) {
        FILE* out = tmpfile();
        JSON_Display d(out);
        d.begin("builds", false);
        for (const char* code : c.codes)
            d.fail(code);
        for (const char* text : c.errors)
            d.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s", text);
        // finish returns the result's ok, which is false here even in the case where succeeded is
        // true.
        EXPECT_FALSE(d.finish(c.succeeded));
        auto written = lines(out);
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0]["ok"], false);
        EXPECT_EQ(written[0]["error"], c.error);
        fclose(out);
    }
}

// What a script reads of the error lines a run showed: the failure's own
// line as its message, every other line before it as a warning.
TEST(JSON_Display, MessageIsTheLineOfTheFailureItsCodeNamesAndOtherLinesAreWarnings) {
    using Step = std::pair<char, const char*>;  // 'e' error line, 'w' warning, 'f' failure code, 'r' recovered
    // steps are replayed in order; error is the expected error object, or null for a run that ends
    // ok.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool succeeded;
        json error;  // null: ok
        json warnings;
    };
    const std::vector<Case> cases = {
        {"an unrelated earlier line",
         {{'e', "Could not open log file /x/u.log"}, {'f', "device-not-found"}, {'e', "Failed to connect to module"}},
         false,
         {{"code", "device-not-found"}, {"message", "Failed to connect to module"}},
         {"Could not open log file /x/u.log"}},
        {"the line shown before its code",
         {{'e', "Could not open log file /x/u.log"}, {'e', "Device 1 is in use"}, {'f', "device-in-use"}},
         false,
         {{"code", "device-in-use"}, {"message", "Device 1 is in use"}},
         {"Could not open log file /x/u.log"}},
        {"lines that follow from the failure", {{'f', "usage"}, {'e', "No command"}, {'e', "--help for usage"}},
         false, {{"code", "usage"}, {"message", "No command"}}, json::array()},
        {"a run that went well", {{'e', "Could not open log file /x/u.log"}, {'w', "Could not record the run"}},
         true, nullptr, {"Could not open log file /x/u.log", "Could not record the run"}},
        {"a warning after the failure",
         {{'f', "verify-failed"}, {'e', "Device 1 did not come back"}, {'w', "Could not record the run"}}, true,
         {{"code", "verify-failed"}, {"message", "Device 1 did not come back"}}, {"Could not record the run"}},
        {"a failure made good later",
         {{'f', "server-unreachable"}, {'e', "Server request failed"}, {'r', ""}, {'e', "Update from the store"}},
         true, nullptr, {"Server request failed", "Update from the store"}},
    };
    // Across the cases, the message is the first error line after the code, or the last line shown
    // before it when none follows. Earlier lines become warnings, later ones are dropped, and
    // warn() lines stay warnings even after a failure. After failure_recovered, the failure and
    // every error line count as warnings and ok is true.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* out = tmpfile();
        JSON_Display d(out);
        d.begin("update", true);
        for (const auto& [kind, text] : c.steps) {
            if (kind == 'e')
                d.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s", text);
            else if (kind == 'w')
                d.warn("%s", text);
            else if (kind == 'f')
                d.fail(text);
            else
                d.failure_recovered();
        }
        // finish reports ok exactly when no error object is expected, whatever succeeded says.
        EXPECT_EQ(d.finish(c.succeeded), c.error.is_null());
        auto written = lines(out);
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].contains("error") ? written[0]["error"] : json(), c.error);
        EXPECT_EQ(written[0]["warnings"], c.warnings);
        fclose(out);
    }
}

TEST(JSON_Display, MutedFailuresAreDropped) {
    FILE* out = tmpfile();
    JSON_Display d(out);
    d.begin("fingerprint", false);
    // While muted, fail never reaches failure_code, so the run still finishes ok.
    d.mute_messages(true);
    d.fail("server-unreachable");
    d.mute_messages(false);
    EXPECT_TRUE(d.finish(true));
    fclose(out);
}

TEST(JSON_Display, StreamingWritesEventsThenThrottledProgressThenResult) {
    FILE* out = tmpfile();
    JSON_Display d(out);
    // With true the run streams: events and progress get their own lines with schema and event
    // keys, and the result closes the run as the event "result".
    d.begin("update", true);
    d.event("start", {{"command", "update"}});
    // Back to back: the first and the last step pass, the ones between are
    // within the interval.
    for (uint64_t done = 0; done <= 1000; done += 100)
        d.progress_step(1, 1, done, 1000);
    d.finish(true);
    auto written = lines(out);
    // Eleven steps from 0 to 1000 leave two progress lines, for 0 and 1000, between the start
    // event and the result.
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[0], (json{{"schema", 1}, {"event", "start"}, {"command", "update"}}));
    EXPECT_EQ(written[3]["warnings"], json::array());
    EXPECT_EQ(written[1]["bytesDone"], 0);
    EXPECT_EQ(written[2], (json{{"schema", 1}, {"event", "progress"}, {"block", 1}, {"blocks", 1},
                                {"bytesDone", 1000}, {"bytesTotal", 1000}}));
    EXPECT_EQ(written[3]["event"], "result");
    EXPECT_EQ(written[3]["ok"], true);
    fclose(out);
}

TEST(JSON_Display, BytesThatAreNotUtf8AreReplacedAndControlBytesEscaped) {
    const std::string name = std::string("a\"b\\c\x01\x1f") + "\xff\xfe" + "end";
    // Dump writes one line with no line end. Quotes, backslashes and control bytes below 0x20 are
    // escaped, and each of the bytes 0xFF and 0xFE becomes its own three-byte replacement
    // character. The line therefore parses back to the name with those two bytes replaced.
    const std::string line = JSON_Display::Dump(json{{"name", name}});
    EXPECT_EQ(line, "{\"name\":\"a\\\"b\\\\c\\u0001\\u001f\xEF\xBF\xBD\xEF\xBF\xBD" "end\"}");
    EXPECT_EQ(json::parse(line)["name"], "a\"b\\c\x01\x1f\xEF\xBF\xBD\xEF\xBF\xBD" "end");
}

}  // namespace
