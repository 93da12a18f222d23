#pragma once
// Tints a window's controls with the accent colour: selections, focus and default buttons.

class QWidget;

namespace cvl {

void tintWithAccent(QWidget* window);

}  // namespace cvl
