// The application's own windows and a live display recording: they are off the screen before the
// first frame is taken (under openbox, and under a compositing manager when xcompmgr is installed),
// and come back where the user left them. Real controller, capture and X server.

#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "platform/Screens.h"
#include "support/Ffprobe.h"
#include "support/MovieFrame.h"
#include "support/RecorderTestSupport.h"
#include "support/XTestWindow.h"

namespace cvl {
namespace {

namespace fs = std::filesystem;

// The bounds are loose so that the pure 255, 0, 255 of the test window still counts after video
// encoding has shifted it: 230, 40, 225 passes, while white fails on green.
bool magenta(int r, int g, int b) { return r > 200 && g < 80 && b > 200; }

// Pixels of the window's colour on the screen now.
int magentaOnScreen() {
    // RGB32 gives one 32-bit word per pixel, which is what lets the rows below be read as QRgb.
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    int n = 0;
    // Every fourth pixel of every fourth row is sampled, so the result is about a sixteenth of the
    // visible area: a 900 x 560 window gives at most 225 * 140 = 31500.
    for (int y = 0; y < shot.height(); y += 4) {
        const auto* row = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
        for (int x = 0; x < shot.width(); x += 4) n += magenta(qRed(row[x]), qGreen(row[x]), qBlue(row[x]));
    }
    return n;
}

// Pixels of the window's colour in the first frame of a movie, decoded at 480 x 270.
int magentaInFirstFrame(const fs::path& movie) {
    const std::vector<unsigned char> rgb = test::firstFrameRgb(movie, 480, 270);
    // A movie that gave no frame must not look like one without the window, so it answers -1 and a
    // comparison with 0 fails.
    if (rgb.empty()) return -1;
    int n = 0;
    for (std::size_t i = 0; i < rgb.size(); i += 3) n += magenta(rgb[i], rgb[i + 1], rgb[i + 2]);
    return n;
}

// xcompmgr for the lifetime of the object, once it owns the compositing selection.
class CompositingManager {
public:
    CompositingManager() {
        pid_ = fork();
        // The child becomes xcompmgr. If that cannot be executed, _exit ends the copied process
        // without running the test program's exit handlers.
        if (pid_ == 0) {
            execlp("xcompmgr", "xcompmgr", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Success is judged by the compositing selection, not by the process: a failed exec shows
        // up as a timeout after 5 seconds and running() stays false.
        running_ = QTest::qWaitFor([] { return compositingManagerRuns(); }, 5000);
    }
    ~CompositingManager() {
        kill(pid_, SIGTERM);
        // Reaps the child. The wait after it lets the selection disappear too, so that a following
        // test without compositing does not start under this one.
        waitpid(pid_, nullptr, 0);
        (void)QTest::qWaitFor([] { return !compositingManagerRuns(); }, 5000);
    }
    bool running() const { return running_; }

private:
    pid_t pid_ = -1;
    bool running_ = false;
};

// The parameter chooses the desktop: false is openbox alone, true adds xcompmgr.
class OwnWindows : public ::testing::TestWithParam<bool> {
protected:
    // A skip or a failed assertion here leaves the later members null. TearDown still runs then,
    // and resetting a null pointer does nothing.
    void SetUp() override {
        CVL_NEED_APP("xcb");
        wm_ = std::make_unique<test::WindowManager>();
        if (!wm_->running()) GTEST_SKIP() << "openbox did not start";
        if (GetParam()) {
            if (!test::haveTool("xcompmgr")) GTEST_SKIP() << "needs xcompmgr";
            compositor_ = std::make_unique<CompositingManager>();
            if (!compositor_->running()) GTEST_SKIP() << "xcompmgr did not start";
        }
        store_ = std::make_unique<ProjectStore>(dir_ / "Projects");
        RecorderPlatform p = RecorderPlatform::system();
        // Does nothing, so the recorder cannot bring a window back through this callback.
        p.showMainWindow = [] {};
        recorder_ = std::make_unique<Recorder>(std::move(p));
        RecordOptions o;
        // Without a countdown, no waiting time is added in which the windows could vanish
        // unnoticed by the test.
        o.countdown = 0;
        o.microphone = o.systemAudio = o.webcam = false;
        recorder_->setOptions(o);
        [[maybe_unused]] auto t = recorder_->loadContent();
        ASSERT_TRUE(test::waitFor([&] { return !recorder_->loading(); }));
        ASSERT_TRUE(recorder_->ready()) << recorder_->message().toStdString();

        window_ = std::make_unique<QWidget>();
        window_->setWindowTitle(QStringLiteral("Corvella main window stand-in"));
        QPalette pal = window_->palette();
        pal.setColor(QPalette::Window, QColor(255, 0, 255));
        window_->setPalette(pal);
        window_->setAutoFillBackground(true);
        window_->setGeometry(420, 260, 900, 560);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }
    void TearDown() override {
        // The window and the recorder go while the window manager and compositor they ran under
        // are still there.
        window_.reset();
        recorder_.reset();
        compositor_.reset();
        wm_.reset();
    }

    // Records a moment of the display; answers the movie.
    fs::path record() {
        [[maybe_unused]] auto t = recorder_->start(*store_);
        // Start and stop finish while events are processed, so each is polled. These are EXPECTs
        // because an ASSERT cannot be used in a function that returns a value; callers check that
        // the movie exists.
        EXPECT_TRUE(test::waitFor([&] { return !recorder_->starting(); }, 10000));
        EXPECT_TRUE(recorder_->phase().isRecording()) << recorder_->message().toStdString();
        // Read while the recording is running. With no folder the answer is a bare "screen.mov",
        // which the callers' existence check is there to catch.
        const fs::path folder = recorder_->recordingFolder().value_or(fs::path());
        // Stopping before this could leave a movie with no first frame to examine.
        EXPECT_TRUE(test::waitFor([&] { return recorder_->firstFrameTime().has_value(); }));
        QTest::qWait(120);
        [[maybe_unused]] auto s = recorder_->stop();
        EXPECT_TRUE(test::waitFor([&] { return recorder_->phase().isIdle(); }, 20000));
        return folder / "screen.mov";
    }

    std::unique_ptr<test::WindowManager> wm_;
    std::unique_ptr<CompositingManager> compositor_;
    test::TempFolder dir_{"cvl-recorder-hiding"};
    std::unique_ptr<ProjectStore> store_;
    std::unique_ptr<Recorder> recorder_;
    std::unique_ptr<QWidget> window_;
};

TEST_P(OwnWindows, AreNeverInTheFirstFrameOfADisplayRecording) {
    // Hiding races with the first captured frame, so one good run proves little. Each repeat also
    // needs the window to have come back from the run before.
    for (int run = 0; run < 20; ++run) {
        // The window is really on the screen when the recording starts.
        ASSERT_TRUE(test::waitFor([] { return magentaOnScreen() > 1000; }, 5000)) << "run " << run;
        const fs::path movie = record();
        ASSERT_TRUE(fs::exists(movie)) << "run " << run << ": " << recorder_->message().toStdString();
        // The movie is counted without skipping pixels, so a single magenta one fails the run.
        EXPECT_EQ(magentaInFirstFrame(movie), 0) << "run " << run;
        EXPECT_TRUE(window_->isVisible()) << "shown again after the recording";
    }
}

TEST_P(OwnWindows, ComeBackWhereTheUserLeftThem) {
    // Placed by the window manager, then moved by the user: nothing in the program says where it is.
    window_.reset();
    QWidget moved;
    moved.resize(700, 450);
    moved.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&moved));
    QTest::qWait(200);
    // Dragged by its title bar.
    const QRect placed = moved.frameGeometry();
    // Halfway between the top of the frame and the top of the contents, which is inside the title
    // bar: with tops at 100 and 120, the grip is at 110.
    const QPoint grip(placed.center().x(), (placed.top() + moved.geometry().top()) / 2);
    const QPoint to = grip + QPoint(173, 121);
    // The pointer passes through an intermediate point, with pauses, so the window manager sees a
    // drag and not one jump.
    ASSERT_EQ(test::run("xdotool mousemove " + std::to_string(grip.x()) + " " + std::to_string(grip.y()) +
                        " mousedown 1 sleep 0.1 mousemove " + std::to_string(grip.x() + 60) + " " +
                        std::to_string(grip.y() + 40) + " sleep 0.1 mousemove " + std::to_string(to.x()) + " " +
                        std::to_string(to.y()) + " sleep 0.1 mouseup 1"),
              0);
    // The widget learns its new position from events, which are handled only once the command has
    // returned.
    ASSERT_TRUE(test::waitFor([&] { return moved.frameGeometry().topLeft() == placed.topLeft() + QPoint(173, 121); }))
        << moved.frameGeometry().x() << "," << moved.frameGeometry().y();
    QTest::qWait(200);
    // Contents and frame are both kept: restoring one position as if it were the other would shift
    // the window by its decorations.
    const QRect before = moved.geometry();
    const QRect frameBefore = moved.frameGeometry();
    ASSERT_TRUE(fs::exists(record()));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&moved));
    EXPECT_TRUE(test::waitFor([&] { return moved.geometry() == before; }, 3000))
        << "at " << moved.geometry().x() << "," << moved.geometry().y() << " instead of " << before.x() << ","
        << before.y();
    EXPECT_EQ(moved.frameGeometry(), frameBefore);
}

// The names end the test names, as in Desktops/OwnWindows.ComeBackWhereTheUserLeftThem/Openbox.
INSTANTIATE_TEST_SUITE_P(Desktops, OwnWindows, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Compositing" : "Openbox"; });

}  // namespace
}  // namespace cvl
