/*
 * Builds and arranges the preview as nested widgets: the tap layer sits inside the player and the
 * hint inside the tap layer, so hiding the layer hides the hint as well. Geometry is computed in
 * place(), which runs on a resize, on a project change and after the error text changes. A
 * left-button release on the layer goes to the model as fractions of the player's size, which
 * keeps taps independent of the preview's current scale.
 */
#include "editor/PreviewArea.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "editor/EditorModel.h"
#include "editor/PlayerView.h"
#include "editor/Styling.h"
#include "model/Layout.h"
#include "ui/Brand.h"
#include "ui/Typography.h"

namespace cvl {

namespace {

constexpr int playerPadding = 4;
constexpr int hintInset = 6;

// A label on a filled rounded shape: the tap hint's capsule and the error box.
class FilledLabel : public QLabel {
public:
    FilledLabel(QColor fill, double radius, QWidget* parent) : QLabel(parent), fill_(fill), radius_(radius) {}

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(fill_);
        // A negative radius becomes half the current height, so the ends stay round at whatever
        // height the text gives.
        const double r = radius_ < 0 ? height() / 2.0 : radius_;
        p.drawRoundedRect(QRectF(rect()), r, r);
        // QLabel opens its own painter on this widget, so this one must end first; the text then
        // lands on top of the fill.
        p.end();
        QLabel::paintEvent(event);
    }

private:
    QColor fill_;
    double radius_;  // negative: a capsule
};

// Reports a tap as a point of the player in fractions of its size, origin top
// left.
class TapLayer : public QWidget {
public:
    TapLayer(EditorModel& model, QWidget* parent) : QWidget(parent), model_(model) {
        setObjectName(QStringLiteral("tap-layer"));
        setCursor(Qt::CrossCursor);
    }

protected:
    // Accepting the press keeps it from passing on to the player and makes this layer receive the
    // matching release.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton || width() <= 0 || height() <= 0) return;
        const QPointF at = event->position();
        if (!rect().contains(at.toPoint())) return;  // released elsewhere: no tap
        // Both sizes were checked above zero, so the divisions are defined. In a 400x225 layer, a
        // release at (100, 45) is reported as (0.25, 0.2).
        model_.markTap(at.x() / width(), at.y() / height());
    }

private:
    EditorModel& model_;
};

}  // namespace

PreviewArea::PreviewArea(EditorModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("preview"));
    setAccessibleName(QStringLiteral("Preview"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    player_ = new PlayerView(model_, this);
    tapLayer_ = new TapLayer(model_, player_);
    auto* hint = new FilledLabel(Brand::mark.qColor(), -1, tapLayer_);
    hint->setText(QStringLiteral("Tap where the action happens"));
    QFont font = textFont(TextStyle::caption);
    font.setBold(true);
    hint->setFont(font);
    setTextColour(hint, Qt::black);
    hint->setContentsMargins(6, 6, 6, 6);
    // Without this the hint would take the clicks that land on it, and no tap could be marked
    // beneath it.
    hint->setAttribute(Qt::WA_TransparentForMouseEvents);
    hint_ = hint;

    auto* box = new FilledLabel(withAlpha(Brand::cut.qColor(), 0.15), 8, this);
    box->setObjectName(QStringLiteral("preview-error"));
    box->setAlignment(Qt::AlignCenter);
    box->setWordWrap(true);
    box->setContentsMargins(12, 12, 12, 12);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    errorBox_ = box;

    connect(&model_, &EditorModel::projectChanged, this, &PreviewArea::place);
    connect(&model_, &EditorModel::markingTapsChanged, this, &PreviewArea::showMarking);
    connect(&model_, &EditorModel::loadErrorChanged, this, &PreviewArea::showError);
    // These calls bring the widgets in line with the model's present state, since the signals
    // report only later changes.
    showMarking();
    showError();
    place();
}

void PreviewArea::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(accentColour(), 0.08));
    p.drawRoundedRect(QRectF(rect()), 10, 10);
}

void PreviewArea::resizeEvent(QResizeEvent*) { place(); }

void PreviewArea::place() {
    const Layout::Size out = Layout::outputSize(model_.project().edit.aspect, EditOps::previewShortSide);
    const QSizeF room(std::max(0, width() - 2 * playerPadding), std::max(0, height() - 2 * playerPadding));
    // Only the proportions of the output size matter here. With a 16:9 output, an 808x608 area
    // leaves room for 800x600; the player becomes 800x450 at (4, 79).
    const QSizeF fitted = QSizeF(out.width, out.height).scaled(room, Qt::KeepAspectRatio);
    const QRect frame(int(std::lround((width() - fitted.width()) / 2)),
                      int(std::lround((height() - fitted.height()) / 2)), int(std::lround(fitted.width())),
                      int(std::lround(fitted.height())));
    if (player_->geometry() != frame) player_->setGeometry(frame);
    // The layer is a child of the player, so it takes the player's rect, which starts at (0, 0),
    // and not its geometry within this widget.
    tapLayer_->setGeometry(player_->rect());
    hint_->adjustSize();
    hint_->move((tapLayer_->width() - hint_->width()) / 2, hintInset);

    if (errorBox_->isVisible()) {
        // As wide as its longest line needs, wrapping only beyond two thirds of the area.
        const int most = std::min(width() - 40, std::max(260, width() * 2 / 3));
        const QFontMetrics metrics(errorBox_->font());
        int longest = 0;
        for (const QString& line : errorBox_->text().split(QLatin1Char('\n')))
            longest = std::max(longest, metrics.horizontalAdvance(line));
        const QMargins m = errorBox_->contentsMargins();
        // The 2 extra pixels are slack beyond the text and margins. In an area 900 wide the limit
        // is 600, and a longest line of 300 gives 300 + 12 + 12 + 2 = 326.
        const int w = std::min(most, longest + m.left() + m.right() + 2);
        errorBox_->setFixedWidth(std::max(40, w));
        // The height depends on how the text wraps, so the width has to be fixed before it is
        // asked for.
        errorBox_->resize(errorBox_->width(), errorBox_->heightForWidth(errorBox_->width()));
        errorBox_->move((width() - errorBox_->width()) / 2, (height() - errorBox_->height()) / 2);
        errorBox_->raise();
    }
}

void PreviewArea::showMarking() { tapLayer_->setVisible(model_.markingTaps()); }

void PreviewArea::showError() {
    const auto& error = model_.loadError();
    errorBox_->setText(error ? QString::fromStdString(*error) : QString());
    errorBox_->setVisible(error.has_value());
    // Runs last because place() measures the new text and skips the box unless it is visible.
    place();
}

}  // namespace cvl
