#include "editor/Styling.h"

#include <QPalette>
#include <QProxyStyle>
#include <QToolButton>

#include <algorithm>
#include <cmath>

#include "ui/Brand.h"
#include "ui/SharedStyle.h"

namespace cvl {

QColor accentColour() { return Brand::accent.qColor(); }

QColor withAlpha(QColor colour, double alpha) {
    colour.setAlphaF(float(alpha));
    return colour;
}

void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette p = widget->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::WindowText, colour);
        p.setColor(group, QPalette::Text, colour);
        p.setColor(group, QPalette::ButtonText, colour);
    }
    p.setColor(QPalette::Disabled, QPalette::WindowText, withAlpha(colour, 0.4));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, withAlpha(colour, 0.4));
    widget->setPalette(p);
}

void setAccentTint(QWidget* widget, const QColor& colour) {
    QPalette p = widget->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Highlight, colour);
        p.setColor(group, QPalette::HighlightedText, Qt::white);
        p.setColor(group, QPalette::Link, colour);
    }
    widget->setPalette(p);
}

namespace {

// WCAG relative luminance of an opaque colour.
double luminance(const QColor& c) {
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace

namespace {

// The platform's button drawing with more room inside the border: the common styles leave three
// pixels between the border and an icon, which reads as the icon touching the border.
class BorderedStyle : public QProxyStyle {
public:
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
        if (metric == PM_ButtonMargin) return 2 * horizontalRoom;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
    static constexpr int horizontalRoom = 6;
};

}  // namespace

void makeBordered(QAbstractButton* button) {
    button->setStyle(sharedStyle<BorderedStyle>());
    button->setFixedHeight(buttonHeight);
}

void tintBordered(QAbstractButton* button, const QColor& tint) {
    makeBordered(button);
    // A light tint (the speed-up orange) is too faint as text on a light button face; it is
    // darkened, keeping its hue, until it reads (contrast 3.5:1, enough for a button's short title).
    const QColor face = button->palette().color(QPalette::Button);
    QColor text = tint;
    for (int i = 0; i < 12 && contrast(text, face) < 3.5; ++i) text = text.darker(110);
    setTextColour(button, text);
}

void makeProminent(QAbstractButton* button, const QColor& tint) {
    // A solid fill: the platform style's own button shading washes a strong colour out until
    // white text on it is hard to read.
    const auto css = [](const QColor& c) { return c.name(QColor::HexArgb); };
    button->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: white; border: 1px solid %2; "
                       "border-radius: 5px; padding: 4px 8px; }"
                       "QPushButton:hover { background-color: %3; }"
                       "QPushButton:pressed { background-color: %2; }"
                       "QPushButton:disabled { background-color: %4; color: #e6ffffff; "
                       "border-color: %4; }")
            .arg(css(tint), css(tint.darker(125)), css(tint.lighter(110)), css(withAlpha(tint, 0.4))));
    if (button->minimumHeight() < buttonHeight) button->setFixedHeight(buttonHeight);
}

void makeBorderless(QAbstractButton* button, const QColor& tint) {
    if (auto* tool = qobject_cast<QToolButton*>(button)) tool->setAutoRaise(true);
    setTextColour(button, tint);
    button->setFixedHeight(buttonHeight);
}

void tintSegment(QAbstractButton* button, const QColor& tint) {
    const auto css = [](const QColor& c) { return c.name(QColor::HexArgb); };
    button->setStyleSheet(QStringLiteral("QPushButton:checked { background-color: %1; color: white; border: 1px solid "
                                         "%2; border-radius: 3px; padding: 3px 6px; }")
                              .arg(css(tint), css(tint.darker(125))));
}

}  // namespace cvl
