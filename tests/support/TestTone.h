#pragma once
// A sine tone played on the default PulseAudio output while the object lives, through pacat with a
// short latency so the output (and its monitor) runs in small steps rather than the null sink's
// idle two-second blocks. The player runs in its own process group and is ended with it.

#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

namespace cvl::test {

class TestTone {
public:
    explicit TestTone(int frequency = 440, double settleSeconds = 0.3) {
        if (std::getenv("PULSE_SERVER") == nullptr) return;
        const std::string command =
            "ffmpeg -loglevel error -re -f lavfi -i sine=frequency=" + std::to_string(frequency) +
            ":sample_rate=48000 -t 600 -f s16le -ac 2 - 2>/dev/null | pacat --latency-msec=20 --format=s16le "
            "--rate=48000 "
            "--channels=2";
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ > 0) setpgid(pid_, pid_);
        // Wait until the output plays the tone, then let it settle.
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            if (std::system("pactl list short sinks 2>/dev/null | grep -q RUNNING") == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(settleSeconds));
    }
    ~TestTone() {
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    TestTone(const TestTone&) = delete;
    TestTone& operator=(const TestTone&) = delete;

    bool playing() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace cvl::test
