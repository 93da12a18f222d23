/*
 * Drives the library window inside the test process: a MacRoot over a ProjectStore in a temporary
 * folder, a Recorder whose window calls are muted, and a stub desktop. Tests put projects or bare
 * folders on disk first and then call open(), which loads them into a fresh store and builds the
 * window; later changes go through that open store and must show up in the widgets. Outcomes are
 * read from both ends, the store or recorder and the widgets, which are mostly found by object
 * name. Imports and closing dialogs finish in the event loop, so the tests wait with waitFor()
 * before they go on.
 */
#include "app/MacRoot.h"

#include <gtest/gtest.h>

#include <fstream>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include "app/EmptyProjects.h"
#include "app/ProjectListModel.h"
#include "app/ProjectRow.h"
#include "app/StubDesktop.h"
#include "recorder/Recorder.h"
#include "store/ProjectStore.h"
#include "support/ProjectFixture.h"
#include "support/QtWidgetsApp.h"
#include "support/TempFolder.h"

namespace cvl {
namespace {

using namespace std::chrono_literals;

// A recorder that never touches the desktop: the main window it would show is a no-op.
RecorderPlatform quietPlatform() {
    // Starts from the system platform and replaces four calls; whatever else the platform holds
    // stays as the system has it. The content list is empty, so no real screen or window is
    // offered.
    RecorderPlatform p = RecorderPlatform::system();
    p.showMainWindow = [] {};
    p.hideApplication = [] {};
    p.unhideApplication = [] {};
    p.listContent = [] { return ShareableContent{}; };
    return p;
}

// A project in memory only; write() or a store's save() puts it on disk. The age fixes its place
// in the newest-first list: 1 minute ago comes before 30, and 30 before 60. The tests on the
// detail line rely on the fixed duration and size.
Project makeProject(const std::string& name, int minutesAgo, RecordingSource source = RecordingSource::mac) {
    Project p;
    p.name = name;
    p.created = dateNow() - std::chrono::minutes(minutesAgo);
    p.meta.duration = 42.5;
    p.meta.width = 1920;
    p.meta.height = 1080;
    p.meta.source = source;
    return p;
}

// Runs the event loop while it waits, which a plain sleep would not do, so closing dialogs and
// imports can make progress. Returns false when the time is up; the default of 20s reaches Qt as
// 20000 ms.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    return QTest::qWaitFor(done, static_cast<int>(timeout.count()));
}

// Holds what one window needs. The order is write() for the projects on disk, then open(), then
// the find and click helpers, which all use root and so must not run before open().
class Library : public ::testing::Test {
protected:
    // Qt needs its application object before the first widget. The fixture's pointers are still
    // empty here, and no window is built until open().
    void SetUp() override { test::widgetsApp(); }

    // The store is made after the projects are on disk, as at start-up.
    void open() {
        // The same folder that write() uses, so this store finds what was written there. Assigning
        // destroys the former store, so a test that calls open() twice must drop root first,
        // because root was given references to the store and the recorder.
        store = std::make_unique<ProjectStore>(dir.path() / "Projects");
        recorder = std::make_unique<Recorder>(quietPlatform());
        root = std::make_unique<MacRoot>(*store, *recorder, desktop);
        // A label showing the project's id stands in for the editor. The counter lets tests tell a
        // kept editor from one that was made again, which the widget alone would not show. The
        // parent owns the label.
        root->setEditorFactory([this](const Project& p, ProjectStore&, QWidget* parent) {
            ++editorsMade;
            auto* editor = new QLabel(QString::fromStdString(p.id.text()), parent);
            editor->setObjectName(QStringLiteral("editor"));
            return editor;
        });
        // A fixed size and a shown window give the list a layout; selectRow() takes its click
        // position from that.
        root->resize(1000, 700);
        root->show();
    }

    // Uses a store of its own that is gone on return, so open() has to read the project back from
    // disk. A failed ASSERT here leaves only this helper; the test body goes on.
    void write(const Project& p) {
        ProjectStore writer(dir.path() / "Projects");
        ASSERT_TRUE(writer.save(p));
    }

    // Searches the whole tree below root. The result is null when the name is absent or belongs to
    // another widget type, and several callers use it without a check.
    template <class W>
    W* find(const char* name) const {
        return root->findChild<W*>(QString::fromLatin1(name));
    }
    // Asks whether the widget would be visible if root were, so the answer depends on the hidden
    // state of the row and its parents, not on the window system. A row that does not exist counts
    // as not shown.
    bool rowShown(const char* name) const {
        auto* w = find<QWidget>(name);
        return w != nullptr && w->isVisibleTo(root.get());
    }
    QString emptyText() const { return find<EmptyProjects>("empty-projects")->text(); }
    bool headingShown() const { return rowShown("empty-projects-heading"); }
    // Judged by the object name of the page the detail stack has in front, so it holds both for an
    // empty library and for one with nothing selected.
    bool showsEmptyState() const {
        auto* detail = find<QStackedWidget>("detail");
        return detail->currentWidget()->objectName() == QStringLiteral("empty-state");
    }
    // Reads the display text of the model's rows in model order, so it checks the sorting as well
    // as the names.
    QStringList listedNames() const {
        QStringList names;
        auto* model = root->projectModel();
        for (int i = 0; i < model->rowCount(); ++i) names << model->index(i).data().toString();
        return names;
    }
    // visualRect() gives viewport coordinates, and the viewport is what receives mouse events in
    // an item view, so the click goes there and not to the list itself.
    void selectRow(int row) {
        QListView* list = root->projectList();
        QRect r = list->visualRect(root->projectModel()->index(row));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
    }
    // Looks the action up by object name, which keeps the tests apart from the menu's wording.
    // Null when the menu has no such action.
    QAction* menuItem(QMenu* menu, const char* name) { return menu->findChild<QAction*>(QString::fromLatin1(name)); }

    // Members are destroyed in reverse order, so root goes before the recorder, store and desktop
    // it refers to, and the folder goes last. Keep this order when adding members.
    test::TempFolder dir{"cvl-app"};
    test::StubDesktop desktop;
    std::unique_ptr<ProjectStore> store;
    std::unique_ptr<Recorder> recorder;
    std::unique_ptr<MacRoot> root;
    int editorsMade = 0;
};

TEST_F(Library, EmptyLibraryShowsTheFirstStepsAndNoStatusRows) {
    open();
    EXPECT_TRUE(showsEmptyState());
    EXPECT_EQ(emptyText().toStdString(),
              "Record your screen, a window or an area. Clicks become smooth zooms, and the pointer is drawn smooth "
              "and big.");
    EXPECT_EQ(find<QLabel>("empty-projects-heading")->text().toStdString(), "No projects yet");
    EXPECT_TRUE(headingShown());
    // Each name is printed on failure, since the loop would otherwise not tell which row was
    // showing.
    for (const char* row : {"recording-message", "import-progress", "import-error", "store-error", "unreadable-note",
                            "recovered-note"}) {
        EXPECT_FALSE(rowShown(row)) << row;
    }
    EXPECT_EQ(find<QLabel>("projects-header")->text().toStdString(), "Projects");
    EXPECT_TRUE(find<QPushButton>("empty-new-recording")->isEnabled());
    EXPECT_TRUE(find<QPushButton>("empty-import-video")->isEnabled());
}

TEST_F(Library, RowsAreNewestFirstWithTheirDetailLine) {
    // Written neither in age order nor in name order, so an unsorted or alphabetical list would
    // fail: by name it would be Middle, Newest, Older.
    write(makeProject("Older", 60));
    write(makeProject("Newest", 1, RecordingSource::imported));
    write(makeProject("Middle", 30));
    open();
    EXPECT_EQ(listedNames(), (QStringList{"Newest", "Middle", "Older"}));
    // Nothing is selected yet.
    EXPECT_TRUE(showsEmptyState());
    EXPECT_EQ(emptyText().toStdString(), "Choose a project on the left, or record a new one.");

    QModelIndex first = root->projectModel()->index(0);
    const QString detail = first.data(ProjectListModel::DetailRole).toString();
    // Only the start is compared: 42.5 seconds gives "0:42.5" and 1920 by 1080 gives the size.
    // What follows the last dot is left open.
    EXPECT_TRUE(detail.startsWith(QStringLiteral("0:42.5 \u00B7 1920\u00D71080 \u00B7 "))) << detail.toStdString();
    // The icon follows the source: row 0 is the imported project, row 1 was recorded.
    EXPECT_EQ(first.data(ProjectListModel::IconNameRole).toString().toStdString(), "film");
    EXPECT_EQ(root->projectModel()->index(1).data(ProjectListModel::IconNameRole).toString().toStdString(),
              "record.circle");
}

// "No projects yet" is said only while it is true: not above "Choose a project on the left…".
TEST_F(Library, TheEmptyStateHeadingShowsOnlyWithoutProjects) {
    write(makeProject("Only", 1));
    open();
    ASSERT_TRUE(showsEmptyState());
    EXPECT_EQ(emptyText().toStdString(), "Choose a project on the left, or record a new one.");
    EXPECT_FALSE(headingShown());

    store->setSelection(store->projects()[0].id);
    ASSERT_FALSE(showsEmptyState());
    // Deleting the selected project takes away the selection and the last project in one step, so
    // page, heading and text must all change together.
    store->deleteProject(store->projects()[0].id);
    ASSERT_TRUE(showsEmptyState());
    EXPECT_TRUE(headingShown());
    EXPECT_EQ(emptyText().toStdString(),
              "Record your screen, a window or an area. Clicks become smooth zooms, and the pointer is drawn smooth "
              "and big.");

    Project next = makeProject("Next", 0);
    // Saved through the open store, not with write(), so the heading has to react to the change
    // without a new window.
    ASSERT_TRUE(store->save(next));
    EXPECT_FALSE(headingShown());
}

TEST(ProjectRowText, WholeNumbersDropTheFractionAndOddValuesShowAMark) {
    EXPECT_EQ(ProjectRow::wholeNumber(1919.9).toStdString(), "1919");
    EXPECT_EQ(ProjectRow::wholeNumber(-3.7).toStdString(), "-3");
    EXPECT_EQ(ProjectRow::wholeNumber(std::nan("")).toStdString(), "?");
    EXPECT_EQ(ProjectRow::wholeNumber(1e30).toStdString(), "?");
    EXPECT_EQ(ProjectRow::iconName(RecordingSource::sample).toStdString(), "sparkles.tv");
}

TEST_F(Library, SelectionFollowsTheListAndTheStoreBothWays) {
    write(makeProject("A", 2));
    write(makeProject("B", 1));
    open();
    // B is a minute newer, so it is row 0 and A is row 1. The click must reach the store's
    // selection and, from there, the editor.
    selectRow(1);
    ASSERT_TRUE(store->selection().has_value());
    EXPECT_EQ(store->project(store->selection())->name, "A");
    ASSERT_TRUE(root->editorProject().has_value());
    EXPECT_EQ(*root->editorProject(), *store->selection());
    EXPECT_EQ(editorsMade, 1);

    // The store moves the highlight.
    const UUID b = store->projects()[0].id;
    // The opposite direction: nothing is clicked, yet the highlighted row and the editor must
    // follow.
    store->setSelection(b);
    QModelIndexList rows = root->projectList()->selectionModel()->selectedRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].row(), 0);
    EXPECT_EQ(root->editorProject(), std::optional<UUID>(b));
    EXPECT_EQ(editorsMade, 2);  // another project, another editor

    // A save of the open project (as the editor makes) keeps its editor and the highlight.
    Project again = *store->project(b);
    // A changed copy with the same id, so the save replaces B instead of adding a project. An
    // editor made anew here would raise the count to 3.
    again.name = "B renamed";
    ASSERT_TRUE(store->save(again));
    EXPECT_EQ(editorsMade, 2);
    EXPECT_EQ(root->projectList()->selectionModel()->selectedRows().value(0).row(), 0);
    EXPECT_EQ(listedNames(), (QStringList{"B renamed", "A"}));

    // A selection whose project does not exist shows the empty state.
    store->setSelection(UUID::random());
    // The id matches no row, so the highlight must be cleared too, not left on B.
    EXPECT_TRUE(showsEmptyState());
    EXPECT_TRUE(root->projectList()->selectionModel()->selectedRows().isEmpty());
}

TEST_F(Library, MessagesShowAtTheTopAndATapClearsThem) {
    open();
    recorder->setMessage(QStringLiteral("The recording could not start."));
    ASSERT_TRUE(rowShown("recording-message"));
    EXPECT_EQ(find<QLabel>("recording-message")->text().toStdString(), "The recording could not start.");
    // The click must clear the message in the recorder as well as hide the row; hiding alone would
    // leave the two out of step. The store's error is checked the same way.
    QTest::mouseClick(find<QLabel>("recording-message"), Qt::LeftButton);
    EXPECT_FALSE(recorder->hasMessage());
    EXPECT_FALSE(rowShown("recording-message"));

    store->setLastError(std::string("The project could not be saved: disk full"));
    ASSERT_TRUE(rowShown("store-error"));
    QTest::mouseClick(find<QLabel>("store-error"), Qt::LeftButton);
    EXPECT_FALSE(store->lastError().has_value());
    EXPECT_FALSE(rowShown("store-error"));
}

// One case for both suites below: how many folders to prepare and the exact note expected for
// them.
struct UnreadableCase {
    int count;
    const char* note;  // nullptr: no note
};

// GoogleTest finds this through the namespace of UnreadableCase, so it has to stay beside the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.count << " unreadable"; }

// Library already is a Test, so the parameter comes in through WithParamInterface; TestWithParam
// would add a second Test base.
class UnreadableNote : public Library, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableNote, CountsTheFoldersThatCouldNotBeRead) {
    for (int i = 0; i < GetParam().count; ++i) {
        // The folder has a proper id as its name, so what makes it unreadable is the content of
        // project.json.
        auto folder = dir.path() / "Projects" / UUID::random().text();
        std::filesystem::create_directories(folder);
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before open() reads it.
        std::ofstream(folder / "project.json") << "not json";
    }
    open();
    EXPECT_EQ(store->unreadable(), GetParam().count);
    if (GetParam().note == nullptr) {
        EXPECT_FALSE(rowShown("unreadable-note"));
    } else {
        ASSERT_TRUE(rowShown("unreadable-note"));
        EXPECT_EQ(find<QLabel>("unreadable-note")->text().toStdString(), GetParam().note);
    }
}

// The generated name may hold only letters, digits and underscores and must be unique in the
// suite, so two cases with the same count would clash. Counts 1 and 3 cover the singular and
// plural wording.
INSTANTIATE_TEST_SUITE_P(Counts, UnreadableNote,
                         ::testing::Values(UnreadableCase{0, nullptr},
                                           UnreadableCase{1, "1 project could not be read and were left untouched."},
                                           UnreadableCase{3, "3 projects could not be read and were left untouched."}),
                         [](const auto& info) { return "Count" + std::to_string(info.param.count); });

// A class of its own gives these tests their own suite name and their own set of cases.
class RecoveredNote : public Library, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(RecoveredNote, TellsOnceHowManyCutOffRecordingsCameBack) {
    // Folders as recordings killed before their project was saved leave them.
    for (int i = 0; i < GetParam().count; ++i) {
        // Holds a movie but no project.json; that is what sets it apart from the unreadable
        // folders above.
        const auto folder = dir.path() / "Projects" / UUID::random().text();
        std::filesystem::create_directories(folder);
        const std::string movie = (folder / "screen.mov").string();
        // Makes a real one-second H.264 movie, so ffmpeg with libx264 must be installed; a
        // non-zero exit ends the test here. With a count of 0 the loop does not run and ffmpeg is
        // not needed.
        ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=160x90:duration=1 -c:v "
                               "libx264 -preset ultrafast -pix_fmt yuv420p '" +
                               movie + "' >/dev/null 2>&1")
                                  .c_str()),
                  0);
    }
    open();
    EXPECT_EQ(listedNames().size(), GetParam().count);
    if (GetParam().note == nullptr) {
        EXPECT_FALSE(rowShown("recovered-note"));
    } else {
        ASSERT_TRUE(rowShown("recovered-note"));
        EXPECT_EQ(find<QLabel>("recovered-note")->text().toStdString(), GetParam().note);
    }
    // The second open() builds its store from the folder alone, so the recovered projects have to
    // be on disk by then.
    store->flushSaves();
    // The next launch finds projects: nothing more to tell.
    root.reset();
    // The window had to go first: open() replaces the store and the recorder while an old root
    // would still refer to them. The count must stay the same, with the note gone.
    open();
    EXPECT_EQ(listedNames().size(), GetParam().count);
    EXPECT_FALSE(rowShown("recovered-note"));
}

INSTANTIATE_TEST_SUITE_P(
    Counts, RecoveredNote,
    ::testing::Values(UnreadableCase{0, nullptr},
                      UnreadableCase{1, "1 recording cut off when Corvella stopped was recovered."},
                      UnreadableCase{2, "2 recordings cut off when Corvella stopped were recovered."}),
    [](const auto& info) { return "Count" + std::to_string(info.param.count); });

TEST_F(Library, NewRecordingInTheToolbarIsEnabledOnlyWhileIdle) {
    open();
    QAction* record = root->findChild<QAction*>(QStringLiteral("new-recording"));
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->isEnabled());
    EXPECT_EQ(record->toolTip().toStdString(), "Record the screen (Ctrl+Alt+Super+R)");
    EXPECT_EQ(root->findChild<QAction*>(QStringLiteral("import-video"))->toolTip().toStdString(),
              "Import a screen recording made elsewhere");
    // The result is read from the recorder, since the toolbar action only asks it to show its
    // sheet.
    record->trigger();
    EXPECT_TRUE(recorder->showSheet());
}

TEST_F(Library, RenameTrimsAndCancelOrBlankChangeNothing) {
    write(makeProject("Demo", 1));
    open();
    const UUID id = store->projects()[0].id;

    // The menu belongs to root here and is deleted by hand at the end; Qt then takes it off root's
    // list of children, so it is not deleted twice.
    QMenu* menu = root->makeContextMenu(id, root.get());
    std::vector<std::string> items;
    for (QAction* a : menu->actions()) items.push_back(a->isSeparator() ? "-" : a->text().toStdString());
    EXPECT_EQ(items, (std::vector<std::string>{"Rename…", "Show in File Manager", "-", "Delete…"}));

    menuItem(menu, "project-rename")->trigger();
    QDialog* dialog = root->renameDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle().toStdString(), "Rename");
    auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("rename-field"));
    EXPECT_EQ(field->text().toStdString(), "Demo");
    EXPECT_EQ(field->placeholderText().toStdString(), "Name");
    // The outer spaces must go while the inner one stays: "  Launch demo  " becomes "Launch demo".
    field->setText(QStringLiteral("  Launch demo  "));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("rename-confirm")), Qt::LeftButton);
    EXPECT_EQ(store->project(id)->name, "Launch demo");
    // The dialog goes away in the event loop, not within the click. Waiting for null makes sure
    // that the next beginRename() is followed by a new dialog and not the old one.
    EXPECT_TRUE(waitFor([&] { return root->renameDialog() == nullptr; }));

    root->beginRename(id);
    // Three spaces trim to nothing. Confirming still closes the dialog, but the name must stay.
    root->renameDialog()->findChild<QLineEdit*>(QStringLiteral("rename-field"))->setText(QStringLiteral("   "));
    QTest::mouseClick(root->renameDialog()->findChild<QPushButton*>(QStringLiteral("rename-confirm")), Qt::LeftButton);
    EXPECT_EQ(store->project(id)->name, "Launch demo");
    EXPECT_TRUE(waitFor([&] { return root->renameDialog() == nullptr; }));

    root->beginRename(id);
    root->renameDialog()->findChild<QLineEdit*>(QStringLiteral("rename-field"))->setText(QStringLiteral("Other"));
    QTest::mouseClick(root->renameDialog()->findChild<QPushButton*>(QStringLiteral("rename-cancel")), Qt::LeftButton);
    EXPECT_EQ(store->project(id)->name, "Launch demo");
    delete menu;
}

// The right button acts on the row under the pointer through its menu; the selection, and with it
// the open editor, stays as it was.
TEST_F(Library, ARightClickOpensTheRowsMenuAndLeavesTheSelection) {
    write(makeProject("Other", 2));
    write(makeProject("Open", 1));
    open();
    // Row 0 is "Open", the newer project; the right click below goes to row 1, "Other", so a
    // selection that moved would be noticed.
    selectRow(0);
    const UUID openId = store->projects()[0].id;
    ASSERT_EQ(root->editorProject(), std::optional<UUID>(openId));
    ASSERT_EQ(editorsMade, 1);

    QWidget* viewport = root->projectList()->viewport();
    const QPoint other = root->projectList()->visualRect(root->projectModel()->index(1)).center();
    // Both halves of the click are sent because a list may change its selection on either.
    QTest::mousePress(viewport, Qt::RightButton, {}, other);
    QTest::mouseRelease(viewport, Qt::RightButton, {}, other);
    // The window system follows a right press with the context menu event.
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, other, viewport->mapToGlobal(other));
    QApplication::sendEvent(viewport, &menuEvent);

    QMenu* menu = nullptr;
    // The menu was opened by the window itself, so the test has no pointer to it and searches the
    // top-level widgets. The check for visibility skips menus that exist but are not open.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QStringLiteral("project-menu") && w->isVisible()) menu = qobject_cast<QMenu*>(w);
    }
    ASSERT_NE(menu, nullptr) << "no context menu";
    EXPECT_EQ(store->selection(), std::optional<UUID>(openId));
    EXPECT_EQ(root->projectList()->selectionModel()->selectedRows().value(0).row(), 0);
    EXPECT_EQ(root->editorProject(), std::optional<UUID>(openId));
    EXPECT_EQ(editorsMade, 1);

    // The menu acts on the row that was clicked; Escape leaves everything as it was.
    menuItem(menu, "project-rename")->trigger();
    // trigger() runs the action without closing the popup, as a real click would, so the menu is
    // closed by hand.
    menu->close();
    ASSERT_NE(root->renameDialog(), nullptr);
    EXPECT_EQ(root->renameDialog()->findChild<QLineEdit*>(QStringLiteral("rename-field"))->text().toStdString(),
              "Other");
    QTest::keyClick(root->renameDialog(), Qt::Key_Escape);
    EXPECT_TRUE(waitFor([&] { return root->renameDialog() == nullptr; }));
    EXPECT_EQ(store->selection(), std::optional<UUID>(openId));
    EXPECT_EQ(root->editorProject(), std::optional<UUID>(openId));
    EXPECT_EQ(editorsMade, 1);
}

TEST_F(Library, ShowInFileManagerRevealsTheProjectFolder) {
    write(makeProject("Demo", 1));
    open();
    const UUID id = store->projects()[0].id;
    // Made without a parent, so the unique_ptr is its only owner.
    std::unique_ptr<QMenu> menu(root->makeContextMenu(id, nullptr));
    menuItem(menu.get(), "project-reveal")->trigger();
    // The stub keeps the paths it was asked to show, so the test can compare them without a file
    // manager running.
    ASSERT_EQ(desktop.revealed.size(), 1u);
    EXPECT_EQ(desktop.revealed[0], store->root() / id.text());
    EXPECT_TRUE(std::filesystem::exists(desktop.revealed[0] / "project.json"));
    EXPECT_FALSE(rowShown("store-error"));

    // Without a program for folders the store's message row says so, in one sentence.
    desktop.fails = true;
    menuItem(menu.get(), "project-reveal")->trigger();
    ASSERT_TRUE(rowShown("store-error"));
    EXPECT_EQ(find<QLabel>("store-error")->text().toStdString(),
              "No file manager could show " + (store->root() / id.text()).string() + ".");
}

TEST_F(Library, DeleteRemovesOnlyThatFolderAndReturnsToTheEmptyState) {
    write(makeProject("Keep", 2));
    write(makeProject("Remove", 1));
    // Something beside the store's folder that a delete must never reach.
    std::filesystem::create_directories(dir.path() / "Outside");
    open();
    // "Remove" is the newer project and so comes first in the store.
    const UUID remove = store->projects()[0].id;
    const UUID keep = store->projects()[1].id;
    store->setSelection(remove);
    ASSERT_EQ(root->editorProject(), std::optional<UUID>(remove));

    // Dismissing the confirmation leaves the project.
    root->beginDelete(remove);
    QMessageBox* box = root->deleteConfirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text().toStdString(), "Delete this project?");
    EXPECT_EQ(box->informativeText().toStdString(), "The recording and its edits are removed from this computer.");
    QTest::keyClick(box, Qt::Key_Escape);
    EXPECT_TRUE(waitFor([&] { return root->deleteConfirmation() == nullptr; }));
    EXPECT_TRUE(store->project(remove).has_value());

    std::unique_ptr<QMenu> menu(root->makeContextMenu(remove, nullptr));
    menuItem(menu.get(), "project-delete")->trigger();
    // Fetched again, because the box dismissed above is gone and the old pointer must not be used.
    box = root->deleteConfirmation();
    ASSERT_NE(box, nullptr);
    QTest::mouseClick(box->findChild<QPushButton*>(QStringLiteral("delete-confirm")), Qt::LeftButton);

    // Checked without waiting: folder, list, selection and editor must all be up to date when the
    // click returns.
    EXPECT_FALSE(std::filesystem::exists(store->root() / remove.text()));
    EXPECT_TRUE(std::filesystem::exists(store->root() / keep.text() / "project.json"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "Outside"));
    EXPECT_EQ(listedNames(), (QStringList{"Keep"}));
    EXPECT_FALSE(store->selection().has_value());
    EXPECT_TRUE(showsEmptyState());
    EXPECT_FALSE(root->editorProject().has_value());

    // Deleting a project that is not open keeps the editor.
    Project other = makeProject("Other", 0);
    ASSERT_TRUE(store->save(other));
    store->setSelection(keep);
    // "Other" was saved but never selected, so removing it must leave the editor of "Keep" open.
    root->beginDelete(other.id);
    QTest::mouseClick(root->deleteConfirmation()->findChild<QPushButton*>(QStringLiteral("delete-confirm")),
                      Qt::LeftButton);
    EXPECT_EQ(root->editorProject(), std::optional<UUID>(keep));
}

TEST_F(Library, ImportingAMovieSelectsTheNewProject) {
    open();
    test::TempFolder media{"cvl-app-media"};
    // The upper-case ending checks two things: the project is named "Clip" without it, and the
    // movie in the project folder is called screen.mp4 in lower case.
    const auto movie = media / "Clip.MP4";
    ASSERT_TRUE(test::makeScreenMovie(movie, test::RecordingSpec{}.lasting(1).size(320, 240).sound({})));

    root->importFile(QString::fromStdString(movie.string()));
    // The import goes on after importFile() returns, so the busy state and the progress row are
    // checked before the event loop runs again.
    EXPECT_TRUE(root->busy());
    EXPECT_TRUE(rowShown("import-progress"));
    ASSERT_TRUE(waitFor([&] { return !root->busy(); }));
    EXPECT_FALSE(rowShown("import-progress"));
    EXPECT_FALSE(root->importError().has_value());
    ASSERT_EQ(listedNames(), (QStringList{"Clip"}));
    EXPECT_EQ(store->selection(), std::optional<UUID>(store->projects()[0].id));
    EXPECT_EQ(root->editorProject(), store->selection());
    EXPECT_TRUE(std::filesystem::exists(store->root() / store->projects()[0].id.text() / "screen.mp4"));
}

TEST_F(Library, AFileThatIsNoMovieShowsTheImportErrorAndLeavesNoFolder) {
    open();
    test::TempFolder media{"cvl-app-media"};
    const auto fake = media / "notes.mp4";
    // The ending is that of a movie but the content is plain text, so the import has to fail on
    // what is in the file.
    std::ofstream(fake) << "These are notes, not a movie.\n";

    root->importFile(QString::fromStdString(fake.string()));
    ASSERT_TRUE(waitFor([&] { return !root->busy(); }));
    ASSERT_TRUE(root->importError().has_value());
    EXPECT_TRUE(root->importError()->startsWith(QStringLiteral("The video could not be imported: ")));
    // It names the file the user chose, not the library's copy of it.
    EXPECT_TRUE(root->importError()->contains(QStringLiteral("“notes.mp4”"))) << root->importError()->toStdString();
    EXPECT_FALSE(root->importError()->contains(QStringLiteral("screen."))) << root->importError()->toStdString();
    ASSERT_TRUE(rowShown("import-error"));
    EXPECT_FALSE(rowShown("import-progress"));
    // A tap does not clear it.
    QTest::mouseClick(find<QLabel>("import-error"), Qt::LeftButton);
    EXPECT_TRUE(rowShown("import-error"));
    EXPECT_TRUE(store->projects().empty());
    // The store's folder must be completely empty: a project folder begun for the import may not
    // stay behind.
    EXPECT_TRUE(std::filesystem::is_empty(store->root()));
    EXPECT_FALSE(store->selection().has_value());
}

TEST_F(Library, TheChooserOffersMovieTypes) {
    open();
    // Returns while the chooser is still open, so the test can read its filters and then close it
    // itself.
    root->chooseImport();
    ASSERT_NE(root->importChooser(), nullptr);
    // The common movie types, then everything: a short list whose drop-down fits the screen.
    EXPECT_EQ(root->importChooser()->nameFilters(),
              QStringList({QStringLiteral("Movies (*.mp4 *.mov *.mkv *.webm *.avi *.m4v)"), QStringLiteral("All files (*)")}));
    root->importChooser()->reject();
}

}  // namespace
}  // namespace cvl
