#include "editor/TransportBar.h"

#include <QHBoxLayout>

#include <algorithm>

#include "editor/EditorModel.h"
#include "editor/Styling.h"
#include "editor/ValueText.h"
#include "ui/Symbols.h"
#include "ui/Typography.h"

namespace cvl {

namespace {

QToolButton* borderless(const char* symbol, const QString& label, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setAutoRaise(true);
    b->setIcon(tintedSymbol(symbol, accentColour()));
    b->setAccessibleName(label);
    b->setToolTip(label);
    b->setFocusPolicy(Qt::TabFocus);
    return b;
}

// Shows `text` on a label whose size stays put while the text changes 30 times a second during
// playback: with equal-width digits a time keeps its width, and a label of fixed size asks its
// layout for nothing, so the row is not laid out again for every new time. The width is that of
// the longer of the text and `widest` (the longest text the label is expected to show).
void showFixed(QLabel* label, const QString& text, const QString& widest) {
    if (label->text() != text) label->setText(text);
    const QFontMetrics metrics(label->font());
    const int width = std::max(metrics.horizontalAdvance(text), metrics.horizontalAdvance(widest)) + 2;
    if (label->minimumWidth() != width || label->maximumWidth() != width) label->setFixedWidth(width);
}

QLabel* readout(const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setFont(digitsFont(TextStyle::callout));
    label->setFixedHeight(QFontMetrics(label->font()).height());
    return label;
}

}  // namespace

TransportBar::TransportBar(EditorModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(14);

    back_ = borderless("gobackward.1", QStringLiteral("Back 1 second"), this);
    play_ = borderless("play.fill", QStringLiteral("Play"), this);
    play_->setObjectName(QStringLiteral("play"));
    play_->setFixedSize(34, 30);
    const int big = QFontMetrics(textFont(TextStyle::title2)).height();
    play_->setIconSize(QSize(big, big));
    forward_ = borderless("goforward.1", QStringLiteral("Forward 1 second"), this);

    position_ = readout("position", this);
    output_ = readout("output-length", this);
    output_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setTextColour(output_, accentColour());

    row->addWidget(back_);
    row->addWidget(play_);
    row->addWidget(forward_);
    row->addWidget(position_);
    row->addStretch(1);
    row->addWidget(output_);

    connect(back_, &QToolButton::clicked, this, [this] { model_.seek(model_.time() - 1); });
    connect(forward_, &QToolButton::clicked, this, [this] { model_.seek(model_.time() + 1); });
    connect(play_, &QToolButton::clicked, this, [this] { model_.togglePlay(); });
    connect(&model_, &EditorModel::playingChanged, this, &TransportBar::showPlaying);
    connect(&model_, &EditorModel::timeChanged, this, &TransportBar::showTimes);
    connect(&model_, &EditorModel::projectChanged, this, &TransportBar::showTimes);
    connect(&model_, &EditorModel::outputDurationChanged, this, &TransportBar::showTimes);
    showPlaying();
    showTimes();
}

void TransportBar::showPlaying() {
    const bool playing = model_.playing();
    play_->setIcon(tintedSymbol(playing ? "pause.fill" : "play.fill", accentColour()));
    play_->setAccessibleName(playing ? QStringLiteral("Pause") : QStringLiteral("Play"));
    play_->setToolTip(play_->accessibleName());
}

void TransportBar::showTimes() {
    const QString length = timeText(model_.project().meta.duration);
    showFixed(position_, timeText(model_.time()) + QStringLiteral(" / ") + length,
              length + QStringLiteral(" / ") + length);
    const QString output = QStringLiteral("Video ") + timeText(model_.outputDuration());
    showFixed(output_, output, output);
}

}  // namespace cvl
