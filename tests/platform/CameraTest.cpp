#include "platform/Camera.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/HostClock.h"
#include "support/Ffprobe.h"
#include "support/TempFolder.h"

namespace cvl {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::map<std::string, std::string> probe(const fs::path& file) { return test::ffprobeVideo(file); }

struct Notices {
    std::mutex m;
    std::condition_variable cv;
    std::optional<double> startedAt;
    int starts = 0;
    int finishes = 0;
    std::optional<MediaError> error;

    MovieFileDelegate delegate() {
        return {[this](const fs::path&) {
                    std::lock_guard l(m);
                    startedAt = hostNow();
                    ++starts;
                    cv.notify_all();
                },
                [this](const fs::path&, const std::optional<MediaError>& e) {
                    std::lock_guard l(m);
                    ++finishes;
                    error = e;
                    cv.notify_all();
                }};
    }
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock l(m);
        return cv.wait_for(l, timeout, done);
    }
};

class CameraSessionTest : public ::testing::Test {
protected:
    // A session running the test pattern with an output attached.
    void run(const CameraSource& source = CameraSource::testPattern(320, 240, 30)) {
        auto input = std::make_shared<CameraDeviceInput>(source);
        session.beginConfiguration();
        session.setSessionPreset(CameraPreset::high);
        ASSERT_TRUE(session.canAddInput(*input));
        ASSERT_TRUE(session.canAddOutput(*output));
        session.addInput(input);
        session.addOutput(output);
        session.commitConfiguration();
        session.startRunning();
        ASSERT_TRUE(session.isRunning()) << (session.lastError() ? session.lastError()->what() : "");
    }

    test::TempFolder folder{"cvl-camera"};
    const fs::path dir = folder.path();
    std::shared_ptr<MovieFileOutput> output = std::make_shared<MovieFileOutput>();
    CameraSession session;
};

TEST_F(CameraSessionTest, RecordsTheTestPatternIntoAQuickTimeMovie) {
    run();
    Notices n;
    const fs::path file = dir / "webcam.mov";
    const double asked = hostNow();
    output->startRecording(file, n.delegate());
    EXPECT_TRUE(output->isRecording());
    ASSERT_TRUE(n.waitFor([&] { return n.starts == 1; }));
    EXPECT_GE(*n.startedAt, asked);
    EXPECT_LT(*n.startedAt - asked, 0.5);

    std::this_thread::sleep_for(1s);
    output->stopRecording();
    EXPECT_FALSE(output->isRecording());
    ASSERT_TRUE(n.waitFor([&] { return n.finishes == 1; }));
    EXPECT_FALSE(n.error.has_value()) << n.error->what();

    auto info = probe(file);
    EXPECT_EQ(info["codec_name"], "h264");
    EXPECT_EQ(info["width"], "320");
    EXPECT_EQ(info["height"], "240");
    EXPECT_EQ(info["nb_streams"], "1");  // the camera's pictures only, no sound
    const int frames = std::stoi(info.count("nb_read_frames") ? info["nb_read_frames"] : "0");
    EXPECT_GE(frames, 25);  // about 30 in a second at 30 fps; the pattern is paced like a camera
    EXPECT_LE(frames, 36);
    EXPECT_NEAR(std::stod(info.count("duration") ? info["duration"] : "0"), 1.0, 0.15);
    EXPECT_EQ(output->framesWritten(), frames);

    session.stopRunning();
    EXPECT_FALSE(session.isRunning());
}

// The editor seeks in the webcam movie as in the screen movie, decoding from the key frame before
// the target, so the webcam movie has one every second however long it runs.
TEST_F(CameraSessionTest, TheMovieHasAKeyFrameEverySecond) {
    run();
    Notices n;
    const fs::path file = dir / "webcam.mov";
    output->startRecording(file, n.delegate());
    ASSERT_TRUE(n.waitFor([&] { return n.starts == 1; }));
    std::this_thread::sleep_for(2500ms);
    output->stopRecording();
    ASSERT_TRUE(n.waitFor([&] { return n.finishes == 1; }));
    session.stopRunning();

    // Key frames' times, as the demuxer flags them.
    const std::string cmd = "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags -of csv=p=0 " +
                            test::shellQuote(file);
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<double> keys;
    double last = 0;
    char line[256];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        const double t = std::atof(line);
        last = std::max(last, t);
        if (std::strchr(line, 'K') != nullptr) keys.push_back(t);
    }
    ::pclose(p);
    ASSERT_GE(last, 2.0) << "the recording ran 2.5 s";
    ASSERT_FALSE(keys.empty());
    keys.push_back(last);
    for (std::size_t i = 1; i < keys.size(); ++i)
        EXPECT_LE(keys[i] - keys[i - 1], 1.05) << "no key frame between " << keys[i - 1] << " s and " << keys[i] << " s";
}

TEST_F(CameraSessionTest, StoppingBeforeAnyFrameEndsWithAnErrorAndNoFile) {
    Notices n;
    const fs::path file = dir / "webcam.mov";
    output->startRecording(file, n.delegate());  // the session is not running: no frame comes
    output->stopRecording();
    ASSERT_TRUE(n.waitFor([&] { return n.finishes == 1; }));
    EXPECT_EQ(n.starts, 0);
    EXPECT_TRUE(n.error.has_value());
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(CameraSessionTest, AFileThatCannotBeMadeEndsWithoutAStart) {
    run();
    Notices n;
    output->startRecording(dir / "missing-folder" / "webcam.mov", n.delegate());
    ASSERT_TRUE(n.waitFor([&] { return n.finishes == 1; }));
    EXPECT_EQ(n.starts, 0);
    ASSERT_TRUE(n.error.has_value());
    EXPECT_FALSE(output->isRecording());
}

TEST_F(CameraSessionTest, StopRunningFinishesTheFileUnderWay) {
    run();
    Notices n;
    const fs::path file = dir / "webcam.mov";
    output->startRecording(file, n.delegate());
    ASSERT_TRUE(n.waitFor([&] { return n.starts == 1; }));
    std::this_thread::sleep_for(300ms);
    session.stopRunning();
    ASSERT_TRUE(n.waitFor([&] { return n.finishes == 1; }));
    EXPECT_FALSE(n.error.has_value());
    EXPECT_EQ(probe(file)["codec_name"], "h264");
}

TEST_F(CameraSessionTest, OneInputAndOneOutputPerSession) {
    run();
    CameraDeviceInput second(CameraSource::testPattern());
    MovieFileOutput other;
    EXPECT_FALSE(session.canAddInput(second));
    EXPECT_FALSE(session.canAddOutput(other));
    CameraSession another;
    EXPECT_FALSE(another.canAddOutput(*output));  // already attached to the first session
}

TEST(CameraDeviceInputTest, UnusableSourcesAreRefused) {
    EXPECT_THROW(CameraDeviceInput(CameraSource{"no-such-format", "x", "Nothing", false}), MediaError);
    EXPECT_THROW(CameraDeviceInput(CameraSource{"v4l2", "/dev/video-none", "Missing", false}), MediaError);
    EXPECT_NO_THROW(CameraDeviceInput(CameraSource::testPattern()));
}

TEST(CameraSessionStart, ASessionWhoseSourceFailsDoesNotRun) {
    CameraSession session;
    session.startRunning();  // no input at all
    EXPECT_FALSE(session.isRunning());
    EXPECT_TRUE(session.lastError().has_value());

    CameraSession broken;
    broken.addInput(std::make_shared<CameraDeviceInput>(CameraSource{"lavfi", "nosuchfilter=1", "Broken", true}));
    broken.startRunning();
    EXPECT_FALSE(broken.isRunning());
    ASSERT_TRUE(broken.lastError().has_value());
}

}  // namespace
}  // namespace cvl
