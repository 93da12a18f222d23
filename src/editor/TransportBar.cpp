#include "editor/TransportBar.h"

#include <QHBoxLayout>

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

    position_ = new QLabel(this);
    position_->setObjectName(QStringLiteral("position"));
    position_->setFont(digitsFont(TextStyle::callout));
    output_ = new QLabel(this);
    output_->setObjectName(QStringLiteral("output-length"));
    output_->setFont(digitsFont(TextStyle::callout));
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
    position_->setText(timeText(model_.time()) + QStringLiteral(" / ") + timeText(model_.project().meta.duration));
    output_->setText(QStringLiteral("Video ") + timeText(model_.outputDuration()));
}

}  // namespace cvl
