#pragma once
// The main window's content: a split view with the sidebar (the toolbar, the store's and the
// recording controller's messages, the import rows and the project list) on the left, and on the
// right the editor of the selected project or, with none, the empty state with the two ways to
// get a project. It also presents the new-recording sheet while the controller asks for it, and
// runs import, rename, reveal and delete.
//
// Main thread. The store and the controller are the application's (or a test's); the view only
// reads their state and calls them. Dialogs open window-modal and return at once.

#include <functional>
#include <optional>

#include <QPointer>
#include <QWidget>

#include "model/Project.h"

class QAction;
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>

class QLabel;
class QListView;
class QMenu;
class QPushButton;
class QSplitter;
class QStackedWidget;

namespace cvl {

class DesktopActions;
class EmptyProjects;
class ProjectListModel;
class ProjectStore;
class Recorder;

class MacRoot : public QWidget {
    Q_OBJECT

public:
    // Makes the editor of one project; the view owns what it returns.
    using EditorFactory = std::function<QWidget*(const Project&, ProjectStore&, QWidget* parent)>;

    MacRoot(ProjectStore& store, Recorder& recorder, DesktopActions& desktop, QWidget* parent = nullptr);
    ~MacRoot() override;

    void setEditorFactory(EditorFactory factory);

    // --- The view's own state
    bool busy() const { return busy_; }
    const std::optional<QString>& importError() const { return importError_; }
    // The project whose editor the detail column shows; empty for the empty state.
    std::optional<UUID> editorProject() const { return editorId_; }
    QWidget* editor() const { return editor_; }
    QListView* projectList() const { return list_; }
    ProjectListModel* projectModel() const { return model_; }

    // --- Actions (what the buttons, the context menu and the chooser do)

    // Shows the video file chooser (the toolbar's and the empty state's "Import a video").
    void chooseImport();
    // Imports the chosen file: the progress row while it runs, then the new project selected or
    // the import error shown.
    void importFile(const QString& path);
    // The context menu of a project's row: "Rename…", "Show in File Manager", "Delete…".
    QMenu* makeContextMenu(const UUID& id, QWidget* parent);
    void beginRename(const UUID& id);
    void reveal(const UUID& id);
    void beginDelete(const UUID& id);

    QDialog* renameDialog() const { return renameDialog_; }
    QMessageBox* deleteConfirmation() const { return deleteConfirmation_; }
    QFileDialog* importChooser() const { return importChooser_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeSidebar();
    QWidget* makeEmptyState();
    void setBusy(bool busy);
    void setImportError(std::optional<QString> error);
    void updateStatusRows();
    void updateSelectionFromStore();
    void updateDetail();
    void updateRecorderState();
    void updateWindowTitle();
    void presentSheet(bool show);

    ProjectStore& store_;
    Recorder& recorder_;
    DesktopActions& desktop_;
    EditorFactory editorFactory_;

    bool busy_ = false;
    std::optional<QString> importError_;
    std::optional<Project> renaming_;
    std::optional<Project> deleting_;

    ProjectListModel* model_ = nullptr;
    QListView* list_ = nullptr;
    QAction* newRecording_ = nullptr;
    QAction* importVideo_ = nullptr;
    QLabel* recordingMessage_ = nullptr;
    QWidget* importProgress_ = nullptr;
    QLabel* importErrorRow_ = nullptr;
    QLabel* storeError_ = nullptr;
    QLabel* unreadableNote_ = nullptr;
    QLabel* recoveredNote_ = nullptr;  // recordings the store made into projects at launch
    QStackedWidget* detail_ = nullptr;
    EmptyProjects* empty_ = nullptr;
    QWidget* editor_ = nullptr;
    std::optional<UUID> editorId_;
    bool syncingSelection_ = false;

    QPointer<QDialog> renameDialog_;
    QPointer<QMessageBox> deleteConfirmation_;
    QPointer<QFileDialog> importChooser_;
    QPointer<QDialog> sheet_;
};

}  // namespace cvl
