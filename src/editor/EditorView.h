#pragma once
// The editor for one project, as the main window shows it: on the left the
// preview, the transport bar and the timeline strip; on the right a column 330
// wide with the tab bar over the scrolling inspector. It owns the project's
// editor model and export run.
//
//   auto* editor = new EditorView(store, project, parent);   // one per project
//   identity
//
// The model starts when the editor is first shown. leave() stops it (pause,
// save) and stops a running export without a message; it runs by itself when
// the editor is hidden by its owner or destroyed, so choosing another project
// (a new EditorView, the old one deleted) or closing the window does it. When
// the application is about to quit, pending edits are written at once
// (QCoreApplication::aboutToQuit reaches saveNow()). The window title to show
// is the project's name: windowTitle(), announced by windowTitleChanged().
//
// The space bar plays and pauses while the editor's window is active and no
// text field has the focus.
//
// Main thread. `store` must outlive the editor.

#include <QWidget>

#include "model/Project.h"

class QScrollArea;

namespace cvl {

class EditorModel;
class ExportRun;
class InspectorPanel;
class PreviewArea;
class ProjectStore;
class TabBar;
class TimelineStrip;
class TransportBar;

class EditorView : public QWidget {
    Q_OBJECT
public:
    EditorView(ProjectStore& store, const Project& project, QWidget* parent = nullptr);
    ~EditorView() override;

    EditorModel& model() const { return *model_; }
    ExportRun& run() const { return *run_; }

    // Stops the model (pause, stop following the player, save) and stops a
    // running export. Nothing when the editor is not started. The next showing
    // starts the model again.
    void leave();
    // Writes pending edits now.
    void saveNow();

    PreviewArea* preview() const { return preview_; }
    TransportBar* transport() const { return transport_; }
    TimelineStrip* strip() const { return strip_; }
    TabBar* tabs() const { return tabs_; }
    InspectorPanel* inspector() const { return inspector_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool spaceToggles(QObject* receiver) const;

    EditorModel* model_;
    ExportRun* run_;
    PreviewArea* preview_;
    TransportBar* transport_;
    TimelineStrip* strip_;
    TabBar* tabs_;
    QScrollArea* scroll_;
    InspectorPanel* inspector_;
    bool started_ = false;
};

}  // namespace cvl
