#pragma once
// A sine tone played on the default PulseAudio output while the object lives, without a break.
// pacat asks for a latency short enough that the output (and its monitor) runs in small steps
// rather than the null sink's idle two-second blocks, yet holds a fifth of a second, and ffmpeg
// writes ahead of it as far as the pipe takes: with a buffer of a few milliseconds, fed in real
// time, a busy machine starved the player and the output fell silent for tens to hundreds of
// milliseconds a few times a second, which tests took for sound the capture had lost. The player
// runs in its own process group and is ended with it.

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
            "ffmpeg -loglevel error -f lavfi -i sine=frequency=" + std::to_string(frequency) +
            ":sample_rate=48000 -t 600 -f s16le -ac 2 - 2>/dev/null | pacat --latency-msec=200 --format=s16le "
            "--rate=48000 "
            "--channels=2";
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ > 0) setpgid(pid_, pid_);
        // Wait until the tone's samples reach the server, then let it settle. The output runs as
        // soon as pacat connects, which on a busy machine can be a second before ffmpeg has
        // started and written anything: until then the output plays silence.
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            if (std::system("pactl list sink-inputs 2>/dev/null | grep -qE 'Buffer Latency: [1-9]'") == 0) break;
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
