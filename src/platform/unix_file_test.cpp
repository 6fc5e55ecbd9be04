/*
 * Tests the stdio wrapper on a file path inside a TestDir. The fixture tests cover open modes,
 * argument checks, seek bounds, line reads and deletion. The last test needs no directory and
 * checks that null records are refused.
 */
#include "unix_file.h"

#include <gtest/gtest.h>

#include <string>

#include "TestDir.h"

namespace {

using testsupport::TestDir;

struct FileFixture : ::testing::Test {
    TestDir dir;
    // ModesDecideWhatIsAllowed relies on this file being absent at first, since its first open,
    // for reading, must fail.
    std::string path = dir.file("f.txt");
};

TEST_F(FileFixture, ModesDecideWhatIsAllowed) {
    // Read mode never creates the file, so the open fails on the absent path.
    EXPECT_EQ(aFile_Open(path.c_str(), aFileModeRead), nullptr);
    aFile* appended = aFile_Open(path.c_str(), aFileModeAppend);
    ASSERT_NE(appended, nullptr);
    EXPECT_TRUE(aFile_Exists(path.c_str()));
    ASSERT_EQ(aFile_Printf(appended, "%s-%d\n", "one", 1), aErrNone);
    aFile_Close(&appended);
    // Close nulls the caller's pointer.
    EXPECT_EQ(appended, nullptr);

    // Reopening in append mode keeps the first line: "one-1\n" is 6 bytes, and "two" lands after
    // it.
    appended = aFile_Open(path.c_str(), aFileModeAppend);
    const uint8_t more[] = {'t', 'w', 'o'};
    size_t count = 0;
    ASSERT_EQ(aFile_Write(appended, more, sizeof more, &count), aErrNone);
    EXPECT_EQ(count, 3u);
    // Append mode also reads, so a seek to the start lets all 9 bytes be read back; the seek also
    // covers the switch from writing to reading.
    ASSERT_EQ(aFile_Seek(appended, 0, aSeekStart), aErrNone);
    uint8_t back[16] = {};
    // Asking for 16 bytes and getting 9 is not an error; only zero bytes gives aErrEOF.
    ASSERT_EQ(aFile_Read(appended, back, sizeof back, &count), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), count), "one-1\ntwo");
    aFile_Close(&appended);

    aFile* reader = aFile_Open(path.c_str(), aFileModeRead);
    // Each output call is refused by its mode before the stream is touched.
    EXPECT_EQ(aFile_Write(reader, more, 1, nullptr), aErrMode);
    EXPECT_EQ(aFile_Printf(reader, "x"), aErrMode);
    EXPECT_EQ(aFile_SetUnbuffered(reader), aErrMode);
    aFile_Close(&reader);

    aFile* writer = aFile_Open(path.c_str(), aFileModeWrite);
    EXPECT_EQ(aFile_Read(writer, back, 1, nullptr), aErrMode);
    // setvbuf succeeds because nothing has yet been done on the new stream.
    EXPECT_EQ(aFile_SetUnbuffered(writer), aErrNone);
    size_t size = 99;
    ASSERT_EQ(aFile_GetSize(writer, &size), aErrNone);
    EXPECT_EQ(size, 0u);  // truncated
    aFile_Close(&writer);
}

TEST_F(FileFixture, OpenRefusesBadArguments) {
    EXPECT_EQ(aFile_Open(nullptr, 0), nullptr);
    EXPECT_EQ(aFile_Open("", 1), nullptr);
    // Mode 3 is one past aFileModeAppend.
    EXPECT_EQ(aFile_Open(path.c_str(), 3), nullptr);
    // 4097 characters, one over aFILE_MAX_PATH.
    const std::string longPath(4097, 'a');
    EXPECT_EQ(aFile_Open(longPath.c_str(), 1), nullptr);
    EXPECT_FALSE(aFile_Exists(longPath.c_str()));
    // A directory exists but does not count as a file.
    EXPECT_FALSE(aFile_Exists(dir.path().c_str()));
    EXPECT_FALSE(aFile_Exists(nullptr));
}

TEST_F(FileFixture, SeekBoundsAndSizeKeepPosition) {
    testsupport::writeFile(path, "0123456789");
    aFile* f = aFile_Open(path.c_str(), aFileModeRead);
    ASSERT_NE(f, nullptr);
    struct Case {
        int64_t offset;
        int origin;
        aErr result;
    } cases[] = {
        {10, aSeekStart, aErrNone}, {11, aSeekStart, aErrRange}, {-1, aSeekStart, aErrRange},
        {0, aSeekEnd, aErrNone},    {1, aSeekEnd, aErrRange},    {-10, aSeekEnd, aErrNone},
        {-11, aSeekEnd, aErrRange}, {INT64_MAX, aSeekCurrent, aErrRange}, {INT64_MIN, aSeekEnd, aErrRange},
    };
    // For the 10-byte file, a target of 10 (the end) is allowed, while 11 and -1 are not.
    // INT64_MAX from the current position and INT64_MIN from the end are refused by the bounds
    // check without the sum overflowing.
    for (const auto& c : cases)
        EXPECT_EQ(aFile_Seek(f, c.offset, c.origin), c.result) << c.offset << "/" << c.origin;
    // 4, then 2 more, gives position 6. GetSize must not move it, so the next byte read is '6'.
    ASSERT_EQ(aFile_Seek(f, 4, aSeekStart), aErrNone);
    ASSERT_EQ(aFile_Seek(f, 2, aSeekCurrent), aErrNone);
    size_t size = 0;
    ASSERT_EQ(aFile_GetSize(f, &size), aErrNone);
    EXPECT_EQ(size, 10u);
    uint8_t byte = 0;
    ASSERT_EQ(aFile_Read(f, &byte, 1, nullptr), aErrNone);
    EXPECT_EQ(byte, '6');
    // At the end a read gives aErrEOF and resets the caller's count from 7 to 0.
    ASSERT_EQ(aFile_Seek(f, 0, aSeekEnd), aErrNone);
    size_t count = 7;
    EXPECT_EQ(aFile_Read(f, &byte, 1, &count), aErrEOF);
    EXPECT_EQ(count, 0u);
    aFile_Close(&f);
}

TEST_F(FileFixture, ReadLine) {
    testsupport::writeFile(path, "short\nmuch longer line\nend");
    aFile* f = aFile_Open(path.c_str(), aFileModeRead);
    char line[8];
    size_t length = 0;
    ASSERT_EQ(aFile_ReadLine(f, line, sizeof line, &length), aErrNone);
    EXPECT_STREQ(line, "short\n");
    EXPECT_EQ(length, 6u);
    // "much longer line\n" does not fit 8 bytes: 7 characters arrive with aErrOverrun, and the
    // next call returns the rest.
    EXPECT_EQ(aFile_ReadLine(f, line, sizeof line, &length), aErrOverrun);
    EXPECT_STREQ(line, "much lo");
    char big[64];
    ASSERT_EQ(aFile_ReadLine(f, big, sizeof big, &length), aErrNone);
    EXPECT_STREQ(big, "nger line\n");
    // The last line has no newline yet comes with aErrNone.
    ASSERT_EQ(aFile_ReadLine(f, big, sizeof big, &length), aErrNone);
    EXPECT_STREQ(big, "end");
    // Past the end, the buffer is emptied and length reset to 0.
    EXPECT_EQ(aFile_ReadLine(f, big, sizeof big, &length), aErrEOF);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(big, "");
    aFile_Close(&f);
}

TEST_F(FileFixture, DeleteResults) {
    testsupport::writeFile(path, "x");
    EXPECT_EQ(aFile_Delete(path.c_str()), aErrNone);
    EXPECT_FALSE(aFile_Exists(path.c_str()));
    // A second delete finds nothing: ENOENT maps to aErrNotFound.
    EXPECT_EQ(aFile_Delete(path.c_str()), aErrNotFound);
    EXPECT_EQ(aFile_Delete(nullptr), aErrParam);
    // 5000 characters exceeds aFILE_MAX_PATH, which is checked before unlink.
    EXPECT_EQ(aFile_Delete(std::string(5000, 'a').c_str()), aErrFileNameLength);
}

TEST(aFile, InvalidRecordsAreRefused) {
    aFile* none = nullptr;
    uint8_t byte = 0;
    EXPECT_EQ(aFile_Close(&none), aErrParam);
    EXPECT_EQ(aFile_Read(nullptr, &byte, 1, nullptr), aErrParam);
    EXPECT_EQ(aFile_Write(nullptr, &byte, 1, nullptr), aErrParam);
    EXPECT_EQ(aFile_Seek(nullptr, 0, 0), aErrParam);
}

}  // namespace
