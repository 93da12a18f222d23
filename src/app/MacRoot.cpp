/*
 * Shows the store's projects in a sidebar beside the selected project's editor, or an empty page
 * when there is none. The store's selection is the one that counts: a click in the list is written
 * to the store, and the store's signal then brings the list and the detail side into line.
 * Recorder and store signals likewise refill the message rows, the record action and the
 * new-recording sheet. Imports, renames and deletions start here in dialogs that do not block, and
 * their results come back through callbacks. syncingSelection_ keeps the list's own selection
 * moves from being written to the store.
 */
#include "app/MacRoot.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/AppTint.h"
#include "app/DesktopActions.h"
#include "app/EmptyProjects.h"
#include "app/Hosted.h"
#include "app/ProjectListModel.h"
#include "app/ProjectRow.h"
#include "editor/Styling.h"
#include "editor/EditorModel.h"
#include "editor/EditorView.h"
#include "recorder/Recorder.h"
#include "store/ProjectStore.h"
#include "ui/Brand.h"
#include "ui/DestructiveAction.h"
#include "ui/MainWindowOpener.h"
#include "ui/Symbols.h"
#include "ui/Typography.h"

namespace cvl {

namespace {

const QString kEmptyLibrary = QStringLiteral(
    "Record your screen, a window or an area. Clicks become smooth zooms, and the pointer is drawn smooth and big.");
const QString kChooseProject = QStringLiteral("Choose a project on the left, or record a new one.");

// A sidebar row that reports a click (the message rows are cleared by a tap).
class TapLabel : public QLabel {
public:
    // Without a callback the label keeps the ordinary pointer and a click does nothing, as in the
    // import error row.
    explicit TapLabel(QWidget* parent, std::function<void()> tapped = {}) : QLabel(parent), tapped_(std::move(tapped)) {
        setWordWrap(true);
        setFont(textFont(TextStyle::callout));
        QPalette p = palette();
        p.setColor(QPalette::WindowText, Brand::cutColor());
        setPalette(p);
        setContentsMargins(8, 4, 8, 4);
        if (tapped_) setCursor(Qt::PointingHandCursor);
    }

protected:
    // The release counts when it is the left button's and still inside the label, so a press can
    // be taken back by dragging off it. The callback comes last because clearing the message can
    // hide this very label.
    void mouseReleaseEvent(QMouseEvent* event) override {
        QLabel::mouseReleaseEvent(event);
        if (tapped_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) tapped_();
    }

private:
    std::function<void()> tapped_;
};

// The right button opens a row's context menu and nothing else: the list would otherwise select the
// row under the pointer (and open its editor) before the menu shows.
class RightButtonOnlyOpensMenus : public QObject {
public:
    using QObject::QObject;

protected:
    // Returning true ends the event before the list sees it. The request for the context menu is
    // an event of its own type, so it passes through the default case and the menu still opens.
    // The cast to a mouse event is valid just for the three types listed above it.
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
                if (static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) return true;
                break;
            default: break;
        }
        return QObject::eventFilter(watched, event);
    }
};

QString unreadableText(int count) {
    return QString::number(count) + QStringLiteral(" project") + (count == 1 ? QString() : QStringLiteral("s")) +
           QStringLiteral(" could not be read and were left untouched.");
}

// Expects a count of at least 1; updateStatusRows() leaves the row hidden and blank below that.
QString recoveredText(int count) {
    return count == 1 ? QStringLiteral("1 recording cut off when Corvella stopped was recovered.")
                      : QString::number(count) + QStringLiteral(" recordings cut off when Corvella stopped were recovered.");
}

}  // namespace

// The order matters: the sidebar makes the model, the list and the rows that the update methods
// use, and the editor factory must be set before updateDetail() can build an editor. The updates
// at the end take in what the store and the recorder already held before the signals were
// connected, including a sheet that was asked for earlier.
MacRoot::MacRoot(ProjectStore& store, Recorder& recorder, DesktopActions& desktop, QWidget* parent)
    : QWidget(parent), store_(store), recorder_(recorder), desktop_(desktop) {
    setObjectName(QStringLiteral("main-root"));
    setAutoFillBackground(true);
    {
        // The text background with a trace of the accent over it.
        QPalette p = palette();
        QColor base = p.color(QPalette::Base);
        QColor accent = Brand::accentColor();
        // Mixes one colour channel, 97 parts base to 3 parts accent, and drops the fraction: a
        // base of 255 with an accent of 100 gives 247.35 + 3 = 250.35, so 250.
        auto mix = [&](int a, int b) { return static_cast<int>(a * 0.97 + b * 0.03); };
        p.setColor(QPalette::Window, QColor(mix(base.red(), accent.red()), mix(base.green(), accent.green()),
                                            mix(base.blue(), accent.blue())));
        setPalette(p);
    }
    editorFactory_ = &makeEditor;

    auto* split = new QSplitter(Qt::Horizontal, this);
    split->setObjectName(QStringLiteral("main-split"));
    split->setChildrenCollapsible(false);
    QWidget* sidebar = makeSidebar();
    sidebar->setMinimumWidth(240);
    split->addWidget(sidebar);

    detail_ = new QStackedWidget(split);
    detail_->setObjectName(QStringLiteral("detail"));
    // The empty page goes in first and so has index 0, which updateDetail() relies on to show it.
    detail_->addWidget(makeEmptyState());
    split->addWidget(detail_);
    // Extra width goes to the detail side when the window grows; the sidebar starts at 280 pixels
    // and can be dragged down to 240.
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({280, 700});

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(split);

    connect(&store_, &ProjectStore::selectionChanged, this, [this] {
        updateSelectionFromStore();
        updateDetail();
    });
    connect(&store_, &ProjectStore::projectsChanged, this, [this] {
        updateSelectionFromStore();
        updateDetail();
    });
    connect(&store_, &ProjectStore::lastErrorChanged, this, &MacRoot::updateStatusRows);
    connect(&store_, &ProjectStore::unreadableChanged, this, &MacRoot::updateStatusRows);
    connect(&store_, &ProjectStore::recoveredChanged, this, &MacRoot::updateStatusRows);
    connect(&recorder_, &Recorder::messageChanged, this, &MacRoot::updateStatusRows);
    connect(&recorder_, &Recorder::phaseChanged, this, &MacRoot::updateRecorderState);
    connect(&recorder_, &Recorder::showSheetChanged, this, [this] { presentSheet(recorder_.showSheet()); });

    updateStatusRows();
    updateRecorderState();
    updateSelectionFromStore();
    updateDetail();
    if (recorder_.showSheet()) presentSheet(true);
}

MacRoot::~MacRoot() = default;

// Rebuilds the detail side with the new factory at once. With an empty factory the empty page is
// shown even while a project is selected.
void MacRoot::setEditorFactory(EditorFactory factory) {
    editorFactory_ = std::move(factory);
    // The editor shown was made by the old factory; the next update makes a new one.
    if (editor_ != nullptr) {
        // The editor is deleted on the spot here, not after the present event as in
        // updateDetail(), so this must not be called from inside the editor.
        detail_->removeWidget(editor_);
        delete editor_;
        editor_ = nullptr;
        editorId_.reset();
    }
    updateDetail();
}

QWidget* MacRoot::makeSidebar() {
    auto* sidebar = new QWidget(this);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);

    auto* toolbar = new QToolBar(sidebar);
    toolbar->setObjectName(QStringLiteral("sidebar-toolbar"));
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar->setIconSize(QSize(18, 18));
    newRecording_ =
        toolbar->addAction(tintedSymbol("record.circle", Brand::accentColor()), QStringLiteral("New recording"));
    newRecording_->setObjectName(QStringLiteral("new-recording"));
    newRecording_->setToolTip(QStringLiteral("Record the screen (Ctrl+Alt+Super+R)"));
    // The same call that the global hot key makes, so both ways of starting a recording follow the
    // recorder's one rule.
    connect(newRecording_, &QAction::triggered, this, [this] { recorder_.shortcutPressed(); });
    importVideo_ = toolbar->addAction(tintedSymbol("square.and.arrow.down", Brand::accentColor()),
                                      QStringLiteral("Import a video"));
    importVideo_->setObjectName(QStringLiteral("import-video"));
    importVideo_->setToolTip(QStringLiteral("Import a screen recording made elsewhere"));
    connect(importVideo_, &QAction::triggered, this, &MacRoot::chooseImport);
    // The toolbar makes a separate button widget for an action, and the action's object name does
    // not carry over to it. Both are given the same name, so a search by name has to say which
    // type it wants.
    for (QAction* a : {newRecording_, importVideo_}) {
        if (QWidget* button = toolbar->widgetForAction(a)) {
            button->setObjectName(a->objectName());
            button->setAccessibleName(a->text());
        }
    }
    column->addWidget(toolbar);

    // A tap clears the message in the recorder and does not touch the row; the row goes when
    // messageChanged reaches updateStatusRows(). The store's error row works the same way.
    recordingMessage_ = new TapLabel(sidebar, [this] { recorder_.clearMessage(); });
    recordingMessage_->setObjectName(QStringLiteral("recording-message"));
    column->addWidget(recordingMessage_);

    importProgress_ = new QWidget(sidebar);
    importProgress_->setObjectName(QStringLiteral("import-progress"));
    {
        auto* row = new QHBoxLayout(importProgress_);
        row->setContentsMargins(8, 4, 8, 4);
        auto* spinner = new QProgressBar(importProgress_);
        // A range of 0 to 0 turns the bar into a busy indicator; the import's callback brings a
        // result and no progress to show.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(48, 10);
        row->addWidget(spinner, 0, Qt::AlignVCenter);
        row->addWidget(new QLabel(QStringLiteral("Importing…"), importProgress_), 0, Qt::AlignVCenter);
        row->addStretch(1);
    }
    column->addWidget(importProgress_);

    // Takes no tap, unlike its neighbours: the text stays until the next import starts or
    // setImportError() replaces it.
    importErrorRow_ = new TapLabel(sidebar);
    importErrorRow_->setObjectName(QStringLiteral("import-error"));
    column->addWidget(importErrorRow_);

    storeError_ = new TapLabel(sidebar, [this] { store_.setLastError(std::nullopt); });
    storeError_->setObjectName(QStringLiteral("store-error"));
    column->addWidget(storeError_);

    unreadableNote_ = new QLabel(sidebar);
    unreadableNote_->setObjectName(QStringLiteral("unreadable-note"));
    unreadableNote_->setFont(textFont(TextStyle::footnote));
    unreadableNote_->setWordWrap(true);
    unreadableNote_->setContentsMargins(8, 4, 8, 4);
    column->addWidget(unreadableNote_);

    recoveredNote_ = new QLabel(sidebar);
    recoveredNote_->setObjectName(QStringLiteral("recovered-note"));
    recoveredNote_->setFont(textFont(TextStyle::footnote));
    recoveredNote_->setWordWrap(true);
    recoveredNote_->setContentsMargins(8, 4, 8, 4);
    column->addWidget(recoveredNote_);

    auto* header = new QLabel(QStringLiteral("Projects"), sidebar);
    header->setObjectName(QStringLiteral("projects-header"));
    header->setFont(textFont(TextStyle::headline));
    {
        QPalette p = header->palette();
        p.setColor(QPalette::WindowText, Brand::accentColor());
        header->setPalette(p);
    }
    header->setContentsMargins(8, 8, 8, 2);
    column->addWidget(header);

    model_ = new ProjectListModel(store_, this);
    // While rows come and go the view moves its own selection (to a neighbour of a removed row).
    // Only the user's choices go to the store, and the store's selection is applied afterwards;
    // these connections are made before the view's own so they run first.
    auto hold = [this] { syncingSelection_ = true; };
    // The flag drops before the update, which compares the list with the store and repairs
    // whatever the view did to its selection in between. A removal that left a neighbour
    // highlighted thus ends on the store's choice, or on no row if the store has none.
    auto release = [this] {
        syncingSelection_ = false;
        updateSelectionFromStore();
    };
    connect(model_, &QAbstractItemModel::rowsAboutToBeRemoved, this, hold);
    connect(model_, &QAbstractItemModel::rowsAboutToBeInserted, this, hold);
    connect(model_, &QAbstractItemModel::modelAboutToBeReset, this, hold);
    connect(model_, &QAbstractItemModel::rowsRemoved, this, release);
    connect(model_, &QAbstractItemModel::rowsInserted, this, release);
    connect(model_, &QAbstractItemModel::modelReset, this, release);
    list_ = new QListView(sidebar);
    list_->setObjectName(QStringLiteral("project-list"));
    list_->setAccessibleName(QStringLiteral("Projects"));
    list_->setModel(model_);
    // A view does not take ownership of its delegate, so the list is made its parent to free it.
    list_->setItemDelegate(new ProjectRow(list_));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // The list measures one row and uses that size for the rest, so ProjectRow has to give rows of
    // equal height.
    list_->setUniformItemSizes(true);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    // Installed on the viewport because a scrolling view gets its mouse events there and not on
    // the list itself.
    list_->viewport()->installEventFilter(new RightButtonOnlyOpensMenus(list_));
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    column->addWidget(list_, 1);

    // Has to follow setModel(), which gives the list a new selection model; setting another model
    // later would leave this connection on the old one. A cleared selection is passed on as no
    // project, which leads to the empty page.
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (syncingSelection_) return;
        const QModelIndexList rows = list_->selectionModel()->selectedRows();
        store_.setSelection(rows.isEmpty() ? std::nullopt : model_->idAt(rows.first()));
    });
    // The position is in the viewport's coordinates, as indexAt() and mapToGlobal() here need. A
    // click below the last row finds no project and opens no menu. popup() returns at once, so the
    // menu is left to delete itself when it closes.
    connect(list_, &QListView::customContextMenuRequested, this, [this](const QPoint& at) {
        auto id = model_->idAt(list_->indexAt(at));
        if (!id) return;
        QMenu* menu = makeContextMenu(*id, list_);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(list_->viewport()->mapToGlobal(at));
    });
    return sidebar;
}

// Builds the page shown without an editor. Its two buttons start the same actions as the sidebar's
// toolbar; updateDetail() later picks the text and the heading to fit the library.
QWidget* MacRoot::makeEmptyState() {
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("empty-state"));
    auto* column = new QVBoxLayout(page);
    column->setSpacing(16);
    column->addStretch(1);
    empty_ = new EmptyProjects(kEmptyLibrary, page);
    column->addWidget(empty_, 0, Qt::AlignHCenter);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* record = new QPushButton(tintedSymbol("record.circle", Qt::white), QStringLiteral("New recording"), page);
    record->setObjectName(QStringLiteral("empty-new-recording"));
    record->setAccessibleName(record->text());
    record->setDefault(true);
    record->setMinimumHeight(36);
    record->setIconSize(QSize(18, 18));
    {
        // The prominent style: filled with the accent colour.
        QPalette p = record->palette();
        p.setColor(QPalette::Button, Brand::accentColor());
        p.setColor(QPalette::ButtonText, Qt::white);
        record->setPalette(p);
        record->setStyleSheet(
            QStringLiteral("QPushButton { background: %1; color: white; border-radius: 6px; padding: 6px 16px; }"
                           "QPushButton:pressed { background: %2; }")
                .arg(Brand::accentColor().name(), Brand::accentColor().darker(120).name()));
    }
    connect(record, &QPushButton::clicked, this, [this] { recorder_.shortcutPressed(); });
    auto* import = new QPushButton(tintedSymbol("square.and.arrow.down", Brand::accentColor()),
                                   QStringLiteral("Import a video"), page);
    import->setObjectName(QStringLiteral("empty-import-video"));
    import->setAccessibleName(import->text());
    makeBordered(import);  // room between its border and its icon
    import->setFixedHeight(36);
    import->setIconSize(QSize(18, 18));
    connect(import, &QPushButton::clicked, this, &MacRoot::chooseImport);
    buttons->addWidget(record);
    buttons->addWidget(import);
    buttons->addStretch(1);
    column->addLayout(buttons);
    column->addStretch(1);
    return page;
}

// Runs on each showing, so the action is stored anew after the window has been closed and opened
// again. It holds a guarded pointer because the stored action can outlive the window, and then
// does nothing.
void MacRoot::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The way back to this window for the tray, the hot key and a second start, also after the
    // window has been closed.
    QPointer<QWidget> window = this->window();
    MainWindowOpener::setAction([window] {
        // Showing the window stores a new action in place of this one, which ends this closure
        // while it runs: only locals are used from here on.
        QPointer<QWidget> w = window;
        if (!w) return;
        // Clears the minimized flag alone, so a window that was maximized comes back maximized.
        // The pointer is tested again after show(), since showing runs event handlers that could
        // delete the window.
        w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
        w->show();
        if (!w) return;
        w->raise();
        w->activateWindow();
    });
}

// --- State to view

void MacRoot::updateStatusRows() {
    // Each row is filled from its source on every call, so the signals may arrive in whatever
    // order and none has to say what changed. A row without content is hidden and gives its room
    // back to the list.
    recordingMessage_->setVisible(recorder_.hasMessage());
    recordingMessage_->setText(recorder_.message());
    importProgress_->setVisible(busy_);
    importErrorRow_->setVisible(importError_.has_value());
    importErrorRow_->setText(importError_.value_or(QString()));
    const auto& lastError = store_.lastError();
    storeError_->setVisible(lastError.has_value());
    storeError_->setText(lastError ? QString::fromStdString(*lastError) : QString());
    const int unreadable = store_.unreadable();
    unreadableNote_->setVisible(unreadable >= 1);
    unreadableNote_->setText(unreadable >= 1 ? unreadableText(unreadable) : QString());
    const int recovered = store_.recovered();
    recoveredNote_->setVisible(recovered >= 1);
    recoveredNote_->setText(recovered >= 1 ? recoveredText(recovered) : QString());
}

void MacRoot::updateRecorderState() {
    // Disabling the action also disables its toolbar button.
    newRecording_->setEnabled(recorder_.phase().isIdle());
    // The system sound is recorded from the output's monitor, which cannot leave one program out:
    // nothing of ours plays while a recording is set up or runs.
    if (!recorder_.phase().isIdle()) {
        // The cast gives null when no editor is open or when another factory made a different kind
        // of widget; then there is nothing to pause. The playing() test is needed because
        // togglePlay() would start a paused preview. Playback is not resumed when the recorder is
        // idle again.
        auto* view = qobject_cast<EditorView*>(editor_);
        if (view && view->model().playing()) view->model().togglePlay();
    }
}

// Brings the list to the store's selection. It returns early if they already agree: one selected
// row that is the right one, or no row when the store's index is invalid. Without that return, a
// change elsewhere in the library would scroll the list back to the selected row while the user is
// looking further down.
void MacRoot::updateSelectionFromStore() {
    QModelIndex row = model_->indexOf(store_.selection());
    QItemSelectionModel* selection = list_->selectionModel();
    const QModelIndexList current = selection->selectedRows();
    if (current.size() == (row.isValid() ? 1 : 0) && (!row.isValid() || current.first() == row)) return;
    // setCurrentIndex() and clearSelection() emit selectionChanged before they return; the flag
    // makes that handler ignore them, so the store's own choice is not sent back to it.
    syncingSelection_ = true;
    if (row.isValid()) {
        selection->setCurrentIndex(row, QItemSelectionModel::ClearAndSelect);
        list_->scrollTo(row);
    } else {
        selection->clearSelection();
    }
    syncingSelection_ = false;
}

// Has three outcomes: the editor already open stays, a new one replaces it, or the empty page
// shows. The first compares ids and not contents, so renaming the open project or changing another
// one does not rebuild the editor and lose its state.
void MacRoot::updateDetail() {
    std::optional<Project> project = store_.project(store_.selection());
    if (project && editorId_ == project->id && editor_ != nullptr) {
        detail_->setCurrentWidget(editor_);
        return;
    }
    if (editor_ != nullptr) {
        // Leaving the editor stops its preview and any export it runs.
        QWidget* old = editor_;
        // The members are cleared before the old editor is removed and hidden, so code set off by
        // its hiding does not find it as the current editor.
        editor_ = nullptr;
        editorId_.reset();
        detail_->removeWidget(old);
        // Hiding it stops its preview and any export it runs; it goes once the present event
        // (which may have come from inside it) is done.
        old->hide();
        old->deleteLater();
    }
    if (project && editorFactory_) {
        // The project is a local copy that ends with this call, so a factory must copy what it
        // needs and not keep the reference.
        editor_ = editorFactory_(*project, store_, detail_);
        editorId_ = project->id;
        detail_->addWidget(editor_);
        detail_->setCurrentWidget(editor_);
        // The window is titled with the open project's name.
        connect(editor_, &QWidget::windowTitleChanged, this, &MacRoot::updateWindowTitle);
        // The editor may have set its title while it was being built, before the connection above
        // existed, so the title is read once by hand.
        updateWindowTitle();
        return;
    }
    updateWindowTitle();
    // An empty library gets the introduction and the heading; with three projects and none
    // selected, the text asks for a choice and the heading is hidden.
    empty_->setText(store_.projects().empty() ? kEmptyLibrary : kChooseProject);
    empty_->setHeadingShown(store_.projects().empty());
    detail_->setCurrentIndex(0);
}

// Uses the application's name when no editor is open or the editor has no title. A root that is
// itself the window keeps its title untouched.
void MacRoot::updateWindowTitle() {
    const QString name = editor_ != nullptr ? editor_->windowTitle() : QString();
    if (window() != this) window()->setWindowTitle(name.isEmpty() ? QStringLiteral("Corvella") : name);
}

// --- Import

void MacRoot::chooseImport() {
    // One chooser at a time: a second request brings the open one forward.
    if (importChooser_) {
        importChooser_->raise();
        importChooser_->activateWindow();
        return;
    }
    auto* chooser = new QFileDialog(window(), QStringLiteral("Import a video"));
    chooser->setObjectName(QStringLiteral("import-chooser"));
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setFileMode(QFileDialog::ExistingFile);
    chooser->setAcceptMode(QFileDialog::AcceptOpen);
    chooser->setWindowModality(Qt::WindowModal);
    // The movie types screen recordings come in; every other file stays one choice away (the
    // import says so when it cannot read one).
    chooser->setNameFilters(
        {QStringLiteral("Movies (*.mp4 *.mov *.mkv *.webm *.avi *.m4v)"), QStringLiteral("All files (*)")});
    // open() returns at once, so the chosen file arrives here later; a cancelled chooser starts
    // nothing.
    connect(chooser, &QFileDialog::fileSelected, this, [this](const QString& file) {
        if (!file.isEmpty()) importFile(file);
    });
    importChooser_ = chooser;
    chooser->open();
}

void MacRoot::setBusy(bool busy) {
    busy_ = busy;
    updateStatusRows();
}

void MacRoot::setImportError(std::optional<QString> error) {
    importError_ = std::move(error);
    updateStatusRows();
}

// Starts the import and returns; the outcome comes through the callback. busy_ is set directly
// because setImportError() refreshes the rows, which then show the progress and drop the last
// error together.
void MacRoot::importFile(const QString& path) {
    busy_ = true;
    setImportError(std::nullopt);
    QPointer<MacRoot> self(this);
    ProjectStore* store = &store_;
    store_.importVideo(path.toStdString(), std::nullopt, [self, store](ProjectStore::ImportResult result) {
        // The new project is selected through the store before the root is looked at, so an import
        // that ends after this widget is gone still selects its result. The store itself has to
        // live until the callback has run.
        if (result.ok()) store->setSelection(result.project->id);
        if (!self) return;
        if (!result.ok()) {
            // Written to the member directly: setBusy() below refreshes the rows, so the error
            // appears as the progress goes.
            self->importError_ =
                QStringLiteral("The video could not be imported: ") + QString::fromStdString(result.errorText());
        }
        self->setBusy(false);
    });
}

// --- Rename, reveal, delete

QMenu* MacRoot::makeContextMenu(const UUID& id, QWidget* parent) {
    // The actions hold the project's id and not its row, so they still mean the same project if
    // the list changes while the menu is open.
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("project-menu"));
    QAction* rename = menu->addAction(QStringLiteral("Rename…"), this, [this, id] { beginRename(id); });
    rename->setObjectName(QStringLiteral("project-rename"));
    QAction* show = menu->addAction(QStringLiteral("Show in File Manager"), this, [this, id] { reveal(id); });
    show->setObjectName(QStringLiteral("project-reveal"));
    menu->addSeparator();
    QAction* remove = menu->addAction(QStringLiteral("Delete…"), this, [this, id] { beginDelete(id); });
    remove->setObjectName(QStringLiteral("project-delete"));
    markDestructive(menu, remove);
    return menu;
}

void MacRoot::reveal(const UUID& id) {
    // Said in the store's message row at the top of the list, beside the menu that asked.
    ProjectStore* store = &store_;
    // The callback holds the store and not this root, since the answer may come after the root is
    // gone.
    desktop_.reveal(store_.folder(id), [store](const QString& sentence) { store->setLastError(sentence.toStdString()); });
}

// Opens the rename dialog and returns; an id the store no longer has opens nothing. A dialog still
// open is deleted before renaming_ is set, so nothing its end sets off can clear the new target.
void MacRoot::beginRename(const UUID& id) {
    std::optional<Project> project = store_.project(id);
    if (!project) return;
    delete renameDialog_;
    renaming_ = project;

    auto* dialog = new QDialog(window());
    dialog->setObjectName(QStringLiteral("rename-dialog"));
    dialog->setWindowTitle(QStringLiteral("Rename"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    tintWithAccent(dialog);
    auto* column = new QVBoxLayout(dialog);
    auto* title = new QLabel(QStringLiteral("Rename"), dialog);
    title->setFont(textFont(TextStyle::headline));
    column->addWidget(title);
    auto* field = new QLineEdit(QString::fromStdString(project->name), dialog);
    field->setObjectName(QStringLiteral("rename-field"));
    field->setPlaceholderText(QStringLiteral("Name"));
    field->setAccessibleName(QStringLiteral("Name"));
    field->setMinimumWidth(280);
    field->selectAll();
    column->addWidget(field);
    auto* buttons = new QDialogButtonBox(dialog);
    QPushButton* confirm = buttons->addButton(QStringLiteral("Rename"), QDialogButtonBox::AcceptRole);
    confirm->setObjectName(QStringLiteral("rename-confirm"));
    confirm->setDefault(true);
    QPushButton* cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("rename-cancel"));
    column->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // Reads renaming_, so it depends on accepted being emitted before finished, whose handler
    // clears it. The text goes to the store as typed, also when it is empty.
    connect(dialog, &QDialog::accepted, this, [this, field] {
        if (renaming_) store_.rename(renaming_->id, field->text().toStdString());
    });
    connect(dialog, &QDialog::finished, this, [this] { renaming_.reset(); });
    renameDialog_ = dialog;
    dialog->open();
}

// Asks first and deletes in the finished handler. As with renaming, an unknown id is ignored and
// an earlier question is removed before the new target is stored.
void MacRoot::beginDelete(const UUID& id) {
    std::optional<Project> project = store_.project(id);
    if (!project) return;
    delete deleteConfirmation_;
    deleting_ = project;

    auto* box = new QMessageBox(window());
    box->setObjectName(QStringLiteral("delete-confirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("Delete this project?"));
    box->setText(QStringLiteral("Delete this project?"));
    box->setInformativeText(QStringLiteral("The recording and its edits are removed from this computer."));
    QPushButton* remove = box->addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("delete-confirm"));
    // Escape and closing the window dismiss without deleting.
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    cancel->setObjectName(QStringLiteral("delete-cancel"));
    // Enter therefore picks Cancel too; deleting takes a deliberate choice of the other button.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // The clicked button is compared because the result code of a button added with its own text
    // does not tell which one it was. The target is cleared whatever the answer.
    connect(box, &QMessageBox::finished, this, [this, box, remove] {
        if (box->clickedButton() == remove && deleting_) store_.deleteProject(deleting_->id);
        deleting_.reset();
    });
    deleteConfirmation_ = box;
    box->open();
}

// --- The new-recording sheet

void MacRoot::presentSheet(bool show) {
    // The sheet and the recorder's flag follow each other: a cleared flag closes the sheet, and a
    // sheet closed by the user clears the flag through finished. With no sheet open, a cleared
    // flag needs no work.
    if (!show) {
        if (sheet_) sheet_->close();
        return;
    }
    // A sheet already open is raised and keeps what the user has entered; a second one is not
    // made.
    if (sheet_) {
        sheet_->raise();
        return;
    }
    QDialog* sheet = makeRecordSheet(recorder_, store_, window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    tintWithAccent(sheet);
    // However the sheet closes (its own Cancel, the window's close button, a start), the flag
    // follows.
    connect(sheet, &QDialog::finished, this, [this] { recorder_.setShowSheet(false); });
    // Stored before open(), so a request that arrives while the sheet is opening finds it.
    sheet_ = sheet;
    sheet->open();
}

}  // namespace cvl
