// The area picker with real mouse and key events: QTest events on an overlay view the size of a
// 1440 x 900 screen, and xdotool on the overlay that pick() puts over the test X server's screen.

#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <ostream>

#include "recorder/AreaPicker.h"
#include "support/RecorderTestSupport.h"
#include "support/XTestWindow.h"

namespace cvl {
namespace {

// Tests the area picker at two levels. AreaDrag sends Qt test events straight to an AreaView of
// its own and catches what the view hands to its done callback, with the rows of DragCase as
// input. AreaPick awaits AreaPicker::pick() in a coroutine and moves the real pointer with
// xdotool. Both keep a counter or flag beside the answer, because an empty answer alone cannot
// tell "cancelled" from "not answered yet". An AreaPick test has to call begin() before it sends
// input, so that the overlay is there to receive it.
struct DragCase {
    const char* name;
    QPoint from, to;
    std::optional<ScreenRect> answer;  // nothing: refused, the overlay stays
    Qt::MouseButton button = Qt::LeftButton;
};
// GoogleTest finds this by argument-dependent lookup and prints a failing case by its name.
void PrintTo(const DragCase& c, std::ostream* os) { *os << c.name; }

class AreaDrag : public ::testing::TestWithParam<DragCase> {
protected:
    void SetUp() override {
        CVL_NEED_APP("xcb");
        view_ = std::make_unique<AreaView>();
        view_->setWindowFlags(Qt::FramelessWindowHint);
        // The cases count on this size: a drag that ends at (1600, 1000) has to be cut at 1440 and
        // 900.
        view_->setFixedSize(1440, 900);
        view_->move(0, 0);
        view_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
        view_->done = [this](std::optional<ScreenRect> r) {
            ++calls_;
            answer_ = r;
        };
    }
    // Points are in view coordinates and may lie outside the view. The stop halfway gives the view
    // two moves between press and release.
    void drag(QPoint from, QPoint to, Qt::MouseButton button = Qt::LeftButton) {
        QTest::mousePress(view_.get(), button, {}, from);
        const QPoint mid = (from + to) / 2;
        QTest::mouseMove(view_.get(), mid);
        QTest::mouseMove(view_.get(), to);
        QTest::mouseRelease(view_.get(), button, {}, to);
    }

    std::unique_ptr<AreaView> view_;
    int calls_ = 0;
    std::optional<ScreenRect> answer_;
};

// Nothing is waited for after the release, so the view has to call done before mouseRelease
// returns.
TEST_P(AreaDrag, AnswersTheRectangleFromTheTopLeft) {
    const DragCase& c = GetParam();
    drag(c.from, c.to, c.button);
    if (c.answer) {
        EXPECT_EQ(calls_, 1);
        EXPECT_EQ(answer_, c.answer);
    } else {
        EXPECT_EQ(calls_, 0) << "a small drag, or one with another button than the primary, is no answer";
        EXPECT_TRUE(view_->dragged().isEmpty()) << "it is cleared for another try";
    }
}

// Each side needs at least 40 points: 500 to 540 passes, 500 to 539 is refused even when the other
// side is 200 long. Ends outside the view are cut at its edge first: 1300 to 1600 becomes 1300 to
// 1440, so 140 wide, and 100 to -50 becomes 0 to 100.
const DragCase kDrags[] = {
    // On a 1440 x 900 screen the view rectangle (100, 200, 300, 150) from the bottom is (100, 550) from the top.
    {"FlipExample", {100, 550}, {400, 700}, ScreenRect{100, 550, 300, 150}},
    {"RightToLeftBottomToTop", {400, 700}, {100, 550}, ScreenRect{100, 550, 300, 150}},
    {"RightToLeftTopToBottom", {400, 550}, {100, 700}, ScreenRect{100, 550, 300, 150}},
    {"PastTheBottomRightEdge", {1300, 800}, {1600, 1000}, ScreenRect{1300, 800, 140, 100}},
    {"PastTheTopLeftEdge", {100, 100}, {-50, -80}, ScreenRect{0, 0, 100, 100}},
    {"Smallest", {500, 500}, {540, 540}, ScreenRect{500, 500, 40, 40}},
    {"TooNarrow", {500, 300}, {539, 500}, std::nullopt},
    {"TooLow", {500, 300}, {800, 339}, std::nullopt},
    {"RightButton", {100, 550}, {400, 700}, std::nullopt, Qt::RightButton},
    {"MiddleButton", {100, 550}, {400, 700}, std::nullopt, Qt::MiddleButton},
};
// The row names become test name suffixes, so they must be unique and hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Drags, AreaDrag, ::testing::ValuesIn(kDrags),
                         [](const auto& info) { return std::string(info.param.name); });

using AreaView_ = AreaDrag;

// AreaView_ is the AreaDrag fixture under a second suite name. Its tests have no parameter, so
// GetParam() must not be called in them.
TEST_F(AreaView_, RefusedDragLeavesTheOverlayForAnotherTryAndAnswersOnce) {
    drag({100, 100}, {139, 300});  // 39 x 200
    EXPECT_EQ(calls_, 0);
    drag({100, 100}, {140, 140});
    EXPECT_EQ(calls_, 1);
    EXPECT_EQ(answer_, (ScreenRect{100, 100, 40, 40}));
    drag({0, 0}, {500, 500});
    QTest::keyClick(view_.get(), Qt::Key_Escape);
    EXPECT_EQ(calls_, 1) << "the completion runs at most once";
}

TEST_F(AreaView_, EscapeDuringADragAnswersNothing) {
    QTest::mousePress(view_.get(), Qt::LeftButton, {}, {100, 100});
    QTest::mouseMove(view_.get(), {300, 300});
    QTest::keyClick(view_.get(), Qt::Key_A);
    EXPECT_EQ(calls_, 0) << "other keys do nothing";
    QTest::keyClick(view_.get(), Qt::Key_Escape);
    EXPECT_EQ(calls_, 1);
    // With calls_ at 1 this is a cancel: done ran and carried no rectangle. A refused drag leaves
    // calls_ at 0.
    EXPECT_EQ(answer_, std::nullopt);
}

TEST(AreaViewText, LabelsCutTowardsZero) {
    EXPECT_EQ(AreaView::sizeLabel(QRectF(0, 0, 640, 360)), QStringLiteral(" 640 × 360 "));
    EXPECT_EQ(AreaView::sizeLabel(QRectF(0, 0, 1279.9, 40.2)), QStringLiteral(" 1279 × 40 "));
    EXPECT_EQ(AreaView::instruction(), QStringLiteral("  Drag to choose the area to record. Esc cancels.  "));
}

// pick() over the whole screen of the test X server, driven by xdotool.
class AreaPick : public ::testing::Test {
protected:
    void SetUp() override {
        CVL_NEED_APP("xcb");
        if (!test::haveTool("xdotool")) GTEST_SKIP() << "needs xdotool";
        const auto displays = getShareableContent(true, true).displays;
        ASSERT_FALSE(displays.empty());
        display_ = displays.front();
    }
    // Starts a pick and waits until its overlay is on screen.
    void begin() {
        task_ = std::make_unique<QCoro::Task<>>(run());
        // window() can still be null at this point, so it is tested before its visibility is asked
        // for.
        ASSERT_TRUE(test::waitFor([] { return AreaPicker::window() && AreaPicker::window()->isVisible(); }));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(AreaPicker::window()));
        QTest::qWait(100);
    }
    // The flag is set after the answer, so a test that has waited for answered_ finds answer_ in
    // place.
    QCoro::Task<> run() {
        answer_ = co_await AreaPicker::pick(display_.displayID);
        answered_ = true;
    }
    // The events come from another process by way of the X server. The wait runs the event loop so
    // that they reach the overlay before the caller's next check.
    void xdo(const std::string& args) {
        ASSERT_EQ(test::run("xdotool " + args), 0);
        QTest::qWait(80);
    }

    CapturableDisplay display_;
    std::unique_ptr<QCoro::Task<>> task_;
    bool answered_ = false;
    std::optional<ScreenRect> answer_;
};

TEST_F(AreaPick, DraggedAreaIsAnsweredAndTheOverlayGoes) {
    // Something on screen for the overlay to veil; the hole shows it undimmed.
    test::XTestWindow below(100, 100, 900, 600, "Below the overlay");
    below.fill(0xff3a7bd5);
    below.fillRect(300, 200, 300, 200, 0xfff2c14e);
    QTest::qWait(100);
    begin();
    AreaView* view = AreaPicker::window();
    EXPECT_EQ(view->geometry(), QRect(int(display_.frame.x), int(display_.frame.y), display_.width, display_.height));
    xdo("mousemove 200 150 mousedown 1");
    xdo("mousemove 500 300");
    xdo("mousemove 840 510");
    // From the press at (200, 150) to the pointer at (840, 510) is 640 x 360, read while the
    // button is still down.
    EXPECT_EQ(view->dragged(), QRectF(200, 150, 640, 360));

    // One picture of the overlay in the middle of the drag, for people to look at.
    const auto pictures = std::filesystem::temp_directory_path() / "corvella-test-pictures";
    std::filesystem::create_directories(pictures);
    const auto png = pictures / "area-picker-mid-drag.png";
    ASSERT_TRUE(view->grab().save(QString::fromStdString(png.string())));
    std::cout << "overlay picture: " << png << "\n";

    xdo("mouseup 1");
    ASSERT_TRUE(test::waitFor([&] { return answered_; }));
    EXPECT_EQ(answer_, (ScreenRect{200, 150, 640, 360}));
    EXPECT_EQ(AreaPicker::window(), nullptr);
}

TEST_F(AreaPick, EscapeAnswersNothingAndRemovesTheOverlay) {
    begin();
    // A QPointer turns null when the view is deleted, so the last check holds for a deleted
    // overlay and for a hidden one.
    QPointer<AreaView> view = AreaPicker::window();
    xdo("key Escape");
    ASSERT_TRUE(test::waitFor([&] { return answered_; }));
    EXPECT_EQ(answer_, std::nullopt);
    EXPECT_EQ(AreaPicker::window(), nullptr);
    EXPECT_TRUE(!view || !view->isVisible());
}

TEST_F(AreaPick, UnknownDisplayAnswersNothingAtOnce) {
    // The fields go in as reference parameters, not captures: captures would live in the temporary
    // lambda, which is gone after this statement. QCoro tasks start running at once, so a pick
    // that never suspends has finished by the next line.
    auto t = [](bool& done, std::optional<ScreenRect>& answer) -> QCoro::Task<> {
        answer = co_await AreaPicker::pick(0xdeadbeef);
        done = true;
    }(answered_, answer_);
    EXPECT_TRUE(answered_) << "no overlay, no waiting";
    EXPECT_EQ(answer_, std::nullopt);
    EXPECT_EQ(AreaPicker::window(), nullptr);
}

}  // namespace
}  // namespace cvl
