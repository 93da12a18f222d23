// The new-recording sheet, offscreen, over a controller with a scripted desktop.

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "recorder/RecordSheet.h"
#include "support/RecorderTestSupport.h"
#include "ui/Brand.h"

namespace cvl {
namespace {

// Tests the sheet through its child widgets, found by object name, while a FakeDesktop answers the
// listings, the area pick and the capture. Control runs both ways: a test clicks or types in the
// sheet and reads the Recorder, or changes the Recorder and reads the sheet. Tests that need the
// lists call showSheet(), which returns once the listing has ended, so desktop content has to be
// set before it. The sheet refers to the recorder and the store, and as the last member it is
// destroyed first.
class RecordSheetTest : public ::testing::Test {
protected:
    void SetUp() override {
        CVL_NEED_APP("offscreen");
        store_ = std::make_unique<ProjectStore>(dir_ / "Projects");
        recorder_ = std::make_unique<Recorder>(desktop_.platform());
        auto o = recorder_->options();
        // Without a countdown a start goes straight on to recording, so the test of the Return key
        // need not sit through one.
        o.countdown = 0;
        recorder_->setOptions(o);
        sheet_ = std::make_unique<RecordSheet>(*recorder_, *store_);
    }
    // A recording that a test leaves running is stopped and waited for while the store and desktop
    // it uses still exist. recorder_ is null when SetUp was skipped before making it.
    void TearDown() override {
        if (recorder_ && recorder_->phase().isRecording()) {
            [[maybe_unused]] auto t = recorder_->stop();
            test::waitFor([&] { return recorder_->phase().isIdle(); }, 10000);
        }
    }
    // Goes the way the hot key does: on an idle recorder the shortcut asks for the sheet. Loading
    // is checked straight after show(), before the event loop can finish the listing.
    void showSheet() {
        recorder_->shortcutPressed();
        sheet_->show();
        EXPECT_TRUE(recorder_->loading()) << "each showing lists the displays and windows again";
        ASSERT_TRUE(test::waitFor([&] { return !recorder_->loading(); }));
    }
    // Searches the whole tree below the sheet and gives null when no child of type T, or derived
    // from it, has that name.
    template <typename T>
    T* find(const char* name) const {
        return sheet_->findChild<T*>(QString::fromUtf8(name));
    }
    // Asks whether the widget would be visible if the sheet were, so the result does not depend on
    // the sheet being on screen. A missing widget counts as not shown.
    bool shown(const char* name) const {
        QWidget* w = find<QWidget>(name);
        return w && w->isVisibleTo(sheet_.get());
    }

    test::TempFolder dir_{"cvl-sheet"};
    test::FakeDesktop desktop_;
    std::unique_ptr<ProjectStore> store_;
    std::unique_ptr<Recorder> recorder_;
    std::unique_ptr<RecordSheet> sheet_;
};

TEST_F(RecordSheetTest, RowsFollowTheKindAndKeepTheChoices) {
    // The kind and area are set before the sheet is shown, so its rows have to come from the
    // existing state and not from a click.
    recorder_->setKind(RecordKind::area);
    recorder_->setArea(ScreenRect{10, 10, 1279.9, 450.2});
    showSheet();
    EXPECT_EQ(sheet_->width(), RecordSheet::kWidth);
    // Opened with the area kind: display picker and area row at once, with the earlier area.
    EXPECT_TRUE(shown("displayPicker"));
    EXPECT_TRUE(shown("chooseArea"));
    EXPECT_FALSE(shown("windowPicker"));
    // Fractions are cut, not rounded: 1279.9 reads 1279.
    EXPECT_EQ(find<QLabel>("areaSize")->text(), QStringLiteral("1279 × 450 points"));
    EXPECT_TRUE(find<QAbstractButton>("recordKind-area")->isChecked());
    EXPECT_EQ(find<QComboBox>("displayPicker")->currentText(), QStringLiteral("Display (1920×1080)"));

    QTest::mouseClick(find<QAbstractButton>("recordKind-window"), Qt::LeftButton);
    EXPECT_EQ(recorder_->kind(), RecordKind::window);
    EXPECT_TRUE(shown("windowPicker"));
    EXPECT_FALSE(shown("displayPicker"));
    EXPECT_FALSE(shown("chooseArea"));
    EXPECT_EQ(find<QComboBox>("windowPicker")->currentText(), QStringLiteral("Editor: Editor"));
    // Changing the kind hides the display and area rows but must not clear what was chosen in
    // them; the way back to the area below relies on it.
    EXPECT_EQ(recorder_->displayID(), 77u);
    EXPECT_TRUE(recorder_->area());

    QTest::mouseClick(find<QAbstractButton>("recordKind-area"), Qt::LeftButton);
    EXPECT_TRUE(shown("chooseArea"));
    EXPECT_EQ(find<QLabel>("areaSize")->text(), QStringLiteral("1279 × 450 points"));

    QTest::mouseClick(find<QAbstractButton>("recordKind-display"), Qt::LeftButton);
    EXPECT_TRUE(shown("displayPicker"));
    EXPECT_FALSE(shown("chooseArea"));
}

TEST_F(RecordSheetTest, TheNoteNamesOnlyTheWaysToStopThatThisDesktopHas) {
    const std::string pointer =
        "The real pointer is left out of the recording; the editor draws a smooth one and zooms in where you click. ";
    struct Case {
        StopWays ways;
        const char* stop;
    };
    // The first flag is the tray icon, the second the shortcut. The window is named whenever the
    // tray icon is missing: {false, true} gives the shortcut and the window, {false, false} the
    // window alone.
    const Case cases[] = {
        {{true, true}, "Stop from the tray icon or with Ctrl+Alt+Super+R."},
        {{false, true}, "Stop with Ctrl+Alt+Super+R or from Corvella's window."},
        {{true, false}, "Stop from the tray icon."},
        {{false, false}, "Stop from Corvella's window."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop);
        // The label has to follow the setter at once; the sheet is not shown and no event loop
        // runs in between.
        recorder_->setStopWays(c.ways);
        EXPECT_EQ(find<QLabel>("note")->text().toStdString(), pointer + c.stop);
    }
}

TEST_F(RecordSheetTest, KindPickerIsOneSegmentedControlWithTheChoiceInTheAccent) {
    showSheet();
    const QColor accent = Brand::accentColor();
    const auto filledWithAccent = [&](const char* name) {
        auto* b = find<QAbstractButton>(name);
        const QImage picture = b->grab().toImage();
        // Beside the text, inside the outline.
        const QColor c = picture.pixelColor(picture.width() / 2, 3);
        return std::abs(c.red() - accent.red()) <= 3 && std::abs(c.green() - accent.green()) <= 3 &&
               std::abs(c.blue() - accent.blue()) <= 3;
    };
    // The order must match the values of RecordKind, because the loop compares the index with
    // int(kind).
    const char* names[] = {"recordKind-display", "recordKind-window", "recordKind-area"};
    for (RecordKind kind : kAllRecordKinds) {
        recorder_->setKind(kind);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(filledWithAccent(names[i]), i == int(kind)) << names[i] << " with " << rawValue(kind);
    }
    // The segments touch: one control, not three buttons.
    for (int i = 0; i + 1 < 3; ++i) {
        const QRect a = find<QWidget>(names[i])->geometry();
        const QRect b = find<QWidget>(names[i + 1])->geometry();
        // QRect::right() is left + width - 1, so a segment at 0 with width 100 has right 99 and
        // its neighbour must begin at 100.
        EXPECT_EQ(a.right() + 1, b.left()) << names[i];
        EXPECT_EQ(a.top(), b.top()) << names[i];
    }
}

// The sheet's check boxes draw their check marks in the accent colour, as the editor's do.
TEST_F(RecordSheetTest, CheckMarksAreInTheAccent) {
    showSheet();
    const QColor accent = Brand::accentColor();
    for (const char* name : {"microphoneToggle", "systemSoundToggle", "webcamToggle"}) {
        auto* box = find<QCheckBox>(name);
        box->setChecked(true);
        const QImage picture = box->grab().toImage();
        // Matching pixels are counted over the whole box, as the place and shape of the mark
        // depend on the style.
        int tinted = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x) {
                // The style may shade the mark (Fusion darkens it a little): the accent's hue, as
                // saturated.
                const QColor c = picture.pixelColor(x, y);
                // Each comparison adds 0 or 1. Qt gives greys the hue -1, which is close to red's
                // 0, so the saturation test is needed to keep text and outline out of the count.
                tinted += std::abs(c.hsvHue() - accent.hsvHue()) <= 6 && c.hsvSaturation() > accent.hsvSaturation() - 40;
            }
        EXPECT_GT(tinted, 3) << name;
    }
}

TEST_F(RecordSheetTest, TogglesAndCountdownWriteTheOptions) {
    showSheet();
    EXPECT_EQ(find<QCheckBox>("systemSoundToggle")->text(), QStringLiteral("Sound from the computer"));
    // Each click flips one option: the microphone goes off and the webcam on, while the computer's
    // sound is left alone and has to stay on.
    find<QCheckBox>("microphoneToggle")->click();
    find<QCheckBox>("webcamToggle")->click();
    auto* countdown = find<QComboBox>("countdownPicker");
    EXPECT_EQ(countdown->currentText(), QStringLiteral("None"));
    EXPECT_LE(countdown->maximumWidth(), 260);
    countdown->setCurrentIndex(2);
    // Qt sends activated() only for a choice made by the user, so setCurrentIndex() alone does not
    // and the test sends it by hand. Index 2 is the entry for 5 seconds.
    emit countdown->activated(2);
    const RecordOptions o = recorder_->options();
    EXPECT_FALSE(o.microphone);
    EXPECT_TRUE(o.systemAudio);
    EXPECT_TRUE(o.webcam);
    EXPECT_EQ(o.countdown, 5);
}

TEST_F(RecordSheetTest, ChooseAreaAndStartNeedAChosenDisplay) {
    // Emptied before the listing, so that no display can be chosen. The area is large enough,
    // which leaves the missing display as the reason why both buttons are off.
    desktop_.content.displays.clear();
    recorder_->setKind(RecordKind::area);
    recorder_->setArea(ScreenRect{0, 0, 100, 100});
    showSheet();
    EXPECT_EQ(find<QComboBox>("displayPicker")->count(), 0);
    EXPECT_FALSE(find<QPushButton>("chooseArea")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("startRecording")->isEnabled());
    QTest::keyClick(sheet_.get(), Qt::Key_Return);
    EXPECT_EQ(test::entries(store_->root()), 0u) << "Return does nothing while Start is disabled";

    desktop_.content = test::fakeContent();
    QTest::mouseClick(find<QPushButton>("tryAgain"), Qt::LeftButton);
    EXPECT_TRUE(test::waitFor([&] { return find<QPushButton>("chooseArea")->isEnabled(); }));
    EXPECT_TRUE(find<QPushButton>("startRecording")->isEnabled());
    // 39 is one short of the smallest side allowed, so Start goes off although a display is chosen
    // again.
    recorder_->setArea(ScreenRect{0, 0, 39, 100});
    EXPECT_FALSE(find<QPushButton>("startRecording")->isEnabled());

    // The fake desktop hands this out as the user's drag. The answer comes through the recorder's
    // task, so the label is waited for.
    desktop_.picked = ScreenRect{5, 6, 300, 200};
    QTest::mouseClick(find<QPushButton>("chooseArea"), Qt::LeftButton);
    EXPECT_TRUE(test::waitFor([&] { return find<QLabel>("areaSize")->text() == QStringLiteral("300 × 200 points"); }));
    EXPECT_TRUE(find<QPushButton>("startRecording")->isEnabled());
}

TEST_F(RecordSheetTest, MessageBlockCarriesBothButtonsForAnyMessage) {
    showSheet();
    EXPECT_FALSE(shown("message"));
    // Set directly, with no failure behind it: the block and its two buttons depend only on there
    // being a message.
    recorder_->setMessage(QStringLiteral("The recording could not start: the display went away."));
    EXPECT_TRUE(shown("message"));
    EXPECT_EQ(find<QLabel>("message")->text(), recorder_->message());
    EXPECT_EQ(find<QLabel>("message")->palette().color(QPalette::WindowText), Brand::cutColor());
    EXPECT_TRUE(shown("openPrivacySettings"));
    EXPECT_TRUE(shown("tryAgain"));
    QTest::mouseClick(find<QPushButton>("openPrivacySettings"), Qt::LeftButton);
    EXPECT_EQ(desktop_.privacyOpened, 1);

    // While listing again, the loading row shows above the message, which stays until cleared.
    desktop_.listingFails = true;
    QTest::mouseClick(find<QPushButton>("tryAgain"), Qt::LeftButton);
    EXPECT_TRUE(shown("loading"));
    EXPECT_TRUE(shown("message"));
    EXPECT_TRUE(test::waitFor([&] { return !recorder_->loading(); }));
    EXPECT_FALSE(shown("loading"));
    // The failed listing has put its own message in place of the earlier one.
    EXPECT_TRUE(find<QLabel>("message")->text().startsWith(QStringLiteral("Corvella cannot list")));
}

TEST_F(RecordSheetTest, EscapeClosesAndChangesNoChoice) {
    recorder_->setKind(RecordKind::window);
    showSheet();
    ASSERT_TRUE(recorder_->showSheet());
    const auto before = recorder_->options();
    QTest::keyClick(sheet_.get(), Qt::Key_Escape);
    EXPECT_FALSE(sheet_->isVisible());
    // The recorder's flag has to fall together with the window, or it would still say that the
    // sheet is wanted.
    EXPECT_FALSE(recorder_->showSheet());
    EXPECT_EQ(recorder_->kind(), RecordKind::window);
    EXPECT_EQ(recorder_->options(), before);
    EXPECT_EQ(test::entries(store_->root()), 0u);
}

TEST_F(RecordSheetTest, ReturnStartsTheRecordingAndTheSheetCloses) {
    showSheet();
    ASSERT_TRUE(find<QPushButton>("startRecording")->isEnabled());
    // A dialog presses its default button on Return, which is what the key click below relies on.
    EXPECT_TRUE(find<QPushButton>("startRecording")->isDefault());
    QTest::keyClick(sheet_.get(), Qt::Key_Return);
    ASSERT_TRUE(test::waitFor([&] { return recorder_->phase().isRecording(); }));
    EXPECT_FALSE(recorder_->showSheet());
    EXPECT_FALSE(sheet_->isVisible());
}

}  // namespace
}  // namespace cvl
