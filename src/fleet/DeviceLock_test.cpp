/*
 * Checks DeviceLock and PortLock against real flocks. The tests cover one holder per device within
 * this process and in a forked child, a store path that is a plain file, two stores sharing the
 * host lock, and one recovery per port. The fixture points XDG_RUNTIME_DIR at a fresh directory,
 * so the host lock files are made there rather than in the shared lock directories.
 */
#include "DeviceLock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string freshStore() {
    char name[] = "/tmp/devicelock-XXXXXX";
    // mkdtemp fills in the XXXXXX in place; the empty string stands for failure, which callers
    // assert against.
    const char* made = mkdtemp(name);
    return made ? made : "";
}

// The host locks of these tests live in a directory of their own.
class DeviceLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_runtime = freshStore();
        ASSERT_FALSE(m_runtime.empty());
        // Overwrites any value already set, so HostLockDirectories tries this directory first.
        setenv("XDG_RUNTIME_DIR", m_runtime.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_RUNTIME_DIR");
        std::filesystem::remove_all(m_runtime);
    }
    std::string m_runtime;
};

TEST_F(DeviceLockTest, OneHolderPerDeviceAcrossProcesses) {
    const std::string store = freshStore();
    ASSERT_FALSE(store.empty());
    {
        DeviceLock first(store, 0x40F5849A);
        ASSERT_EQ(first.state(), DeviceLock::HELD) << first.failure();
        // Another device is free; the same one is not, in this process or another.
        EXPECT_EQ(DeviceLock(store, 0x40F5849B).state(), DeviceLock::HELD);
        // flock locks belong to the open file, and a second DeviceLock opens its own files, so
        // even in the same process it is refused.
        EXPECT_EQ(DeviceLock(store, 0x40F5849A).state(), DeviceLock::BUSY);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            _exit(DeviceLock(store, 0x40F5849A).state() == DeviceLock::BUSY ? 0 : 1);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Given up with its holder.
    EXPECT_EQ(DeviceLock(store, 0x40F5849A).state(), DeviceLock::HELD);
    std::filesystem::remove_all(store);
}

TEST_F(DeviceLockTest, AStoreThatCannotHoldTheDirectoryFails) {
    const std::string store = freshStore();
    ASSERT_FALSE(store.empty());
    const std::string file = store + "/plain-file";
    std::ofstream(file) << "not a directory";
    // No device directory can be made under a plain file, so the lock is FAILED and failure()
    // names the path.
    DeviceLock lock(file, 0x40F5849A);
    EXPECT_EQ(lock.state(), DeviceLock::FAILED);
    EXPECT_FALSE(lock.failure().empty());
    std::filesystem::remove_all(store);
}

TEST_F(DeviceLockTest, TwoStoresShareTheHostLock) {
    const std::string a = freshStore(), b = freshStore();
    ASSERT_FALSE(a.empty() || b.empty());
    {
        DeviceLock first(a, 0x40F5849A);
        ASSERT_EQ(first.state(), DeviceLock::HELD) << first.failure();
        EXPECT_EQ(DeviceLock(b, 0x40F5849A).state(), DeviceLock::BUSY);
        EXPECT_EQ(DeviceLock(b, 0x40F5849B).state(), DeviceLock::HELD);
        // The host lock file is named from the serial in eight upper-case hex digits, under the
        // fixture's runtime directory.
        EXPECT_EQ(access((m_runtime + "/vorlestan-updater/40F5849A.lock").c_str(), F_OK), 0);
    }
    EXPECT_EQ(DeviceLock(b, 0x40F5849A).state(), DeviceLock::HELD);
    std::filesystem::remove_all(a);
    std::filesystem::remove_all(b);
}

// One recovery per port: the port's lock is taken once, a link and the
// device it points at are one port, and other ports are free.
TEST_F(DeviceLockTest, OneRecoveryPerPort) {
    const std::string device = m_runtime + "/ttyLPC0";
    const std::string link = m_runtime + "/lpc0";
    // realpath needs the target to exist, so the device is a plain file that the link can resolve
    // to.
    std::ofstream(device).put('x');
    ASSERT_EQ(symlink(device.c_str(), link.c_str()), 0);
    {
        PortLock first(device);
        ASSERT_TRUE(first.held());
        EXPECT_FALSE(PortLock(device).held());
        EXPECT_FALSE(PortLock(link).held());
        EXPECT_TRUE(PortLock(m_runtime + "/ttyLPC1").held());
        // A port that does not start with '/' is used as given, with its ':' turned into '_' in
        // the lock file name.
        PortLock usb("USB:1-2.3");
        EXPECT_TRUE(usb.held());
        EXPECT_FALSE(PortLock("USB:1-2.3").held());
        EXPECT_TRUE(PortLock("USB:1-2.4").held());
    }
    // Every lock above went with its object at the end of the scope, so the port is free again.
    EXPECT_TRUE(PortLock(link).held());
}

}  // namespace
