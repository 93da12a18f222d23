/*
 * Edits a copy of the window's own palette and sets it back, so roles not named here keep their
 * colours.
 */
#include "app/AppTint.h"

#include <QPalette>
#include <QWidget>

#include "ui/Brand.h"

namespace cvl {

void tintWithAccent(QWidget* window) {
    QPalette p = window->palette();
    p.setColor(QPalette::Active, QPalette::Highlight, Brand::accentColor());
    // 130 multiplies the HSV value by 1.3.
    p.setColor(QPalette::Inactive, QPalette::Highlight, Brand::accentColor().lighter(130));
    p.setColor(QPalette::Active, QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Inactive, QPalette::HighlightedText, Qt::white);
    // With no group given, this covers disabled too, unlike the highlights above.
    p.setColor(QPalette::Link, Brand::accentColor());
    window->setPalette(p);
}

}  // namespace cvl
