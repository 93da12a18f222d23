#pragma once
// A toggle (check box) whose check mark takes a tint, for every window that tints its toggles with
// the accent colour (the editor's panels, the new-recording sheet). Main thread.

#include <QAbstractButton>
#include <QColor>

namespace cvl {

// The check mark in `tint` (paler while disabled); the title keeps the text colour.
void tintToggle(QAbstractButton* toggle, const QColor& tint);

}  // namespace cvl
