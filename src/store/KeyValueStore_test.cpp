/*
 * Exercises KeyValueStore against real files, each test in a fresh TestDir. The tests cover line
 * parsing, buffer limits, typed getters, dirty tracking, save/reload round trips, creation of a
 * missing file and failed writes. listDir also confirms that replacing or failing to write a file
 * leaves no stray temporary file.
 */
#include "KeyValueStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>

#include "StoreTestSupport.h"
#include "TestDir.h"

using storetest::LogCapture;
using testsupport::readFile;
using testsupport::TestDir;
using testsupport::writeFile;

namespace {

// Sorted names in the directory, excluding "." and ".."; a directory that cannot be opened gives
// an empty list.
std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Checks only the length: 24 is the length of ctime text once its newline is dropped.
bool isTimeStamp(const char* v) { return v && strlen(v) == 24; }

}  // namespace

TEST(KeyValueStore, ReadsLinesByTheFileRules) {
    struct Case { const char* line; const char* key; const char* value; } cases[] = {
        {"#COMMENT=1\n", "#COMMENT", nullptr},
        {"k=", "k", nullptr},  // two characters: too short even without a newline
        {"  key  =  va=lue with  inner   \n", "key", "va=lue with  inner"},
        {"\tTABS\t=\tv\r\n", "TABS", "v"},
        {"k=\n", "k", ""},
        {"noequals\n", "noequals", nullptr},
        {"=orphan\n", "", nullptr},
        {"LATEST_DOWNLOAD=1234.bird\n", "LATEST_DOWNLOAD", "1234.bird"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TestDir dir;
        std::string path = dir.file("s");
        writeFile(path, c.line);
        KeyValueStore kv(path.c_str());
        // The file exists, so no timestamps are added and the store stays clean. The entry count
        // is therefore 0 or 1.
        EXPECT_FALSE(kv.IsDirty());
        const char* got = kv[c.key];
        if (c.value)
            EXPECT_STREQ(got, c.value);
        else
            EXPECT_EQ(got, nullptr);
        EXPECT_EQ(kv.Entries().size(), c.value ? 1u : 0u);
    }
}

TEST(KeyValueStore, LaterLinesReplaceAndLastLineNeedsNoNewline) {
    TestDir dir;
    // The last line has no newline but is shorter than the buffer, so it is still read as a line.
    writeFile(dir.file("s"), "dup=1\nother=x\ndup=2\nlast=end");
    KeyValueStore kv(dir.file("s").c_str());
    EXPECT_STREQ(kv["dup"], "2");
    EXPECT_STREQ(kv["other"], "x");
    EXPECT_STREQ(kv["last"], "end");
}

TEST(KeyValueStore, OverlongLineEndsReading) {
    TestDir dir;
    // 5 + 2047 characters fill the 2047 usable bytes without reaching the newline, so reading
    // stops there.
    std::string longLine = "long=" + std::string(2047, 'x') + "\n";
    writeFile(dir.file("s"), "before=1\n" + longLine + "after=2\n");
    KeyValueStore kv(dir.file("s").c_str());
    EXPECT_STREQ(kv["before"], "1");
    EXPECT_EQ(kv["long"], nullptr);
    EXPECT_EQ(kv["after"], nullptr);

    // 2046 characters and the newline still fit the buffer.
    std::string fits = "fits=" + std::string(2041, 'y') + "\n";
    writeFile(dir.file("t"), fits + "after=2\n");
    KeyValueStore ok(dir.file("t").c_str());
    EXPECT_EQ(std::string(ok["fits"]).size(), 2041u);
    EXPECT_STREQ(ok["after"], "2");
}

TEST(KeyValueStore, TypedGetters) {
    TestDir dir;
    writeFile(dir.file("s"), "build=1234.bird\nt=true\nn=5\nz=0\nhex=0x00001A2B\nbare=ff\nd=2.5\nempty=\n");
    KeyValueStore kv(dir.file("s").c_str());
    EXPECT_EQ(kv.GetInt("build", 0), 1234);
    // "true" is not a number, so GetBOOL reads 0 and returns false despite the default.
    EXPECT_FALSE(kv.GetBOOL("t", true));
    EXPECT_TRUE(kv.GetBOOL("n", false));
    EXPECT_FALSE(kv.GetBOOL("z", true));
    EXPECT_EQ(kv.GetHex("hex", 0), 0x1A2Bu);
    EXPECT_EQ(kv.GetHex("bare", 0), 0xFFu);
    EXPECT_DOUBLE_EQ(kv.GetDouble("d", 0), 2.5);
    EXPECT_EQ(kv.GetInt("empty", 9), 9);
    EXPECT_TRUE(kv.GetBOOL("empty", true));
    EXPECT_EQ(kv.GetString("build", "x"), "1234.bird");
    EXPECT_EQ(kv.GetString("empty", "x"), "");
    EXPECT_EQ(kv.GetString("absent", "x"), "x");
    EXPECT_EQ(kv.GetString("absent", nullptr), "");
    // Only GetString asked about "absent", and it never inserts a key.
    EXPECT_EQ(kv["absent"], nullptr);
    EXPECT_FALSE(kv.IsDirty());
}

TEST(KeyValueStore, KeyAddedByGetterIsSavedEmpty) {
    TestDir dir;
    std::string path = dir.file("s");
    writeFile(path, "A=1\n");
    KeyValueStore kv(path.c_str());
    // The getter inserts MISSING with an empty value but leaves the store clean. Save therefore
    // writes the key in sorted order and adds no UPDATED_TIME.
    EXPECT_EQ(kv.GetInt("MISSING", 7), 7);
    EXPECT_FALSE(kv.IsDirty());
    kv.Save();
    EXPECT_EQ(readFile(path), "A=1\nMISSING=\n");
}

TEST(KeyValueStore, AddFormatsAndTracksChanges) {
    TestDir dir;
    std::string path = dir.file("s");
    writeFile(path, "n=42\nh=0x0000ABCD\n");
    KeyValueStore kv(path.c_str());
    kv.Add("n", 42);
    kv.AddHex("h", 0xABCD);
    // Writing back identical text does not count as a change.
    EXPECT_FALSE(kv.IsDirty());

    kv.Add("d", 1.5);
    EXPECT_TRUE(kv.IsDirty());
    std::string s = "text with = sign";
    // The value holds '=' and survives the round trip because lines are split at the first '='.
    kv.Add("s", s);
    kv.Add("c", "plain");
    kv.AddHex("h", 0x1A2B);
    EXPECT_STREQ(kv["d"], "1.500000");
    EXPECT_STREQ(kv["h"], "0x00001A2B");
    kv.Save();
    EXPECT_FALSE(kv.IsDirty());
    KeyValueStore back(path.c_str());
    EXPECT_EQ(back.GetString("s", nullptr), s);
    EXPECT_EQ(back.GetHex("h", 0), 0x1A2Bu);
    EXPECT_TRUE(isTimeStamp(back[KeyValueStore::KEY_UPDATED_TIME]));

    KeyValueStore other;
    EXPECT_TRUE(kv.Add(other));
    // Adding an empty store leaves the clean state from Save untouched; a non-empty one marks it
    // dirty even if its values match.
    EXPECT_FALSE(kv.IsDirty());
    other.Add("n", 1);
    kv.Add(other);
    EXPECT_TRUE(kv.IsDirty());
    EXPECT_EQ(kv.GetInt("n", 0), 1);

    // The copy keeps the dirty flag and path, and clearing it does not affect the original.
    KeyValueStore copy(kv);
    EXPECT_TRUE(copy.IsDirty());
    EXPECT_EQ(copy.Path(), path);
    copy.Clear();
    EXPECT_TRUE(copy.Entries().empty());
    EXPECT_FALSE(kv.Entries().empty());
}

TEST(KeyValueStore, UnchangedStoreKeepsItsUpdateTime) {
    TestDir dir;
    std::string path = dir.file("s");
    // Keys are already in ascending order, so an unchanged Save reproduces the bytes exactly.
    const std::string content = "CREATED_TIME=Mon Jan  1 00:00:00 2024\nUPDATED_TIME=Tue Jan  2 00:00:00 2024\nX=1\n";
    writeFile(path, content);
    KeyValueStore kv(path.c_str());
    kv.GetString("X", nullptr);
    kv.Add("X", 1);
    kv.Save();
    EXPECT_EQ(readFile(path), content);
}

TEST(KeyValueStore, MissingFileIsCreatedWithBothTimeStamps) {
    TestDir dir;
    std::string path = dir.file(".settings");
    LogCapture log(DEBUG_Attributes);
    KeyValueStore kv(path.c_str());
    // The 2 is the errno of a missing file (ENOENT on the usual platforms).
    EXPECT_NE(log.text().find("Attibutes: Error - cannot open attributes file: '" + path + "' (2)\n"),
              std::string::npos);
    // CREATED_TIME comes from Load and UPDATED_TIME from the Save it triggers.
    EXPECT_EQ(kv.Entries().size(), 2u);
    EXPECT_FALSE(kv.IsDirty());
    KeyValueStore back(path.c_str());
    EXPECT_TRUE(isTimeStamp(back[KeyValueStore::KEY_CREATED_TIME]));
    EXPECT_TRUE(isTimeStamp(back[KeyValueStore::KEY_UPDATED_TIME]));
    EXPECT_EQ(back.Entries().size(), 2u);
    // The replacement leaves no temporary file behind.
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{".settings"});
}

TEST(KeyValueStore, ReadNeverWrites) {
    TestDir dir;
    std::string path = dir.file(".settings");
    KeyValueStore kv;
    kv.Add("KEEP", "1");
    // A failed Read creates nothing and keeps the entries already held.
    EXPECT_FALSE(kv.Read(path.c_str()));
    EXPECT_TRUE(listDir(dir.path()).empty());
    EXPECT_EQ(kv.Entries().size(), 1u);

    writeFile(path, "A=1\n");
    EXPECT_TRUE(kv.Read(path.c_str()));
    EXPECT_STREQ(kv["A"], "1");
    // Read clears the dirty flag left by the earlier Add, even though KEEP was never saved.
    EXPECT_FALSE(kv.IsDirty());
    EXPECT_EQ(readFile(path), "A=1\n");
}

TEST(KeyValueStore, FailedSaveKeepsEntriesAndDirtyFlag) {
    TestDir dir;
    // The directory does not exist, so the atomic write fails.
    std::string path = dir.file("no/such/dir/s");
    KeyValueStore kv;
    kv.Add("A", "1");
    LogCapture log(DEBUG_Attributes);
    kv.Save(path.c_str());
    EXPECT_TRUE(kv.IsDirty());
    EXPECT_STREQ(kv["A"], "1");
    EXPECT_NE(log.text().find("Attibutes: Error - cannot open attributes file for writting: '" + path + "' (2)\n"),
              std::string::npos);
    EXPECT_TRUE(listDir(dir.path()).empty());
}
