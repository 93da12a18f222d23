/*
 * Feeds a synthetic camera's pictures through a capture session into the webcam movie writer, then
 * checks the notices it gives and the movie it leaves. The fixture connects the writer's frame
 * handler to the session before the session runs; a test then starts a file with a notice recorder
 * and ends it by stopping the writer or the session. Notices may come on another thread, so they
 * are stored under a mutex and waited for. A movie is probed only after its finish notice, because
 * stopping the writer does not mean that the file is complete.
 */
#include "capture/WebcamWriter.h"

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

// The callbacks keep a pointer to this object, so it has to live until the last notice has come;
// the tests wait for the finish before they return.
struct Notices {
    std::mutex m;
    std::condition_variable cv;
    std::optional<double> startedAt;
    // Counts rather than flags, so a notice that has come twice by the time of a check fails the
    // comparison with 1.
    int starts = 0;
    int finishes = 0;
    std::optional<MediaError> error;

    WebcamWriter::Notices notices() {
        return {[this] {
                    std::lock_guard l(m);
                    startedAt = hostNow();
                    ++starts;
                    cv.notify_all();
                },
                [this](const std::optional<MediaError>& e) {
                    std::lock_guard l(m);
                    ++finishes;
                    error = e;
                    // Notifying under the lock keeps the waiting test from returning, and
                    // destroying cv, while this callback still uses it.
                    cv.notify_all();
                }};
    }
    // The condition runs with m held, so it may read the fields directly. It is tested before any
    // waiting, so an earlier notice is not missed and a timeout of 0s is a plain check.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock l(m);
        return cv.wait_for(l, timeout, done);
    }
};

class WebcamWriterTest : public ::testing::Test {
protected:
    // A session running the test pattern into the writer.
    void run(const CameraSource& source = CameraSource::testPattern(320, 240, 30)) {
        auto input = std::make_shared<CameraDeviceInput>(source);
        // A failed ASSERT leaves only run(), not the test that called it.
        ASSERT_TRUE(session.canAddInput(*input));
        session.addInput(input);
        // Set before the session runs, so pictures already reach the writer while it has no file
        // under way.
        session.setFrameHandler(output->frames());
        session.startRunning();
        ASSERT_TRUE(session.isRunning()) << (session.lastError() ? session.lastError()->what() : "");
    }

    test::TempFolder folder{"cvl-webcam-writer"};
    const fs::path dir = folder.path();
    std::shared_ptr<WebcamWriter> output = std::make_shared<WebcamWriter>();
    // Declared last and so destroyed first: a session still running at the end of a test goes
    // before the writer it feeds and the folder being written to.
    CameraSession session;
};

TEST_F(WebcamWriterTest, RecordsTheTestPatternIntoAQuickTimeMovie) {
    run();
    Notices n;
    const fs::path file = dir / "webcam.mov";
    const double asked = hostNow();
    output->start(file, n.notices());
    EXPECT_TRUE(output->isWriting());
    ASSERT_TRUE(n.waitFor([&] { return n.starts == 1; }));
    EXPECT_GE(*n.startedAt, asked);
    // The camera is already running, so the start has only to wait for a picture, not for a device
    // to open.
    EXPECT_LT(*n.startedAt - asked, 0.5);

    std::this_thread::sleep_for(1s);
    output->stop();
    EXPECT_FALSE(output->isWriting());
    ASSERT_TRUE(n.waitFor([&] { return n.finishes == 1; }));
    EXPECT_FALSE(n.error.has_value()) << n.error->what();

    auto info = probe(file);
    EXPECT_EQ(info["codec_name"], "h264");
    EXPECT_EQ(info["width"], "320");
    EXPECT_EQ(info["height"], "240");
    EXPECT_EQ(info["nb_streams"], "1");  // the camera's pictures only, no sound
    // A missing count becomes 0 and fails the range below, where stoi on an empty string would
    // throw.
    const int frames = std::stoi(info.count("nb_read_frames") ? info["nb_read_frames"] : "0");
    EXPECT_GE(frames, 25);  // about 30 in a second at 30 fps; the pattern is paced like a camera
    EXPECT_LE(frames, 36);
    EXPECT_NEAR(std::stod(info.count("duration") ? info["duration"] : "0"), 1.0, 0.15);
    // The writer's own count has to match the frames decoded from the file, so none may be lost
    // between the two.
    EXPECT_EQ(output->framesWritten(), frames);

    session.stopRunning();
    EXPECT_FALSE(session.isRunning());
}

// The editor seeks in the webcam movie as in the screen movie, decoding from the key frame before
// the target, so the webcam movie has one every second however long it runs.
TEST_F(WebcamWriterTest, TheMovieHasAKeyFrameEverySecond) {
    run();
    Notices n;
    const fs::path file = dir / "webcam.mov";
    output->start(file, n.notices());
    ASSERT_TRUE(n.waitFor([&] { return n.starts == 1; }));
    // Long enough to need key frames after the first: with a single one at 0 s, the gap to the end
    // would be over 2 s and fail the limit of 1.05 s.
    std::this_thread::sleep_for(2500ms);
    output->stop();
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
        // A line looks like "1.000000,K__": atof stops at the comma, and the K marks a key frame.
        // Packets come in decoding order, so the latest time is kept as a maximum.
        const double t = std::atof(line);
        last = std::max(last, t);
        if (std::strchr(line, 'K') != nullptr) keys.push_back(t);
    }
    ::pclose(p);
    ASSERT_GE(last, 2.0) << "the recording ran 2.5 s";
    ASSERT_FALSE(keys.empty());
    // The end counts as a last mark, so the stretch after the final key frame is checked too: keys
    // at 0, 1 and 2 s with an end at 2.4 s give gaps of 1, 1 and 0.4 s.
    keys.push_back(last);
    for (std::size_t i = 1; i < keys.size(); ++i)
        EXPECT_LE(keys[i] - keys[i - 1], 1.05) << "no key frame between " << keys[i - 1] << " s and " << keys[i] << " s";
}

TEST_F(WebcamWriterTest, StoppingBeforeAnyFrameEndsWithAnErrorAndNoFile) {
    Notices n;
    const fs::path file = dir / "webcam.mov";
    output->start(file, n.notices());  // the session is not running: no frame comes
    output->stop();
    ASSERT_TRUE(n.waitFor([&] { return n.finishes == 1; }));
    EXPECT_EQ(n.starts, 0);
    EXPECT_TRUE(n.error.has_value());
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(WebcamWriterTest, AFileThatCannotBeMadeEndsWithoutAStart) {
    run();
    Notices n;
    output->start(dir / "missing-folder" / "webcam.mov", n.notices());
    // No stop is asked for here: the failure alone has to bring the finish notice and end the
    // writing.
    ASSERT_TRUE(n.waitFor([&] { return n.finishes == 1; }));
    EXPECT_EQ(n.starts, 0);
    ASSERT_TRUE(n.error.has_value());
    EXPECT_FALSE(output->isWriting());
}

TEST_F(WebcamWriterTest, TheCameraStoppingFinishesTheFileUnderWay) {
    run();
    Notices n;
    const fs::path file = dir / "webcam.mov";
    output->start(file, n.notices());
    ASSERT_TRUE(n.waitFor([&] { return n.starts == 1; }));
    std::this_thread::sleep_for(300ms);
    // Only the session is stopped, so the writer has to close its file without a stop() of its
    // own, and without reporting an error.
    session.stopRunning();
    ASSERT_TRUE(n.waitFor([&] { return n.finishes == 1; }));
    EXPECT_FALSE(n.error.has_value());
    EXPECT_EQ(probe(file)["codec_name"], "h264");
}

TEST_F(WebcamWriterTest, ASecondFileWhileOneIsUnderWayIsRefusedAtOnce) {
    run();
    Notices first;
    Notices second;
    output->start(dir / "webcam.mov", first.notices());
    output->start(dir / "other.mov", second.notices());
    ASSERT_TRUE(second.waitFor([&] { return second.finishes == 1; }, 0s));  // answered before start() returned
    EXPECT_EQ(second.starts, 0);
    EXPECT_TRUE(second.error.has_value());
    // The refusal must not disturb the first file, which still starts and finishes without an
    // error.
    ASSERT_TRUE(first.waitFor([&] { return first.starts == 1; }));
    output->stop();
    ASSERT_TRUE(first.waitFor([&] { return first.finishes == 1; }));
    EXPECT_FALSE(first.error.has_value());
    EXPECT_FALSE(fs::exists(dir / "other.mov"));
}

}  // namespace
}  // namespace cvl
