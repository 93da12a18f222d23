#pragma once
// The "look" tab: the background (a gradient preset, a solid colour or a
// picture copied into the project folder), the output shape, the space around
// the recording, the corner rounding, the shadow and, for recordings with a
// webcam, the webcam bubble. Each control writes one edit setting through the
// editor model's project.
//
// The colour and the picture are chosen in Qt's own dialogs (opened
// window-modal, answered through their signals, so no nested event loop runs).

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include "editor/InspectorPage.h"

#include <QColorDialog>
#include <QFileDialog>

namespace cvl {

class EditorModel;
class LabeledSlider;
class ProjectStore;
class SegmentedPicker;
class SwatchGrid;

class LookPanel : public InspectorPage {
    Q_OBJECT
public:
    LookPanel(EditorModel& model, ProjectStore& store, QWidget* parent = nullptr);

    // The colour shown while the background is not a solid colour.
    static QColor defaultWellColour();

    // Open choosers, for tests to answer; null when closed.
    QColorDialog* colourChooser() const { return colourChooser_; }
    QFileDialog* pictureChooser() const { return pictureChooser_; }

    // Keeps the picture's bytes in the project folder and makes it the
    // background; nothing when the store cannot keep it (the store says why).
    void setPicture(std::span<const std::byte> bytes, std::string_view ext);

protected:
    void refresh() override;
    void hideEvent(QHideEvent* event) override;

private:
    void chooseColour();
    void choosePicture();
    void pictureChosen(const QString& file);

    EditorModel& model_;
    ProjectStore& store_;
    SwatchGrid* swatches_;
    QPushButton* well_;
    QLabel* pictureInUse_;
    SegmentedPicker* shape_;
    LabeledSlider* padding_;
    LabeledSlider* corners_;
    LabeledSlider* shadow_;
    QWidget* webcam_;
    QCheckBox* showWebcam_;
    QComboBox* corner_;
    QLabel* cornerTitle_;
    LabeledSlider* bubble_;
    QPointer<QColorDialog> colourChooser_;
    QPointer<QFileDialog> pictureChooser_;
};

class CursorPanel : public InspectorPage {
    Q_OBJECT
public:
    explicit CursorPanel(EditorModel& model, QWidget* parent = nullptr);

protected:
    void refresh() override;

private:
    EditorModel& model_;
    QLabel* noPointer_;
    QLabel* pointer_;
    QCheckBox* show_;
    LabeledSlider* size_;
    LabeledSlider* smoothing_;
    QCheckBox* ripple_;
    QLabel* keys_;
};

}  // namespace cvl
