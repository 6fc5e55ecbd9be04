/*
 * Runs the update-server double for tests. ServerDouble spawns it with a catalogue and a request
 * log in its own temporary directory, reads the port it prints as the first line of its standard
 * output, and ends it when destroyed. Tests add files to the catalogue with put, build URLs with
 * url and read the logged requests with requests. ScopedEnv sets or unsets one environment
 * variable and restores the earlier state at the end of scope. The child takes the environment as
 * it is at spawn, so a ScopedEnv made after the server starts does not reach it.
 */
#pragma once
// Test helpers: runs the update-server double as a child process on a free
// loopback port, and sets environment variables for one test.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestDir.h"

extern char** environ;

namespace servertest {

inline std::string doublePath() { return std::string(UPDATER_BINARY_DIR) + "/tools/update-server/update-server"; }

// Starts the double with --catalogue DIR/cat --log DIR/requests.log and the
// extra arguments; ends it by its pid when the object goes away.
class ServerDouble {
public:
    // catalogue() and logPath() live in m_dir, which is already built when this body runs.
    explicit ServerDouble(std::vector<std::string> extra = {}) {
        std::filesystem::create_directories(catalogue());
        std::vector<std::string> args = {doublePath(), "--catalogue", catalogue(), "--log", logPath()};
        args.insert(args.end(), extra.begin(), extra.end());
        // argv points into the strings of args, which outlive the spawn.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, the pipe's write end becomes standard output and its read end is closed.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its write end at once, so the read end reports end of file if the
        // child exits without printing.
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            throw std::runtime_error("cannot start " + args[0]);
        }
        std::string line = readLine(fds[0]);
        close(fds[0]);
        m_port = atoi(line.c_str());
        // A line that is not a positive number, for which atoi gives 0, is a failure. stop() is
        // called here because the destructor never runs when a constructor throws.
        if (m_port <= 0) {
            stop();
            throw std::runtime_error("update-server did not report its port: '" + line + "'");
        }
    }
    // stop() runs before the members are destroyed, so the server ends before its directory goes
    // away.
    ~ServerDouble() { stop(); }
    ServerDouble(const ServerDouble&) = delete;
    ServerDouble& operator=(const ServerDouble&) = delete;

    int port() const { return m_port; }
    std::string url(const std::string& scheme = "http", const std::string& host = "127.0.0.1") const {
        return scheme + "://" + host + ":" + std::to_string(m_port) + "/cgi/u";
    }
    std::string catalogue() const { return m_dir.file("cat"); }
    std::string logPath() const { return m_dir.file("requests.log"); }
    std::string requests() const { return testsupport::readFile(logPath()); }

    // Writes a catalogue file, creating its directory.
    void put(const std::string& relative, const std::string& content) const {
        std::filesystem::path path = std::filesystem::path(catalogue()) / relative;
        std::filesystem::create_directories(path.parent_path());
        testsupport::writeFile(path.string(), content);
    }

private:
    static std::string readLine(int fd) {
        std::string line;
        // Reads one byte at a time with 200 ms polls, for up to 20 seconds in all. End of file, a
        // read error or the newline ends the line, which is returned without the newline.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            char c;
            if (read(fd, &c, 1) != 1 || c == '\n')
                break;
            line += c;
        }
        return line;
    }

    void stop() {
        // A zero pid means there is no child or it was already reaped, which makes a second call
        // do nothing.
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        // SIGTERM gets up to 100 checks 50 ms apart, about 5 seconds, before SIGKILL and a
        // blocking waitpid. Reaping the child keeps it from remaining a zombie.
        for (int i = 0; i < 100; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = 0;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = 0;
    }

    testsupport::TestDir m_dir;
    pid_t m_pid = 0;
    int m_port = 0;
};

// Sets (or with a null value unsets) an environment variable until the end of scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = getenv(name))
            m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_old)
            setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }
    // Copies are refused so that the variable is restored only once.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    // The optional tells an unset variable from one set to empty, so the destructor can restore
    // either state.
    std::optional<std::string> m_old;
};

}  // namespace servertest
