/*
 * Paints the timeline and turns mouse, keyboard and accessibility input into calls on the
 * EditorModel. Input does not touch the drawing directly: it seeks or selects in the model, and
 * the model's signals bring about the repaint. Painting, hit testing and accessible rectangles
 * each build a fresh strip::Scale from the recording's duration and the current width, so they
 * agree without a cached scale. Time changes repaint just the playhead's old and new places, which
 * relies on shownPlayhead_ holding where it was last drawn; other changes redraw the whole strip.
 */
#include "editor/TimelineStrip.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include "editor/EditorModel.h"
#include "editor/Styling.h"
#include "editor/TimelineGeometry.h"
#include "editor/ValueText.h"
#include "ui/Brand.h"
#include "ui/Typography.h"

namespace cvl {

namespace {

QRectF qrect(const strip::Rect& r) { return {r.x, r.y, r.width, r.height}; }

// A bold white label centred on a bar, on one line, shrunk down to half its
// size when the bar is too narrow (and cut off beyond that).
void drawBarLabel(QPainter& p, const QRectF& bar, const QString& text) {
    // Two pixels are kept free at each side. A label 30 wide in a bar 24 wide has room for 20 and
    // shrinks to two thirds; in a bar 8 wide the ratio would be 4 / 30, so it stops at half size
    // and the clip cuts the rest.
    QFont font = textFont(TextStyle::caption2);
    font.setBold(true);
    const double natural = QFontMetricsF(font).horizontalAdvance(text);
    const double room = bar.width() - 4;
    if (natural > room && natural > 0) {
        const double scale = std::max(0.5, room / natural);
        font.setPointSizeF(font.pointSizeF() * scale);
    }
    // setClipRect replaces the clip in force, which for speed-up labels is the rounded track
    // shape. Restoring brings that shape back, along with the caller's pen and font.
    p.save();
    p.setClipRect(bar);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(bar, Qt::AlignCenter | Qt::TextSingleLine, text);
    p.restore();
}

// One zoom's block as assistive technology sees it: a button labelled with the zoom's span
// ("Zoom 0:01.0 to 0:03.5") that selects the zoom as a tap on it does. It answers for the zoom at its
// index in the project's list, as the strip draws them; its object carries the identifier
// "zoom-block" as its objectName, as every widget does.
class ZoomBlockAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    // Keeps an index rather than a zoom, so each question is answered from the project's current
    // list. If an earlier zoom is removed, this object speaks for the one that moved into its
    // place.
    ZoomBlockAccessible(TimelineStrip* strip, QObject* identity, int index)
        : strip_(strip), identity_(identity), index_(index) {}

    // Turns false when the list has become too short for the index or the strip is gone; it can
    // turn true again if the list grows.
    bool isValid() const override { return zoom().has_value(); }
    QObject* object() const override { return identity_; }
    QWindow* window() const override { return strip_ ? strip_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(strip_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QAccessible::Role role() const override { return QAccessible::Button; }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) s.invalid = true;
        if (strip_ && !strip_->isVisible()) s.invisible = true;
        return s;
    }
    QString text(QAccessible::Text t) const override {
        if (t != QAccessible::Name) return {};
        const auto z = zoom();
        return z ? QString::fromStdString(strip::zoomBlockName(*z)) : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    // Uses the same scale and block as paintEvent, then moves the result to screen coordinates.
    // toAlignedRect rounds outwards, so a block from 10.3 to 18.3 is reported as 10 to 19.
    QRect rect() const override {
        const auto z = zoom();
        if (!z || !strip_) return {};
        const strip::Scale s(strip_->model().project().meta.duration, strip_->width());
        const QRect block = qrect(strip::zoomBlock(s, *z)).toAlignedRect();
        return QRect(strip_->mapToGlobal(block.topLeft()), block.size());
    }
    // The result is a bare void pointer, so the cast to the second base class has to happen here,
    // where its offset within the object is known.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }

    QStringList actionNames() const override { return {pressAction()}; }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
    // Does nothing for an unknown action or a zoom that no longer exists.
    void doAction(const QString& name) override {
        const auto z = zoom();
        if (name != pressAction() || !z || !strip_) return;
        strip_->selectZoom(*z);
    }

private:
    // Returns a copy, so callers hold no reference into the model's list. The strip is checked
    // first because the QPointer becomes null when the widget is destroyed.
    std::optional<ZoomSegment> zoom() const {
        if (!strip_) return std::nullopt;
        const std::vector<ZoomSegment>& zooms = strip_->model().project().edit.zooms;
        if (index_ < 0 || std::size_t(index_) >= zooms.size()) return std::nullopt;
        return zooms[std::size_t(index_)];
    }

    QPointer<TimelineStrip> strip_;
    QPointer<QObject> identity_;
    int index_;
};

// What assistive technology sees of the strip: one adjustable element whose value is the
// playhead's time; increasing and decreasing move the playhead a second either way. Its children
// are the zoom blocks.
class StripAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit StripAccessible(TimelineStrip* strip) : QAccessibleWidget(strip, QAccessible::Slider) {}
    // The children were registered by child(), so they are deleted through their ids rather than
    // with a plain delete.
    ~StripAccessible() override {
        for (QAccessible::Id id : std::as_const(blocks_)) QAccessible::deleteAccessibleInterface(id);
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return timeText(model().time());
        return QAccessibleWidget::text(t);
    }
    // The other parts drawn inside the strip are not elements of their own.
    int childCount() const override { return int(model().project().edit.zooms.size()); }
    // Each index gets one interface, made on first request and then reused, so assistive
    // technology keeps meeting the same object. An absent key yields id 0, which falls through to
    // creation. Entries beyond a shortened list stay in blocks_, but the range check hides them
    // until the list is long enough again.
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount()) return nullptr;
        if (QAccessible::Id id = blocks_.value(index)) return QAccessible::accessibleInterface(id);
        auto* strip = static_cast<TimelineStrip*>(widget());
        // Owned by the strip as its QObject parent, so it goes when the strip does.
        auto* identity = new QObject(strip);
        identity->setObjectName(QStringLiteral("zoom-block"));
        auto* block = new ZoomBlockAccessible(strip, identity, index);
        const QAccessible::Id id = QAccessible::registerAccessibleInterface(block);
        blocks_.insert(index, id);
        return block;
    }
    // Searches backwards from interface to index among the children made so far. One whose index
    // is past the end of the list gives -1, matching what child() would return for that index.
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (auto it = blocks_.cbegin(); it != blocks_.cend(); ++it) {
            if (QAccessible::accessibleInterface(it.value()) == child) return it.key() < childCount() ? it.key() : -1;
        }
        return -1;
    }

    QStringList actionNames() const override {
        return {increaseAction(), decreaseAction(), setFocusAction()};
    }
    // The focus action, like any other name, is left to the base class.
    void doAction(const QString& name) override {
        if (name == increaseAction())
            model().seek(model().time() + 1);
        else if (name == decreaseAction())
            model().seek(model().time() - 1);
        else
            QAccessibleWidget::doAction(name);
    }

    QVariant currentValue() const override { return model().time(); }
    // A value that cannot be read as a number converts to 0 and so seeks to the start.
    void setCurrentValue(const QVariant& value) override { model().seek(value.toDouble()); }
    // A negative duration counts as 0, which keeps the maximum from falling below the minimum.
    QVariant maximumValue() const override { return std::max(model().project().meta.duration, 0.0); }
    QVariant minimumValue() const override { return 0.0; }
    QVariant minimumStepSize() const override { return 1.0; }

private:
    EditorModel& model() const { return static_cast<TimelineStrip*>(widget())->model(); }

    // Maps a zoom's index to its registered id; mutable because child() is const yet fills it.
    mutable QHash<int, QAccessible::Id> blocks_;  // made as they are first asked for
};

// Null for other objects lets the remaining factories have their turn.
QAccessibleInterface* makeStripAccessible(const QString&, QObject* object) {
    if (auto* strip = qobject_cast<TimelineStrip*>(object)) return new StripAccessible(strip);
    return nullptr;
}

}  // namespace

TimelineStrip::TimelineStrip(EditorModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    // Initialised once per process, so a second strip does not install the factory again.
    static const bool accessibleMade = [] {
        QAccessible::installFactory(makeStripAccessible);
        return true;
    }();
    (void)accessibleMade;
    setObjectName(QStringLiteral("timeline"));
    setAccessibleName(QStringLiteral("Timeline"));
    setFixedHeight(int(strip::height));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Takes focus by click as well as by Tab, so the arrow keys work straight after a press on the
    // strip.
    setFocusPolicy(Qt::StrongFocus);
    // update has several overloads; this picks the one without arguments, which repaints the whole
    // widget.
    const auto redraw = qOverload<>(&QWidget::update);
    connect(&model_, &EditorModel::projectChanged, this, redraw);
    connect(&model_, &EditorModel::markInChanged, this, redraw);
    connect(&model_, &EditorModel::markOutChanged, this, redraw);
    connect(&model_, &EditorModel::selectedZoomChanged, this, redraw);
    connect(&model_, &EditorModel::timeChanged, this, &TimelineStrip::showTime);
    // Records the first playhead place, so the first time change has an old one to clear.
    showTime();
}

void TimelineStrip::showTime() {
    // Builds the event only while assistive technology is listening, as this runs on every time
    // change.
    if (QAccessible::isActive()) {
        QAccessibleValueChangeEvent changed(this, model_.time());
        QAccessible::updateAccessibility(&changed);
    }
    // While playing only the playhead moves: repaint the strips it leaves and enters, not the
    // whole strip with every click tick, 30 times a second.
    const strip::Scale s(model_.project().meta.duration, width());
    // The extra pixel at each side covers rounding. At 2.5 s of 10 s over 500 pixels the bar spans
    // 124 to 126, and 123 to 127 is repainted.
    const QRect now = qrect(strip::playhead(s, model_.time())).toAlignedRect().adjusted(-1, 0, 1, 0);
    // The old place must be queued before shownPlayhead_ is overwritten, or the previous bar would
    // stay on screen.
    update(shownPlayhead_);
    update(now);
    shownPlayhead_ = now;
}

void TimelineStrip::paintEvent(QPaintEvent*) {
    const Project& project = model_.project();
    const EditSettings& edit = project.edit;
    const strip::Scale s(project.meta.duration, width());
    const QColor accent = accentColour();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    // Track, clipped to its rounded shape.
    const QRectF track(0, 0, s.width, strip::trackHeight);
    // The fills below are plain rectangles; this clip rounds their corners and cuts off whatever
    // reaches past the track, such as the left half of a tick at time 0.
    QPainterPath trackShape;
    trackShape.addRoundedRect(track, strip::cornerRadius, strip::cornerRadius);
    p.save();
    p.setClipPath(trackShape);
    p.fillRect(track, withAlpha(accent, 0.22));
    const QColor trimmed = withAlpha(Brand::cut.qColor(), 0.35);
    p.fillRect(qrect(strip::trimStartRect(s, edit)), trimmed);
    if (auto r = strip::trimEndRect(s, edit)) p.fillRect(qrect(*r), trimmed);
    for (const TimeSpan& cut : edit.cuts)
        p.fillRect(qrect(strip::trackBar(s, cut.start, cut.end)), withAlpha(Brand::cut.qColor(), 0.6));
    // Drawn after the cuts, so a speed-up lies over a cut where they overlap; the selection then
    // covers both.
    for (const SpeedSpan& speed : edit.speeds) {
        const QRectF bar = qrect(strip::trackBar(s, speed.start, speed.end));
        p.fillRect(bar, withAlpha(Brand::speed.qColor(), 0.55));
        drawBarLabel(p, bar, speedText(speed.factor));
    }
    if (auto r = strip::selectionRect(s, model_.markIn(), model_.markOut()))
        p.fillRect(qrect(*r), withAlpha(Brand::mark.qColor(), 0.45));
    // Ticks are 2 wide and often start at a fractional x, where smoothing would blur them into
    // three faint columns.
    p.setRenderHint(QPainter::Antialiasing, false);
    for (const ClickEvent& click : project.meta.clicks) p.fillRect(qrect(strip::clickTick(s, click.t)), accent);
    p.setRenderHint(QPainter::Antialiasing);
    p.restore();

    // Zoom row.
    const QRectF row(0.5, strip::zoomRowTop + 0.5, s.width - 1, strip::zoomRowHeight - 1);
    // The row is inset by half a pixel so that this pen, centred on its edge, fills whole pixels:
    // the top line covers 40 to 41 and the bottom one 67 to 68.
    p.setPen(QPen(withAlpha(accent, 0.3), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(row, strip::cornerRadius, strip::cornerRadius);
    if (edit.zooms.empty()) {
        p.setFont(textFont(TextStyle::caption));
        p.setPen(accent);
        p.drawText(QRectF(8, strip::zoomRowTop, std::max(0.0, s.width - 8), strip::zoomRowHeight),
                   Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("No zooms yet"));
    }
    // Still holds for every block in the loop, because drawBarLabel restores the pen after setting
    // its own.
    p.setPen(Qt::NoPen);
    // List order puts later zooms on top; strip::zoomAt searches from the end to match, so the two
    // orders must change together.
    for (const ZoomSegment& zoom : edit.zooms) {
        const QRectF block = qrect(strip::zoomBlock(s, zoom));
        const bool selected = model_.selectedZoom() == zoom.id;
        p.setBrush(withAlpha(accent, selected ? 1.0 : 0.5));
        p.drawRoundedRect(block, strip::blockRadius, strip::blockRadius);
        drawBarLabel(p, block, QString::fromStdString(strip::zoomLabel(zoom.scale)));
    }

    // Playhead over both rows.
    p.setRenderHint(QPainter::Antialiasing, false);
    const QRectF playhead = qrect(strip::playhead(s, model_.time()));
    p.fillRect(playhead, Brand::cut.qColor());
    // Stored here too, because a resize moves the playhead without any time change. The widening
    // must match showTime's.
    shownPlayhead_ = playhead.toAlignedRect().adjusted(-1, 0, 1, 0);
}

// A press on the track seeks at once and starts a scrub; one on a zoom block selects it. In the
// gap between the rows, or beside the blocks, a left press is accepted without effect. Other
// buttons go to the base class.
void TimelineStrip::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    const Project& project = model_.project();
    const strip::Scale s(project.meta.duration, width());
    const QPointF at = event->position();
    if (strip::onTrack(s, at.x(), at.y())) {
        scrubbing_ = true;
        model_.seek(s.time(at.x()));
    } else if (auto index = strip::zoomAt(s, project.edit.zooms, at.x(), at.y())) {
        selectZoom(project.edit.zooms[*index]);
    }
    event->accept();
}

// Shared by the mouse press and the accessible press action, so both select the zoom, open its tab
// and move the playhead to its start.
void TimelineStrip::selectZoom(const ZoomSegment& zoom) {
    // A copy: the model's list may change under a reference while the tab and playhead follow.
    const ZoomSegment chosen = zoom;
    model_.setSelectedZoom(chosen.id);
    model_.setTab(InspectorTab::zoom);
    model_.seek(chosen.start);
}

// Looks at x alone, so a scrub goes on when the pointer leaves the track. The time is not clamped
// here: 20 pixels left of the strip, with 10 s over 500 pixels, asks the model for -0.4.
void TimelineStrip::mouseMoveEvent(QMouseEvent* event) {
    if (!scrubbing_) return;
    const strip::Scale s(model_.project().meta.duration, width());
    model_.seek(s.time(event->position().x()));
}

void TimelineStrip::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing another button during a scrub does not end it.
    if (scrubbing_ && event->button() == Qt::LeftButton) scrubbing_ = false;
}

// Steps by one second, as the accessible increase and decrease actions do. Keys not used here go
// to the base class, which lets them travel on to the parent widget.
void TimelineStrip::keyPressEvent(QKeyEvent* event) {
    if (event->modifiers() == Qt::NoModifier && event->key() == Qt::Key_Left) {
        model_.seek(model_.time() - 1);
    } else if (event->modifiers() == Qt::NoModifier && event->key() == Qt::Key_Right) {
        model_.seek(model_.time() + 1);
    } else {
        QWidget::keyPressEvent(event);
    }
}

}  // namespace cvl
