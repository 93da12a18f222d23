/*
 * Builds two inspector pages, one for the background, frame and webcam and one for the pointer,
 * whose controls edit the model's project. A control's change is made on a fresh copy of the
 * project that goes back through setProject; projectChanged then leads to refreshSoon, and refresh
 * sets the controls from the model. Because refresh also moves checkboxes and the corner list, it
 * blocks their signals so that showing a state is not taken for an edit. Colours and pictures come
 * from choosers that open without blocking and close when the page is hidden.
 */
#include "editor/LookPanel.h"

#include <fstream>
#include <iterator>
#include <vector>

#include <QColorDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "editor/EditorModel.h"
#include "editor/LabeledSlider.h"
#include "editor/SectionTitle.h"
#include "editor/SegmentedPicker.h"
#include "editor/Styling.h"
#include "editor/ValueText.h"
#include "render/Gradients.h"
#include "store/ProjectStore.h"
#include "ui/Symbols.h"
#include "ui/Typography.h"

namespace cvl {

namespace {

QColor qcolour(const RGBA& c) { return QColor::fromRgbF(float(c.r), float(c.g), float(c.b), float(c.a)); }

// One gradient preset: a rounded rectangle 40 high filled from its first colour
// at the top-left to its second at the bottom-right, outlined 3 wide in the
// text colour while it is the background. The outline lies inside the face, so
// the face keeps its full height.
class Swatch : public QAbstractButton {
public:
    Swatch(std::size_t index, QWidget* parent) : QAbstractButton(parent), index_(index) {
        setObjectName(QStringLiteral("gradient-") + QString::number(index));
        setAccessibleName(
            QString::fromUtf8(Gradients::all[index].name.data(), qsizetype(Gradients::all[index].name.size())));
        setToolTip(accessibleName());
        setCheckable(true);
        setFocusPolicy(Qt::TabFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF face = QRectF(rect());
        QLinearGradient fill(face.topLeft(), face.bottomRight());
        fill.setColorAt(0, qcolour(Gradients::all[index_].a));
        fill.setColorAt(1, qcolour(Gradients::all[index_].b));
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(face, 8, 8);
        if (isChecked()) {
            p.setPen(QPen(palette().color(QPalette::WindowText), 3));
            p.setBrush(Qt::NoBrush);
            // A pen is centred on its path, so pulling the path in by half of the 3 wide pen puts
            // the stroke's outer edge on the face's edge. The radius shrinks by the same 1.5, from
            // 8 to 6.5.
            p.drawRoundedRect(face.adjusted(1.5, 1.5, -1.5, -1.5), 6.5, 6.5);
        }
    }

private:
    std::size_t index_;
};

}  // namespace

// The presets in as many columns as fit, each at least 44 wide, 8 apart; rows 8
// apart.
class SwatchGrid : public QWidget {
public:
    static constexpr int minColumn = 44;
    static constexpr int gap = 8;
    static constexpr int swatchHeight = 40;

    explicit SwatchGrid(QWidget* parent) : QWidget(parent) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // The grid is the parent and deletes the swatches; the array only points at them, in
        // preset order.
        for (std::size_t i = 0; i < Gradients::all.size(); ++i) swatches_[i] = new Swatch(i, this);
    }
    QAbstractButton* swatch(std::size_t i) const { return swatches_[i]; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        // Rounds the row count up, so a partly filled last row gets its height too. Two rows need
        // 2 * 40 + 8 = 88, as gaps are counted between rows only.
        const int rows = (int(swatches_.size()) + columns(width) - 1) / columns(width);
        return rows * swatchHeight + (rows - 1) * gap;
    }
    QSize sizeHint() const override { return {306, heightForWidth(306)}; }
    // The height comes from heightForWidth at the width the grid is given. A minimum height
    // taken at the narrowest width (one column, every swatch on its own row) would be added
    // to the inspector's minimum and leave the scroll area hundreds of pixels of blank space.
    QSize minimumSizeHint() const override { return {minColumn, swatchHeight}; }

protected:
    void resizeEvent(QResizeEvent*) override {
        const int n = columns(width());
        // The columns share the width left after the gaps: at 306 there are six, each (306 - 40) /
        // 6 = 44.33 wide. The fraction is kept while computing x and dropped only in the final
        // integers, so the error does not add up along a row.
        const double column = (width() - (n - 1) * gap) / double(n);
        for (std::size_t i = 0; i < swatches_.size(); ++i) {
            const int c = int(i) % n;
            const int r = int(i) / n;
            swatches_[i]->setGeometry(int(c * (column + gap)), r * (swatchHeight + gap), int(column), swatchHeight);
        }
    }

private:
    // n columns need n * 44 + (n - 1) * 8, so adding one gap to the width and dividing by 52 gives
    // the count: 95 gives 1, 96 gives 2 and 306 gives 6. The minimum of one keeps the callers from
    // dividing by zero when the grid is narrower than a column.
    static int columns(int width) { return std::max(1, (width + gap) / (minColumn + gap)); }
    std::array<QAbstractButton*, Gradients::all.size()> swatches_{};
};

// Used for the button and as the chooser's starting colour while the background is not a solid
// one; showing it does not write it to the project.
QColor LookPanel::defaultWellColour() { return QColor::fromRgbF(0.12f, 0.14f, 0.32f, 1.0f); }

LookPanel::LookPanel(EditorModel& model, ProjectStore& store, QWidget* parent)
    : InspectorPage(parent), model_(model), store_(store) {
    setObjectName(QStringLiteral("look-panel"));
    rows()->addWidget(new SectionTitle(QStringLiteral("Background"), this));
    swatches_ = new SwatchGrid(this);
    rows()->addWidget(swatches_);

    QHBoxLayout* wellRow = addRow();
    auto* wellTitle = new QLabel(QStringLiteral("Solid colour"), this);
    well_ = new QPushButton(this);
    well_->setObjectName(QStringLiteral("solid-colour"));
    well_->setAccessibleName(QStringLiteral("Solid colour"));
    well_->setFixedSize(44, 24);
    wellRow->addWidget(wellTitle);
    wellRow->addStretch(1);
    wellRow->addWidget(well_);

    QHBoxLayout* pictureRow = addRow();
    auto* usePicture =
        new QPushButton(tintedSymbol("photo", accentColour()), QStringLiteral("Use a picture\u2026"), this);
    usePicture->setObjectName(QStringLiteral("use-picture"));
    makeBordered(usePicture);
    pictureInUse_ = new QLabel(QStringLiteral("Picture in use"), this);
    pictureInUse_->setFont(textFont(TextStyle::callout));
    setTextColour(pictureInUse_, accentColour());
    pictureRow->addWidget(usePicture);
    pictureRow->addWidget(pictureInUse_);
    pictureRow->addStretch(1);

    rows()->addWidget(new SectionTitle(QStringLiteral("Frame"), this));
    QStringList shapes;
    // The labels follow the order of allAspectChoices, because the chosen index is used to look
    // the choice up there again.
    for (AspectChoice a : allAspectChoices)
        shapes << QString::fromUtf8(rawValue(a).data(), qsizetype(rawValue(a).size()));
    shape_ = new SegmentedPicker(QStringLiteral("Shape"), shapes, QStringLiteral("aspect"), this);
    rows()->addWidget(shape_);
    padding_ = new LabeledSlider(QStringLiteral("Space around"), 0, 0.25, percentText, QStringLiteral("padding"), this);
    corners_ =
        new LabeledSlider(QStringLiteral("Rounded corners"), 0, 0.12, percentText, QStringLiteral("corners"), this);
    shadow_ = new LabeledSlider(QStringLiteral("Shadow"), 0, 1, percentText, QStringLiteral("shadow"), this);
    rows()->addWidget(padding_);
    rows()->addWidget(corners_);
    rows()->addWidget(shadow_);

    // One container holds the whole webcam group, so refresh can hide it with a single call when
    // the recording has no webcam file.
    webcam_ = new QWidget(this);
    auto* webcamRows = new QVBoxLayout(webcam_);
    webcamRows->setContentsMargins(0, 0, 0, 0);
    webcamRows->setSpacing(14);
    webcamRows->addWidget(new SectionTitle(QStringLiteral("Webcam"), webcam_));
    showWebcam_ = new QCheckBox(QStringLiteral("Show the webcam bubble"), webcam_);
    showWebcam_->setObjectName(QStringLiteral("show-webcam"));
    tintToggle(showWebcam_, accentColour());
    webcamRows->addWidget(showWebcam_);
    auto* cornerRow = new QHBoxLayout;
    cornerTitle_ = new QLabel(QStringLiteral("Corner"), webcam_);
    corner_ = new QComboBox(webcam_);
    corner_->setObjectName(QStringLiteral("webcam-corner"));
    corner_->setAccessibleName(QStringLiteral("Corner"));
    // A name's position here is used as an index into allCorners, so both must keep the same
    // order.
    corner_->addItems({QStringLiteral("Top left"), QStringLiteral("Top right"), QStringLiteral("Bottom left"),
                       QStringLiteral("Bottom right")});
    cornerRow->addWidget(cornerTitle_);
    cornerRow->addWidget(corner_, 1);
    webcamRows->addLayout(cornerRow);
    bubble_ = new LabeledSlider(QStringLiteral("Bubble size"), 0.12, 0.4, percentText, std::nullopt, webcam_);
    webcamRows->addWidget(bubble_);
    rows()->addWidget(webcam_);

    // Reads the project anew for each change, so an edit keeps what other controls have set since.
    // The lambda holds only the panel pointer and is copied into the connections below, which end
    // with the panel.
    const auto edit = [this](auto change) {
        Project p = model_.project();
        change(p.edit);
        model_.setProject(p);
    };
    for (std::size_t i = 0; i < Gradients::all.size(); ++i) {
        // Unlike toggled, clicked is not emitted when refresh calls setChecked. The index is
        // captured by value, as the handler runs after the loop has ended.
        connect(swatches_->swatch(i), &QAbstractButton::clicked, this, [this, edit, i] {
            edit([i](EditSettings& e) { e.background = Background::gradient(std::int64_t(i)); });
            refreshSoon();  // the pressed swatch toggled itself; show the
                            // model's choice again
        });
    }
    connect(well_, &QPushButton::clicked, this, &LookPanel::chooseColour);
    connect(usePicture, &QPushButton::clicked, this, &LookPanel::choosePicture);
    connect(shape_, &SegmentedPicker::chosen, this,
            [edit](int i) { edit([i](EditSettings& e) { e.aspect = allAspectChoices[std::size_t(i)]; }); });
    connect(padding_, &LabeledSlider::valueEdited, this,
            [edit](double v) { edit([v](EditSettings& e) { e.padding = v; }); });
    connect(corners_, &LabeledSlider::valueEdited, this,
            [edit](double v) { edit([v](EditSettings& e) { e.cornerRadius = v; }); });
    connect(shadow_, &LabeledSlider::valueEdited, this,
            [edit](double v) { edit([v](EditSettings& e) { e.shadow = v; }); });
    // toggled also fires for changes made in code, which is why refresh blocks this checkbox's
    // signals.
    connect(showWebcam_, &QCheckBox::toggled, this,
            [edit](bool on) { edit([on](EditSettings& e) { e.showWebcam = on; }); });
    // activated is sent only for a choice by the user, not when refresh sets the index.
    connect(corner_, &QComboBox::activated, this,
            [edit](int i) { edit([i](EditSettings& e) { e.webcamCorner = allCorners[std::size_t(i)]; }); });
    connect(bubble_, &LabeledSlider::valueEdited, this,
            [edit](double v) { edit([v](EditSettings& e) { e.webcamSize = v; }); });
    connect(&model_, &EditorModel::projectChanged, this, &InspectorPage::refreshSoon);
}

// Sets every control from the project, whatever changed, so one run is enough after a hidden page
// has missed several changes. It must not write to the model, since the announced change would
// lead back here.
void LookPanel::refresh() {
    const Project& project = model_.project();
    const EditSettings& edit = project.edit;
    // Null when the background is a solid colour or a picture; every swatch then ends up
    // unchecked.
    const auto* gradient = edit.background.asGradient();
    for (std::size_t i = 0; i < Gradients::all.size(); ++i) {
        const QSignalBlocker quiet(swatches_->swatch(i));
        swatches_->swatch(i)->setChecked(gradient && gradient->index == std::int64_t(i));
        swatches_->swatch(i)->update();
    }
    const QColor wellColour =
        edit.background.asSolid() ? qcolour(edit.background.asSolid()->colour) : defaultWellColour();
    well_->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; border: 1px solid "
                                        "palette(mid); border-radius: 4px; }")
                             .arg(wellColour.name(QColor::HexArgb)));
    well_->setProperty("colour", wellColour);
    pictureInUse_->setVisible(edit.background.asImage() != nullptr);
    // The picker knows positions only, so the aspect is searched by value; one missing from the
    // list would leave the picker where it was.
    for (std::size_t i = 0; i < allAspectChoices.size(); ++i)
        if (allAspectChoices[i] == edit.aspect) shape_->setCurrent(int(i));
    padding_->setValue(edit.padding);
    corners_->setValue(edit.cornerRadius);
    shadow_->setValue(edit.shadow);

    webcam_->setVisible(project.meta.webcamFile.has_value());
    {
        const QSignalBlocker quiet(showWebcam_);
        showWebcam_->setChecked(edit.showWebcam);
    }
    for (std::size_t i = 0; i < allCorners.size(); ++i)
        if (allCorners[i] == edit.webcamCorner) {
            const QSignalBlocker quiet(corner_);
            corner_->setCurrentIndex(int(i));
        }
    // Corner and size are disabled while the bubble is off but keep showing their stored values,
    // so turning it on again brings the earlier choice back.
    corner_->setEnabled(edit.showWebcam);
    cornerTitle_->setEnabled(edit.showWebcam);
    bubble_->setEnabled(edit.showWebcam);
    bubble_->setValue(edit.webcamSize);
}

void LookPanel::hideEvent(QHideEvent* event) {
    // The choosers belong to this showing of the tab.
    if (colourChooser_) colourChooser_->reject();
    // Rejecting closes a chooser without a selection signal, so leaving the tab keeps the
    // background as it was.
    if (pictureChooser_) pictureChooser_->reject();
    InspectorPage::hideEvent(event);
}

// Opens the chooser on the current solid colour and returns at once. The project changes only in
// the colorSelected handler, so cancelling leaves it alone, and a further press while a chooser is
// open is ignored.
void LookPanel::chooseColour() {
    if (colourChooser_) return;
    const auto* solid = model_.project().edit.background.asSolid();
    auto* dialog = new QColorDialog(solid ? qcolour(solid->colour) : defaultWellColour(), this);
    dialog->setObjectName(QStringLiteral("colour-chooser"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QColorDialog::DontUseNativeDialog);
    dialog->setOption(QColorDialog::ShowAlphaChannel, false);
    dialog->setWindowTitle(QStringLiteral("Solid colour"));
    connect(dialog, &QColorDialog::colorSelected, this, [this](const QColor& picked) {
        const QColor c = picked.toRgb();
        // Read at the moment of picking, not when the dialog opened, so changes made in between
        // are kept.
        Project p = model_.project();
        p.edit.background = Background::solid(RGBA{double(c.redF()), double(c.greenF()), double(c.blueF()), 1.0});
        model_.setProject(p);
    });
    colourChooser_ = dialog;
    dialog->open();
}

void LookPanel::choosePicture() {
    if (pictureChooser_) return;
    // The filter follows the formats Qt can read at run time: with png and jpeg alone it would be
    // "Pictures (*.png *.jpeg)".
    QStringList patterns;
    for (const QByteArray& format : QImageReader::supportedImageFormats())
        patterns << QStringLiteral("*.") + QString::fromLatin1(format);
    auto* dialog = new QFileDialog(this, QStringLiteral("Use a picture"));
    dialog->setObjectName(QStringLiteral("picture-chooser"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilter(QStringLiteral("Pictures (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')'));
    connect(dialog, &QFileDialog::fileSelected, this, &LookPanel::pictureChosen);
    pictureChooser_ = dialog;
    dialog->open();
}

// Loads the whole file into memory and hands it to setPicture. A file that cannot be opened, or
// that fails while being read, leaves the background unchanged.
void LookPanel::pictureChosen(const QString& file) {
    std::ifstream in(file.toStdString(), std::ios::binary);
    if (!in) return;
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    if (in.bad()) return;
    // The part after the last dot, without the dot: holiday.old.png gives png, and a name without
    // a dot gives an empty string.
    const std::string ext = QFileInfo(file).suffix().toStdString();
    // The span borrows the vector's memory, so it is valid only during this call.
    setPicture(std::as_bytes(std::span(bytes.data(), bytes.size())), ext);
}

// Hands the picture to the store first and then points the background at the name that comes back.
// In this order the project is not made to refer to a picture the store did not take; without a
// name nothing changes.
void LookPanel::setPicture(std::span<const std::byte> bytes, std::string_view ext) {
    const auto name = store_.setBackgroundImage(bytes, ext, model_.project().id);
    if (!name) return;
    Project p = model_.project();
    p.edit.background = Background::image(*name);
    model_.setProject(p);
}

// ---------------------------------------------------------------------------------------------

CursorPanel::CursorPanel(EditorModel& model, QWidget* parent) : InspectorPage(parent), model_(model) {
    setObjectName(QStringLiteral("cursor-panel"));
    rows()->addWidget(new SectionTitle(QStringLiteral("Pointer"), this));
    noPointer_ = new QLabel(QStringLiteral("This video has no pointer data, so no smooth "
                                           "pointer is drawn. (Pointer "
                                           "data is recorded by Corvella's recorder. An "
                                           "imported video keeps whatever "
                                           "it already shows.)"),
                            this);
    pointer_ = new QLabel(QStringLiteral("The real pointer was hidden while recording; "
                                         "a smooth one is drawn from its positions."),
                          this);
    // Both texts are created here, and refresh shows exactly one of them, depending on whether the
    // recording has pointer data.
    for (QLabel* l : {noPointer_, pointer_}) {
        l->setFont(textFont(TextStyle::callout));
        l->setWordWrap(true);
        rows()->addWidget(l);
    }
    show_ = new QCheckBox(QStringLiteral("Show the pointer"), this);
    show_->setObjectName(QStringLiteral("show-cursor"));
    // The range is not centred on 1: the middle of the slider is 0.6 + 2.4 / 2 = 1.8, while 1.0
    // sits at position 1667 of 10000.
    size_ = new LabeledSlider(QStringLiteral("Size"), 0.6, 3.0, factorText, QStringLiteral("cursor-size"), this);
    smoothing_ =
        new LabeledSlider(QStringLiteral("Smoothing"), 0, 1, percentText, QStringLiteral("cursor-smoothing"), this);
    ripple_ = new QCheckBox(QStringLiteral("Ripple on clicks"), this);
    ripple_->setObjectName(QStringLiteral("click-ripple"));
    tintToggle(show_, accentColour());
    tintToggle(ripple_, accentColour());
    keys_ = new QLabel(this);
    keys_->setObjectName(QStringLiteral("key-presses"));
    keys_->setFont(textFont(TextStyle::footnote));
    keys_->setWordWrap(true);
    rows()->addWidget(show_);
    rows()->addWidget(size_);
    rows()->addWidget(smoothing_);
    rows()->addWidget(ripple_);
    rows()->addWidget(keys_);

    // The same copy, change and write back as in LookPanel. The change gets only the edit
    // settings, so the recording's own data stays as it is.
    const auto edit = [this](auto change) {
        Project p = model_.project();
        change(p.edit);
        model_.setProject(p);
    };
    connect(show_, &QCheckBox::toggled, this, [edit](bool on) { edit([on](EditSettings& e) { e.showCursor = on; }); });
    connect(size_, &LabeledSlider::valueEdited, this,
            [edit](double v) { edit([v](EditSettings& e) { e.cursorSize = v; }); });
    connect(smoothing_, &LabeledSlider::valueEdited, this,
            [edit](double v) { edit([v](EditSettings& e) { e.cursorSmoothing = v; }); });
    connect(ripple_, &QCheckBox::toggled, this,
            [edit](bool on) { edit([on](EditSettings& e) { e.clickRipple = on; }); });
    connect(&model_, &EditorModel::projectChanged, this, &InspectorPage::refreshSoon);
}

// Decides from the recording's data which controls to offer, then fills in the edit settings.
// Hidden and disabled controls get their values too, so they are right as soon as they can be
// used.
void CursorPanel::refresh() {
    const Project& project = model_.project();
    const EditSettings& edit = project.edit;
    const bool pointer = !project.meta.cursor.empty();
    noPointer_->setVisible(!pointer);
    pointer_->setVisible(pointer);
    show_->setVisible(pointer);
    size_->setVisible(pointer);
    smoothing_->setVisible(pointer);
    {
        // Without the blocker, setChecked would run the toggled handler and write the project back
        // while it is being shown.
        const QSignalBlocker quiet(show_);
        show_->setChecked(edit.showCursor);
    }
    size_->setEnabled(edit.showCursor);
    smoothing_->setEnabled(edit.showCursor);
    size_->setValue(edit.cursorSize);
    smoothing_->setValue(edit.cursorSmoothing);
    {
        const QSignalBlocker quiet(ripple_);
        ripple_->setChecked(edit.clickRipple);
    }
    // Without pointer data the ripple box stays visible but disabled, while the other pointer
    // controls are hidden. With data it follows the "Show the pointer" setting, as size and
    // smoothing do.
    ripple_->setEnabled(pointer && edit.showCursor);
    const auto keys = project.meta.keys.size();
    // The label is hidden at zero, so the sentence set below is seen only when key presses were
    // logged.
    keys_->setVisible(keys > 0);
    keys_->setText(QString::number(keys) +
                   QStringLiteral(" key presses were logged (only their times, never which keys)."));
}

}  // namespace cvl
