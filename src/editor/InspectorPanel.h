#pragma once
// The inspector: the panel of the model's current tab, the others hidden.
// Buttons, toggles and sliders of every panel take the accent colour unless a
// row sets its own.

#include <QWidget>

#include "editor/EditOperations.h"

namespace cvl {

class CursorPanel;
class CutPanel;
class EditorModel;
class ExportPanel;
class ExportRun;
class LookPanel;
class ProjectStore;
class ZoomPanel;

class InspectorPanel : public QWidget {
    Q_OBJECT
public:
    InspectorPanel(EditorModel& model, ExportRun& run, ProjectStore& store, QWidget* parent = nullptr);

    QWidget* panel(InspectorTab tab) const;

private:
    void showTab();

    EditorModel& model_;
    ZoomPanel* zoom_;
    LookPanel* look_;
    CursorPanel* cursor_;
    CutPanel* cut_;
    ExportPanel* export_;
};

}  // namespace cvl
