/*
 * Builds the sheet and the editor behind plain Qt types, so a caller can host them without knowing
 * either class; the editor also gets the object name it can be found by.
 */
#include "app/Hosted.h"

#include <QDialog>
#include <QVBoxLayout>

#include "editor/EditorView.h"
#include "model/Project.h"
#include "recorder/RecordSheet.h"

namespace cvl {

QDialog* makeRecordSheet(Recorder& recorder, ProjectStore& store, QWidget* parent) {
    return new RecordSheet(recorder, store, parent);
}

QWidget* makeEditor(const Project& project, ProjectStore& store, QWidget* parent) {
    auto* editor = new EditorView(store, project, parent);
    editor->setObjectName(QStringLiteral("editor"));
    return editor;
}

}  // namespace cvl
