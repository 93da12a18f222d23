#pragma once
// The views of the other layers that the main window hosts: the new-recording sheet and the editor.

#include <functional>

class QDialog;
class QWidget;

namespace cvl {

struct Project;
class ProjectStore;
class Recorder;

// The new-recording sheet as a dialog over `parent`, not yet shown.
QDialog* makeRecordSheet(Recorder& recorder, ProjectStore& store, QWidget* parent);

// The editor of one project (a new editor, with its own editor model, for each call).
QWidget* makeEditor(const Project& project, ProjectStore& store, QWidget* parent);

}  // namespace cvl
