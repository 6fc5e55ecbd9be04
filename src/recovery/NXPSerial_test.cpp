/*
 * Tests NXPSerialClass in two ways: its pure helpers are called directly, and its protocol calls
 * run against FakeChip. FakeChip is an in-memory stream, plugged in through aStream_Create and
 * Adopt, that records every byte the client writes and queues scripted answers. Pty gives Connect
 * a real pseudo-terminal, so the test can check which baud rate lands on the line. LogCapture
 * redirects the logger into memory, so the tests can check which package bit carries each message.
 * Most chip tests call attach first, so the client starts in a known echo state.
 */
#include "NXPSerial.h"

#include <gtest/gtest.h>

#include "Log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

// A chip played by the test: it sees every line the client sends (without
// its "\r\n"), echoes while echo is on, and queues the test's answers.
struct FakeChip {
    // The chip's state: sent holds every byte the client wrote, including the line endings. lines
    // holds each finished line. pending holds the bytes that get will hand back. partial holds the
    // current line until its '\n' arrives.
    std::string sent;
    std::vector<std::string> lines;
    std::deque<uint8_t> pending;
    std::string partial;
    bool echo = false;
    // Sent whenever nothing else is due, when not negative: a chattering line.
    int filler = -1;
    // By default no line gets an answer, so a chip left unscripted stays silent after its echo.
    std::function<std::string(const std::string&)> answer = [](const std::string&) { return std::string(); };

    // An empty queue with no filler gives aErrNotReady, which is how a silent chip looks to the
    // client. With a filler set, the queue never runs dry.
    static aErr get(uint8_t* byte, void* ref) {
        auto* chip = static_cast<FakeChip*>(ref);
        if (chip->pending.empty()) {
            if (chip->filler < 0) return aErrNotReady;
            *byte = static_cast<uint8_t>(chip->filler);
            return aErrNone;
        }
        *byte = chip->pending.front();
        chip->pending.pop_front();
        return aErrNone;
    }
    // An echo byte is queued as each byte passes. The answer is queued only at '\n', so the client
    // reads its own echoed line before the reply.
    static aErr write(const uint8_t* data, size_t length, void* ref) {
        auto* chip = static_cast<FakeChip*>(ref);
        for (size_t i = 0; i < length; ++i) {
            const char c = static_cast<char>(data[i]);
            chip->sent += c;
            if (chip->echo) chip->pending.push_back(data[i]);
            if (c != '\n') {
                chip->partial += c;
                continue;
            }
            std::string line = chip->partial;
            chip->partial.clear();
            // Only the '\r' before the '\n' is removed, so the lines the test compares are exactly
            // what the client typed.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            chip->lines.push_back(line);
            for (char a : chip->answer(line)) chip->pending.push_back(static_cast<uint8_t>(a));
        }
        return aErrNone;
    }
    // Single bytes go through write, so echo and line splitting behave the same for put and write.
    static aErr put(const uint8_t* byte, void* ref) { return write(byte, 1, ref); }
    static aErr remove(void*) { return aErrNone; }

    // Starts with echo on and every line answered "0\r\n". That makes SetEcho(false) succeed, and
    // the fake then stops echoing as well. sent and lines are cleared afterwards, so each test
    // sees only its own traffic. ASSERT_EQ here only returns from attach on failure.
    void attach(NXPSerialClass& client, bool clientEcho) {
        client.Adopt(aStream_Create(get, put, write, remove, this), 115200);
        echo = true;
        answer = [](const std::string&) { return std::string("0\r\n"); };
        if (!clientEcho) {
            ASSERT_EQ(client.SetEcho(false), aErrNone);
            echo = false;
        }
        sent.clear();
        lines.clear();
    }
};

// A checksum is a short all-digit line; data lines begin with their length
// character and are longer.
bool isChecksum(const std::string& line) {
    // The size limit matters because a data line of 16 to 25 bytes begins with a digit as its
    // length character. Its encoded length of at least 25 characters keeps it from passing as a
    // checksum.
    return !line.empty() && line.size() <= 7 && line.find_first_not_of("0123456789") == std::string::npos;
}

// Multiplying by the odd number 37 modulo 256 is one-to-one, so any 256 consecutive bytes differ.
// For example, the first two bytes are 11 and 48.
std::vector<unsigned char> pattern(size_t n) {
    std::vector<unsigned char> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 37 + 11);
    return data;
}

// If opening, granting, unlocking or naming the master fails, path stays empty, which the tests
// assert before going on. speed reads the output speed through the master descriptor.
class Pty {
public:
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        char name[128] = {};
        if (ptsname_r(master, name, sizeof name) == 0) path = name;
    }
    ~Pty() {
        if (master >= 0) close(master);
    }
    speed_t speed() const {
        termios t{};
        tcgetattr(master, &t);
        return cfgetospeed(&t);
    }
    int master = -1;
    std::string path;
};

struct BaudCase {
    unsigned int requested;
    unsigned int chosen;
    speed_t line;
};

TEST(NXPSerialConnect, ChoosesTheFirstTableRateNotBelowTheRequest) {
    // Each case gives the request, the BAUD_RATES entry the client should choose, and the matching
    // termios constant. 100000 rounds up to 115200 and 300 rounds up to 2400. Anything above
    // 230400, such as 230401 or 500000, falls back to 9600.
    const BaudCase cases[] = {
        {100000, 115200, B115200}, {300, 2400, B2400},       {500000, 9600, B9600},
        {9600, 9600, B9600},       {230400, 230400, B230400}, {230401, 9600, B9600},
    };
    for (const BaudCase& c : cases) {
        Pty pty;
        ASSERT_FALSE(pty.path.empty());
        NXPSerialClass client;
        ASSERT_EQ(client.Connect(pty.path.c_str(), c.requested), aErrNone) << c.requested;
        EXPECT_EQ(client.BaudRate(), c.chosen) << c.requested;
        EXPECT_EQ(pty.speed(), c.line) << c.requested;
        EXPECT_TRUE(client.Echo());
        EXPECT_STREQ(client.Port(), pty.path.c_str());
    }
}

// Connect's stream error comes back unchanged, and a client that never connected cannot sync.
TEST(NXPSerialConnect, MissingPortGivesTheStreamError) {
    NXPSerialClass client;
    EXPECT_EQ(client.Connect("/dev/no-such-lpc-port", 115200), aErrNotFound);
    EXPECT_NE(client.Sync(), aErrNone);
}

TEST(NXPSerialArithmetic, CopyLengthAndSectors) {
    const std::pair<unsigned int, unsigned int> copies[] = {
        {1, 256}, {256, 256}, {257, 512}, {1000, 1024}, {1025, 4096}, {4096, 4096}, {4097, 4097},
    };
    for (auto [length, expected] : copies) EXPECT_EQ(NXPSerialClass::CopyLength(length), expected) << length;
    const std::pair<unsigned int, unsigned int> sectors[] = {
        {0, 0}, {0xFFF, 0}, {0x1000, 1}, {0xFFFF, 15}, {0x10000, 16}, {0x17FFF, 16}, {0x18000, 17},
        {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30},
    };
    for (auto [address, sector] : sectors) EXPECT_EQ(NXPSerialClass::SectorFromAddress(address), sector) << address;
    // Worked: (126000 + 18000) / 115200 is 1 in integer division, plus 1 gives 2 ms.
    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(14, 115200), (14u * 9000 + 18000) / 115200 + 1);
}

TEST(NXPSerialArithmetic, ResultCodeIsTheWholeTrailingNumber) {
    const std::pair<const char*, int> lines[] = {
        {"0\r\n", 0}, {"10\r\n", 10}, {"16\r\n", 16}, {"P 0 29\r0\r\n", 0}, {"OK\r\n", -1}, {"\r\n", -1}, {"", -1},
    };
    for (auto [line, code] : lines) EXPECT_EQ(NXPSerialClass::ResultCode(line, strlen(line)), code) << line;
    EXPECT_STREQ(NXPSerialClass::GetErrorText("16\r\n"), "INVALID_CODE");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("21\r\n"), "Unknown error");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("-1\r\n"), "Unknown error");
}

TEST(NXPSerialCodec, KnownLinesAndRoundTrips) {
    char line[64];
    const unsigned char zero = 0;
    // One zero byte gives the count character '!' (1 + 32) and four zero sextets, each written as
    // a backtick.
    EXPECT_EQ(NXPSerialClass::uuencode(&zero, 1, line), 5u);
    EXPECT_STREQ(line, "!````");
    const unsigned char cat[] = {'C', 'a', 't'};
    NXPSerialClass::uuencode(cat, 3, line);
    EXPECT_STREQ(line, "#0V%T");

    // Every count from 0 to MAX_BYTES_PER_LINE is checked. The line length is 1 + 4 * ceil(n / 3),
    // no character is a space, and decoding with a "\r\n" appended restores the bytes.
    for (unsigned int n = 0; n <= NXPSerialClass::MAX_BYTES_PER_LINE; ++n) {
        const auto data = pattern(n);
        const unsigned int chars = NXPSerialClass::uuencode(data.data(), n, line);
        EXPECT_EQ(chars, 1 + (n + 2) / 3 * 4);
        for (unsigned int i = 0; i < chars; ++i) EXPECT_TRUE(line[i] > ' ' && line[i] <= '`') << n;
        std::string withEnd = std::string(line) + "\r\n";
        unsigned char back[64] = {};
        ASSERT_EQ(NXPSerialClass::uudecode(withEnd.c_str(), withEnd.size(), back, sizeof back), n);
        EXPECT_EQ(std::vector<unsigned char>(back, back + n), data) << n;
    }
}

TEST(NXPSerialCodec, DecodingStaysWithinItsInputAndOutput) {
    unsigned char out[8] = {};
    // Announces 45 bytes but carries one group.
    EXPECT_EQ(NXPSerialClass::uudecode("M0V%T", 5, out, sizeof out), 3u);
    // Room for two bytes only.
    memset(out, 0, sizeof out);
    // The size limit of 2 cuts the "Cat" group short. out[2] staying zero shows that nothing was
    // written past the limit.
    EXPECT_EQ(NXPSerialClass::uudecode("#0V%T", 5, out, 2), 2u);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(NXPSerialClass::uudecode("", 0, out, sizeof out), 0u);
    EXPECT_EQ(NXPSerialClass::uudecode("\r\n", 2, out, sizeof out), 0u);
}

TEST(NXPSerialWrite, SplitsIntoLinesOfAtMost45ThenOneChecksum) {
    for (bool echo : {false, true}) {
        FakeChip chip;
        NXPSerialClass client;
        chip.attach(client, echo);
        // The chip answers the W command with "0", answers the checksum with "OK", and answers
        // data lines with nothing.
        chip.answer = [](const std::string& line) {
            if (line[0] == 'W') return std::string("0\r\n");
            return std::string(isChecksum(line) ? "OK\r\n" : "");
        };
        auto data = pattern(136);
        ASSERT_EQ(client.Write(NXPSerialClass::WRITE_ADDRESS, 136, data.data()), aErrNone) << echo;
        // The expected lines are the command, three 45-byte lines and one 1-byte line (3 * 45 + 1
        // = 136), then the decimal checksum: six lines in all.
        ASSERT_EQ(chip.lines.size(), 6u) << echo;
        EXPECT_EQ(chip.lines[0], "W 268439552 136");
        const size_t sizes[] = {45, 45, 45, 1};
        unsigned char decoded[136];
        unsigned int at = 0;
        for (int i = 0; i < 4; ++i) {
            const std::string& line = chip.lines[1 + i];
            EXPECT_EQ(line.size(), 1 + (sizes[i] + 2) / 3 * 4);
            // Each decode is limited to the room left, so a line longer than expected cannot write
            // past decoded.
            at += NXPSerialClass::uudecode(line.c_str(), line.size(), decoded + at, 136 - at);
        }
        EXPECT_EQ(at, 136u);
        EXPECT_EQ(std::vector<unsigned char>(decoded, decoded + 136), data);
        EXPECT_EQ(chip.lines[5], std::to_string(NXPSerialClass::sum(data.data(), 136)));
    }
}

TEST(NXPSerialWrite, RefusesCountsThatAreNotWholeWordsBeforeSending) {
    FakeChip chip;
    NXPSerialClass client;
    chip.attach(client, false);
    auto data = pattern(8);
    // A count of 6 is not a whole number of 4-byte words, and 0 is refused as well. The test also
    // refuses destination 0x1080, length 300, and Prepare or Erase with the start sector above the
    // end sector. sent staying empty proves that every check comes before any byte goes out.
    EXPECT_EQ(client.Write(NXPSerialClass::WRITE_ADDRESS, 6, data.data()), aErrParam);
    EXPECT_EQ(client.Write(NXPSerialClass::WRITE_ADDRESS, 0, data.data()), aErrParam);
    EXPECT_EQ(client.CopyToFlash(0x1080, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
    EXPECT_EQ(client.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 300), aErrParam);
    EXPECT_EQ(client.Prepare(3, 2), aErrParam);
    EXPECT_EQ(client.Erase(3, 2), aErrParam);
    EXPECT_EQ(chip.sent, "");
}

struct ResendCase {
    const char* name;
    unsigned int count;
    // answers gives the chip's reply to each successive checksum line, and once the list runs out
    // the chip says "OK". checksums is how many checksum lines the client should have sent.
    std::vector<std::string> answers;  // to the checksums, in order
    aErr result;
    size_t checksums;
};

TEST(NXPSerialWrite, ResendRepeatsTheBlockAndTheThirdInTheCallEndsIt) {
    const ResendCase cases[] = {
        {"one resend", 900, {"RESEND", "OK"}, aErrNone, 2},
        {"three resends in a row", 900, {"RESEND", "RESEND", "RESEND"}, aErrTimeout, 3},
        {"three resends over three blocks", 2000, {"RESEND", "OK", "RESEND", "OK", "RESEND"}, aErrTimeout, 5},
        {"an answer of neither kind", 900, {"NO"}, aErrIO, 1},
    };
    for (const ResendCase& c : cases) {
        FakeChip chip;
        NXPSerialClass client;
        chip.attach(client, false);
        size_t next = 0;
        chip.answer = [&](const std::string& line) {
            if (line[0] == 'W') return std::string("0\r\n");
            if (!isChecksum(line)) return std::string();
            return (next < c.answers.size() ? c.answers[next++] : std::string("OK")) + "\r\n";
        };
        auto data = pattern(c.count);
        EXPECT_EQ(client.Write(NXPSerialClass::WRITE_ADDRESS, c.count, data.data()), c.result) << c.name;
        std::vector<std::vector<std::string>> blocks(1);
        // The lines after the command are grouped into blocks, each ending at a checksum. The last
        // group, started after the final checksum, is empty and is popped.
        for (size_t i = 1; i < chip.lines.size(); ++i) {
            blocks.back().push_back(chip.lines[i]);
            if (isChecksum(chip.lines[i])) blocks.emplace_back();
        }
        blocks.pop_back();
        ASSERT_EQ(blocks.size(), c.checksums) << c.name;
        // Each block after a RESEND is the same lines and checksum again.
        for (size_t i = 1; i < blocks.size(); ++i) {
            // A block answered RESEND must be followed by an identical block, with the same lines
            // and the same checksum.
            if (c.answers[i - 1] == "RESEND") {
                EXPECT_EQ(blocks[i], blocks[i - 1]) << c.name << " block " << i;
            }
        }
        if (c.result == aErrNone) {
            // 21 lines: twenty 45-byte lines carry the 900 bytes, then one checksum.
            EXPECT_EQ(blocks[0].size(), 21u);
        }
    }
}

// Collects the logger's output with the given packages active.
class LogCapture {
public:
    // open_memstream grows m_text as the logger writes. The previous output is saved so the
    // destructor can restore it, and it deactivates only the packages this capture turned on.
    explicit LogCapture(uint32_t packages) : m_packages(packages) {
        m_file = open_memstream(&m_text, &m_size);
        m_previous = Log::Output();
        Log::SetOutput(m_file);
        Log::ActivatePackage(packages);
    }
    ~LogCapture() {
        Log::DeactivatePackage(m_packages);
        Log::SetOutput(m_previous);
        fclose(m_file);
        free(m_text);
    }
    std::string text() {
        // The flush updates m_text and m_size to cover everything written so far.
        fflush(m_file);
        return std::string(m_text, m_size);
    }

private:
    uint32_t m_packages;
    FILE* m_file = nullptr;
    FILE* m_previous = nullptr;
    char* m_text = nullptr;
    size_t m_size = 0;
};

TEST(NXPSerialDiagnostics, EachGoesToItsPackageBit) {
    struct Case {
        uint32_t packages;
        std::vector<std::string> present, absent;
    } cases[] = {
        {DEBUG_NXPSerial,
         {"Write() Checksum: 000043A4 (17316)\n", "Write() valid transfer of 136 of 136 (100%) bytes\n",
          "Copy length is too large. 4097 > 4096.\n"},
         {"Sending:[", "GetEcho(["}},
        {DEBUG_NXPSerial_SR,
         {"Sending:[57 20 32 36 38 34 33 39 35 35 32 20 31 33 36 0D 0A] [W 268439552 136\\r\\n]\n",
          "GetLine() Received: [4F 4B 0D 0A] [OK\\r\\n] 4 term [aErrNone]\n"},
         {"Write() Checksum", "recv Echo:["}},
        {DEBUG_NXPSerial_E, {"GetEcho([57 20 32", "recv Echo:[ 57 20 32", "Write() waited for checksum "}, {"Sending:["}},
    };
    for (const Case& c : cases) {
        FakeChip chip;
        NXPSerialClass client;
        chip.attach(client, true);
        chip.answer = [](const std::string& line) {
            if (line[0] == 'W') return std::string("0\r\n");
            return std::string(isChecksum(line) ? "OK\r\n" : "");
        };
        auto data = pattern(136);
        LogCapture capture(c.packages);
        ASSERT_EQ(client.Write(NXPSerialClass::WRITE_ADDRESS, 136, data.data()), aErrNone);
        // Called here only so that its warning, logged under DEBUG_NXPSerial, shows up in the
        // capture.
        NXPSerialClass::CopyLength(4097);
        const std::string text = capture.text();
        for (const std::string& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
        for (const std::string& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a;
    }
}

TEST(NXPSerialCommands, UnlockFallsBackToNxpsCodeOnceOnInvalidCode) {
    struct Case {
        const char* second;
        aErr result;
    } cases[] = {{"0", aErrNone}, {"16", aErrParam}};
    for (const Case& c : cases) {
        FakeChip chip;
        NXPSerialClass client;
        chip.attach(client, true);
        // The first code is always answered 16 (INVALID_CODE), so the client retries once with the
        // second code. The answer to the second code decides the result, and both lines must
        // appear in either case.
        chip.answer = [&](const std::string& line) {
            return std::string(line == "U 38452" ? "16" : c.second) + "\r\n";
        };
        EXPECT_EQ(client.Unlock(), c.result);
        EXPECT_EQ(chip.lines, (std::vector<std::string>{"U 38452", "U 23130"}));
    }
    FakeChip chip;
    NXPSerialClass client;
    chip.attach(client, true);
    // A failure other than INVALID_CODE, here 15, ends Unlock after one line with no retry.
    chip.answer = [](const std::string&) { return std::string("15\r\n"); };
    EXPECT_EQ(client.Unlock(), aErrParam);
    EXPECT_EQ(chip.lines.size(), 1u);
}

TEST(NXPSerialCommands, TwoDigitCodesFailWithEchoOn) {
    for (bool echo : {true, false}) {
        FakeChip chip;
        NXPSerialClass client;
        chip.attach(client, echo);
        // A two-digit code must be read whole as 10 and fail with aErrParam, including when the
        // echoed command shares the line. Reading only its last digit, 0, would give a false
        // success.
        chip.answer = [](const std::string&) { return std::string("10\r\n"); };
        EXPECT_EQ(client.Prepare(0, 29), aErrParam) << echo;
        chip.answer = [](const std::string&) { return std::string("0\r\n"); };
        EXPECT_EQ(client.Prepare(0, 29), aErrNone) << echo;
        EXPECT_EQ(chip.lines, (std::vector<std::string>{"P 0 29", "P 0 29"}));
    }
}

TEST(NXPSerialCommands, IdentifierLinesAndMissingOnes) {
    FakeChip chip;
    NXPSerialClass client;
    chip.attach(client, true);
    chip.answer = [](const std::string& line) {
        // After "0", N answers four words. They cover the largest 32-bit value and a "0x10" that
        // must be read as 16, so hex prefixes are honored. J answers one word and K answers two
        // (major, then minor).
        if (line == "N") return std::string("0\r\n1\r\n4294967295\r\n0x10\r\n77\r\n");
        if (line == "J") return std::string("0\r\n638664503\r\n");
        if (line == "K") return std::string("0\r\n4\r\n1\r\n");
        return std::string("1\r\n");
    };
    ASSERT_EQ(client.GetDeviceID(), aErrNone);
    EXPECT_EQ(client.DeviceID()[0], 1u);
    EXPECT_EQ(client.DeviceID()[1], 0xFFFFFFFFu);
    EXPECT_EQ(client.DeviceID()[2], 16u);
    EXPECT_EQ(client.DeviceID()[3], 77u);
    long part = 0;
    ASSERT_EQ(client.GetPartNumber(&part), aErrNone);
    EXPECT_EQ(part, 638664503);
    unsigned char major = 0, minor = 0;
    ASSERT_EQ(client.GetBootLoaderVersion(&major, &minor), aErrNone);
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 1);

    // Three words only: the identifier is not taken.
    chip.answer = [](const std::string&) { return std::string("0\r\n5\r\n6\r\n7\r\n"); };
    // With only three words the call fails and the identifier from the earlier call stays in
    // place, so its first word is still 1.
    EXPECT_NE(client.GetDeviceID(), aErrNone);
    EXPECT_EQ(client.DeviceID()[0], 1u);
    chip.answer = [](const std::string&) { return std::string("19\r\n"); };
    EXPECT_EQ(client.GetDeviceID(), aErrParam);
}

TEST(NXPSerialRead, DecodesBlocksAndAsksAgainOnABadChecksum) {
    FakeChip chip;
    NXPSerialClass client;
    chip.attach(client, false);
    const auto data = pattern(1000);
    // The block of 900 bytes first comes with a wrong checksum.
    int badSums = 1;
    unsigned int acked = 0, sent = 0;
    // block encodes up to 900 bytes starting at the last acknowledged offset, in 45-byte lines,
    // and ends with the decimal sum. While badSums is positive the sum is one too high; each block
    // uses up one bad sum.
    auto block = [&]() {
        std::string text;
        const unsigned int end = std::min(1000u, acked + 900);
        char line[64];
        for (unsigned int at = acked; at < end; at += 45) {
            NXPSerialClass::uuencode(data.data() + at, std::min(45u, end - at), line);
            text += std::string(line) + "\r\n";
        }
        unsigned int sum = NXPSerialClass::sum(data.data() + acked, end - acked);
        if (badSums-- > 0) sum += 1;
        sent = end;
        return text + std::to_string(sum) + "\r\n";
    };
    // The R command gets "0" and the first block. "OK" moves acked forward to the end of the block
    // just sent, while "RESEND" leaves acked alone, so the same block goes out again. After the
    // last OK, acked is 1000 and the chip falls silent.
    chip.answer = [&](const std::string& line) {
        if (line.rfind("R ", 0) == 0) return "0\r\n" + block();
        if (line == "OK") acked = sent;
        return acked < 1000 ? block() : std::string();
    };
    std::vector<unsigned char> out(1000);
    ASSERT_EQ(client.Read(0, 1000, out.data()), aErrNone);
    EXPECT_EQ(out, data);
    // The 900-byte block first fails its checksum, so the lines are RESEND, then OK for 900 bytes
    // and OK for the last 100.
    EXPECT_EQ(chip.lines, (std::vector<std::string>{"R 0 1000", "RESEND", "OK", "OK"}));

    // Always wrong: three tries, then the call ends.
    badSums = 100;
    acked = 0;
    chip.lines.clear();
    // The client sends two RESENDs and ends the call on the third bad block without answering it.
    EXPECT_EQ(client.Read(0, 1000, out.data()), aErrTimeout);
    EXPECT_EQ(chip.lines, (std::vector<std::string>{"R 0 1000", "RESEND", "RESEND"}));
}

TEST(NXPSerialRead, LinesWithoutBytesDoNotKeepTheTransferGoing) {
    FakeChip chip;
    NXPSerialClass client;
    chip.attach(client, false);
    // "`" is a line with a count of zero. The chip sends twenty of them, then a checksum of 0,
    // after every line, so no bytes ever arrive and the client must give up with aErrTimeout
    // instead of looping.
    chip.answer = [](const std::string& line) {
        std::string empty;
        for (int i = 0; i < 20; ++i) empty += "`\r\n";
        return (line[0] == 'R' ? "0\r\n" : "") + empty + "0\r\n";
    };
    unsigned char out[8];
    EXPECT_EQ(client.Read(0, 8, out), aErrTimeout);
}

TEST(NXPSerialCommands, ASilentChipEndsEveryCall) {
    FakeChip chip;
    NXPSerialClass client;
    // No attach here: the chip never answers, not even with an echo, so every call must end with
    // aErrNotReady.
    client.Adopt(aStream_Create(FakeChip::get, FakeChip::put, FakeChip::write, FakeChip::remove, &chip), 115200);
    unsigned char data[256] = {};
    long part = 0;
    unsigned char major = 0, minor = 0;
    EXPECT_EQ(client.Sync(), aErrNotReady);
    EXPECT_EQ(client.GetDeviceID(), aErrNotReady);
    EXPECT_EQ(client.GetPartNumber(&part), aErrNotReady);
    EXPECT_EQ(client.GetBootLoaderVersion(&major, &minor), aErrNotReady);
    EXPECT_EQ(client.Unlock(), aErrNotReady);
    EXPECT_EQ(client.SetEcho(false), aErrNotReady);
    // Echo stays on because the failed SetEcho must not change it.
    EXPECT_TRUE(client.Echo());
    EXPECT_EQ(client.Prepare(0, 1), aErrNotReady);
    EXPECT_EQ(client.Erase(0, 1), aErrNotReady);
    EXPECT_EQ(client.Write(NXPSerialClass::WRITE_ADDRESS, 256, data), aErrNotReady);
    EXPECT_EQ(client.Read(0, 256, data), aErrNotReady);
    EXPECT_EQ(client.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256), aErrNotReady);
}

// A "?" answered with anything but the ROM's "Synchronized" or its echo
// comes from no boot ROM listening at this speed: the handshake ends there
// and the other end hears nothing after the "?".
TEST(NXPSerialSync, ANoiseAnswerEndsTheHandshakeWithNothingMoreSent) {
    struct Case {
        const char* name;
        std::string answer;
        int filler;
    } cases[] = {
        {"a line at another speed", std::string("\xE6\x9E\x06\xF8\x80", 5), -1},
        {"a firmware answering a line", "ERROR ?\r\n", -1},
        {"a firmware that chatters", "", 0xA5},
        {"an answer cut short", "Synchroni", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChip chip;
        chip.pending.assign(c.answer.begin(), c.answer.end());
        chip.filler = c.filler;
        NXPSerialClass client;
        client.Adopt(aStream_Create(FakeChip::get, FakeChip::put, FakeChip::write, FakeChip::remove, &chip), 115200);
        EXPECT_NE(client.Sync(), aErrNone);
        // The client must stop after the "?" and send nothing more. That covers the noise at
        // another speed, a text reply, an endless filler byte and a truncated "Synchronized".
        EXPECT_EQ(chip.sent, "?");
    }
}

TEST(NXPSerialCommands, AChatteringChipEndsEveryCall) {
    // The filler byte never runs out, so each call ends only if the client limits how many bytes
    // it reads. The fillers include line breaks and NUL, which could otherwise end empty lines
    // forever.
    for (int filler : {int('\n'), int('\r'), 0, int('x')}) {
        FakeChip chip;
        chip.filler = filler;
        NXPSerialClass client;
        client.Adopt(aStream_Create(FakeChip::get, FakeChip::put, FakeChip::write, FakeChip::remove, &chip), 115200);
        unsigned char data[256] = {};
        EXPECT_NE(client.Sync(), aErrNone) << filler;
        EXPECT_NE(client.GetDeviceID(), aErrNone) << filler;
        EXPECT_NE(client.Unlock(), aErrNone) << filler;
        EXPECT_NE(client.Erase(0, 29), aErrNone) << filler;
        EXPECT_NE(client.Write(NXPSerialClass::WRITE_ADDRESS, 256, data), aErrNone) << filler;
        EXPECT_NE(client.Read(0, 256, data), aErrNone) << filler;
    }
}

}  // namespace
