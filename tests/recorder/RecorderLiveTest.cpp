// Recordings through the real controller, the real capture, pointer logger and webcam recorder (the
// camera's test picture), under the test X server with PulseAudio's null sink; clicks by xdotool.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "capture/CaptureSession.h"
#include "capture/WebcamRecorder.h"
#include "model/ProjectJson.h"
#include "platform/Camera.h"
#include "platform/HostClock.h"
#include "recorder/Recorder.h"
#include "support/RecorderTestSupport.h"
#include "support/XTestWindow.h"

namespace cvl {
namespace {

namespace fs = std::filesystem;

// A skip or failed assertion in SetUp keeps the test body from running, so a body can count on
// loaded content, no pending message and at least one display. Each test gets its own folder,
// store and recorder.
class RecorderLive : public ::testing::Test {
protected:
    void SetUp() override {
        CVL_NEED_APP("xcb");
        if (!test::haveTool("xdotool")) GTEST_SKIP() << "needs xdotool";
        store_ = std::make_unique<ProjectStore>(dir_ / "Projects");
        // Starts from the real services and replaces three: camera access answers yes without a
        // device, webcam frames come from a generated test pattern, and showing the main window
        // only raises a counter that tests compare.
        RecorderPlatform p = RecorderPlatform::system();
        p.cameraAccess = [] { return true; };
        p.makeWebcam = [] { return std::make_unique<WebcamRecorder>(CameraSource::testPattern(320, 240, 30)); };
        p.showMainWindow = [this] { ++mainWindowShown_; };
        recorder_ = std::make_unique<Recorder>(std::move(p));
        RecordOptions o;
        // Without a countdown, the ten seconds that startRecording() allows are all for the start
        // itself.
        o.countdown = 0;
        // Sound is asked for only where the test sound server runs. The display test compares
        // hasAudio with this same flag, so it holds with and without sound.
        o.microphone = sound_;
        o.systemAudio = sound_;
        o.webcam = false;
        recorder_->setOptions(o);
        // Puts the pointer at a known place, so that a run does not depend on where the previous
        // test left it.
        test::run("xdotool mousemove 960 540");
        [[maybe_unused]] auto t = recorder_->loadContent();
        // Loading is finished when loading() turns false. Displays and messages are read only
        // after that.
        ASSERT_TRUE(test::waitFor([&] { return !recorder_->loading(); }));
        ASSERT_FALSE(recorder_->hasMessage()) << recorder_->message().toStdString();
        ASSERT_FALSE(recorder_->displays().empty());
    }

    // Returns once a first frame exists, not merely once the phase is recording: stopAt()
    // dereferences firstFrameTime(), and tests take it as the zero of the recording's time.
    void startRecording() {
        [[maybe_unused]] auto t = recorder_->start(*store_);
        ASSERT_TRUE(test::waitFor([&] { return !recorder_->starting(); }, 10000));
        ASSERT_TRUE(recorder_->phase().isRecording()) << recorder_->message().toStdString();
        ASSERT_TRUE(test::waitFor([&] { return recorder_->firstFrameTime().has_value(); }));
    }
    // Records until `seconds` after the first frame, then stops and waits for the project.
    void stopAt(double seconds) {
        // The deadline counts from the first frame on the hostNow() clock, so time the test has
        // already spent is included: after 0.9 s of clicks, stopAt(2.0) waits about 1.1 s more. A
        // deadline already past stops at once.
        const double until = *recorder_->firstFrameTime() + seconds;
        (void)QTest::qWaitFor([&] { return hostNow() >= until; }, int(seconds * 1000) + 2000);
        [[maybe_unused]] auto t = recorder_->stop();
        // Idle comes after the files are finished, which takes longer than the stop call, hence
        // the wide limit.
        ASSERT_TRUE(test::waitFor([&] { return recorder_->phase().isIdle(); }, 20000));
    }
    // Pending saves are written out first, so a test can look for project.json on disk straight
    // away. The reference leads into the store's own list: copy the project before resetting
    // store_.
    const Project& onlyProject() {
        store_->flushSaves();
        EXPECT_EQ(store_->projects().size(), 1u) << recorder_->message().toStdString();
        return store_->projects().front();
    }

    const bool sound_ = std::getenv("PULSE_SERVER") != nullptr;
    // Members go in reverse order: the recorder first, then the store that start() was given, and
    // the folder under both of them last.
    test::TempFolder dir_{"cvl-recorder-live"};
    std::unique_ptr<ProjectStore> store_;
    std::unique_ptr<Recorder> recorder_;
    int mainWindowShown_ = 0;
};

// A small file system of its own: a tmpfs mounted for the test, so only when it runs as root.
class SmallDisk {
public:
    // The folder is made in either case, but the mount is tried only with root's effective user
    // ID. Callers check mounted() and skip, since otherwise fillTo() would fill the disk that
    // holds the temporary folder.
    explicit SmallDisk(const fs::path& at) : at_(at) {
        fs::create_directories(at_);
        mounted_ = ::geteuid() == 0 && ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=160m") == 0;
    }
    ~SmallDisk() {
        // MNT_DETACH takes the mount out of the tree even while files in it are still open. The
        // fixture's recorder outlives this object, and a plain unmount would fail as busy if it
        // held one.
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    std::uintmax_t free() const { return fs::space(at_).available; }
    // Takes space until `left` bytes are free.
    bool fillTo(std::uintmax_t left) {
        // `left` must not exceed the free space, as the subtraction is unsigned. With 150 MiB free
        // and 30 MiB to leave, the filler takes 120 MiB.
        const std::uintmax_t take = free() - left;
        const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        // posix_fallocate really reserves the blocks, where merely setting the length would make a
        // sparse file and leave the free space as it was. It returns the error number itself, so 0
        // is success.
        const bool ok = ::posix_fallocate(fd, 0, static_cast<off_t>(take)) == 0;
        ::close(fd);
        return ok;
    }

private:
    fs::path at_;
    bool mounted_ = false;
};

TEST_F(RecorderLive, AFullDiskStopsTheRecordingKeepsItsProjectAndNothingIsLostOrDoubledAtTheNextLaunch) {
    SmallDisk disk(dir_ / "small");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    const fs::path root = dir_ / "small" / "Projects";
    // The fixture's store is replaced before the start, so the recording's folder lies on the
    // small disk and the filler takes space from that same disk.
    store_ = std::make_unique<ProjectStore>(root);
    startRecording();
    test::run("xdotool mousemove 700 400 click 1");
    QTest::qWait(1200);
    // Leaves 30 × 1,048,576 bytes, 30 MiB: little enough for the recorder to give up, yet enough
    // for it to close the files and save the project.
    ASSERT_TRUE(disk.fillTo(30ull << 20));
    // Nobody calls stop() here, so reaching idle shows that the recorder ended the recording by
    // itself.
    ASSERT_TRUE(test::waitFor([&] { return recorder_->phase().isIdle(); }, 20000)) << "the recording went on";
    EXPECT_EQ(recorder_->message().toStdString(),
              "The disk is almost full, so the recording was stopped. What was recorded up to then has been kept.");
    const Project& p = onlyProject();
    EXPECT_GT(p.meta.duration, 1.0);
    EXPECT_TRUE(fs::exists(root / p.id.text() / "project.json"));
    EXPECT_FALSE(store_->lastError().has_value()) << *store_->lastError();

    // The next launch: the same one project, not recovered a second time.
    const Project saved = p;
    // The first store must be gone before the folder is read as a new launch would read it. `p`
    // refers into that store, which is why only the copy is used from here on.
    store_.reset();
    ProjectStore again(root);
    EXPECT_EQ(again.recovered(), 0);
    ASSERT_EQ(again.projects().size(), 1u);
    EXPECT_EQ(again.projects().front().id, saved.id);
    EXPECT_EQ(again.projects().front().meta.clicks.size(), saved.meta.clicks.size());
}

TEST_F(RecorderLive, DisplayRecordingBecomesASelectedProjectWithClicksZoomsAndWebcam) {
    auto o = recorder_->options();
    o.webcam = true;
    recorder_->setOptions(o);
    // Copied, because the expected size and the click positions are worked out from it long after
    // the recording has started.
    const CapturableDisplay display = recorder_->displays().front();
    startRecording();
    EXPECT_FALSE(recorder_->hasMessage()) << recorder_->message().toStdString();
    const double firstFrame = *recorder_->firstFrameTime();

    // One click as the test made it: display pixels, and the host times just before and just after
    // the xdotool run, between which the click must have happened.
    struct Click {
        int x, y;
        double before, after;
    };
    std::vector<Click> clicks;
    for (auto [x, y] : {std::pair{480, 270}, std::pair{1440, 810}}) {
        QTest::qWait(400);
        // The move is a separate step with a pause after it, so its own run time stays out of the
        // interval that brackets the click.
        test::run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
        QTest::qWait(50);
        const double before = hostNow();
        test::run("xdotool click 1");
        clicks.push_back({x, y, before, hostNow()});
    }
    stopAt(2.0);

    const Project& p = onlyProject();
    EXPECT_EQ(store_->selection(), p.id);
    const fs::path folder = store_->folder(p.id);
    EXPECT_TRUE(fs::exists(folder / "project.json"));
    EXPECT_TRUE(fs::exists(folder / "screen.mov"));
    EXPECT_EQ(mainWindowShown_, 1);
    EXPECT_TRUE(p.name.rfind("Recording ", 0) == 0) << p.name;

    const RecordingMeta& m = p.meta;
    EXPECT_EQ(m.width, display.width);
    EXPECT_EQ(m.height, display.height);
    // Starting up is not part of the duration, which runs from the first frame to the stop. The
    // tolerance leaves room for the time that stopping takes.
    EXPECT_NEAR(m.duration, 2.0, 0.4);
    EXPECT_EQ(m.fps, 60);
    EXPECT_EQ(m.source, RecordingSource::mac);
    EXPECT_EQ(m.hasAudio, sound_);
    EXPECT_FALSE(m.cursor.empty());
    ASSERT_EQ(m.clicks.size(), clicks.size());
    const double frame = 1.0 / 60;
    for (std::size_t i = 0; i < clicks.size(); ++i) {
        // Click positions are stored as fractions of the recorded size: on a display 1920 pixels
        // wide, x = 480 becomes 0.25.
        EXPECT_NEAR(m.clicks[i].x, clicks[i].x / double(display.width), 1e-3);
        EXPECT_NEAR(m.clicks[i].y, clicks[i].y / double(display.height), 1e-3);
        // Click times are stored in seconds from the first frame. One frame at 60 fps, about 17
        // ms, is allowed on either side of the bracketing interval.
        EXPECT_GE(m.clicks[i].t, clicks[i].before - firstFrame - frame) << i;
        EXPECT_LE(m.clicks[i].t, clicks[i].after - firstFrame + frame) << i;
    }
    // The loop below would pass on an empty list, so the zooms made from the clicks must exist
    // first.
    ASSERT_FALSE(p.edit.zooms.empty());
    for (const auto& z : p.edit.zooms) {
        EXPECT_TRUE(z.isAuto);
        EXPECT_TRUE(z.follow) << "pointer samples exist, so zooms follow the pointer";
        EXPECT_EQ(z.scale, 2.0);
    }
    EXPECT_EQ(p.edit.aspect, AspectChoice::wide);
    ASSERT_EQ(m.webcamFile, std::optional<std::string>("webcam.mov"));
    EXPECT_TRUE(fs::exists(folder / "webcam.mov"));
    EXPECT_TRUE(std::isfinite(m.webcamOffset));
    EXPECT_LT(std::abs(m.webcamOffset), 2.0);
    EXPECT_TRUE(m.webcamMirrored);

    // A store that reads the folders afresh lists it too.
    ProjectStore reread(store_->root());
    ASSERT_EQ(reread.projects().size(), 1u);
    EXPECT_EQ(reread.projects().front().id, p.id);
    EXPECT_EQ(reread.projects().front().meta.clicks.size(), clicks.size());
}

TEST_F(RecorderLive, AreaClippedAtTheRightEdgeRecordsThatSize) {
    const CapturableDisplay display = recorder_->displays().front();
    recorder_->setKind(RecordKind::area);
    // The area asks for 100 pixels but starts 70 from the right edge, so 30 fall outside. On a
    // display 1920 wide it would run from 1850 to 1950 and is cut at 1920, which leaves 70 × 100,
    // taller than wide.
    recorder_->setArea(ScreenRect{display.width - 70.0, 100, 100, 100});
    startRecording();
    test::run("xdotool mousemove " + std::to_string(display.width - 30) + " 150 click 1");
    stopAt(1.0);
    const Project& p = onlyProject();
    EXPECT_EQ(p.meta.width, 70);
    EXPECT_EQ(p.meta.height, 100);
    EXPECT_EQ(p.edit.aspect, AspectChoice::tall);
    ASSERT_EQ(p.meta.clicks.size(), 1u);
    // Fractions refer to the clipped area: the click is 30 pixels from the display's edge, so 70 -
    // 30 = 40 into a width of 70, and 150 - 100 = 50 into a height of 100.
    EXPECT_NEAR(p.meta.clicks[0].x, 40.0 / 70, 1e-3);
    EXPECT_NEAR(p.meta.clicks[0].y, 0.5, 1e-3);
}

TEST_F(RecorderLive, WindowRecordingRecordsTheWindow) {
    test::XTestWindow window(300, 200, 320, 480, "Recorder live window");
    window.fill(0xff3366cc);
    // SetUp loaded the list before this window existed, so it has to be loaded again for the
    // window to appear in it.
    [[maybe_unused]] auto t = recorder_->loadContent();
    ASSERT_TRUE(test::waitFor([&] { return !recorder_->loading(); }));
    recorder_->setKind(RecordKind::window);
    recorder_->setWindowID(window.id());
    EXPECT_EQ(recorder_->windowID(), window.id());
    // The window is recorded with the window manager's frame when one runs.
    const auto& listed = recorder_->windows();
    const auto it =
        std::find_if(listed.begin(), listed.end(), [&](const auto& w) { return w.windowID == window.id(); });
    ASSERT_NE(it, listed.end());
    EXPECT_GE(it->frame.width, 320);
    EXPECT_GE(it->frame.height, 480);
    // The expected size comes from the listed frame, not from 320 × 480, because a window
    // manager's frame can make it larger.
    const PixelSize size = capturePixelSize(it->frame.width, it->frame.height, 1);
    startRecording();
    stopAt(1.0);
    const Project& p = onlyProject();
    EXPECT_EQ(p.meta.width, size.width);
    EXPECT_EQ(p.meta.height, size.height);
    EXPECT_EQ(p.edit.aspect, AspectChoice::tall);
}

TEST_F(RecorderLive, WindowClosedBeforeTheStartEndsInTheCaptureMessage) {
    auto window = std::make_unique<test::XTestWindow>(300, 200, 320, 240, "Short-lived window");
    [[maybe_unused]] auto t = recorder_->loadContent();
    ASSERT_TRUE(test::waitFor([&] { return !recorder_->loading(); }));
    recorder_->setKind(RecordKind::window);
    recorder_->setWindowID(window->id());
    // The window goes after it was chosen, so start() meets an ID that was valid when it was set.
    // startRecording() cannot be used here, since it asserts that the recording runs.
    window.reset();
    [[maybe_unused]] auto s = recorder_->start(*store_);
    ASSERT_TRUE(test::waitFor([&] { return !recorder_->starting(); }, 10000));
    const QString m = recorder_->message();
    // Only the fixed beginning and end are compared, as the reason between them comes from the
    // capture.
    EXPECT_TRUE(m.startsWith(QStringLiteral("The recording could not start: "))) << m.toStdString();
    EXPECT_TRUE(m.endsWith(QStringLiteral(". Check that the display is still connected and try again.")));
    EXPECT_TRUE(recorder_->phase().isIdle());
    // A failed start brings the main window back too, and leaves no folder behind in the store.
    EXPECT_EQ(mainWindowShown_, 1);
    EXPECT_EQ(test::entries(store_->root()), 0u);
}

TEST_F(RecorderLive, DisplaysAreNamedByTheirOutputs) {
    const CapturableDisplay d = recorder_->displays().front();
    // The .arg calls bind before the +, so they fill only the suffix and a percent sign in the
    // name stays as it is. An output "HDMI-1" of 1920 by 1080 gives "HDMI-1 (1920×1080)".
    EXPECT_EQ(recorder_->displayName(d),
              QString::fromStdString(d.name) + QStringLiteral(" (%1×%2)").arg(d.width).arg(d.height));
}

}  // namespace
}  // namespace cvl
