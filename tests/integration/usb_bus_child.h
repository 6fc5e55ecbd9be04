#pragma once
// Tests against the simulated device on an emulated USB bus, with the real
// libusb. libusb sees the bus only in a process started under umockdev's
// preload, so each such test runs itself again under
// "vorlestan-sim --usb OPTIONS --": the parent builds the bus, the child
// (UPDATER_USB_CHILD set) does the work and its status is the verdict.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace usbchild {

inline bool inChild() {
    return std::getenv("UPDATER_USB_CHILD") != nullptr;
}

// Runs the current test again under a new bus made with simArgs.
inline void runUnderBus(const std::vector<std::string>& simArgs) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> args = {UPDATER_BINARY_DIR "/tools/simdevice/vorlestan-sim", "--usb"};
    args.insert(args.end(), simArgs.begin(), simArgs.end());
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    args.insert(args.end(), {"--", self,
                             std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables{"UPDATER_USB_CHILD=1"};
    for (char** e = environ; *e; ++e) variables.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run under the emulated bus failed";
}

}  // namespace usbchild
