#pragma once
// A sharing_host process for the tests that use a sharing server from outside
// their own process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace sharingtest {

// The sharing process, ended by closing its standard input.
class SharingHost {
  public:
    explicit SharingHost(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> all{SHARING_HOST_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, SHARING_HOST_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~SharingHost() {
        if (input_ >= 0) close(input_);
        if (output_ >= 0) close(output_);
        if (pid_ > 0) {
            // Closing its input ends it; a host that hangs is killed by its id.
            for (int i = 0; i < 100; ++i) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Reads "PORT SERIAL ADDRESS" (10 s watchdog); false when the host failed.
    bool ready(uint16_t* port, uint32_t* serial, uint8_t* address = nullptr) {
        std::string line;
        while (line.find('\n') == std::string::npos) {
            pollfd p{output_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return false;
            char buffer[64];
            const ssize_t got = read(output_, buffer, sizeof buffer);
            if (got <= 0) return false;
            line.append(buffer, static_cast<size_t>(got));
        }
        unsigned p = 0, s = 0, a = 0;
        if (std::sscanf(line.c_str(), "%u %X %u", &p, &s, &a) != 3) return false;
        *port = static_cast<uint16_t>(p);
        *serial = s;
        if (address) *address = static_cast<uint8_t>(a);
        return true;
    }
    // The host's peak resident memory (VmHWM) in kB; 0 when unknown.
    long peakMemoryKb() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
        return 0;
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

}  // namespace sharingtest
