#include "editor/Styling.h"

#include <QPalette>

#include "ui/Brand.h"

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

void tintBordered(QAbstractButton* button, const QColor& tint) { setTextColour(button, tint); }

void makeProminent(QAbstractButton* button, const QColor& tint) {
    QPalette p = button->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Button, tint);
        p.setColor(group, QPalette::ButtonText, Qt::white);
    }
    p.setColor(QPalette::Disabled, QPalette::Button, withAlpha(tint, 0.35));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, withAlpha(Qt::white, 0.7));
    button->setPalette(p);
}

}  // namespace cvl
