/*
 * Tests the stream layer against a scripted in-memory transport. Script holds bytes and results
 * that scriptGet hands out one per call, and it records what scriptPut and scriptWrite receive.
 * StreamFixture builds a stream over one Script with get, put and write procedures but no delete
 * procedure, and destroys it after each test. The cases pin down how reads treat aErrNotReady,
 * aErrEOF and other errors, how taken bytes are kept and given back, how strings and delimited
 * records are read, and which transport procedure a write uses.
 */
#include "aStream.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "TestDir.h"

namespace {

// A transport that plays a script of bytes and results, then answers `tail`.
struct Script {
    // Each entry is either a byte or a negated error code, so scriptGet tells them apart by sign
    // alone. Once the deque runs dry, every get answers tail.
    std::deque<int> steps;  // 0..255 a byte, negative -aErr
    aErr tail = aErrNotReady;
    int gets = 0;
    std::vector<uint8_t> put;
    int putCalls = 0;
    int writeCalls = 0;
    bool deleted = false;

    void bytes(const std::string& text) {
        for (unsigned char c : text) steps.push_back(c);
    }
    void bytes(const std::vector<uint8_t>& data) {
        for (uint8_t c : data) steps.push_back(c);
    }
    void result(aErr err) { steps.push_back(-static_cast<int>(err)); }
};

// Counts every call, including those that answer tail, so a test can prove that a read was served
// from the stream's own buffer without touching the transport.
aErr scriptGet(uint8_t* byte, void* ref) {
    auto* s = static_cast<Script*>(ref);
    s->gets++;
    if (s->steps.empty()) return s->tail;
    const int step = s->steps.front();
    s->steps.pop_front();
    if (step < 0) return static_cast<aErr>(-step);
    *byte = static_cast<uint8_t>(step);
    return aErrNone;
}

aErr scriptPut(const uint8_t* byte, void* ref) {
    auto* s = static_cast<Script*>(ref);
    s->putCalls++;
    s->put.push_back(*byte);
    return aErrNone;
}

aErr scriptWrite(const uint8_t* data, size_t length, void* ref) {
    auto* s = static_cast<Script*>(ref);
    s->writeCalls++;
    s->put.insert(s->put.end(), data, data + length);
    return aErrNone;
}

// Answers aErrBusy rather than aErrNone so that the destroy test can see the transport's result
// handed back.
aErr scriptDelete(void* ref) {
    static_cast<Script*>(ref)->deleted = true;
    return aErrBusy;
}

struct StreamFixture : ::testing::Test {
    Script script;
    aStream* stream = aStream_Create(scriptGet, scriptPut, scriptWrite, nullptr, &script);
    ~StreamFixture() override { aStream_Destroy(&stream); }

    // Pre-fills the buffer with '#' so that any byte the read left untouched shows in the returned
    // string.
    std::string read(size_t n, aErr expected) {
        std::vector<uint8_t> buffer(n, '#');
        EXPECT_EQ(aStream_Read(stream, buffer.data(), n), expected);
        return std::string(buffer.begin(), buffer.end());
    }
};

// "ab" is taken before aErrNotReady, yet the buffer stays untouched. The next read still starts
// with "ab", so the bytes were kept.
TEST_F(StreamFixture, NotReadyReadIsAllOrNothing) {
    script.bytes("ab");
    script.result(aErrNotReady);
    EXPECT_EQ(read(4, aErrNotReady), "####");
    script.bytes("cd");
    EXPECT_EQ(read(4, aErrNone), "abcd");
    EXPECT_EQ(read(1, aErrNotReady), "#");
}

// At end of data the bytes already taken are copied and the rest of the buffer is left alone. A
// later read gets aErrEOF with nothing copied.
TEST_F(StreamFixture, EndOfDataCopiesWhatCame) {
    script.bytes("ab");
    script.tail = aErrEOF;
    EXPECT_EQ(read(4, aErrEOF), "ab##");
    EXPECT_EQ(read(2, aErrEOF), "##");
}

// Unlike aErrNotReady, aErrIO discards "ab", so the next read gets "cd" only.
TEST_F(StreamFixture, OtherErrorsLoseTheBytesTaken) {
    script.bytes("ab");
    script.result(aErrIO);
    script.bytes("cd");
    EXPECT_EQ(read(4, aErrIO), "####");
    EXPECT_EQ(read(2, aErrNone), "cd");
}

TEST_F(StreamFixture, PushBackGrowsPastChunkAndKeepsOrder) {
    // 300 bytes kept, 100 taken out, then 900 pushed back: they wrap round the
    // ring before it grows from 512 to 1024 bytes.
    std::vector<uint8_t> data(1000);
    // Adding i / 256 to i * 31 makes each 256-byte run different, so bytes returned out of order
    // cannot match by chance.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + i / 256);
    script.bytes(std::vector<uint8_t>(data.begin(), data.begin() + 300));
    script.result(aErrNotReady);
    std::vector<uint8_t> buffer(1000);
    ASSERT_EQ(aStream_Read(stream, buffer.data(), 400), aErrNotReady);
    ASSERT_EQ(aStream_Read(stream, buffer.data(), 100), aErrNone);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 100, data.begin()));
    script.bytes(std::vector<uint8_t>(data.begin() + 300, data.end()));
    script.result(aErrNotReady);
    // Takes the other 700 scripted bytes before aErrNotReady, leaving 200 + 700 = 900 held.
    ASSERT_EQ(aStream_Read(stream, buffer.data(), 901), aErrNotReady);
    const int getsBefore = script.gets;
    ASSERT_EQ(aStream_Read(stream, buffer.data(), 900), aErrNone);
    EXPECT_EQ(script.gets, getsBefore);  // all 900 came back from the ring
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 900, data.begin() + 100));
}

// A 4-byte buffer holds "abc" plus its terminator, and "def" stays in the stream for the next
// read. A one-byte buffer is refused.
TEST_F(StreamFixture, CStringWithShortBufferLeavesTheRest) {
    script.bytes(std::string("abcdef") + '\0' + "gh" + '\0');
    char text[4];
    ASSERT_EQ(aStream_ReadCString(stream, text, sizeof text), aErrNone);
    EXPECT_STREQ(text, "abc");
    char rest[16];
    ASSERT_EQ(aStream_ReadCString(stream, rest, sizeof rest), aErrNone);
    EXPECT_STREQ(rest, "def");
    ASSERT_EQ(aStream_ReadCString(stream, rest, sizeof rest), aErrNone);
    EXPECT_STREQ(rest, "gh");
    EXPECT_EQ(aStream_ReadCString(stream, rest, 1), aErrParam);
}

// "he" is followed by aErrNotReady, so the text is untouched and "he" is kept for "hello". "next"
// ends at aErrEOF instead of a delimiter but is still returned with aErrNone; only the following
// call reports aErrEOF.
TEST_F(StreamFixture, RecordNotReadyKeepsRecordBytes) {
    script.bytes("he");
    char text[16] = "untouched";
    EXPECT_EQ(aStream_ReadCStringRecord(stream, text, sizeof text, "\r\n"), aErrNotReady);
    EXPECT_STREQ(text, "untouched");
    script.bytes("llo\r\nnext");
    script.tail = aErrEOF;
    ASSERT_EQ(aStream_ReadCStringRecord(stream, text, sizeof text, "\r\n"), aErrNone);
    EXPECT_STREQ(text, "hello");
    ASSERT_EQ(aStream_ReadCStringRecord(stream, text, sizeof text, "\r\n"), aErrNone);
    EXPECT_STREQ(text, "next");
    EXPECT_EQ(aStream_ReadCStringRecord(stream, text, sizeof text, "\r\n"), aErrEOF);
}

// The first \r is followed by b and the second by another \r, so both stay in the record; only the
// final \r\n ends it.
TEST_F(StreamFixture, BrokenMultiByteDelimiterMatchStaysInRecord) {
    script.bytes("a\rb\r\r\n");
    char text[16];
    ASSERT_EQ(aStream_ReadCStringRecord(stream, text, sizeof text, "\r\n"), aErrNone);
    EXPECT_STREQ(text, "a\rb\r");
}

// The expected output is byte 1 from the put, bytes 1 and 2 from the write, then "ok", the
// delimiter and a trailing zero byte.
TEST_F(StreamFixture, WriteUsesPutForOneByteAndWriteForBlocks) {
    const uint8_t data[] = {1, 2, 3};
    ASSERT_EQ(aStream_Write(stream, data, 1), aErrNone);
    EXPECT_EQ(script.putCalls, 1);
    EXPECT_EQ(script.writeCalls, 0);
    ASSERT_EQ(aStream_Write(stream, data, 2), aErrNone);
    EXPECT_EQ(script.putCalls, 1);
    EXPECT_EQ(script.writeCalls, 1);
    ASSERT_EQ(aStream_WriteCStringRecord(stream, "ok", "\n"), aErrNone);
    EXPECT_EQ(script.put, (std::vector<uint8_t>{1, 1, 2, 'o', 'k', '\n', 0}));
}

// With only a put procedure, "hi" goes out byte by byte with its terminating zero, which makes
// three calls. A read without get, or a write without put, answers aErrMode.
TEST(aStream, WritesByteWiseWithoutWriteProcAndRefusesWithoutAny) {
    Script script;
    aStream* putOnly = aStream_Create(nullptr, scriptPut, nullptr, nullptr, &script);
    ASSERT_EQ(aStream_WriteCString(putOnly, "hi"), aErrNone);
    EXPECT_EQ(script.putCalls, 3);
    uint8_t byte;
    EXPECT_EQ(aStream_Read(putOnly, &byte, 1), aErrMode);
    aStream* readOnly = aStream_Create(scriptGet, nullptr, nullptr, nullptr, &script);
    EXPECT_EQ(aStream_Write(readOnly, &byte, 1), aErrMode);
    aStream_Destroy(&putOnly);
    aStream_Destroy(&readOnly);
}

// Flush copies until the source reports aErrEOF and then answers aErrNone. A source reporting
// aErrNotReady passes that result on.
TEST(aStream, FlushCopiesUntilEndOfData) {
    Script source, destination;
    source.bytes("payload");
    source.tail = aErrEOF;
    aStream* in = aStream_Create(scriptGet, nullptr, nullptr, nullptr, &source);
    aStream* out = aStream_Create(nullptr, scriptPut, nullptr, nullptr, &destination);
    EXPECT_EQ(aStream_Flush(in, out), aErrNone);
    EXPECT_EQ(std::string(destination.put.begin(), destination.put.end()), "payload");
    source.tail = aErrNotReady;
    EXPECT_EQ(aStream_Flush(in, out), aErrNotReady);
    EXPECT_EQ(aStream_Flush(out, in), aErrMode);
    aStream_Destroy(&in);
    aStream_Destroy(&out);
}

// Destroy passes the delete procedure's result on and nulls the caller's pointer. A second destroy
// on that null answers aErrParam.
TEST(aStream, DestroyReturnsTransportResultAndNullsPointer) {
    Script script;
    aStream* stream = aStream_Create(scriptGet, nullptr, nullptr, scriptDelete, &script);
    EXPECT_EQ(aStream_Destroy(&stream), aErrBusy);
    EXPECT_TRUE(script.deleted);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(aStream_Destroy(&stream), aErrParam);
    EXPECT_EQ(stream, nullptr);
    uint8_t byte;
    EXPECT_EQ(aStream_Read(nullptr, &byte, 1), aErrParam);
}

// Each string is written with its terminator, which lets ReadCString split them back apart; the
// third read finds end of file.
TEST(aStream, FileStreamsRoundTrip) {
    testsupport::TestDir dir;
    const std::string path = dir.file("data.bin");
    aStream* out = nullptr;
    ASSERT_EQ(aStream_CreateFileOutput(path.c_str(), &out), aErrNone);
    ASSERT_EQ(aStream_WriteCString(out, "first"), aErrNone);
    ASSERT_EQ(aStream_WriteCString(out, "second"), aErrNone);
    ASSERT_EQ(aStream_Destroy(&out), aErrNone);

    aStream* in = nullptr;
    ASSERT_EQ(aStream_CreateFileInput(path.c_str(), &in), aErrNone);
    char text[16];
    ASSERT_EQ(aStream_ReadCString(in, text, sizeof text), aErrNone);
    EXPECT_STREQ(text, "first");
    ASSERT_EQ(aStream_ReadCString(in, text, sizeof text), aErrNone);
    EXPECT_STREQ(text, "second");
    EXPECT_EQ(aStream_ReadCString(in, text, sizeof text), aErrEOF);
    aStream_Destroy(&in);

    EXPECT_EQ(aStream_CreateFileInput(dir.file("missing").c_str(), &in), aErrResource);
    EXPECT_EQ(aStream_CreateFileOutput(dir.file("no/such/dir").c_str(), &out), aErrResource);
    EXPECT_EQ(aStream_CreateFileInput(nullptr, &in), aErrResource);
}

}  // namespace
