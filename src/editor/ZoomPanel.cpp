/*
 * Builds the zoom inspector: tap controls that depend on where the recording came from, a list of
 * zooms, and an editor box for the selected one. Widgets send changes to the model, the model's
 * signals ask for a redraw, and refresh copies the model's state back into the widgets. The check
 * boxes are set with their signals blocked, so that a redraw is not taken for an edit. List rows
 * are tied to positions, not to particular zooms, and are filled again on every refresh.
 */
#include "editor/ZoomPanel.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "editor/EditorModel.h"
#include "editor/LabeledSlider.h"
#include "editor/SectionTitle.h"
#include "editor/Styling.h"
#include "editor/ValueText.h"
#include "ui/Brand.h"
#include "ui/Symbols.h"
#include "ui/Typography.h"

namespace cvl {

namespace {

QLabel* wrappingText(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(textFont(TextStyle::callout));
    label->setWordWrap(true);
    return label;
}

bool isImported(const Project& p) { return p.meta.source == RecordingSource::imported; }

// One zoom of the list: its symbol (automatic or by hand), "start – end" and
// its scale, on a rounded rectangle that is darker for the selected zoom. A
// plain button; the whole rectangle takes the press.
class ZoomRow : public QAbstractButton {
public:
    explicit ZoomRow(QWidget* parent) : QAbstractButton(parent) {
        setObjectName(QStringLiteral("zoom-row"));
        setFont(digitsFont(TextStyle::body));
        // Fixed vertically, so the row keeps the height from sizeHint while it stretches across
        // the list.
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFocusPolicy(Qt::TabFocus);
    }
    // Keeps ready-made texts, so painting never has to look into the project. The accessible name
    // is set by hand because the row draws its own text and never sets a button text.
    void display(const ZoomSegment& zoom, bool selected) {
        auto_ = zoom.isAuto;
        range_ = timeText(zoom.start) + QStringLiteral(" \u2013 ") + timeText(zoom.end);
        scale_ = factorText(zoom.scale);
        selected_ = selected;
        setAccessibleName(QStringLiteral("Zoom ") + range_);
        update();
    }
    // The extra 10 pixels are the 5 above and 5 below that paintEvent takes off, which leaves one
    // full line of text.
    QSize sizeHint() const override { return {200, QFontMetrics(font()).height() + 10}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(accentColour(), selected_ ? 0.22 : 0.07));
        p.drawRoundedRect(QRectF(rect()), 6, 6);
        const QRect inner = rect().adjusted(8, 5, -8, -5);
        // The symbol shrinks with the line: a font height of 13 gives a 13 pixel symbol, one of 18
        // gives 16.
        const int icon = std::min(16, inner.height());
        tintedSymbol(auto_ ? "wand.and.stars" : "hand.point.up.left", accentColour())
            .paint(&p, QRect(inner.left(), inner.center().y() - icon / 2, icon, icon));
        p.setPen(palette().color(QPalette::WindowText));
        p.setFont(font());
        p.drawText(inner.adjusted(icon + 6, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, range_);
        p.drawText(inner, Qt::AlignRight | Qt::AlignVCenter, scale_);
    }

private:
    bool auto_ = false;
    bool selected_ = false;
    QString range_;
    QString scale_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

ZoomEditor::ZoomEditor(EditorModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("zoom-editor"));
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(10, 10, 10, 10);
    rows->setSpacing(10);
    rows->addWidget(new SectionTitle(QStringLiteral("Chosen zoom"), this));
    scale_ = new LabeledSlider(QStringLiteral("Zoom"), 1.2, 4.0, factorText, QStringLiteral("zoom-scale"), this);
    // The 0 to 1 range here and on the end slider is provisional; showZoom replaces it with the
    // recording's length.
    start_ = new LabeledSlider(QStringLiteral("Starts"), 0, 1, timeText, QStringLiteral("zoom-start"), this);
    end_ = new LabeledSlider(QStringLiteral("Ends"), 0, 1, timeText, QStringLiteral("zoom-end"), this);
    follow_ = new QCheckBox(QStringLiteral("Follow the pointer"), this);
    follow_->setObjectName(QStringLiteral("zoom-follow"));
    tintToggle(follow_, accentColour());
    // The aim is held as fractions from 0 to 1 and only displayed as percent, so 0.35 reads "35%".
    aimX_ = new LabeledSlider(QStringLiteral("Aim left\u2013right"), 0, 1, percentText, std::nullopt, this);
    aimY_ = new LabeledSlider(QStringLiteral("Aim top\u2013bottom"), 0, 1, percentText, std::nullopt, this);
    rows->addWidget(scale_);
    rows->addWidget(start_);
    rows->addWidget(end_);
    rows->addWidget(follow_);
    rows->addWidget(aimX_);
    rows->addWidget(aimY_);
    auto* buttons = new QHBoxLayout;
    auto* goStart = new QPushButton(QStringLiteral("Go to start"), this);
    goStart->setObjectName(QStringLiteral("zoom-go-start"));
    makeBordered(goStart);
    auto* remove = new QPushButton(tintedSymbol("trash", Brand::cut.qColor()), QStringLiteral("Delete zoom"), this);
    remove->setObjectName(QStringLiteral("delete-zoom"));
    tintBordered(remove, Brand::cut.qColor());
    buttons->addWidget(goStart);
    buttons->addStretch(1);
    buttons->addWidget(remove);
    rows->addLayout(buttons);

    // Each slider handler changes a single field and leaves the rest of the zoom to write, which
    // fetches it at the moment of the edit.
    connect(scale_, &LabeledSlider::valueEdited, this,
            [this](double v) { write([v](ZoomSegment& z) { z.scale = v; }); });
    connect(start_, &LabeledSlider::valueEdited, this,
            [this](double v) { write([v](ZoomSegment& z) { z.start = v; }); });
    connect(end_, &LabeledSlider::valueEdited, this, [this](double v) { write([v](ZoomSegment& z) { z.end = v; }); });
    connect(aimX_, &LabeledSlider::valueEdited, this,
            [this](double v) { write([v](ZoomSegment& z) { z.focus.x = v; }); });
    connect(aimY_, &LabeledSlider::valueEdited, this,
            [this](double v) { write([v](ZoomSegment& z) { z.focus.y = v; }); });
    // QCheckBox::toggled also fires when code changes the box, which is why showZoom blocks it.
    connect(follow_, &QCheckBox::toggled, this, [this](bool on) {
        // The toggle takes the zoom as it was when the editor was last drawn.
        ZoomSegment z = zoom_;
        z.follow = on;
        model_.updateZoom(z);
    });
    connect(goStart, &QPushButton::clicked, this, [this] { model_.seek(current().start); });
    connect(remove, &QPushButton::clicked, this, [this] { model_.deleteZoom(current().id); });
}

// The model's selection wins, because it may have changed since the last showZoom. The stored copy
// serves only when nothing is selected any more.
ZoomSegment ZoomEditor::current() const { return model_.selected().value_or(zoom_); }

// Copies the whole zoom, lets the writer alter it and hands it back, so fields the writer leaves
// alone keep their current values. The template can be defined here because it is private and used
// only in this file.
template <typename Writer>
void ZoomEditor::write(Writer writer) {
    ZoomSegment z = current();
    writer(z);
    model_.updateZoom(z);
}

// Fills the controls from the zoom and from the project's metadata. Ranges are set before values,
// so that a start of 12 seconds is not applied while the slider still spans 0 to 1.
void ZoomEditor::showZoom(const ZoomSegment& zoom) {
    zoom_ = zoom;
    const RecordingMeta& meta = model_.project().meta;
    // Keeps the range from collapsing: a duration of 42.5 gives 0 to 42.5, while 0 gives 0 to
    // 0.001.
    const double upper = meta.duration > 0.001 ? meta.duration : 0.001;  // NaN too
    const bool pointer = !meta.cursor.empty();
    start_->setRange(0, upper);
    end_->setRange(0, upper);
    scale_->setValue(zoom.scale);
    start_->setValue(zoom.start);
    end_->setValue(zoom.end);
    {
        // Without the blocker, moving from a following zoom to one that does not follow would call
        // updateZoom merely by showing it. It could also write follow as off for a zoom whose
        // recording has no pointer data.
        const QSignalBlocker quiet(follow_);
        follow_->setChecked(zoom.follow && pointer);
    }
    follow_->setEnabled(pointer);
    // The aim matters when the view has no pointer to follow. A zoom with follow set in a
    // recording without cursor data therefore shows an unchecked, disabled box and both aim
    // sliders.
    const bool aim = !zoom.follow || !pointer;
    aimX_->setVisible(aim);
    aimY_->setVisible(aim);
    aimX_->setValue(zoom.focus.x);
    aimY_->setValue(zoom.focus.y);
}

void ZoomEditor::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(withAlpha(accentColour(), 0.35), 1));
    p.setBrush(Qt::NoBrush);
    // A one pixel pen is centred on its path, so the half pixel inset keeps the whole border
    // inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

// ---------------------------------------------------------------------------------------------

ZoomPanel::ZoomPanel(EditorModel& model, QWidget* parent) : InspectorPage(parent), model_(model) {
    setObjectName(QStringLiteral("zoom-panel"));
    rows()->addWidget(new SectionTitle(QStringLiteral("Zoom"), this));
    recordedText_ = wrappingText(QStringLiteral("Zooms are made from your clicks: clicks close together share one "
                                                "zoom, and the view follows the pointer smoothly."),
                                 this);
    importedText_ = wrappingText(QStringLiteral("This video has no pointer data. Turn on \"Mark taps\", play or "
                                                "scrub, and tap the preview where the action happens. Then make "
                                                "zooms from your taps, or add zooms by hand."),
                                 this);
    markTaps_ = new QCheckBox(QStringLiteral("Mark taps on the preview"), this);
    markTaps_->setObjectName(QStringLiteral("mark-tap"));
    tintToggle(markTaps_, accentColour());
    // The count and the clear button share one container, so refresh can hide both at once for
    // recordings that were not imported.
    tapRow_ = new QWidget(this);
    auto* tapLayout = new QHBoxLayout(tapRow_);
    tapLayout->setContentsMargins(0, 0, 0, 0);
    tapCount_ = new QLabel(tapRow_);
    tapCount_->setObjectName(QStringLiteral("tap-count"));
    tapCount_->setFont(textFont(TextStyle::callout));
    auto* clear = new QToolButton(tapRow_);
    clear->setText(QStringLiteral("Clear taps"));
    clear->setObjectName(QStringLiteral("clear-taps"));
    makeBorderless(clear, accentColour());
    {
        // The row keeps the button's height while it is hidden, so the rows below do not move
        // when the first tap brings it.
        QSizePolicy keep = clear->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        clear->setSizePolicy(keep);
    }
    clearTaps_ = clear;
    tapLayout->addWidget(tapCount_);
    tapLayout->addStretch(1);
    tapLayout->addWidget(clearTaps_);
    rows()->addWidget(recordedText_);
    rows()->addWidget(importedText_);
    rows()->addWidget(markTaps_);
    rows()->addWidget(tapRow_);

    QHBoxLayout* buttons = addRow();
    // Starts without text because refresh chooses the label by the kind of recording.
    autoZoom_ = new QPushButton(tintedSymbol("wand.and.stars", accentColour()), QString(), this);
    autoZoom_->setObjectName(QStringLiteral("auto-zoom"));
    makeBordered(autoZoom_);
    addZoom_ = new QPushButton(tintedSymbol("plus", Qt::white), QStringLiteral("Add zoom here"), this);
    addZoom_->setObjectName(QStringLiteral("add-zoom"));
    makeProminent(addZoom_, accentColour());
    buttons->setSpacing(8);
    buttons->addWidget(autoZoom_);
    buttons->addWidget(addZoom_);
    buttons->addStretch(1);

    // The rows get a container with its own layout, so showRows can add and delete them without
    // disturbing the widgets around the list.
    list_ = new QWidget(this);
    auto* listLayout = new QVBoxLayout(list_);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(4);
    noZooms_ = new QLabel(QStringLiteral("No zooms yet."), this);
    noZooms_->setFont(textFont(TextStyle::callout));
    rows()->addWidget(list_);
    rows()->addWidget(noZooms_);
    editor_ = new ZoomEditor(model_, this);
    rows()->addWidget(editor_);

    connect(markTaps_, &QCheckBox::toggled, &model_, &EditorModel::setMarkingTaps);
    // Empties the clicks in a copy of the project and hands the copy back whole; the zooms in that
    // copy are left as they are.
    connect(clearTaps_, &QAbstractButton::clicked, this, [this] {
        Project p = model_.project();
        p.meta.clicks.clear();
        model_.setProject(p);
    });
    connect(autoZoom_, &QPushButton::clicked, &model_, &EditorModel::autoZoom);
    connect(addZoom_, &QPushButton::clicked, &model_, &EditorModel::addZoomHere);
    // These signals also bring in changes made outside the panel, such as a zoom chosen on the
    // timeline.
    connect(&model_, &EditorModel::projectChanged, this, &InspectorPage::refreshSoon);
    connect(&model_, &EditorModel::selectedZoomChanged, this, &InspectorPage::refreshSoon);
    connect(&model_, &EditorModel::markingTapsChanged, this, &InspectorPage::refreshSoon);
}

void ZoomPanel::refresh() {
    const Project& project = model_.project();
    const bool imported = isImported(project);
    // Marked taps and recorded clicks share one list, so this count drives the tap row as well as
    // the automatic zoom button for both kinds of recording.
    const auto taps = project.meta.clicks.size();
    recordedText_->setVisible(!imported);
    importedText_->setVisible(imported);
    markTaps_->setVisible(imported);
    tapRow_->setVisible(imported);
    {
        // Keeps this update from being sent back to the model through setMarkingTaps.
        const QSignalBlocker quiet(markTaps_);
        markTaps_->setChecked(model_.markingTaps());
    }
    tapCount_->setText(QString::number(taps) + QStringLiteral(" tap") + (taps == 1 ? QString() : QStringLiteral("s")) +
                       QStringLiteral(" marked"));
    clearTaps_->setVisible(taps > 0);
    autoZoom_->setText(imported ? QStringLiteral("Zoom from taps") : QStringLiteral("Auto zoom from clicks"));
    autoZoom_->setEnabled(taps > 0);
    showRows();
    const auto selected = model_.selected();
    // The editor is filled before it is shown, so it does not appear with the previous zoom's
    // values. With no selection it is just hidden and keeps its old contents.
    if (selected) editor_->showZoom(*selected);
    editor_->setVisible(selected.has_value());
}

// Matches the number of rows to the number of zooms, then refills them all. Going from 3 zooms to
// 5 adds rows 3 and 4; going on to 2 deletes the last three. Existing rows are kept rather than
// rebuilt.
void ZoomPanel::showRows() {
    const auto& zooms = model_.project().edit.zooms;
    auto* layout = static_cast<QVBoxLayout*>(list_->layout());
    while (zoomRows_.size() < zooms.size()) {
        auto* row = new ZoomRow(list_);
        // Taken before push_back, so it is the new row's own position. It stays right for the
        // row's lifetime because rows are removed only from the end.
        const std::size_t index = zoomRows_.size();
        connect(row, &QAbstractButton::clicked, this, [this, index] {
            const auto& now = model_.project().edit.zooms;
            // The project may have lost zooms since the rows were last matched to it, so the
            // position is checked at the click.
            if (index >= now.size()) return;
            // A copy, so that the seek below does not depend on the list staying unchanged while
            // the selection is set.
            const ZoomSegment zoom = now[index];
            model_.setSelectedZoom(zoom.id);
            model_.seek(zoom.start);
        });
        layout->addWidget(row);
        zoomRows_.push_back(row);
    }
    while (zoomRows_.size() > zooms.size()) {
        // Deleting a widget also takes it out of its layout and its parent, so only the pointer in
        // the vector is left to drop.
        delete zoomRows_.back();
        zoomRows_.pop_back();
    }
    // Every row is refilled, since sorting or deleting can put a different zoom at the same
    // position. The cast holds because only ZoomRow objects are put into the vector.
    for (std::size_t i = 0; i < zooms.size(); ++i)
        static_cast<ZoomRow*>(zoomRows_[i])->display(zooms[i], model_.selectedZoom() == zooms[i].id);
    list_->setVisible(!zooms.empty());
    noZooms_->setVisible(zooms.empty());
}

}  // namespace cvl
