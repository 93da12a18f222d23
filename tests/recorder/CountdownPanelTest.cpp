// The countdown panel on a real desktop (the test X server with openbox, no compositing manager):
// a click on it reaches the window below, and its rounded corners show that window.

#include <QMouseEvent>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

#include "recorder/CountdownPanel.h"
#include "support/RecorderTestSupport.h"
#include "support/XTestWindow.h"
#include "ui/Brand.h"

namespace cvl {
namespace {

// A plain window in one colour that counts the clicks it gets.
class Below : public QWidget {
public:
    // With autofill on, Qt paints the whole window in the palette's Window colour, which gives the
    // pixel checks a known value to compare with.
    explicit Below(QColor colour) {
        QPalette pal = palette();
        pal.setColor(QPalette::Window, colour);
        setPalette(pal);
        setAutoFillBackground(true);
    }
    int clicks = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++clicks; }
};

// Puts a green 600 x 400 window in the middle of the screen. The 200 x 200 panel covers only its
// centre, so whatever passes through the panel, a click or a colour, comes from this window.
class Countdown : public ::testing::Test {
protected:
    void SetUp() override {
        CVL_NEED_APP("xcb");
        if (!test::haveTool("xdotool")) GTEST_SKIP() << "needs xdotool";
        wm_ = std::make_unique<test::WindowManager>();
        if (!wm_->running()) GTEST_SKIP() << "openbox did not start";
        if (compositingManagerRuns()) GTEST_SKIP() << "a compositing manager runs";
        screen_ = QGuiApplication::primaryScreen()->geometry();
        below_ = std::make_unique<Below>(QColor(20, 200, 60));
        below_->setGeometry(screen_.center().x() - 300, screen_.center().y() - 200, 600, 400);
        below_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(below_.get()));
        QTest::qWait(200);
    }
    // Runs after a skipped SetUp too, when either pointer may be empty; reset() accepts that. The
    // window goes before the window manager that manages it.
    void TearDown() override {
        below_.reset();
        wm_.reset();
    }
    // Window 0 is the root window, so this reads what is on the screen, panel and window below
    // together, and not one widget's own drawing.
    QRgb onScreen(QPoint p) const {
        return QGuiApplication::primaryScreen()->grabWindow(0, p.x(), p.y(), 1, 1).toImage().pixel(0, 0);
    }

    std::unique_ptr<test::WindowManager> wm_;
    std::unique_ptr<Below> below_;
    QRect screen_;
};

TEST_F(Countdown, ClicksOnThePanelReachTheWindowBelow) {
    test::FakeDesktop desktop;
    test::TempFolder dir("cvl-countdown");
    ProjectStore store(dir / "Projects");
    Recorder recorder(desktop.platform());
    RecordOptions o;
    // The countdown has to last long enough for the panel to be found, settled and clicked before
    // it ends.
    o.countdown = 3;
    o.microphone = o.systemAudio = false;
    recorder.setOptions(o);
    [[maybe_unused]] auto listing = recorder.loadContent();
    ASSERT_TRUE(test::waitFor([&] { return !recorder.loading(); }));
    [[maybe_unused]] auto start = recorder.start(store);
    ASSERT_TRUE(test::waitFor([&] { return recorder.phase().isCountdown(); }));
    // The panel is looked up by object name among the visible top-level widgets, again at each
    // poll, because it appears some time after the phase changes.
    QWidget* panel = nullptr;
    ASSERT_TRUE(test::waitFor([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String("countdown") && w->isVisible()) panel = w;
        return panel != nullptr;
    }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    QTest::qWait(150);
    EXPECT_EQ(panel->frameGeometry(), panel->geometry()) << "no window manager frame around it";
    EXPECT_EQ(panel->geometry().center(), screen_.center());

    // The screen centre lies inside both the panel and the green window, so a click that passes
    // the panel raises clicks to 1.
    ASSERT_EQ(test::run("xdotool mousemove " + std::to_string(screen_.center().x()) + " " +
                        std::to_string(screen_.center().y()) + " click 1"),
              0);
    EXPECT_TRUE(test::waitFor([&] { return below_->clicks == 1; }, 2000)) << "the panel caught the click";
    EXPECT_TRUE(recorder.phase().isCountdown());
    // The start is left to finish and the recording is stopped before the recorder, store and
    // desktop on this stack frame are destroyed.
    ASSERT_TRUE(test::waitFor([&] { return !recorder.starting(); }, 10000));
    [[maybe_unused]] auto stop = recorder.stop();
    ASSERT_TRUE(test::waitFor([&] { return recorder.phase().isIdle(); }, 10000));
}

TEST_F(Countdown, WithoutACompositingManagerTheCornersShowTheWindowBelow) {
    CountdownPanel panel(false);
    panel.showNumber(3, QGuiApplication::primaryScreen());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    QTest::qWait(200);
    const QPoint topLeft = panel.geometry().topLeft();
    // The panel is 200 x 200 and centred: on a 1920 x 1080 screen its corner is at (860, 440). The
    // pixel offsets below depend on this position.
    ASSERT_EQ(topLeft, QPoint(screen_.x() + (screen_.width() - 200) / 2, screen_.y() + (screen_.height() - 200) / 2));

    const QColor green(20, 200, 60);
    const auto near = [](QRgb a, QColor b, int tolerance) {
        return std::abs(qRed(a) - b.red()) <= tolerance && std::abs(qGreen(a) - b.green()) <= tolerance &&
               std::abs(qBlue(a) - b.blue()) <= tolerance;
    };
    // Just outside each rounded corner: the window below, not black.
    for (QPoint corner : {QPoint(2, 2), QPoint(197, 2), QPoint(2, 197), QPoint(197, 197)}) {
        const QRgb p = onScreen(topLeft + corner);
        EXPECT_TRUE(near(p, green, 8)) << corner.x() << "," << corner.y() << ": " << qRed(p) << " " << qGreen(p) << " "
                                       << qBlue(p);
    }
    // On the square, away from the number: the accent at 0.92 over the window below.
    const QColor accent = Brand::accentColor();
    // The window below adds 200 x 0.08 = 16 to the green channel, on top of 0.92 of the accent's
    // own green.
    const QColor mixed(int(accent.red() * 0.92 + green.red() * 0.08), int(accent.green() * 0.92 + green.green() * 0.08),
                       int(accent.blue() * 0.92 + green.blue() * 0.08));
    const QRgb fill = onScreen(topLeft + QPoint(100, 8));
    EXPECT_TRUE(near(fill, mixed, 4)) << qRed(fill) << " " << qGreen(fill) << " " << qBlue(fill);
    // An opaque fill would show the accent's green g itself. The blend gives 0.92 g + 16, which is
    // more than g + 6 as long as g is below 125.
    EXPECT_GT(qGreen(fill), accent.green() + 6) << "the window below shows through";
}

}  // namespace
}  // namespace cvl
