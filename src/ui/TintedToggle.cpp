#include "ui/TintedToggle.h"

#include <QPalette>

namespace cvl {

void tintToggle(QAbstractButton* toggle, const QColor& tint) {
    // The platform styles draw the check mark in the text colour; the title is drawn in the
    // window-text colour, which stays as it is.
    QPalette p = toggle->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive}) p.setColor(group, QPalette::Text, tint);
    QColor disabled = tint;
    disabled.setAlphaF(0.4f);
    p.setColor(QPalette::Disabled, QPalette::Text, disabled);
    toggle->setPalette(p);
}

}  // namespace cvl
