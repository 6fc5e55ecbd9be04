/*
 * Exercises the directory helpers inside a temporary directory from TestDir: path joining and its
 * size and count limits, recursive creation with modes, listing with an early stop, tree deletion,
 * home and executable lookups, and the backward search.
 */
#include "aDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "TestDir.h"

namespace {

TEST(aDirectory, BuildPathJoinsWithSingleSeparators) {
    char buf[64];
    // A named null pointer gives each variadic list a terminator of pointer type.
    const char* null = nullptr;
    ASSERT_EQ(aDirectory_BuildPath(buf, sizeof buf, "a/", "b", null), aErrNone);
    EXPECT_STREQ(buf, "a/b");
    ASSERT_EQ(aDirectory_BuildPath(buf, sizeof buf, "a", "/b", "c", null), aErrNone);
    EXPECT_STREQ(buf, "a/b/c");
    ASSERT_EQ(aDirectory_JoinPath(buf, sizeof buf, "/root", "x"), aErrNone);
    EXPECT_STREQ(buf, "/root/x");
}

TEST(aDirectory, BuildPathLimits) {
    char buf[8];
    const char* null = nullptr;
    // Joined with nine separators, the ten parts make 20 characters, far beyond 8 bytes.
    EXPECT_EQ(aDirectory_BuildPath(buf, sizeof buf, "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", null),
              aErrOverrun);  // ten parts are allowed; these just do not fit
    char big[64];
    EXPECT_EQ(aDirectory_BuildPath(big, sizeof big, "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", null),
              aErrNone);
    // An eleventh part is refused before joining, and the buffer is left empty.
    EXPECT_EQ(aDirectory_BuildPath(big, sizeof big, "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", null),
              aErrParam);
    EXPECT_STREQ(big, "");
    // Seven characters and a terminator would fill 8 bytes exactly, but the first part must leave
    // a spare byte.
    EXPECT_EQ(aDirectory_BuildPath(buf, sizeof buf, "1234567", null), aErrOverrun);
    // A later part may fill the buffer exactly: 3 + 1 + 3 + 1 = 8 bytes.
    EXPECT_EQ(aDirectory_BuildPath(buf, sizeof buf, "123", "456", null), aErrNone);
    EXPECT_STREQ(buf, "123/456");
    EXPECT_EQ(aDirectory_BuildPath(buf, sizeof buf, "123", "4567", null), aErrOverrun);
    // buf passed as the first part aliases the output.
    EXPECT_EQ(aDirectory_BuildPath(buf, sizeof buf, buf, null), aErrParam);
    EXPECT_EQ(aDirectory_BuildPath(nullptr, 8, "a", null), aErrParam);
}

TEST(aDirectory, EnsureCreatesMissingParentsWithMode) {
    testsupport::TestDir dir;
    // The doubled separator checks that an empty component is passed over.
    std::string deep = dir.path() + "/a/b//c/d";
    ASSERT_EQ(aDirectory_Ensure(deep.c_str(), 0750), aErrNone);
    EXPECT_TRUE(aDirectory_Exists(deep.c_str()));
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "/a/b").c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and put back; mkdir applies it to
    // the requested mode.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask);
    EXPECT_EQ(aDirectory_Ensure(deep.c_str(), 0750), aErrNone);  // already there

    std::string blocked = dir.path() + "/file";
    testsupport::writeFile(blocked, "x");
    // A file where a parent directory belongs makes creation fail, and the file stays a file.
    EXPECT_EQ(aDirectory_Ensure((blocked + "/sub").c_str(), 0755), aErrPermission);
    EXPECT_FALSE(aDirectory_Exists(blocked.c_str()));
}

TEST(aDirectory, EnsureFailsWhenAFileStandsAtThePath) {
    testsupport::TestDir dir;
    std::string file = dir.file("updater");
    testsupport::writeFile(file, "x");
    // A file at the path itself is no success, and its contents are kept.
    EXPECT_EQ(aDirectory_Ensure(file.c_str(), 0755), aErrPermission);
    EXPECT_EQ(testsupport::readFile(file), "x");
}

TEST(aDirectory, ListVisitsEveryEntryAndStopsOnFalse) {
    testsupport::TestDir dir;
    testsupport::writeFile(dir.file("f"), "12345");
    ASSERT_EQ(aDirectory_Ensure(dir.file("d").c_str(), 0755), aErrNone);
    std::vector<std::pair<std::string, uint32_t>> seen;
    auto collect = [](const aDirectoryListData* d, void* ref) {
        auto* v = static_cast<std::vector<std::pair<std::string, uint32_t>>*>(ref);
        std::string path(d->path);
        // Directories are recorded with an all-ones size, so entries of both kinds compare as one
        // kind of pair.
        v->emplace_back(path.substr(path.rfind('/') + 1), d->isDirectory ? 0xFFFFFFFFu : d->size);
        return true;
    };
    ASSERT_EQ(aDirectory_List(dir.path().c_str(), collect, &seen), aErrNone);
    EXPECT_EQ(seen.size(), 4u);  // ".", "..", "f", "d"
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(std::string("f"), 5u)), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(std::string("d"), 0xFFFFFFFFu)), seen.end());

    int calls = 0;
    // The callback returns false on its second call, so the listing stops after two entries.
    aDirectory_List(dir.path().c_str(), [](const aDirectoryListData*, void* ref) { return ++*static_cast<int*>(ref) < 2; },
                    &calls);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(aDirectory_List(dir.file("none").c_str(), collect, &seen), aErrNotFound);
}

TEST(aDirectory, DeleteTreeRemovesEverything) {
    testsupport::TestDir dir;
    std::string root = dir.file("tree");
    ASSERT_EQ(aDirectory_Ensure((root + "/x/y").c_str(), 0755), aErrNone);
    testsupport::writeFile(root + "/x/y/file", "data");
    testsupport::writeFile(root + "/top", "data");
    EXPECT_EQ(aDirectory_DeleteTree(root.c_str()), aErrNone);
    EXPECT_FALSE(aDirectory_Exists(root.c_str()));
    // A second delete finds nothing to open, and rmdir of the missing directory gives aErrUnknown.
    EXPECT_EQ(aDirectory_DeleteTree(root.c_str()), aErrNotFound);
    EXPECT_EQ(aDirectory_Delete(root.c_str()), aErrUnknown);
}

TEST(aDirectory, HomeAndExecutablePaths) {
    char buf[2048];
    ASSERT_EQ(aDirectory_GetHomeDirectory(buf, sizeof buf), aErrNone);
    // Passes when the home directory exists or is at least an absolute path.
    EXPECT_TRUE(aDirectory_Exists(buf) || buf[0] == '/');
    char tiny[2];
    // A home longer than one character does not fit two bytes, and the buffer is left empty.
    EXPECT_EQ(aDirectory_GetHomeDirectory(tiny, sizeof tiny), aErrOverrun);
    EXPECT_STREQ(tiny, "");
    ASSERT_EQ(aDirectory_ExecutableFilePath(buf, sizeof buf), aErrNone);
    EXPECT_NE(std::string(buf).find("core_tests"), std::string::npos);
    // Unlike the home lookup, a path that is too long is cut rather than refused: one character
    // and a terminator.
    ASSERT_EQ(aDirectory_ExecutableFilePath(tiny, sizeof tiny), aErrNone);
    EXPECT_EQ(strlen(tiny), 1u);
}

TEST(aDirectory, BackwardsSearch) {
    const char* text = "a/b/a/b";
    EXPECT_EQ(backwards_memcmp(text, "a/b"), text + 4);
    EXPECT_EQ(backwards_memcmp(text, ""), text);
    EXPECT_EQ(backwards_memcmp(text, "zz"), nullptr);
    EXPECT_EQ(backwards_memcmp("ab", "abc"), nullptr);
}

}  // namespace
