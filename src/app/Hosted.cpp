#include "app/Hosted.h"

#include <QDialog>
#include <QLabel>
#include <QVBoxLayout>

#include "model/Project.h"
#include "recorder/RecordSheet.h"

namespace cvl {

QDialog* makeRecordSheet(Recorder& recorder, ProjectStore& store, QWidget* parent) {
    return new RecordSheet(recorder, store, parent);
}

QWidget* makeEditor(const Project& project, ProjectStore&, QWidget* parent) {
    auto* editor = new QLabel(QString::fromStdString(project.name), parent);
    editor->setObjectName(QStringLiteral("editor"));
    editor->setAlignment(Qt::AlignCenter);
    return editor;
}

}  // namespace cvl
