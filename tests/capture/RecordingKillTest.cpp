// Recordings killed at a random moment (SIGKILL, as a crash or a power cut would end them) keep
// what they recorded up to at most 2.5 s before the kill, picture and sound, whether the screen
// stood still, changed once a second or changed all the time; the webcam movie too.
//
// Each case records with the real driver, corvella-record, in a process of its own. CVL_KILLS=n
// kills n recordings per case instead of one (scripts/kill-bench does that and prints the worst
// loss); every kill prints a line "kill: <case> ... loss <seconds>".

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "support/Ffprobe.h"
#include "support/PrivateXServer.h"
#include "support/TempFolder.h"
#include "support/TestTone.h"
#include "support/XTestWindow.h"

namespace cvl {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kMostLost = 2.5;

enum class Screen { still, slow, busy };
struct KillCase {
    const char* name;
    Screen screen;
};
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

// The end of the last packet of one stream ("v:0", "a:0"), in seconds of the movie; -1 when the
// stream cannot be read.
double streamEnd(const fs::path& file, const std::string& stream) {
    const std::string cmd = "ffprobe -v error -select_streams " + stream +
                            " -show_entries packet=pts_time,duration_time -of csv=p=0 " + test::shellQuote(file) +
                            " 2>/dev/null";
    double end = -1;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, p) != nullptr) {
            double pts = 0, duration = 0;
            if (std::sscanf(line, "%lf,%lf", &pts, &duration) >= 1) end = std::max(end, pts + duration);
        }
        ::pclose(p);
    }
    return end;
}

// Decodes every stream; true when the tool finds nothing wrong enough to fail.
bool decodes(const fs::path& file) {
    return std::system(
               ("ffmpeg -v error -nostdin -i " + test::shellQuote(file) + " -f null - >/dev/null 2>&1").c_str()) == 0;
}

// Changes the window's colour once a second while it lives.
class SlowChanges {
public:
    explicit SlowChanges(test::XTestWindow& win)
        : thread_([&win, this] {
              std::uint32_t colour = 0x204060;
              while (!stop_) {
                  win.fill(colour);
                  colour = (colour * 2654435761u) & 0xffffff;
                  for (int i = 0; i < 100 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    ~SlowChanges() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

using RecordingKill = test::OwnXDisplayWithParam<KillCase>;

TEST_P(RecordingKill, KeepsAllButTheLastSecondsPictureAndSound) {
    const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "corvella-record";
    if (!fs::exists(tool)) GTEST_SKIP() << "corvella-record is not built";
    const KillCase& c = GetParam();
    int kills = 1;
    if (const char* n = std::getenv("CVL_KILLS")) kills = std::max(1, std::atoi(n));

    test::XTestWindow win(0, 0, 640, 360);
    win.fill(0x336699);
    std::optional<SlowChanges> slow;
    if (c.screen == Screen::slow) slow.emplace(win);
    if (c.screen == Screen::busy) win.animate(30, true);
    test::TestTone tone;
    std::mt19937 random(std::random_device{}());
    std::uniform_real_distribution<double> moment(1.0, 3.5);

    for (int k = 0; k < kills; ++k) {
        test::TempFolder dir;
        const fs::path screen = dir / "screen.mov";
        const fs::path webcam = dir / "webcam.mov";
        const pid_t pid = fork();
        if (pid == 0) {
            const int devnull = ::open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execl(tool.c_str(), "corvella-record", "--out", screen.c_str(), "--area", "0,0,640,360", "--seconds", "60",
                  "--sound", "--webcam", webcam.c_str(), "--camera", "test", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        // The movie file is made by the first frame, which is the recording's time zero.
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        while (!fs::exists(screen) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto zero = Clock::now();
        ASSERT_TRUE(fs::exists(screen)) << "the recording never began";
        const double wait = moment(random);
        std::this_thread::sleep_until(zero + std::chrono::duration<double>(wait));
        kill(pid, SIGKILL);
        const double elapsed = std::chrono::duration<double>(Clock::now() - zero).count();
        int status = 0;
        waitpid(pid, &status, 0);

        const double picture = streamEnd(screen, "v:0");
        const double sound = tone.playing() ? streamEnd(screen, "a:0") : elapsed;
        const double camera = streamEnd(webcam, "v:0");
        const double loss = elapsed - std::min({picture, sound, camera});
        std::printf("kill: %s after %.2f s: picture %.2f s, sound %.2f s, webcam %.2f s; loss %.2f s\n", c.name,
                    elapsed, picture, sound, camera, loss);
        EXPECT_GE(picture, elapsed - kMostLost);
        EXPECT_GE(sound, elapsed - kMostLost);
        EXPECT_GE(camera, elapsed - kMostLost);
        // A movie cut before its first fragment was written holds no frame yet, which its loss above
        // answers for; one that holds frames, or that ran longer than the loss allowed, decodes.
        if (picture >= 0 || elapsed > kMostLost) {
            EXPECT_TRUE(decodes(screen));
        }
        if (camera >= 0 || elapsed > kMostLost) {
            EXPECT_TRUE(decodes(webcam));
        }
    }
    win.stopAnimation();
}

INSTANTIATE_TEST_SUITE_P(Screens, RecordingKill,
                         ::testing::Values(KillCase{"StillScreen", Screen::still}, KillCase{"SlowScreen", Screen::slow},
                                           KillCase{"BusyScreen", Screen::busy}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cvl
