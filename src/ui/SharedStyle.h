#pragma once
// Styles that widgets take through QWidget::setStyle, one instance each for the application: a
// widget does not own the style it is given, so the instance is made on first use and goes with
// the application.
//
// Main thread.

#include <QApplication>
#include <QPointer>
#include <QStyle>

namespace cvl {

template <typename Style>
QStyle* sharedStyle() {
    static QPointer<QStyle> style;
    if (!style) {
        style = new Style;
        style->setParent(qApp);
    }
    return style;
}

}  // namespace cvl
