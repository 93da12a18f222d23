#pragma once
// A private Xvfb server for one test, so that pointer moves, clicks, key presses and key grabs of
// tests running in parallel cannot disturb one another. Started with -displayfd, which lets the
// server choose a free display number and report it once it accepts connections; -noreset keeps
// the pointer and lock state when the last client (each xdotool run) disconnects.
//
//   PrivateXServer x;                      // in a fixture; x.ok() false when Xvfb cannot start
//   x.run("xdotool mousemove 10 20");      // runs a shell command with DISPLAY set to this server
//   ScopedDisplay use(x.display());        // sets DISPLAY for the code under test, restores it after
//
// OwnXDisplay is the fixture that does both for every test of a suite, skipping when Xvfb cannot
// start.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace cvl::test {

class PrivateXServer {
public:
    explicit PrivateXServer(const std::string& screen = "1920x1080x24") {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_t pid = ::fork();
        if (pid < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return;
        }
        if (pid == 0) {
            ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
            int devnull = ::open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                ::dup2(devnull, 1);
                ::dup2(devnull, 2);
            }
            ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-noreset", "-nolisten",
                    "tcp", "+extension", "XInputExtension", "+extension", "RANDR", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        pid_ = pid;
        ::close(fds[1]);
        std::string number;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c = 0;
            ssize_t n = ::read(fds[0], &c, 1);
            if (n <= 0) break;
            if (c == '\n') {
                display_ = ":" + number;
                break;
            }
            number += c;
        }
        ::close(fds[0]);
    }

    ~PrivateXServer() { stop(); }

    // Ends the server now (clients see their connection break).
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }  // -1 once stopped or when it never started

    // Runs `command` through the shell with DISPLAY set to this server; true when it exits with 0.
    bool run(const std::string& command) const {
        std::string line = "DISPLAY=" + display_ + " " + command + " >/dev/null 2>&1";
        return std::system(line.c_str()) == 0;
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Points DISPLAY at another server for the lifetime of the object.
class ScopedDisplay {
public:
    explicit ScopedDisplay(const std::string& display) {
        if (const char* old = std::getenv("DISPLAY")) old_ = old;
        ::setenv("DISPLAY", display.c_str(), 1);
    }
    ~ScopedDisplay() {
        if (old_) {
            ::setenv("DISPLAY", old_->c_str(), 1);
        } else {
            ::unsetenv("DISPLAY");
        }
    }
    ScopedDisplay(const ScopedDisplay&) = delete;
    ScopedDisplay& operator=(const ScopedDisplay&) = delete;

private:
    std::optional<std::string> old_;
};

inline bool haveXdotool() { return ::access("/usr/bin/xdotool", X_OK) == 0; }

// A fixture whose tests run against an X server of their own, so windows, window managers, screen
// contents, pointer moves and key grabs of tests running in parallel never meet. Skips when Xvfb
// cannot start; a fixture deriving from it calls OwnXDisplay::SetUp() first and returns when
// IsSkipped().
class OwnXDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server_.ok()) GTEST_SKIP() << "Xvfb could not start";
        display_.emplace(server_.display());
    }
    void TearDown() override { display_.reset(); }

    PrivateXServer server_;
    std::optional<ScopedDisplay> display_;
};

template <class Param>
class OwnXDisplayWithParam : public OwnXDisplay, public ::testing::WithParamInterface<Param> {};

}  // namespace cvl::test
