/*
 * Maps a range of doubles onto the integer positions of a QSlider and back. A value from the owner
 * goes through setValue to the text and the knob with the slider's signals blocked, so showing it
 * is not reported as an edit. A move by the user is converted and emitted without touching value_.
 */
#include "editor/LabeledSlider.h"

#include <algorithm>
#include <cmath>

#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "ui/Typography.h"

namespace cvl {

LabeledSlider::LabeledSlider(const QString& title, double lower, double upper, Format format, std::optional<QString> id,
                             QWidget* parent)
    : QWidget(parent), lower_(lower), upper_(upper), format_(std::move(format)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    title_ = new QLabel(title, this);
    title_->setFont(textFont(TextStyle::callout));
    valueText_ = new QLabel(this);
    valueText_->setFont(digitsFont(TextStyle::callout));
    valueText_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(title_);
    row->addStretch(1);
    row->addWidget(valueText_);
    column->addLayout(row);

    slider_ = new QSlider(Qt::Horizontal, this);
    slider_->setObjectName(id.value_or(title));
    slider_->setAccessibleName(title);
    slider_->setRange(0, steps);
    slider_->setSingleStep(steps / 100);
    slider_->setPageStep(steps / 10);
    column->addWidget(slider_);

    // With a range of 0 to 0.25, position 5000 gives 0.125. The clamp removes rounding overshoot;
    // its bounds are sorted first because std::clamp needs the lower one first.
    connect(slider_, &QSlider::valueChanged, this, [this](int position) {
        const double v = lower_ + (upper_ - lower_) * double(position) / steps;
        emit valueEdited(std::clamp(v, std::min(lower_, upper_), std::max(lower_, upper_)));
    });
    setValue(lower);
}

void LabeledSlider::setValue(double value) {
    value_ = value;
    valueText_->setText(format_ ? format_(value) : QString::number(value));
    placeKnob();
}

// value_ is kept as it was, so a knob pinned at an old bound moves to its true place once the
// range covers the value.
void LabeledSlider::setRange(double lower, double upper) {
    if (lower == lower_ && upper == upper_) return;
    lower_ = lower;
    upper_ = upper;
    placeKnob();
}

void LabeledSlider::placeKnob() {
    // The larger of the value and the lower bound, then the smaller of that and
    // the upper bound; a value that is not a number sits at the lower end.
    double v = std::min(std::max(value_, lower_), upper_);
    if (std::isnan(v)) v = lower_;
    const double span = upper_ - lower_;
    // In a range of 0 to 0.25, the value 0.1 lands on position 4000. An empty or reversed range
    // puts the knob at 0, which avoids dividing by zero.
    const int position = span > 0 ? int(std::lround((v - lower_) / span * steps)) : 0;
    const QSignalBlocker quiet(slider_);
    slider_->setValue(position);
}

}  // namespace cvl
