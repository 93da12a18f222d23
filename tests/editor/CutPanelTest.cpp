// The cut tab: trims, marks, cutting out and speeding up a marked section, undoing each, and the
// sound toggle.

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include "editor/EditorFixture.h"

namespace cvl {
namespace {

// These tests drive the cut tab the way a user does: move the playhead through the model, press
// buttons by name, then compare the button and label texts with the project's edit settings. A
// test begins with openCut, which saves a project, opens an editor on it and shows the tab. That
// order matters because the lookups see only widgets that are visible in the open editor. Checking
// both the texts and the model shows that a press reached the project and that the panel followed
// it.
class CutPanelTest : public test::EditorFixture {
protected:
    void SetUp() override { EditorFixture::SetUp(); }
    void openCut(const test::EditorProject& spec = {}) {
        open(makeProject(spec));
        showTab("cut");
    }
    // Tries a button first, then a label, so one call reads either kind. The placeholder makes a
    // hidden or absent widget fail a comparison with a readable message instead of crashing.
    QString text(const char* name) {
        if (auto* b = find<QAbstractButton>(name)) return b->text();
        if (auto* l = find<QLabel>(name)) return l->text();
        return "<missing>";
    }
    bool enabled(const char* name) { return find<QAbstractButton>(name)->isEnabled(); }
};

TEST_F(CutPanelTest, FreshRecordingShowsFullLengthAndNothingMarked) {
    openCut();
    EXPECT_EQ(text("kept"), "Kept: 0:00.0 \u2013 0:04.0");
    EXPECT_EQ(text("mark-in"), "Mark start \u2013");
    EXPECT_EQ(text("mark-out"), "Mark end \u2013");
    for (const char* b : {"cut-selection", "speed-2", "speed-4", "speed-8"}) EXPECT_FALSE(enabled(b)) << b;
    EXPECT_EQ(text("speed-4"), "4\u00d7");
    // A null result covers both an absent list and a hidden one, since find skips invisible
    // widgets.
    EXPECT_EQ(find("cuts"), nullptr);
    EXPECT_EQ(find("speeds"), nullptr);
    EXPECT_TRUE(find<QCheckBox>("include-audio")->isEnabled());
}

TEST_F(CutPanelTest, TrimsAtThePlayheadAndResets) {
    openCut();
    model().seek(1);
    press("trim-start");
    model().seek(3.5);
    press("trim-end");
    EXPECT_EQ(text("kept"), "Kept: 0:01.0 \u2013 0:03.5");
    EXPECT_EQ(model().project().edit.trimEnd, 3.5);
    press("trim-reset");
    EXPECT_EQ(text("kept"), "Kept: 0:00.0 \u2013 0:04.0");
    // With no end trim the optional is empty, rather than holding the full length of 4.
    EXPECT_FALSE(model().project().edit.trimEnd);
}

TEST_F(CutPanelTest, MarkedSectionIsCutAndPutBack) {
    openCut();
    model().seek(1);
    press("mark-in");
    model().seek(1.04);
    press("mark-out");
    EXPECT_FALSE(enabled("cut-selection"));  // less than 0.05 s apart
    model().seek(3);
    // A second press replaces the end mark, so the section grows from 0.04 s to 2 s and the
    // buttons come on.
    press("mark-out");
    EXPECT_EQ(text("mark-in"), "Mark start 0:01.0");
    EXPECT_EQ(text("mark-out"), "Mark end 0:03.0");
    for (const char* b : {"cut-selection", "speed-2", "speed-4", "speed-8"}) EXPECT_TRUE(enabled(b)) << b;
    press("cut-selection");
    ASSERT_EQ(model().project().edit.cuts.size(), 1u);
    EXPECT_EQ(text("mark-in"), "Mark start \u2013");
    EXPECT_EQ(text("mark-out"), "Mark end \u2013");
    ASSERT_NE(find("cuts"), nullptr);
    QCoreApplication::processEvents();  // a row removed by its own button goes at the next turn
    press("Put this part back");
    EXPECT_TRUE(model().project().edit.cuts.empty());
    EXPECT_EQ(find("cuts"), nullptr);
}

TEST_F(CutPanelTest, MarkedSectionIsSpedUp) {
    openCut();
    model().seek(3.5);
    press("mark-in");  // marks in either order
    model().seek(1);
    press("mark-out");
    press("speed-4");
    const auto& speeds = model().project().edit.speeds;
    ASSERT_EQ(speeds.size(), 1u);
    EXPECT_DOUBLE_EQ(speeds[0].factor, 4);
    // Applying a speed uses up the marks, as cutting does.
    EXPECT_FALSE(model().markIn());
    QLabel* row = nullptr;
    // The list has other labels too, so the row is picked out by its closing multiplication sign.
    // Its text then shows the marks in time order, although they were set at 3.5 and then 1.
    for (QLabel* l : find("speeds")->findChildren<QLabel*>())
        if (l->text().endsWith("\u00d7")) row = l;
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->text(), "0:01.0 \u2013 0:03.5  4\u00d7");
    press("Normal speed again");
    EXPECT_TRUE(model().project().edit.speeds.empty());
}

TEST_F(CutPanelTest, SoundToggleAndSilentRecording) {
    openCut();
    press("include-audio");
    EXPECT_FALSE(model().project().edit.includeAudio);
    EXPECT_EQ(labelled<QLabel>("This recording has no sound."), nullptr);

    // Closes the first editor before the second project is made, so two editors never share the
    // store.
    view_.reset();
    openCut({.sound = false});
    auto* sound = find<QCheckBox>("include-audio");
    EXPECT_FALSE(sound->isEnabled());
    EXPECT_TRUE(sound->isChecked());  // its stored value
    bool note = false;
    // The note counts only if it can be seen in the editor, not merely if the label exists.
    for (QLabel* l : view_->findChildren<QLabel*>())
        note |= l->isVisibleTo(view_.get()) && l->text() == "This recording has no sound.";
    EXPECT_TRUE(note);
}

}  // namespace
}  // namespace cvl
