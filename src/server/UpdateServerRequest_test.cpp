/*
 * Exercises UpdateServerRequest against a ServerDouble that each test starts fresh, fills with
 * files through put() and reads back through its log of request lines. LogCapture redirects Log
 * output into memory so the tests can look for the lines the requests write. The fixture's start()
 * must run before url() or lastRequest(). Beside the requests, the file checks
 * ServerAnswer::ReadNumber, the version ordering behind SortBuildsByVersion, the per-thread
 * failure record, and a download on a worker thread running beside main-thread requests.
 */
#include "UpdateServerRequest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <cstdlib>

#include "HTTPRequest.h"
#include "Log.h"
#include "ServerAnswer.h"
#include "ServerDouble_testing.h"
#include "base64.h"

using servertest::ScopedEnv;
using servertest::ServerDouble;

namespace {

// Queries spell this serial as the eight upper-case hex digits "40F5849A", which is also the
// directory the tests put its files under.
constexpr unsigned int kSerial = 0x40F5849A;

// Collects what the requests log under the server package.
class LogCapture {
public:
    // m_buffer and m_size are declared before m_stream, so their default initializers run before
    // open_memstream writes to them; declared after it, they would overwrite the pointer and size
    // it sets.
    LogCapture() : m_stream(open_memstream(&m_buffer, &m_size)) {
        m_previous = Log::Output();
        Log::SetOutput(m_stream);
        Log::ActivatePackage(DEBUG_ServerComm);
    }
    // Output goes back to the previous stream before fclose, so no log line reaches a closed
    // stream; the buffer is freed only after fclose, which may still update it.
    ~LogCapture() {
        Log::DeactivatePackage(DEBUG_ServerComm);
        Log::SetOutput(m_previous);
        fclose(m_stream);
        free(m_buffer);
    }
    std::string text() {
        // open_memstream updates m_buffer and m_size only on a flush or close, so without this the
        // text would lag behind what was logged.
        fflush(m_stream);
        return std::string(m_buffer, m_size);
    }

private:
    char* m_buffer = nullptr;
    size_t m_size = 0;
    FILE* m_stream;
    FILE* m_previous;
};

class UpdateServerRequestTest : public ::testing::Test {
protected:
    // Assigning a new double destroys the one from an earlier start(), which lets a test loop over
    // cases with differently configured doubles.
    void start(std::vector<std::string> args = {}) { m_server = std::make_unique<ServerDouble>(std::move(args)); }
    const char* url() {
        // The copy in m_url outlives the double, so the returned pointer stays valid after
        // m_server is reset, as the LastFailure test needs.
        m_url = m_server->url();
        return m_url.c_str();
    }
    // The last request line the double logged.
    std::string lastRequest() {
        // Lines end in '\n'. Dropping the last one lets rfind find the end of the line before,
        // e.g. "a\nb\n" gives "b". With a single line, rfind gives npos and npos + 1 wraps to 0,
        // so the whole line is returned; an empty log gives "".
        std::string all = m_server->requests();
        if (!all.empty())
            all.pop_back();
        return all.substr(all.rfind('\n') + 1);
    }

    std::unique_ptr<ServerDouble> m_server;
    std::string m_url;
};

}  // namespace

// Each case runs its request and then compares the double's last request line. The expected
// targets list the parameters in name order, each one followed by '&'.
TEST_F(UpdateServerRequestTest, EachRequestSendsItsExactQuery) {
    start();
    ServerDouble& s = *m_server;
    s.put("40F5849A/latest", "1200\nFW1\n");
    s.put("40F5849A/1200.bird", "BIRD");
    s.put("40F5849A/builds.txt", "1200;1.2.3\n");
    s.put("40F5849A/jwt", "aa.bb.cc\n");
    // The file name is the four id words as eight hex digits joined by '_', while the query below
    // sends them joined by "%20".
    s.put("recovery/0000ABCD_00000001_FFFFFFFF_12345678", "40F5849A\n1200\n");
    std::string build, fw, data, jwt;
    UpdateServerRequest::BuildMap builds;
    unsigned int id[4] = {0xABCD, 1, 0xFFFFFFFF, 0x12345678}, serial = 0, recovery = 0;

    struct Case {
        std::function<bool()> call;
        std::string target;
    } cases[] = {
        {[&] { return UpdateServerRequest::ping(url()); }, "/cgi/u?op=hi&rv=2&"},
        {[&] { return UpdateServerRequest::QueryBuild(kSerial, build, fw, url()); }, "/cgi/u?op=qu&sn=40F5849A&"},
        {[&] { return UpdateServerRequest::GetBuild(kSerial, "FW1", "1200", data, url(), true); },
         "/cgi/u?bld=1200&fw=FW1&no_cal=true&op=bird&sn=40F5849A&"},
        {[&] { return UpdateServerRequest::GetBuild(kSerial, "FW1", "1200", data, url(), false); },
         "/cgi/u?bld=1200&fw=FW1&no_cal=false&op=bird&sn=40F5849A&"},
        {[&] { return UpdateServerRequest::GetBuildList(kSerial, builds, url()); },
         "/cgi/u?op=builds&sn=40F5849A&"},
        {[&] { return UpdateServerRequest::GetRecoveryInfo(id, &serial, &recovery, url()); },
         "/cgi/u?brief=true&fp=0000ABCD%2000000001%20FFFFFFFF%2012345678&op=fix&"},
        {[&] { return UpdateServerRequest::GetDeviceJWT(kSerial, jwt, url()); },
         "/cgi/u?json=false&op=ent_jwt&sn=40F5849A&"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.call()) << c.target;
        EXPECT_EQ(lastRequest(), c.target);
    }
    EXPECT_EQ(build, "1200");
    EXPECT_EQ(fw, "FW1");
    // GetBuild returns the file base64-encoded: the four bytes "BIRD" become 4 * ((4 + 2) / 3) = 8
    // characters, two of them '=' padding.
    EXPECT_EQ(data, "QklSRA==");
    EXPECT_EQ(builds, (UpdateServerRequest::BuildMap{{"1200", "1.2.3"}}));
    EXPECT_EQ(serial, kSerial);
    EXPECT_EQ(recovery, 1200u);
    EXPECT_EQ(jwt, "aa.bb.cc");
}

TEST_F(UpdateServerRequestTest, SerialIsEightUpperCaseHexDigits) {
    start();
    UpdateServerRequest::BuildMap builds;
    // 0xab is padded to eight digits and printed in upper case: "000000AB".
    UpdateServerRequest::GetBuildList(0xab, builds, url());
    EXPECT_EQ(lastRequest(), "/cgi/u?op=builds&sn=000000AB&");
}

TEST_F(UpdateServerRequestTest, OnlyTheFirstTwoCharactersOfTheFirstLineAreCompared) {
    // "okay" passes because only its first two characters are compared. "OK" fails because the
    // comparison is case-sensitive, and "o" is too short.
    const std::pair<const char*, bool> cases[] = {{"ok", true}, {"okay", true}, {"OK", false}, {"o", false},
                                                  {"error", false}};
    for (const auto& [first, accepted] : cases) {
        // Each case needs its own double, because the first answer line is set by its arguments.
        start({"--first-line", first});
        m_server->put("40F5849A/latest", "1300\nFW\n");
        LogCapture log;
        std::string build = "unset", fw = "unset";
        EXPECT_EQ(UpdateServerRequest::ping(url()), accepted) << first;
        EXPECT_EQ(UpdateServerRequest::QueryBuild(kSerial, build, fw, url()), accepted) << first;
        EXPECT_EQ(build, accepted ? "1300" : "unset");
        // A refused QueryBuild logs the full query URL; the test expects that line only for
        // answers that are not accepted.
        std::string expected = "ServerCommClass: QueryBuild failed [" + m_server->url() + "?op=qu&sn=40F5849A&]\n";
        EXPECT_EQ(log.text().find(expected) != std::string::npos, !accepted) << log.text();
    }
}

// With status 500, every request fails and leaves its outputs as they were, except the build map,
// which GetBuildList clears before asking.
TEST_F(UpdateServerRequestTest, ErrorStatusFailsEveryRequestAndLogsStatusAndBody) {
    start({"--status", "500"});
    LogCapture log;
    std::string text = "kept";
    UpdateServerRequest::BuildMap builds{{"1", "1.0.0"}};
    const unsigned int id[4] = {1, 2, 3, 4};
    unsigned int serial = 7, build = 9;
    EXPECT_FALSE(UpdateServerRequest::ping(url()));
    EXPECT_FALSE(UpdateServerRequest::QueryBuild(kSerial, text, text, url()));
    EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, "F", "1", text, url(), false));
    EXPECT_FALSE(UpdateServerRequest::GetBuildList(kSerial, builds, url()));
    EXPECT_FALSE(UpdateServerRequest::GetRecoveryInfo(id, &serial, &build, url()));
    EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(kSerial, text, url()));
    EXPECT_EQ(text, "kept");
    EXPECT_TRUE(builds.empty());
    EXPECT_EQ(serial, 7u);
    EXPECT_EQ(build, 9u);
    // The status log line carries the status and the raw body, newline included, in brackets.
    EXPECT_NE(log.text().find("PING ==> [500] [error 500\n]\n"), std::string::npos);
    EXPECT_NE(log.text().find("GetDeviceJWT ==> [500] [error 500\n]\n"), std::string::npos);
}

// Walks the record through Refused, None, Transport and Refused, and then shows that another
// thread's request does not change it.
TEST_F(UpdateServerRequestTest, LastFailureTellsWhyTheCallingThreadsLastRequestFailed) {
    using Kind = UpdateServerRequest::Failure::Kind;
    start({"--status", "500"});
    EXPECT_FALSE(UpdateServerRequest::ping(url()));
    EXPECT_EQ(UpdateServerRequest::LastFailure().kind, Kind::Refused);
    // A second double that answers normally, so a success can reset the kind to None.
    ServerDouble good;
    std::string goodUrl = good.url();
    EXPECT_TRUE(UpdateServerRequest::ping(goodUrl.c_str()));
    EXPECT_EQ(UpdateServerRequest::LastFailure().kind, Kind::None);
    m_server.reset();  // nobody listens on its port any more
    // m_url still holds the old address after the reset, so this ping reaches a port with nothing
    // behind it.
    EXPECT_FALSE(UpdateServerRequest::ping(m_url.c_str()));
    EXPECT_EQ(UpdateServerRequest::LastFailure().kind, Kind::Transport);
    std::string jwt;
    // The double answers, but without a token file the answer cannot be used, which counts as
    // Refused rather than Transport.
    EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(kSerial, jwt, goodUrl.c_str()));  // no token file
    EXPECT_EQ(UpdateServerRequest::LastFailure().kind, Kind::Refused);
    // Another thread's requests leave this thread's record alone.
    std::thread([&] { EXPECT_TRUE(UpdateServerRequest::ping(goodUrl.c_str())); }).join();
    EXPECT_EQ(UpdateServerRequest::LastFailure().kind, Kind::Refused);
}

TEST_F(UpdateServerRequestTest, TransportFailureIsLoggedWithLibcurlsText) {
    // The double is started with "--silent", and the environment variable is set to 1 while stall
    // lives, so the ping is expected to end in a time-out.
    start({"--silent"});
    ScopedEnv stall(HTTPRequest::STALL_SECONDS_ENV, "1");
    LogCapture log;
    EXPECT_FALSE(UpdateServerRequest::ping(url()));
    // Transport failures log the lower-case method name with libcurl's own text, unlike the status
    // line "PING ==> [...]".
    EXPECT_NE(log.text().find("ping ==> [Timeout was reached]\n"), std::string::npos) << log.text();
}

// Blank lines before the build are skipped and "\r" is cut from fw. A missing fw line leaves fw
// unchanged, and an empty answer still succeeds with both outputs untouched.
TEST_F(UpdateServerRequestTest, QueryBuildSkipsBlankLinesAndCutsFwAtLineEnd) {
    start();
    struct Case {
        const char* latest;
        const char* build;
        const char* fw;
    } cases[] = {
        {"1300\nFW-A\n", "1300", "FW-A"},
        {"\n\n1300\n\nFW-A\r\n", "1300", "FW-A"},
        {"1300\n", "1300", "unset"},
        {"", "unset", "unset"},
    };
    for (const auto& c : cases) {
        m_server->put("40F5849A/latest", c.latest);
        std::string build = "unset", fw = "unset";
        EXPECT_TRUE(UpdateServerRequest::QueryBuild(kSerial, build, fw, url()));
        EXPECT_EQ(build, c.build) << c.latest;
        EXPECT_EQ(fw, c.fw) << c.latest;
    }
}

TEST_F(UpdateServerRequestTest, GetBuildDeliversTheFileAsOneBase64Line) {
    start();
    std::string bird;
    // i * 7 narrowed to char walks through many byte values, zero among them, so the encoding must
    // carry binary data; 1000 bytes give 1336 characters.
    for (int i = 0; i < 1000; ++i)
        bird += static_cast<char>(i * 7);
    m_server->put("40F5849A/1200.bird", bird);
    std::string data = "stale";
    ASSERT_TRUE(UpdateServerRequest::GetBuild(kSerial, "FW", "1200", data, url(), false));
    size_t n = 0;
    auto decoded = base64_decode(data.data(), data.size(), &n);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded.get()), n), bird);

    data = "stale";
    // There is no 1300.bird file for this serial, so the request fails and data keeps its old
    // value.
    EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, "FW", "1300", data, url(), false));
    EXPECT_EQ(data, "stale");
}

TEST_F(UpdateServerRequestTest, BuildListKeepsFirstVersionIgnoresShortLinesAndClearsOnFailure) {
    start();
    // Expected outcomes: the second "1200" line is ignored and the first version kept; the blank
    // line and "ab" are dropped; "1300" without ';' maps to ""; "\r" is cut from "2.0.0";
    // "1500;1.0.0;x" keeps only "1.0.0".
    m_server->put("40F5849A/builds.txt", "1200;1.2.3\n\n1200;1.2.4\nab\n1300\n1400;2.0.0\r\n1500;1.0.0;x\n");
    UpdateServerRequest::BuildMap builds{{"9", "old"}};
    ASSERT_TRUE(UpdateServerRequest::GetBuildList(kSerial, builds, url()));
    EXPECT_EQ(builds, (UpdateServerRequest::BuildMap{
                          {"1200", "1.2.3"}, {"1300", ""}, {"1400", "2.0.0"}, {"1500", "1.0.0"}}));

    m_server->put("40F5849A/builds.txt", "");
    builds = {{"9", "old"}};
    EXPECT_TRUE(UpdateServerRequest::GetBuildList(kSerial, builds, url()));
    EXPECT_TRUE(builds.empty());

    builds = {{"9", "old"}};
    // No files exist under this serial, so the request fails, yet the map is still found empty.
    EXPECT_FALSE(UpdateServerRequest::GetBuildList(0x12345678, builds, url()));
    EXPECT_TRUE(builds.empty());
}

// The serial is read as hex in either case. The build follows the C prefix rules: "010" is octal 8
// and "0x4B0" is 1200. A line that is missing leaves its output at the sentinel.
TEST_F(UpdateServerRequestTest, RecoveryInfoReadsSerialInHexAndBuildInAnyBase) {
    start();
    const unsigned int id[4] = {1, 2, 3, 4};
    struct Case {
        const char* answer;
        unsigned int serial;
        unsigned int build;
    } cases[] = {
        {"40F5849A\n010\n", kSerial, 8},
        {"40f5849a\n0x4B0\n", kSerial, 1200},
        {"\n40F5849A\n\n1200\r\n", kSerial, 1200},
        {"40F5849A\n", kSerial, 77},
        {"", 66, 77},
    };
    for (const auto& c : cases) {
        m_server->put("recovery/00000001_00000002_00000003_00000004", c.answer);
        unsigned int serial = 66, build = 77;
        EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(id, &serial, &build, url())) << c.answer;
        EXPECT_EQ(serial, c.serial) << c.answer;
        EXPECT_EQ(build, c.build) << c.answer;
    }
}

// Only a run of digits counts, followed by nothing but "\r", blanks or tabs. 4294967295 is the
// largest accepted value and one more is refused. On refusal, value keeps 77.
TEST(ServerAnswerTest, NumbersAreLeadingDigitsFollowedOnlyByCarriageReturnOrBlanks) {
    const std::pair<const char*, std::optional<uint32_t>> cases[] = {
        {"1234", 1234u},      {"1234\r", 1234u},        {"1234 \t\r", 1234u},   {"0", 0u},
        {"4294967295", UINT32_MAX}, {"4294967296", std::nullopt}, {"99999999999999999999", std::nullopt},
        {"", std::nullopt},   {"\r", std::nullopt},     {" 1234", std::nullopt},  {"12a4", std::nullopt},
        {"1234\r x", std::nullopt}, {"-1", std::nullopt}, {"0x10", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        uint32_t value = 77;
        EXPECT_EQ(ServerAnswer::ReadNumber(text, value), expected.has_value()) << text;
        EXPECT_EQ(value, expected.value_or(77)) << text;
    }
}

// A token needs at least three dot-separated parts, each two characters or longer. "\r" and blank
// lines around it are dropped, and a refused token leaves jwt unchanged.
TEST_F(UpdateServerRequestTest, DeviceTokenNeedsThreePartsOfTwoCharactersOrMore) {
    start();
    const std::pair<const char*, const char*> cases[] = {
        {"hh.pp.ss\r\n", "hh.pp.ss"}, {"\nhh.pp.ss.tt\n", "hh.pp.ss.tt"}, {"hh.pp\n", nullptr},
        {"h.pp.ss\n", nullptr},       {"hh.p.ss\n", nullptr},             {"hh.pp.s\r\n", nullptr},
        {"hh..ss\n", nullptr},        {"ab\n", nullptr},                  {"", nullptr},
    };
    for (const auto& [answer, token] : cases) {
        m_server->put("40F5849A/jwt", answer);
        std::string jwt = "unset";
        EXPECT_EQ(UpdateServerRequest::GetDeviceJWT(kSerial, jwt, url()), token != nullptr) << answer;
        EXPECT_EQ(jwt, token ? token : "unset") << answer;
    }
}

// 1.10.0 sorts above 1.9.5 because parts compare as numbers. 1.256.0 is taken as 1.0.0 and so
// falls below 1.1.0. "x.y.z" and "1.2" go after the valid versions.
TEST(SortBuildsByVersionTest, NewestFirstWithPartsModulo256) {
    struct Case {
        UpdateServerRequest::BuildMap builds;
        std::vector<std::string> order;
    } cases[] = {
        {{{"1", "1.10.0"}, {"2", "1.9.5"}, {"3", "2.0.0"}}, {"3", "1", "2"}},
        {{{"1", "0.0.1"}, {"2", "0.1.0"}, {"3", "1.0.0"}, {"4", "0.0.2"}}, {"3", "2", "4", "1"}},
        {{{"1", "1.256.0"}, {"2", "1.1.0"}}, {"2", "1"}},
        {{{"1", "1.2.3"}, {"2", "x.y.z"}, {"3", "3.0.0"}, {"4", "1.2"}}, {"3", "1"}},
    };
    for (const auto& c : cases) {
        auto sorted = UpdateServerRequest::SortBuildsByVersion(c.builds);
        ASSERT_EQ(sorted.size(), c.builds.size());
        // Only the first c.order.size() positions are checked, so the order among malformed
        // entries is left free.
        for (size_t i = 0; i < c.order.size(); ++i)
            EXPECT_EQ(sorted[i].first, c.order[i]) << "position " << i;
    }
    using P = UpdateServerRequest::BuildVersion;
    EXPECT_FALSE(UpdateServerRequest::_sortVersion(P{"a", "1.256.0"}, P{"b", "1.0.0"}));
    EXPECT_FALSE(UpdateServerRequest::_sortVersion(P{"b", "1.0.0"}, P{"a", "1.256.0"}));
    // 1.0.256 reduces to 1.0.0, so 1.0.255 counts as the newer one.
    EXPECT_TRUE(UpdateServerRequest::_sortVersion(P{"a", "1.0.255"}, P{"b", "1.0.256"}));
}

// Checks irreflexivity and the transitivity of both the order and its equivalence over every
// triple of the twelve versions (1728 triples), as std::sort requires of its comparison.
TEST(SortBuildsByVersionTest, OrderingIsStrictWeakAlsoForMalformedVersions) {
    const std::vector<std::string> versions = {"1.0.0", "2.0.0", "1.256.0", "1.0", "", "a.b.c", "1.0.0.0",
                                               "..",    "-1.0.0", "99999999999.0.0", "1.x.0", "0.0.0"};
    auto less = [](const std::string& a, const std::string& b) {
        return UpdateServerRequest::_sortVersion({"a", a}, {"b", b});
    };
    auto equivalent = [&](const std::string& a, const std::string& b) { return !less(a, b) && !less(b, a); };
    for (const auto& a : versions) {
        EXPECT_FALSE(less(a, a)) << a;
        for (const auto& b : versions)
            for (const auto& c : versions) {
                if (less(a, b) && less(b, c)) {
                    EXPECT_TRUE(less(a, c)) << a << " > " << b << " > " << c;
                }
                if (equivalent(a, b) && equivalent(b, c)) {
                    EXPECT_TRUE(equivalent(a, c)) << a << " ~ " << b << " ~ " << c;
                }
            }
    }
    // Malformed versions go after every valid one.
    EXPECT_TRUE(less("0.0.0", "1.0"));
    // A first part too large for an int is treated like any other malformed version.
    EXPECT_TRUE(less("0.0.0", "99999999999.0.0"));
    EXPECT_TRUE(less("0.0.0", "a.b.c"));
    // stoi reads "-1" and keeps its low 8 bits: 255.
    EXPECT_TRUE(less("-1.0.0", "2.0.0"));
}

TEST(SplitVorlestanVersionTest, ExactlyThreePartsOrNothing) {
    // Empty parts still count, so "1..3" and ".." split into three, while two or four parts give
    // nothing.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"1.2.3", {"1", "2", "3"}}, {"1..3", {"1", "", "3"}}, {"..", {"", "", ""}},
        {"1.2", {}},                {"1.2.3.4", {}},          {"", {}},
    };
    for (const auto& [text, parts] : cases)
        EXPECT_EQ(UpdateServerRequest::SplitVorlestanVersion(text), parts) << text;
}

TEST_F(UpdateServerRequestTest, DownloadOnAWorkerThreadRunsBesideMainThreadRequests) {
    start();
    // 300000 bytes encode to 300000 / 3 * 4 = 400000 base64 characters, which is checked at the
    // end.
    m_server->put("40F5849A/1200.bird", std::string(300000, 'B'));
    m_server->put("40F5849A/builds.txt", "1200;1.2.3\n");
    std::string base = m_server->url();
    std::string data;
    std::promise<bool> done;
    std::future<bool> result = done.get_future();
    std::thread worker([&] {
        done.set_value(UpdateServerRequest::GetBuild(kSerial, "FW", "1200", data, base.c_str(), false));
    });
    int pings = 0;
    // A zero wait only polls the future, so the main thread keeps requesting while the download
    // runs; fifty rounds bound the loop if the worker finishes late.
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && pings < 50) {
        UpdateServerRequest::BuildMap builds;
        EXPECT_TRUE(UpdateServerRequest::GetBuildList(kSerial, builds, base.c_str()));
        ++pings;
    }
    EXPECT_TRUE(result.get());
    worker.join();
    EXPECT_EQ(data.size(), 400000u);
}
