#include "capture/WebcamRecorder.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/HostClock.h"
#include "support/Ffprobe.h"
#include "support/QtTestApp.h"
#include "support/TempFolder.h"

namespace cvl {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class WebcamRecorderTest : public ::testing::Test {
protected:
    void SetUp() override { test::qtApp(); }

    // Starts `r` and runs the main loop until it answers; counts the answers.
    std::optional<bool> startAndWait(WebcamRecorder& r, const fs::path& file, std::chrono::milliseconds wait = 8s) {
        r.start(file, [this](bool ok) {
            ++startAnswers;
            answer = ok;
            answeredAt = hostNow();
            EXPECT_EQ(std::this_thread::get_id(), mainThread);
        });
        test::runLoopUntil([&] { return startAnswers > 0; }, wait);
        return answer;
    }

    bool stopAndWait(WebcamRecorder& r, std::chrono::milliseconds wait = 8s) {
        r.stop([this] {
            ++stopAnswers;
            EXPECT_EQ(std::this_thread::get_id(), mainThread);
        });
        return test::runLoopUntil([&] { return stopAnswers > 0; }, wait);
    }

    test::TempFolder folder{"cvl-webcam"};
    const fs::path dir = folder.path();
    std::thread::id mainThread = std::this_thread::get_id();
    int startAnswers = 0;
    int stopAnswers = 0;
    std::optional<bool> answer;
    double answeredAt = 0;
};

TEST_F(WebcamRecorderTest, TheSyntheticCameraYieldsWebcamMovAndItsStartTime) {
    WebcamRecorder r(CameraSource::testPattern(320, 240, 30));
    const fs::path file = dir / "webcam.mov";
    const double before = hostNow();
    ASSERT_EQ(startAndWait(r, file), std::optional<bool>(true));
    ASSERT_TRUE(r.started().has_value());  // set before the start answered
    EXPECT_GE(*r.started(), before);
    EXPECT_LE(*r.started(), answeredAt);

    test::runLoopFor(700ms);
    const double stopAsked = hostNow();
    ASSERT_TRUE(stopAndWait(r));
    EXPECT_LT(hostNow() - stopAsked, 3.0);

    auto info = test::ffprobeVideo(file);
    EXPECT_EQ(info["codec_name"], "h264");
    EXPECT_EQ(info["nb_streams"], "1");
    EXPECT_NEAR(std::stod(info.count("duration") ? info["duration"] : "0"), stopAsked - *r.started(), 0.2);

    test::runLoopFor(100ms);
    EXPECT_EQ(startAnswers, 1);
    EXPECT_EQ(stopAnswers, 1);
}

TEST_F(WebcamRecorderTest, CamerasThatCannotStartAnswerFalse) {
    struct Case {
        const char* name;
        CameraSource source;
    };
    const Case cases[] = {
        {"no such camera", {"v4l2", "/dev/video-none", "Missing", false}},
        {"unknown input", {"no-such-input", "x", "Unknown", false}},
        {"source that does not open", {"lavfi", "nosuchfilter=1", "Broken", true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startAnswers = 0;
        answer.reset();
        WebcamRecorder r(c.source);
        const double asked = hostNow();
        EXPECT_EQ(startAndWait(r, dir / "webcam.mov"), std::optional<bool>(false));
        EXPECT_LT(answeredAt - asked, 2.0);
        EXPECT_FALSE(r.started().has_value());
        EXPECT_FALSE(fs::exists(dir / "webcam.mov"));
    }
    if (!defaultVideoCamera()) {
        WebcamRecorder none;  // this machine has no camera
        answer.reset();
        EXPECT_EQ(startAndWait(none, dir / "webcam.mov"), std::optional<bool>(false));
    }
}

TEST_F(WebcamRecorderTest, AFileThatEndsBeforeItBeginsAnswersFalseAndStopDoesNotWait) {
    WebcamRecorder r(CameraSource::testPattern(160, 120, 30));
    EXPECT_EQ(startAndWait(r, dir / "no-folder" / "webcam.mov"), std::optional<bool>(false));
    EXPECT_FALSE(r.started().has_value());
    const double asked = hostNow();
    ASSERT_TRUE(stopAndWait(r));
    EXPECT_LT(hostNow() - asked, 2.0);  // no end notice to wait for; the session still stops
}

TEST_F(WebcamRecorderTest, AStartThatGivesUpAnswersFalseOnce) {
    auto r = std::make_unique<WebcamRecorder>(CameraSource::testPattern(160, 120, 30),
                                              WebcamRecorder::Timeouts{1ms, 5000ms});
    EXPECT_EQ(startAndWait(*r, dir / "webcam.mov"), std::optional<bool>(false));
    test::runLoopFor(1000ms);  // the camera's late start is not answered again
    EXPECT_EQ(startAnswers, 1);
    r.reset();  // dropped without a stop: the camera is closed behind the scenes
    test::runLoopFor(100ms);
}

// The output's start notice and the start's time limit fall due in the same turn of the main loop,
// the notice first: it took the waiter, so its answer stands and the time limit adds none.
TEST_F(WebcamRecorderTest, AStartNoticeJustBeforeTheTimeLimitIsTheAnswer) {
    // One frame every eight seconds: the output reports no start of its own during the test.
    WebcamRecorder r(CameraSource{"lavfi", "testsrc2=size=160x120:rate=1/8", "Slow", true},
                     WebcamRecorder::Timeouts{4000ms, 5000ms});
    const fs::path file = dir / "webcam.mov";
    // Times are taken from the start, not from whenever the steps below end on a busy machine: the
    // limit may fall due up to 5 % early, so the notice is due a whole second before it.
    const auto asked = std::chrono::steady_clock::now();
    r.start(file, [this](bool ok) {
        ++startAnswers;
        answer = ok;
    });
    // The camera opens and its first picture goes by while the main loop is held; only then is the
    // output asked to record, so its next picture, and its own start notice, are eight seconds away.
    std::this_thread::sleep_for(1000ms);
    test::runLoopFor(1000ms);
    ASSERT_EQ(startAnswers, 0);
    const auto notice = asked + 3000ms;
    QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::max(notice - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{})),
                       Qt::PreciseTimer, [&] { r.fileBegan(); });
    std::this_thread::sleep_until(asked + 4500ms);  // both fall due while the loop is busy
    test::runLoopUntil([&] { return startAnswers > 0; }, 3s);
    EXPECT_EQ(answer, std::optional<bool>(true));
    EXPECT_TRUE(r.started().has_value());
    test::runLoopFor(100ms);
    EXPECT_EQ(startAnswers, 1);
    EXPECT_TRUE(stopAndWait(r));
}

TEST_F(WebcamRecorderTest, ARecorderDroppedWhileRecordingStillFinishesItsFile) {
    const fs::path file = dir / "webcam.mov";
    {
        WebcamRecorder r(CameraSource::testPattern(160, 120, 30));
        ASSERT_EQ(startAndWait(r, file), std::optional<bool>(true));
        test::runLoopFor(300ms);
    }
    bool playable = test::runLoopUntil([&] { return test::ffprobeVideo(file)["codec_name"] == "h264"; }, 5s);
    EXPECT_TRUE(playable);
}

}  // namespace
}  // namespace cvl
