// The editor screen and its shared controls: transport, tabs, preview, the strip as a widget and
// the slider that every panel uses.

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QScrollArea>
#include <QSignalSpy>
#include <QSlider>
#include <QToolButton>

#include <functional>

#include "editor/EditorFixture.h"
#include "editor/LabeledSlider.h"
#include "editor/PlayerView.h"
#include "editor/PreviewArea.h"
#include "editor/TabBar.h"
#include "editor/TimelineStrip.h"
#include "editor/ValueText.h"

namespace cvl {
namespace {

using test::EditorFixture;

class EditorScreen : public EditorFixture {};

// Counts the layout requests a widget receives.
struct LayoutRequests : QObject {
    explicit LayoutRequests(QWidget* w) { w->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::LayoutRequest) ++count;
        return false;
    }
    int count = 0;
};

TEST_F(EditorScreen, TransportSeeksAndReadsOut) {
    open(makeProject());
    auto* position = find<QLabel>("position");
    auto* output = find<QLabel>("output-length");
    ASSERT_TRUE(position && output);
    EXPECT_EQ(position->text(), "0:00.0 / 0:04.0");
    EXPECT_EQ(output->text(), "Video 0:04.0");

    press("Forward 1 second");
    EXPECT_DOUBLE_EQ(model().time(), 1);
    model().seek(0.4);
    press("Back 1 second");  // asks for -0.6, which the model clamps
    EXPECT_DOUBLE_EQ(model().time(), 0);
    model().seek(3.5);
    press("Forward 1 second");
    EXPECT_DOUBLE_EQ(model().time(), 4);
    EXPECT_EQ(position->text(), "0:04.0 / 0:04.0");

    // The readouts change 30 times a second while playing; they keep their size, so the bar is
    // not laid out again for each new time.
    LayoutRequests requests(position->parentWidget());
    for (double t = 0.05; t < 4; t += 0.35) model().seek(t);
    // A layout request is a posted event: delivering what is posted shows whether any was asked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    EXPECT_EQ(requests.count, 0);
    EXPECT_EQ(position->text(), "0:03.9 / 0:04.0");

    Project p = model().project();
    p.edit.trimStart = 1;
    model().setProject(p);
    EXPECT_TRUE(QTest::qWaitFor([&] { return output->text() == "Video 0:03.0"; }, 10000))
        << output->text().toStdString();
}

TEST_F(EditorScreen, SpaceBarAndPlayButtonToggleAndRelabel) {
    open(makeProject());
    auto* play = find<QToolButton>("play");
    ASSERT_NE(play, nullptr);
    EXPECT_EQ(play->accessibleName(), "Play");
    QTest::keyClick(find<QWidget>("timeline"), Qt::Key_Space);
    EXPECT_TRUE(QTest::qWaitFor([&] { return model().playing(); }, 5000));
    EXPECT_EQ(play->accessibleName(), "Pause");
    QTest::keyClick(play, Qt::Key_Space);  // a focused button does not take the key for itself
    EXPECT_TRUE(QTest::qWaitFor([&] { return !model().playing(); }, 5000));
    EXPECT_EQ(play->accessibleName(), "Play");
    press("play");
    EXPECT_TRUE(QTest::qWaitFor([&] { return model().playing(); }, 5000));
    press("play");
    EXPECT_FALSE(model().playing());
}

TEST_F(EditorScreen, TabsSwitchTheInspector) {
    open(makeProject());
    const std::pair<const char*, InspectorTab> tabs[] = {{"look", InspectorTab::look},
                                                         {"cursor", InspectorTab::cursor},
                                                         {"cut", InspectorTab::cut},
                                                         {"export", InspectorTab::exportTab},
                                                         {"zoom", InspectorTab::zoom}};
    const char* panels[] = {"look-panel", "cursor-panel", "cut-panel", "export-panel", "zoom-panel"};
    for (std::size_t i = 0; i < std::size(tabs); ++i) {
        showTab(tabs[i].first);
        EXPECT_EQ(model().tab(), tabs[i].second);
        for (const char* panel : panels)
            EXPECT_EQ(find(panel) != nullptr, std::string(panel) == panels[i]) << tabs[i].first << " " << panel;
        for (InspectorTab t : allInspectorTabs) EXPECT_EQ(view_->tabs()->button(t)->isChecked(), t == tabs[i].second);
    }
    EXPECT_EQ(find<QAbstractButton>("tab-zoom")->accessibleName(), "Zoom");
    EXPECT_EQ(find<QAbstractButton>("tab-cursor")->accessibleName(), "Cursor");
}

// To assistive technology the tabs are page tabs of a page tab list, the shown one selected and
// none of them a check box; pressing one through its action shows it.
TEST_F(EditorScreen, TabsArePageTabsWithTheShownOneSelected) {
    open(makeProject());
    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(view_->tabs());
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->role(), QAccessible::PageTabList);
    ASSERT_EQ(bar->childCount(), 5);
    auto selectedTabs = [&] {
        std::vector<std::string> names;
        for (int i = 0; i < bar->childCount(); ++i) {
            QAccessibleInterface* tab = bar->child(i);
            EXPECT_EQ(tab->role(), QAccessible::PageTab) << i;
            EXPECT_FALSE(tab->state().checkable) << i;
            EXPECT_FALSE(tab->state().checked) << i;
            EXPECT_TRUE(tab->state().selectable) << i;
            if (tab->state().selected) names.push_back(tab->text(QAccessible::Name).toStdString());
        }
        return names;
    };
    EXPECT_EQ(selectedTabs(), std::vector<std::string>{"Zoom"});

    QAccessibleInterface* cut = QAccessible::queryAccessibleInterface(find<QAbstractButton>("tab-cut"));
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(bar->indexOfChild(cut), 3);
    EXPECT_EQ(cut->text(QAccessible::Name), "Cut");
    ASSERT_NE(cut->actionInterface(), nullptr);
    ASSERT_TRUE(cut->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    cut->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(model().tab(), InspectorTab::cut);
    EXPECT_EQ(selectedTabs(), std::vector<std::string>{"Cut"});

    // The model's own changes (a tap on a zoom block shows the zoom tab) move the selection too.
    model().setTab(InspectorTab::exportTab);
    EXPECT_EQ(selectedTabs(), std::vector<std::string>{"Export"});
}

// At the main window's smallest size every panel, with all its optional rows showing, fits the
// inspector's column: nothing is cut off at the column's right edge.
TEST_F(EditorScreen, EveryPanelFitsTheColumn) {
    for (const bool imported : {false, true}) {
        open(makeProject({.imported = imported}));
        if (imported) {
            model().setMarkingTaps(true);
            model().markTap(0.5, 0.5);
        }
        model().addZoomHere();
        model().setMarkIn(1);
        model().setMarkOut(2);
        auto* scroll = find<QScrollArea>("inspector-scroll");
        ASSERT_NE(scroll, nullptr);
        for (const char* tab : {"zoom", "look", "cursor", "cut", "export"}) {
            showTab(tab);
            // The panel's layout settles once the layout requests posted by showing it are
            // delivered (with those they post in turn).
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width())
                << tab << (imported ? " (imported)" : " (recorded)");
        }
    }
}

// Tab goes through the inspector in the order its rows show, also through rows made after the
// panel (zoom rows, cut rows); the scroll area around the panels is no stop of its own.
TEST_F(EditorScreen, TabFollowsTheRows) {
    open(makeProject());
    EXPECT_EQ(find("inspector-scroll")->focusPolicy(), Qt::NoFocus);
    // Where each widget stands in the focus chain, counted from the tab bar.
    const auto place = [&](QWidget* w) {
        int i = 0;
        QWidget* at = find("tab-zoom");
        for (; at != nullptr && at != w && i < 500; at = at->nextInFocusChain()) ++i;
        return at == w ? i : -1;
    };
    model().autoZoom();
    ASSERT_FALSE(model().project().edit.zooms.empty());
    model().setSelectedZoom(model().project().edit.zooms.front().id);
    QTest::qWait(20);
    QWidget* row = find("zoom-row");
    QWidget* scale = find<QSlider>("zoom-scale");
    ASSERT_NE(row, nullptr);
    ASSERT_NE(scale, nullptr);
    EXPECT_GE(place(row), 0);
    EXPECT_LT(place(row), place(scale));

    showTab("cut");
    model().setMarkIn(1);
    model().setMarkOut(2);
    press("cut-selection");
    QTest::qWait(20);
    QWidget* undo = labelled<QAbstractButton>("Put this part back");
    QWidget* sound = find("include-audio");
    ASSERT_NE(undo, nullptr);
    ASSERT_NE(sound, nullptr);
    EXPECT_GE(place(undo), 0);
    EXPECT_LT(place(undo), place(sound));
    EXPECT_LT(place(find("cut-selection")), place(undo));
}

TEST_F(EditorScreen, PreviewFollowsTheOutputShape) {
    open(makeProject());
    PlayerView* player = view_->preview()->player();
    const auto ratio = [&] { return double(player->width()) / player->height(); };
    EXPECT_NEAR(ratio(), 16.0 / 9, 0.02);
    for (auto [aspect, expected] : {std::pair{AspectChoice::square, 1.0}, std::pair{AspectChoice::tall, 9.0 / 16},
                                    std::pair{AspectChoice::classic, 4.0 / 3}}) {
        Project p = model().project();
        p.edit.aspect = aspect;
        model().setProject(p);
        EXPECT_NEAR(ratio(), expected, 0.02);
    }
    // Once the restyled frame is drawn, the picture fills the player exactly.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const QRectF picture = player->pictureRect();
            return std::abs(picture.width() - player->width()) < 1.5 &&
                   std::abs(picture.height() - player->height()) < 1.5;
        },
        10000));
}

// A real click on the preview of an imported video adds a click where the video shows under it.
TEST_F(EditorScreen, TapMarkingAddsAClickUnderThePointer) {
    open(makeProject({.imported = true}));
    QWidget* layer = view_->preview()->tapLayer();
    EXPECT_FALSE(layer->isVisible());
    press("mark-tap");
    ASSERT_TRUE(model().markingTaps());
    ASSERT_TRUE(layer->isVisible());
    EXPECT_NE(find("preview"), nullptr);
    QTest::mouseClick(layer, Qt::LeftButton, {}, QPoint(layer->width() / 2, layer->height() / 2));
    ASSERT_EQ(model().project().meta.clicks.size(), 1u);
    EXPECT_NEAR(model().project().meta.clicks[0].x, 0.5, 0.01);
    EXPECT_NEAR(model().project().meta.clicks[0].y, 0.5, 0.01);
    // On the padding around the video: nothing.
    QTest::mouseClick(layer, Qt::LeftButton, {}, QPoint(2, layer->height() / 2));
    EXPECT_EQ(model().project().meta.clicks.size(), 1u);
    EXPECT_EQ(find<QLabel>("tap-count")->text(), "1 tap marked");
}

TEST_F(EditorScreen, FailedPreviewShowsItsMessage) {
    open(makeProject({.missingMovie = true}), false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model().loadError().has_value(); }, 20000));
    QLabel* box = view_->preview()->errorBox();
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->text(), "The recording could not be read. The recording file is missing.");
    // Where there is room, the box is as wide as its text, not a fixed share of the preview.
    view_->resize(1920, 1080);
    QWidget* preview = view_->preview();
    ASSERT_TRUE(QTest::qWaitFor([&] { return preview->width() > 1400; }, 2000));
    const int text = box->fontMetrics().horizontalAdvance(box->text());
    EXPECT_LE(box->width(), text + 40);
    EXPECT_GE(box->width(), text);
    EXPECT_LT(box->height(), 2 * box->fontMetrics().lineSpacing() + 30);
    EXPECT_NEAR(box->geometry().center().x(), preview->width() / 2, 2);
}

TEST_F(EditorScreen, LeavingStopsTheModelAndSaves) {
    open(makeProject());
    Project p = model().project();
    p.edit.padding = 0.2;
    model().setProject(p);
    view_->hide();         // the owner hides the editor when another project is chosen
    store_->flushSaves();  // the store writes on its own thread
    ProjectStore reread(root_.path() / "Projects");
    EXPECT_DOUBLE_EQ(reread.project(p.id)->edit.padding, 0.2);
}

TEST_F(EditorScreen, StripScrubsAndSelectsZooms) {
    open(makeProject());
    model().autoZoom();
    auto* strip = static_cast<TimelineStrip*>(find("timeline"));
    ASSERT_NE(strip, nullptr);
    const int w = strip->width();
    QTest::mousePress(strip, Qt::LeftButton, {}, QPoint(w / 2, 10));
    EXPECT_NEAR(model().time(), 2, 4.0 / w);
    QTest::mouseMove(strip, QPoint(w / 4, 30));
    EXPECT_NEAR(model().time(), 1, 4.0 / w);
    QTest::mouseRelease(strip, Qt::LeftButton, {}, QPoint(w / 4, 30));

    showTab("cut");
    const ZoomSegment zoom = model().project().edit.zooms.at(0);
    QTest::mouseClick(strip, Qt::LeftButton, {}, QPoint(int(w * zoom.start / 4) + 4, 50));
    EXPECT_EQ(model().selectedZoom(), zoom.id);
    EXPECT_EQ(model().tab(), InspectorTab::zoom);
    EXPECT_DOUBLE_EQ(model().time(), zoom.start);
    QTest::keyClick(strip, Qt::Key_Right);
    EXPECT_DOUBLE_EQ(model().time(), zoom.start + 1);
}

// Assistive technology sees one adjustable element named "Timeline" whose value is the playhead
// as the readouts write it; its actions and value setter move the playhead, clamped by the model.
TEST_F(EditorScreen, StripIsOneAdjustableElementReadingThePlayhead) {
    open(makeProject());
    auto* strip = find("timeline");
    ASSERT_NE(strip, nullptr);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(strip);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::Slider);
    EXPECT_EQ(a->text(QAccessible::Name), "Timeline");
    EXPECT_EQ(a->childCount(), 0);
    QAccessibleValueInterface* value = a->valueInterface();
    QAccessibleActionInterface* actions = a->actionInterface();
    ASSERT_TRUE(value && actions);
    EXPECT_DOUBLE_EQ(value->maximumValue().toDouble(), 4);
    EXPECT_DOUBLE_EQ(value->minimumStepSize().toDouble(), 1);

    struct Step {
        const char* what;
        std::function<void()> act;
        double time;
        const char* text;
    };
    const Step steps[] = {
        {"set 1.25", [&] { value->setCurrentValue(1.25); }, 1.25, "0:01.2"},
        {"increase", [&] { actions->doAction(QAccessibleActionInterface::increaseAction()); }, 2.25, "0:02.2"},
        {"increase past the end", [&] { model().seek(3.5), actions->doAction(QAccessibleActionInterface::increaseAction()); }, 4, "0:04.0"},
        {"decrease", [&] { actions->doAction(QAccessibleActionInterface::decreaseAction()); }, 3, "0:03.0"},
        {"decrease past the start", [&] { model().seek(0.4), actions->doAction(QAccessibleActionInterface::decreaseAction()); }, 0, "0:00.0"},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_DOUBLE_EQ(model().time(), step.time) << step.what;
        EXPECT_DOUBLE_EQ(value->currentValue().toDouble(), step.time) << step.what;
        EXPECT_EQ(a->text(QAccessible::Value), step.text) << step.what;
    }
}

// Each zoom's block is an element of its own inside the strip: a button labelled with the zoom's
// span whose press selects that zoom as a tap does. The blocks follow the project's zoom list.
TEST_F(EditorScreen, ZoomBlocksAreButtonsThatSelectTheirZoom) {
    open(makeProject());
    auto* strip = static_cast<TimelineStrip*>(find("timeline"));
    ASSERT_NE(strip, nullptr);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(strip);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->childCount(), 0);

    Project p = model().project();
    p.edit.zooms = {ZoomSegment{UUID::random(), 0.5, 1.25, 2, NPoint{0.5, 0.5}, false, false},
                    ZoomSegment{UUID::random(), 2, 3.5, 1.5, NPoint{0.5, 0.5}, false, false}};
    model().setProject(p);
    ASSERT_EQ(a->childCount(), 2);
    struct Expected {
        const char* name;
        double start;
    };
    const Expected expected[] = {{"Zoom 0:00.5 to 0:01.2", 0.5}, {"Zoom 0:02.0 to 0:03.5", 2}};
    for (int i = 0; i < 2; ++i) {
        QAccessibleInterface* block = a->child(i);
        ASSERT_NE(block, nullptr) << i;
        EXPECT_TRUE(block->isValid());
        EXPECT_EQ(block->role(), QAccessible::Button);
        EXPECT_EQ(block->text(QAccessible::Name).toStdString(), expected[i].name);
        ASSERT_NE(block->object(), nullptr);
        EXPECT_EQ(block->object()->objectName(), "zoom-block");
        EXPECT_EQ(block->parent(), a);
        EXPECT_EQ(a->indexOfChild(block), i);
        EXPECT_EQ(a->child(i), block) << "the same element each time it is asked for";
        EXPECT_TRUE(strip->rect().translated(strip->mapToGlobal(QPoint())).contains(block->rect().center()));
        EXPECT_EQ(a->childAt(block->rect().center().x(), block->rect().center().y()), block);

        showTab("cut");
        ASSERT_NE(block->actionInterface(), nullptr);
        EXPECT_EQ(block->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
        block->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        EXPECT_EQ(model().selectedZoom(), p.edit.zooms[std::size_t(i)].id);
        EXPECT_EQ(model().tab(), InspectorTab::zoom);
        EXPECT_DOUBLE_EQ(model().time(), expected[i].start);
    }

    // A zoom deleted: one block fewer, and the element for the lost one reports itself invalid.
    QAccessibleInterface* second = a->child(1);
    model().deleteZoom(p.edit.zooms[0].id);
    EXPECT_EQ(a->childCount(), 1);
    EXPECT_EQ(a->child(0)->text(QAccessible::Name).toStdString(), "Zoom 0:02.0 to 0:03.5");
    EXPECT_FALSE(second->isValid());
    EXPECT_EQ(a->indexOfChild(second), -1);
}

struct SliderCase {
    const char* name;
    double value;
    int knob;  // slider position out of LabeledSlider::steps
    const char* text;
};
void PrintTo(const SliderCase& c, std::ostream* os) { *os << c.name; }

class SliderReading : public ::testing::TestWithParam<SliderCase> {
protected:
    static void SetUpTestSuite() { test::widgetsApp(); }
};

// The knob sits at the value clamped into the range; the text shows the value unclamped.
TEST_P(SliderReading, ClampsTheKnobNotTheText) {
    LabeledSlider s("Zoom", 1.2, 4.0, factorText, QString("zoom-scale"));
    s.setValue(GetParam().value);
    EXPECT_EQ(s.slider()->value(), GetParam().knob);
    EXPECT_EQ(s.valueLabel()->text().toStdString(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, SliderReading,
                         ::testing::Values(SliderCase{"inside", 2.6, 5000, "2.6\u00d7"},
                                           SliderCase{"below", 1.0, 0, "1.0\u00d7"},
                                           SliderCase{"above", 6.0, LabeledSlider::steps, "6.0\u00d7"},
                                           SliderCase{"lower_end", 1.2, 0, "1.2\u00d7"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LabeledSliderTest, MovingWritesAValueInsideTheRangeAndNamesItself) {
    test::widgetsApp();
    LabeledSlider titled("Aim left\u2013right", 0, 1, percentText);
    EXPECT_EQ(titled.slider()->objectName(), "Aim left\u2013right");
    LabeledSlider s("Zoom", 1.2, 4.0, factorText, QString("zoom-scale"));
    EXPECT_EQ(s.slider()->objectName(), "zoom-scale");
    EXPECT_EQ(s.slider()->accessibleName(), "Zoom");
    s.setValue(6);
    QSignalSpy edited(&s, &LabeledSlider::valueEdited);
    s.slider()->triggerAction(QAbstractSlider::SliderSingleStepSub);
    ASSERT_EQ(edited.count(), 1);
    const double v = edited[0][0].toDouble();
    EXPECT_GE(v, 1.2);
    EXPECT_LE(v, 4.0);
    EXPECT_NEAR(v, 4.0 - 0.028, 1e-9);
    EXPECT_EQ(s.valueLabel()->text(), "6.0\u00d7");  // the owner writes the model, which shows it
}

}  // namespace
}  // namespace cvl
