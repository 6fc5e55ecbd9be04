/*
 * Checks UpdaterStore and UpdaterStoreItem against real directories inside a TestDir. It covers
 * creating the base, adding devices with their settings, finding devices by exact name or
 * substring, listing builds, and writing and reading bird files. throwText turns a
 * std::runtime_error into its message so thrown texts can be compared whole. Bird data is built
 * with BirdWriter, and AcceptsBirdFile is checked case by case against writing the same bytes and
 * reading them back.
 */
#include "UpdaterStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <sys/stat.h>

#include "BirdWriter.h"
#include "StoreTestSupport.h"
#include "TestDir.h"

using storetest::LogCapture;
using testsupport::readFile;
using testsupport::TestDir;
using testsupport::writeFile;

namespace {

// False when stat fails as well as when the path is not a directory.
bool isDir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns "(no exception)" when f finishes normally; exceptions of other types are not caught and
// propagate to the test.
std::string throwText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

}  // namespace

TEST(UpdaterStore, CreatesMissingBaseAndRefusesAFile) {
    TestDir dir;
    // Several levels below the test directory, so the constructor must create every missing level.
    std::string base = dir.file("home/.quenmark/updater");
    UpdaterStore store(base.c_str());
    EXPECT_TRUE(isDir(base));
    EXPECT_STREQ(store.BasePath(), base.c_str());
    // A second store on an existing directory must not throw.
    UpdaterStore again(base.c_str());

    writeFile(dir.file("plain"), "x");
    // plain is a regular file, so the constructor hits the "exists and is a file" branch.
    EXPECT_EQ(throwText([&] { UpdaterStore s(dir.file("plain").c_str()); }),
              "UpdaterStore: " + dir.file("plain") + " exists and is a file");
    // A path below a regular file cannot be created; the message carries aDirectory_Ensure's error
    // code as a plain number.
    EXPECT_EQ(throwText([&] { UpdaterStore s(dir.file("plain/below").c_str()); }),
              "UpdaterStore: Could not create directory " + dir.file("plain/below") + " error 12");
}

TEST(UpdaterStore, AddDeviceCreatesDirectoryAndSettings) {
    TestDir dir;
    UpdaterStore store(dir.path().c_str());
    // 0x1A2B becomes the directory name "00001A2B".
    UpdaterStoreItem item = store.AddDevice(0x1A2Bu);
    EXPECT_TRUE(item.IsValid());
    EXPECT_EQ(item.path, dir.path());
    EXPECT_EQ(item.name, "00001A2B");
    EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
    EXPECT_TRUE(isDir(dir.file("00001A2B")));
    KeyValueStore settings(dir.file("00001A2B/.settings").c_str());
    // A freshly created settings file holds exactly the created and updated time stamps.
    EXPECT_EQ(settings.Entries().size(), 2u);
    EXPECT_NE(settings[KeyValueStore::KEY_CREATED_TIME], nullptr);
    EXPECT_NE(settings[KeyValueStore::KEY_UPDATED_TIME], nullptr);

    // A second AddDevice keeps what the settings hold.
    item.store.Add("LATEST_DOWNLOAD", "1234.bird");
    item.store.Save();
    // AddDevice on an existing device loads the saved settings instead of starting fresh; the test
    // expects GetInt to read 1234 from the stored "1234.bird".
    UpdaterStoreItem again = store.AddDevice(0x1A2Bu);
    EXPECT_EQ(again.store.GetInt("LATEST_DOWNLOAD", 0), 1234);
    // A default item has empty path and name, so it is invalid.
    EXPECT_FALSE(UpdaterStoreItem().IsValid());
}

TEST(UpdaterStore, FindDeviceMatchesEntryNamesBySubstring) {
    TestDir dir;
    // The base path holds the searched text too; only entry names count.
    std::string base = dir.file("00001A2B-store");
    UpdaterStore store(base.c_str());
    store.AddDevice("FFFF0000");
    UpdaterStoreItem item;
    // Only FFFF0000 exists, so nothing matches and item stays as default-constructed.
    EXPECT_FALSE(store.FindDevice(0x1A2Bu, &item));
    EXPECT_FALSE(item.IsValid());

    store.AddDevice("00001A2B.old");
    LogCapture log(DEBUG_Updater);
    // There is no exact 00001A2B directory, so the substring fallback finds 00001A2B.old.
    ASSERT_TRUE(store.FindDevice(0x1A2Bu, &item));
    EXPECT_EQ(item.path, base);
    EXPECT_EQ(item.name, "00001A2B.old");
    EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
    // The log names the searched text, not the entry that was found.
    EXPECT_NE(log.text().find("UpdaterStore: FindDevice Found 00001A2B.\n"), std::string::npos);
    // The callback logs each entry's full path with isDirectory printed as 1.
    EXPECT_NE(log.text().find("_find_item([" + base + "/00001A2B.old], 1, "), std::string::npos);
    // A null item is allowed; only the result is reported.
    EXPECT_TRUE(store.FindDevice("FFFF", nullptr));

    // A plain file can match too and comes back as STORE_ITEM_FILE.
    writeFile(base + "/ABCD.txt", "x");
    ASSERT_TRUE(store.FindDevice("ABCD", &item));
    EXPECT_EQ(item.kind, STORE_ITEM_FILE);
}

TEST(UpdaterStore, FindDevicePrefersTheExactDirectory) {
    TestDir dir;
    UpdaterStore store(dir.path().c_str());
    // Decoys in every listing position: the exact directory must win over all.
    for (const char* name : {"00001A2B.old", "00001A2B.bak", "x00001A2B", "00001A2B-1", "00001A2B~", "A00001A2B"}) {
        UpdaterStoreItem decoy = store.AddDevice(name);
        decoy.store.Add("LATEST_DOWNLOAD", "1200.bird");
        decoy.store.Save();
    }
    UpdaterStoreItem exact = store.AddDevice(0x1A2Bu);
    exact.store.Add("LATEST_DOWNLOAD", "1234.bird");
    exact.store.Save();
    writeFile(dir.file("00001A2B/1234.bird"), "b");
    writeFile(dir.file("00001A2B.old/1200.bird"), "b");

    UpdaterStoreItem item;
    ASSERT_TRUE(store.FindDevice(0x1A2Bu, &item));
    EXPECT_EQ(item.name, "00001A2B");
    // The settings come from the exact directory, not from a decoy holding 1200.bird.
    EXPECT_EQ(item.store.GetInt("LATEST_DOWNLOAD", 0), 1234);
    std::vector<UpdaterStoreItem> items;
    store.FindLocalBuilds(0x1A2Bu, items);
    // Only the exact directory is listed: its .settings is hidden as a dot file, and the decoy's
    // 1200.bird is not seen.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, "1234.bird");
}

TEST(UpdaterStore, FindLocalBuildsHidesDotFilesAndTheHistory) {
    TestDir dir;
    UpdaterStore store(dir.path().c_str());
    std::vector<UpdaterStoreItem> items;
    // No device directory exists yet: the call returns true and adds nothing.
    EXPECT_TRUE(store.FindLocalBuilds(0x42u, items));
    EXPECT_TRUE(items.empty());

    UpdaterStoreItem device = store.AddDevice(0x42u);
    BirdWriter w;
    w.AddFirmware(0, BirdWriter::Bytes(16, 1));
    BirdWriter::Bytes bird = w.Build();
    ASSERT_EQ(device.WriteFile("1234.bird", bird.data(), bird.size()), aErrNone);
    writeFile(dir.file("00000042/notes.txt"), "n");
    writeFile(dir.file("00000042/.hidden"), "h");
    // Expected to be hidden as the run history file.
    writeFile(dir.file("00000042/history.jsonl"), "{}\n");
    EXPECT_TRUE(store.FindLocalBuilds(0x42u, items));
    std::vector<std::string> names;
    for (const UpdaterStoreItem& i : items) {
        // The device's own .settings is a dot file and is excluded, so every listed item is a
        // plain file.
        EXPECT_EQ(i.path, dir.file("00000042"));
        EXPECT_EQ(i.kind, STORE_ITEM_FILE);
        names.push_back(i.name);
    }
    // Sorted because the listing order is not fixed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"1234.bird", "notes.txt"}));
}

TEST(UpdaterStoreItem, WriteAndReadBirdFiles) {
    TestDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem device = store.AddDevice(0x1A2Bu);
    BirdWriter w;
    w.AddInfo(1234, "2.12.4", 0x1A2B, "USBHub3p");
    w.AddFirmware(0, BirdWriter::Bytes(100, 7));
    BirdWriter::Bytes bytes = w.Build();

    ASSERT_EQ(device.WriteFile("1234.bird", bytes.data(), bytes.size()), aErrNone);
    // Replacing an existing file leaves only the new content, and no temporary file.
    ASSERT_EQ(device.WriteFile("1234.bird", bytes.data(), bytes.size()), aErrNone);
    std::vector<UpdaterStoreItem> items;
    store.FindLocalBuilds(0x1A2Bu, items);
    // After the replace, the directory still holds one build and no leftover file.
    EXPECT_EQ(items.size(), 1u);
    EXPECT_EQ(readFile(dir.file("00001A2B/1234.bird")), std::string(bytes.begin(), bytes.end()));
    EXPECT_TRUE(device.FileExists("1234.bird"));
    // No entry name contains "999.bird".
    EXPECT_FALSE(device.FileExists("999.bird"));

    BirdFile bird = device.ReadBirdFile("1234.bird");
    EXPECT_EQ(bird.GetBuild(), 1234u);
    EXPECT_EQ(bird.Path(), dir.file("00001A2B/1234.bird"));

    EXPECT_EQ(device.WriteFile("x.bird", nullptr, 4), aErrNotFound);
    // The directory nodir was never created, so the write cannot create its file and gives
    // aErrNotFound.
    UpdaterStoreItem gone(dir.path().c_str(), "nodir", STORE_ITEM_DIRECTORY);
    EXPECT_EQ(gone.WriteFile("x.bird", bytes.data(), bytes.size()), aErrNotFound);

    writeFile(dir.file("00001A2B/text.bird"), "not a bird file at all");
    EXPECT_EQ(throwText([&] { device.ReadBirdFile("text.bird"); }),
              "Invalid bird " + dir.file("00001A2B/text.bird"));
    // A missing file fails VerifyFile as well, so it gets the same message as a text file.
    EXPECT_EQ(throwText([&] { device.ReadBirdFile("absent.bird"); }),
              "Invalid bird " + dir.file("00001A2B/absent.bird"));
    // Passes the header test but not the load, hence the second message.
    writeFile(dir.file("00001A2B/broken.bird"), std::string("bird\x01\x01garbage", 13));
    EXPECT_EQ(throwText([&] { device.ReadBirdFile("broken.bird"); }), "Failed to load bird data");
}

// What a download is checked with before it is stored must be exactly what
// reading it back from the store accepts.
TEST(UpdaterStoreItem, AcceptsBirdFileAgreesWithReadingItBack) {
    TestDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem device = store.AddDevice(0x1A2Bu);
    BirdWriter w;
    w.AddFirmware(0, BirdWriter::Bytes(32, 3));
    BirdWriter::Bytes payload = w.Payload();
    BirdWriter::Bytes cut = BirdWriter::Pack(payload);
    cut.resize(cut.size() / 2);
    // Each case gives file bytes and whether both AcceptsBirdFile and ReadBirdFile should take
    // them: a good file, a wrong signature, another version, a payload cut to half its length, and
    // a header with no payload.
    struct Case {
        const char* name;
        BirdWriter::Bytes file;
        bool accepted;
    } cases[] = {
        {"good", BirdWriter::Pack(payload), true},
        {"signature BIRD", BirdWriter::Pack(payload, "BIRD"), false},
        {"version 01 00", BirdWriter::Pack(payload, "bird", 0x0100), false},
        {"payload cut short", cut, false},
        {"header only", BirdWriter::Bytes{'b', 'i', 'r', 'd', 1, 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UpdaterStoreItem::AcceptsBirdFile(c.file.data(), c.file.size()), c.accepted);
        // The same bytes are stored and read back, so both checks judge identical data.
        ASSERT_EQ(device.WriteFile("f.bird", c.file.data(), c.file.size()), aErrNone);
        EXPECT_EQ(throwText([&] { device.ReadBirdFile("f.bird"); }) == "(no exception)", c.accepted);
    }
    // Null data of zero length is refused.
    EXPECT_FALSE(UpdaterStoreItem::AcceptsBirdFile(nullptr, 0));
}
