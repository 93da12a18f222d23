// The zoom tab: texts for recorded and imported videos, the buttons that make zooms, the list and
// the editor of the selected zoom with its sliders written through the model.

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>

#include "editor/EditorFixture.h"
#include "editor/LabeledSlider.h"

namespace cvl {
namespace {

// Drives the zoom panel as a user would: each test opens a project, presses buttons or moves
// sliders found by id, then checks both the model and the widgets that the panel now shows. The
// checks run in both directions, since edits in the panel must reach the model's project and
// selection, and changes to the model must show up in the panel. Within a test the steps build on
// each other, so later expectations rest on values that earlier slides left behind.
class ZoomPanelTest : public test::EditorFixture {
protected:
    // Moves a slider as the user does: the slider's own value change, emitted as when dragged.
    void slide(const QString& id, double fraction) {
        // The assertion below leaves only this helper when the slider is missing; the calling test
        // goes on.
        auto* slider = find<QSlider>(id);
        ASSERT_NE(slider, nullptr) << id.toStdString();
        // The fraction is cut down to a whole step. Qt emits nothing when the value stays the
        // same, so a slide to the current position writes nothing to the model.
        slider->setValue(int(fraction * LabeledSlider::steps));
    }
    // Without a selection this gives a default segment, so a lost selection shows up as wrong
    // values instead of a crash.
    ZoomSegment selected() { return model().selected().value_or(ZoomSegment{}); }
};

TEST_F(ZoomPanelTest, RecordedProjectMakesZoomsFromClicks) {
    open(makeProject());
    bool explains = false;
    for (QLabel* l : view_->findChildren<QLabel*>())
        explains |= l->isVisibleTo(view_.get()) && l->text().startsWith(
                                                       "Zooms are made from your clicks: clicks close "
                                                       "together share one zoom, and the view follows "
                                                       "the pointer smoothly.");
    EXPECT_TRUE(explains);
    EXPECT_EQ(find("mark-tap"), nullptr);
    auto* autoZoom = find<QPushButton>("auto-zoom");
    ASSERT_NE(autoZoom, nullptr);
    EXPECT_EQ(autoZoom->text(), "Auto zoom from clicks");
    EXPECT_TRUE(autoZoom->isEnabled());
    EXPECT_EQ(find("zoom-row"), nullptr);
    press("auto-zoom");
    const auto zooms = model().project().edit.zooms;
    ASSERT_FALSE(zooms.empty());
    EXPECT_EQ(view_->findChildren<QAbstractButton*>("zoom-row").size(), zooms.size());
    // Making zooms from clicks selects none of them, so no editor opens; adding one by hand below
    // does select it.
    EXPECT_EQ(find("zoom-editor"), nullptr);

    model().seek(1);
    press("add-zoom");
    ASSERT_TRUE(model().selected());
    EXPECT_FALSE(selected().isAuto);
    EXPECT_NE(find("zoom-editor"), nullptr);
}

TEST_F(ZoomPanelTest, ImportedProjectMarksTaps) {
    open(makeProject({.imported = true}));
    // This label and the button below are looked up once and used again after the project changes,
    // so the panel has to update them in place, not rebuild them.
    auto* count = find<QLabel>("tap-count");
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->text(), "0 taps marked");
    EXPECT_EQ(find("clear-taps"), nullptr);
    EXPECT_EQ(find<QPushButton>("auto-zoom")->text(), "Zoom from taps");
    EXPECT_FALSE(find<QPushButton>("auto-zoom")->isEnabled());
    EXPECT_EQ(find<QCheckBox>("mark-tap")->text(), "Mark taps on the preview");
    QWidget* buttons = find("auto-zoom");
    const auto buttonsAt = [&] { return buttons->mapTo(view_.get(), QPoint(0, 0)).y(); };
    QTest::qWait(20);  // the panel's layout settles
    const int before = buttonsAt();

    Project p = model().project();
    for (double t : {0.5, 2.5}) p.meta.clicks.push_back({UUID::random(), t, 0.4, 0.4, false});
    model().setProject(p);
    EXPECT_EQ(count->text(), "2 taps marked");
    // "Clear taps" comes without moving the rows below it.
    QTest::qWait(20);
    EXPECT_NE(find("clear-taps"), nullptr);
    EXPECT_EQ(buttonsAt(), before);
    model().addZoomHere();  // a manual zoom survives clearing the taps
    press("auto-zoom");
    const auto zoomsBefore = model().project().edit.zooms.size();
    // At least the manual zoom and one made from the taps. The equal count after clearing shows
    // that zooms already made from taps stay as well.
    EXPECT_GE(zoomsBefore, 2u);
    press("clear-taps");
    EXPECT_TRUE(model().project().meta.clicks.empty());
    EXPECT_EQ(model().project().edit.zooms.size(), zoomsBefore);
    EXPECT_EQ(count->text(), "0 taps marked");
}

TEST_F(ZoomPanelTest, RowSelectsAndSeeks) {
    open(makeProject());
    press("auto-zoom");
    const auto zooms = model().project().edit.zooms;
    ASSERT_GE(zooms.size(), 1u);
    auto rows = view_->findChildren<QAbstractButton*>("zoom-row");
    QTest::mouseClick(rows.back(), Qt::LeftButton, {}, QPoint(3, 3));  // the padding takes the press too
    // Rows stand in the order of the project's zooms, so the last row belongs to the last zoom.
    EXPECT_EQ(model().selectedZoom(), zooms.back().id);
    EXPECT_DOUBLE_EQ(model().time(), zooms.back().start);
    EXPECT_NE(find("zoom-editor"), nullptr);
}

TEST_F(ZoomPanelTest, EditorWritesClampedValuesAndMakesTheZoomManual) {
    open(makeProject());
    press("auto-zoom");
    // A copy from before the edits: it keeps the original flag and the id that the deletion check
    // at the end compares.
    const ZoomSegment first = model().project().edit.zooms.at(0);
    model().setSelectedZoom(first.id);
    ASSERT_TRUE(first.isAuto);

    slide("zoom-scale", 1.0);  // the slider's upper end, 4.0
    EXPECT_DOUBLE_EQ(selected().scale, 4.0);
    EXPECT_FALSE(selected().isAuto);

    // Starts past the end pushes the end 0.2 s after the start; the start stops 0.2 s before the
    // recording's end.
    slide("zoom-start", 1.0);
    EXPECT_DOUBLE_EQ(selected().start, 3.8);
    EXPECT_DOUBLE_EQ(selected().end, 4.0);
    // A quarter of the 4 s recording is 1.0 s. The end slide and the jump to the start further
    // down rely on this value.
    slide("zoom-start", 0.25);
    EXPECT_DOUBLE_EQ(selected().start, 1.0);
    slide("zoom-end", 0.0);  // ends cannot come before start + 0.2
    EXPECT_DOUBLE_EQ(selected().end, 1.2);

    // With pointer data the aim sliders show only while the zoom does not follow it.
    auto* follow = find<QCheckBox>("zoom-follow");
    ASSERT_NE(follow, nullptr);
    EXPECT_TRUE(follow->isEnabled());
    // The press toggles the box, so it is pressed only when unchecked, to begin from a known
    // state.
    if (!follow->isChecked()) press("zoom-follow");
    EXPECT_TRUE(selected().follow);
    EXPECT_EQ(labelled<QSlider>("Aim left\u2013right"), nullptr);
    press("zoom-follow");
    EXPECT_FALSE(selected().follow);
    ASSERT_NE(find<QSlider>("Aim left\u2013right"), nullptr);
    slide("Aim top\u2013bottom", 0.3);
    EXPECT_NEAR(selected().focus.y, 0.3, 1e-9);

    // Moves the playhead away from the zoom's start so that the button has a visible effect.
    model().seek(0);
    press("zoom-go-start");
    EXPECT_DOUBLE_EQ(model().time(), 1.0);
    press("delete-zoom");
    EXPECT_FALSE(model().selectedZoom());
    EXPECT_EQ(find("zoom-editor"), nullptr);
    for (const ZoomSegment& z : model().project().edit.zooms) EXPECT_NE(z.id, first.id);
}

// An imported project has no pointer to follow, so the box is both cleared and disabled, and a new
// zoom is aimed by hand from the beginning.
TEST_F(ZoomPanelTest, WithoutPointerDataFollowIsOffAndAimIsShown) {
    open(makeProject({.imported = true}));
    model().seek(1);
    press("add-zoom");
    auto* follow = find<QCheckBox>("zoom-follow");
    ASSERT_NE(follow, nullptr);
    EXPECT_FALSE(follow->isChecked());
    EXPECT_FALSE(follow->isEnabled());
    EXPECT_NE(find<QSlider>("Aim left\u2013right"), nullptr);
    EXPECT_NE(find<QSlider>("Aim top\u2013bottom"), nullptr);
}

TEST_F(ZoomPanelTest, ScaleOutsideTheSliderRangeShowsItsOwnValue) {
    Project p = makeProject();
    ZoomSegment z;
    z.start = 1;
    z.end = 2;
    z.scale = 5.5;
    p.edit.zooms = {z};
    open(p);
    model().setSelectedZoom(z.id);
    auto* slider = find<QSlider>("zoom-scale");
    ASSERT_NE(slider, nullptr);
    // The handle rests at its upper end, 4.0, while the label shows the stored 5.5; showing a zoom
    // must not clamp it.
    EXPECT_EQ(slider->value(), LabeledSlider::steps);
    // The cast is unchecked and holds only while the slider's direct parent is its LabeledSlider.
    auto* box = static_cast<LabeledSlider*>(slider->parentWidget());
    EXPECT_EQ(box->valueLabel()->text(), "5.5\u00d7");
    slide("zoom-scale", 0.5);
    // Halfway along a range from 1.2 to 4.0: 1.2 + 0.5 × 2.8 = 2.6. Only moving the slider
    // replaces the value outside its range.
    EXPECT_DOUBLE_EQ(selected().scale, 2.6);
}

}  // namespace
}  // namespace cvl
