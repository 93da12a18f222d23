// The look and pointer tabs: presets, a solid colour and a picture chosen in their dialogs, the
// frame sliders, the webcam section and the pointer options.

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>

#include <fstream>

#include "editor/EditorFixture.h"
#include "editor/LabeledSlider.h"
#include "editor/LookPanel.h"

namespace cvl {
namespace {

// Drives the look and cursor tabs through their real widgets and checks that the edit in the model
// and the state on screen agree. Each test opens a generated project, shows one tab, finds
// controls by object name, operates them, and then reads the model's edit, slider captions or
// label texts. The project has to be open and its tab shown before any lookup, because the helpers
// search inside `view_`. Two tests go on to a second project and reset `view_` first, so that
// lookups meet only the new project's widgets.
class LookPanelTest : public test::EditorFixture {
protected:
    LookPanel* look() { return view_->findChild<LookPanel*>("look-panel"); }
    QString sliderText(const char* id) {
        // The slider is the named object, while its caption belongs to the LabeledSlider around
        // it. The cast is unchecked, so the id must name an existing slider whose direct parent is
        // a LabeledSlider.
        return static_cast<LabeledSlider*>(find<QSlider>(id)->parentWidget())->valueLabel()->text();
    }
    bool visibleText(const QString& text) {
        // Visibility is asked relative to the view, so the answer does not depend on the view
        // itself being on screen. The label's whole text has to match; a part of it is not enough.
        for (QLabel* l : view_->findChildren<QLabel*>())
            if (l->isVisibleTo(view_.get()) && l->text() == text) return true;
        return false;
    }
};

TEST_F(LookPanelTest, PresetsOutlineTheChosenOne) {
    open(makeProject());
    showTab("look");
    // Looks the swatch up afresh at each call, so the checks after a press read the current
    // widget.
    auto swatch = [&](int i) { return find<QAbstractButton>(QString("gradient-%1").arg(i)); };
    ASSERT_NE(swatch(7), nullptr);
    EXPECT_TRUE(swatch(0)->isChecked());
    EXPECT_EQ(swatch(0)->accessibleName(), "Ocean");
    EXPECT_FALSE(visibleText("Picture in use"));
    press("gradient-3");
    EXPECT_EQ(model().project().edit.background, Background::gradient(3));
    // Exactly one of the eight may be checked: choosing gradient 3 must also release gradient 0,
    // which was checked on opening.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(swatch(i)->isChecked(), i == 3) << i;
    EXPECT_EQ(sliderText("padding"), "7%");
    EXPECT_EQ(sliderText("corners"), "2%");
    EXPECT_EQ(sliderText("shadow"), "60%");
}

// At the main window's smallest size the swatches stand in rows as wide as the column allows,
// each face a full 40 high, and the tab scrolls no further than its last row (plus the
// inspector's row spacing and bottom padding).
TEST_F(LookPanelTest, SwatchGridTakesTheHeightItDraws) {
    open(makeProject({.webcam = true}));
    showTab("look");
    auto* scroll = find<QScrollArea>("inspector-scroll");
    ASSERT_NE(scroll, nullptr);
    QWidget* content = scroll->widget();
    QWidget* last = find<QSlider>("Bubble size");
    ASSERT_NE(last, nullptr);
    // Measured in the content's coordinates, so the scroll position does not matter, and
    // recomputed at each poll below while the layout settles.
    const auto lastBottom = [&] { return last->mapTo(content, QPoint(0, last->height())).y(); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return content->height() - lastBottom() <= 20 + 14 + 8; }, 2000))
        << "content " << content->height() << " ends " << content->height() - lastBottom() << " below its last row";
    // The scroll range plus the viewport height is the lowest point that can be brought into view.
    // The wait above limits the space under the last row from one side; this makes sure that the
    // row can still be reached.
    EXPECT_GT(scroll->verticalScrollBar()->maximum() + scroll->viewport()->height(), lastBottom());

    // Despite the variable names these are swatches 1 and 7, counted from 0. Swatch 7 is the last
    // one, so the distance between the two also shows the number of rows: 40 high plus a gap of 8
    // gives 48 for two rows, where a third row would give 96.
    QAbstractButton* first = find<QAbstractButton>("gradient-1");
    QAbstractButton* eighth = find<QAbstractButton>("gradient-7");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(eighth, nullptr);
    EXPECT_EQ(first->height(), 40);
    // Two rows at the column's width, 8 apart.
    EXPECT_EQ(eighth->mapTo(content, QPoint(0, 0)).y() - first->mapTo(content, QPoint(0, 0)).y(), 48);
    // The face reaches the swatch's top and bottom rows of pixels: the column's wash shows
    // one pixel outside it, the gradient one pixel inside.
    scroll->ensureWidgetVisible(first);
    // The grab and the mapped points both have to come after the scrolling, since they depend on
    // where the swatch then stands in the view.
    const QImage shot = view_->grab().toImage();
    const QPoint top = first->mapTo(view_.get(), QPoint(first->width() / 2, 0));
    // The last row of pixels is height - 1, which is 39 for a face 40 high; one further down is
    // already outside.
    const QPoint bottom = first->mapTo(view_.get(), QPoint(first->width() / 2, first->height() - 1));
    EXPECT_NE(shot.pixel(top), shot.pixel(top - QPoint(0, 1)));
    EXPECT_NE(shot.pixel(bottom), shot.pixel(bottom + QPoint(0, 1)));
}

TEST_F(LookPanelTest, SolidColourIsChosenInItsDialogWithFullOpacity) {
    open(makeProject());
    showTab("look");
    press("solid-colour");
    QColorDialog* dialog = look()->colourChooser();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->currentColor().rgb(), LookPanel::defaultWellColour().rgb());
    // The half opacity is deliberate input: the stored colour must still come out with alpha 1.
    dialog->setCurrentColor(QColor::fromRgbF(0.2f, 0.4f, 0.6f, 0.5f));
    static_cast<QDialog*>(dialog)->accept();
    const auto* solid = model().project().edit.background.asSolid();
    ASSERT_NE(solid, nullptr);
    // Half a step of an 8-bit channel is 1/510, about 0.00196, so this tolerance accepts a channel
    // rounded to eight bits and little more.
    EXPECT_NEAR(solid->colour.r, 0.2, 0.002);
    EXPECT_NEAR(solid->colour.g, 0.4, 0.002);
    EXPECT_NEAR(solid->colour.b, 0.6, 0.002);
    EXPECT_EQ(solid->colour.a, 1.0);
    // A solid background leaves no gradient swatch checked.
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(find<QAbstractButton>(QString("gradient-%1").arg(i))->isChecked());
}

TEST_F(LookPanelTest, PictureIsCopiedIntoTheProjectAndUsed) {
    open(makeProject());
    showTab("look");
    const auto picture = root_.path() / "backdrop";  // no extension: kept as a png name
    QImage image(64, 36, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    // The format is named because the path has no suffix from which QImage could infer it.
    ASSERT_TRUE(image.save(QString::fromStdString(picture.string()), "PNG"));
    press("use-picture");
    QFileDialog* dialog = look()->pictureChooser();
    ASSERT_NE(dialog, nullptr);
    dialog->selectFile(QString::fromStdString(picture.string()));
    // QFileDialog makes accept() protected, while QDialog has it public. The call through the base
    // is virtual, so the file dialog's own handling still runs.
    static_cast<QDialog*>(dialog)->accept();
    const auto* chosen = model().project().edit.background.asImage();
    ASSERT_NE(chosen, nullptr);
    // Only the prefix and the suffix are fixed here; the part between them is free to change.
    EXPECT_TRUE(chosen->fileName.starts_with("background-"));
    EXPECT_TRUE(chosen->fileName.ends_with(".png"));
    EXPECT_TRUE(std::filesystem::exists(model().folder() / chosen->fileName));
    EXPECT_TRUE(visibleText("Picture in use"));
    // The colour well shows the default colour while a picture is the background.
    EXPECT_EQ(find("solid-colour")->property("colour").value<QColor>().toRgb(), LookPanel::defaultWellColour().toRgb());
}

TEST_F(LookPanelTest, ShapeAndSlidersWriteTheEdit) {
    open(makeProject());
    showTab("look");
    QWidget* aspect = find("aspect");
    ASSERT_NE(aspect, nullptr);
    // The button is found by its caption. If none reads 1:1, nothing is clicked and the check
    // after the loop fails.
    for (QAbstractButton* b : aspect->findChildren<QAbstractButton*>())
        if (b->text() == "1:1") QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(model().project().edit.aspect, AspectChoice::square);
    // Sliders count whole steps from 0 to LabeledSlider::steps. A quarter of the travel is 0.25
    // for the shadow, but the padding below reaches just 0.25 at full travel, so each slider has
    // its own range.
    find<QSlider>("shadow")->setValue(LabeledSlider::steps / 4);
    EXPECT_DOUBLE_EQ(model().project().edit.shadow, 0.25);
    EXPECT_EQ(sliderText("shadow"), "25%");
    find<QSlider>("padding")->setValue(LabeledSlider::steps);
    EXPECT_DOUBLE_EQ(model().project().edit.padding, 0.25);
}

TEST_F(LookPanelTest, WebcamSectionOnlyWithAWebcam) {
    open(makeProject());
    showTab("look");
    EXPECT_EQ(find("show-webcam"), nullptr);
    view_.reset();
    open(makeProject({.webcam = true}));
    showTab("look");
    ASSERT_NE(find("show-webcam"), nullptr);
    EXPECT_TRUE(find("webcam-corner")->isEnabled());
    EXPECT_EQ(sliderText("Bubble size"), "24%");
    press("show-webcam");
    EXPECT_FALSE(model().project().edit.showWebcam);
    EXPECT_FALSE(find("webcam-corner")->isEnabled());
    EXPECT_FALSE(find("Bubble size")->isEnabled());
    EXPECT_NE(find("webcam-corner"), nullptr);  // disabled, still shown
    // The webcam is switched on again first, because the corner box is disabled while it is
    // hidden.
    press("show-webcam");
    auto* corner = find<QComboBox>("webcam-corner");
    corner->setCurrentIndex(0);
    // QComboBox emits activated only when a user picks an entry, not on setCurrentIndex, so the
    // test emits it itself.
    emit corner->activated(0);
    EXPECT_EQ(model().project().edit.webcamCorner, Corner::topLeft);
}

TEST_F(LookPanelTest, PointerPanelForRecordingsAndImports) {
    open(makeProject({.keys = 3}));
    showTab("cursor");
    EXPECT_NE(find("show-cursor"), nullptr);
    EXPECT_EQ(sliderText("cursor-size"), "1.5\u00d7");
    EXPECT_EQ(sliderText("cursor-smoothing"), "60%");
    EXPECT_TRUE(visibleText("3 key presses were logged (only their times, never which keys)."));
    EXPECT_TRUE(find("click-ripple")->isEnabled());
    press("show-cursor");
    EXPECT_FALSE(model().project().edit.showCursor);
    EXPECT_FALSE(find("cursor-size")->isEnabled());
    EXPECT_FALSE(find("cursor-smoothing")->isEnabled());
    EXPECT_FALSE(find("click-ripple")->isEnabled());
    press("show-cursor");
    // Half the travel gives 1.8, not the 1.5 shown on opening, so the default does not sit in the
    // middle of the range.
    find<QSlider>("cursor-size")->setValue(LabeledSlider::steps / 2);
    EXPECT_DOUBLE_EQ(model().project().edit.cursorSize, 1.8);
    press("click-ripple");
    EXPECT_FALSE(model().project().edit.clickRipple);

    view_.reset();
    open(makeProject({.imported = true}));
    showTab("cursor");
    EXPECT_TRUE(
        visibleText("This video has no pointer data, so no smooth pointer is drawn. (Pointer data is "
                    "recorded by Corvella's recorder. An imported video keeps whatever it already shows.)"));
    EXPECT_EQ(find("show-cursor"), nullptr);
    EXPECT_EQ(find("cursor-size"), nullptr);
    // For an import the pointer controls are absent altogether, while the ripple box is still
    // there but disabled.
    EXPECT_FALSE(find("click-ripple")->isEnabled());
    EXPECT_EQ(find("key-presses"), nullptr);
}

}  // namespace
}  // namespace cvl
