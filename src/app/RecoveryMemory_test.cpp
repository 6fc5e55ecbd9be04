/*
 * Each test gets a fresh temporary store. Recall must return a kept answer only for the exact
 * fingerprint, and a newer answer must replace the older one. Misplaced or malformed values, and
 * two directories claiming one chip, must yield nothing.
 */
#include "RecoveryMemory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// The two chips differ only in their last word, so a recall has to compare the whole fingerprint.
const Fingerprint kChip{{0x11, 0x22223333, 0xDEADBEEF, 0x4}};
const Fingerprint kOtherChip{{0x11, 0x22223333, 0xDEADBEEF, 0x5}};

class RecoveryMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "recovery-memory-XXXXXX").string();
        // mkdtemp creates the directory and writes its unique name over XXXXXX in the string's own
        // buffer.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_base = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_base); }

    // Writes one setting into a device directory, as another program might have.
    void put(UpdaterStore& store, const char* device, const char* key, const char* value) {
        // Takes a name rather than a serial, so a test can create directories that are not valid
        // serials.
        UpdaterStoreItem item = store.AddDevice(device);
        item.store.Add(key, value);
        item.store.Save();
    }

    std::string m_base;
};

TEST_F(RecoveryMemoryTest, KeptAnswerIsRecalledForItsChipOnly) {
    UpdaterStore store(m_base.c_str());
    EXPECT_FALSE(_recall_recovery_info(store, kChip));
    _keep_recovery_info(store, kChip, RecoveryInfo{0x40F5849A, 77});
    const auto info = _recall_recovery_info(store, kChip);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->serial, 0x40F5849Au);
    EXPECT_EQ(info->build, 77u);
    EXPECT_FALSE(_recall_recovery_info(store, kOtherChip));
    // A later answer for the same chip replaces the earlier one.
    _keep_recovery_info(store, kChip, RecoveryInfo{0x40F5849A, 78});
    EXPECT_EQ(_recall_recovery_info(store, kChip)->build, 78u);
}

TEST_F(RecoveryMemoryTest, NothingIsGuessed) {
    // The key that kChip's four words produce in the "%08X" form.
    const char* key = "RECOVERY_INFO_00000011_22223333_DEADBEEF_00000004";
    struct Case {
        const char* device;
        const char* value;
    };
    const Case unusable[] = {
        {"0000ABCD", "0000ABCE 77"},  // kept under another device's directory
        {"0000ABCD", "0000abcd 77"},  // not the store's own form
        {"0000ABCD", "0000ABCD"},
        {"0000ABCD", "0000ABCD 0"},
        {"0000ABCD", "0000ABCD 4294967296"},
        {"0000ABCD", "0000ABCD 77x"},
        {"not-a-device", "0000ABCD 77"},
    };
    for (const Case& c : unusable) {
        // Every case starts from an empty store, so an earlier case cannot leave a match behind.
        std::filesystem::remove_all(m_base);
        UpdaterStore store(m_base.c_str());
        put(store, c.device, key, c.value);
        EXPECT_FALSE(_recall_recovery_info(store, kChip)) << c.device << " " << c.value;
    }
    // Two devices that each claim the chip: neither is chosen.
    std::filesystem::remove_all(m_base);
    UpdaterStore store(m_base.c_str());
    _keep_recovery_info(store, kChip, RecoveryInfo{0x0000ABCD, 77});
    EXPECT_TRUE(_recall_recovery_info(store, kChip));
    // The second device's directory is added while the first one stays, so two directories now
    // claim kChip.
    _keep_recovery_info(store, kChip, RecoveryInfo{0x0000ABCE, 77});
    EXPECT_FALSE(_recall_recovery_info(store, kChip));
}

}  // namespace
