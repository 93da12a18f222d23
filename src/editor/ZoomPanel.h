#pragma once
// The "zoom" tab: how zooms are made (from recorded clicks, or from taps marked
// on the preview for imported videos), the buttons that make zooms, the list of
// zooms, and the editor of the selected zoom. Every change goes through the
// editor model's commands or its project.

#include <vector>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include "editor/InspectorPage.h"
#include "model/Project.h"

namespace cvl {

class EditorModel;
class LabeledSlider;

// The box that edits the selected zoom: scale, start, end, following the
// pointer, aim, go to its start, delete it. Each change writes the zoom (looked
// up afresh in the model, else the copy given last) through
// EditorModel::updateZoom, which clamps it, makes it manual and keeps the list
// sorted.
class ZoomEditor : public QWidget {
    Q_OBJECT
public:
    explicit ZoomEditor(EditorModel& model, QWidget* parent = nullptr);

    // Shows `zoom` (the one selected when the panel was drawn) with the model's
    // current project.
    void showZoom(const ZoomSegment& zoom);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ZoomSegment current() const;
    template <typename Writer>
    void write(Writer writer);

    EditorModel& model_;
    ZoomSegment zoom_;
    LabeledSlider* scale_;
    LabeledSlider* start_;
    LabeledSlider* end_;
    QCheckBox* follow_;
    LabeledSlider* aimX_;
    LabeledSlider* aimY_;
};

class ZoomPanel : public InspectorPage {
    Q_OBJECT
public:
    explicit ZoomPanel(EditorModel& model, QWidget* parent = nullptr);

protected:
    void refresh() override;

private:
    void showRows();

    EditorModel& model_;
    QLabel* recordedText_;
    QLabel* importedText_;
    QCheckBox* markTaps_;
    QWidget* tapRow_;
    QLabel* tapCount_;
    QAbstractButton* clearTaps_;
    QPushButton* autoZoom_;
    QPushButton* addZoom_;
    QWidget* list_;
    std::vector<QAbstractButton*> zoomRows_;
    QLabel* noZooms_;
    ZoomEditor* editor_;
};

}  // namespace cvl
