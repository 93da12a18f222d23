#pragma once
// The editor's few looks, said once: the accent colour and lighter shades of
// the brand colours, text colours, and the button styles the views use
// (bordered, prominent, borderless, tinted). Qt's own controls take these
// through their palette, so the platform style still draws them.

#include <QAbstractButton>
#include <QColor>
#include <QWidget>

#include "ui/TintedToggle.h"  // tintToggle, shared with the recorder's sheet

namespace cvl {

// Brand::accent, the editor's accent colour.
QColor accentColour();
// `colour` at opacity `alpha` (0…1).
QColor withAlpha(QColor colour, double alpha);

// The widget's text (window and button text) in `colour`.
void setTextColour(QWidget* widget, const QColor& colour);
// Buttons, sliders and toggles under `widget` take `colour` as their highlight.
void setAccentTint(QWidget* widget, const QColor& colour);

// Every button in a row of the inspector stands this high, whatever its style, so a row of
// mixed styles lines up.
inline constexpr int buttonHeight = 28;

// A bordered button: the platform's button with room between its border and its icon or title,
// `buttonHeight` high.
void makeBordered(QAbstractButton* button);
// A bordered button whose title and icon are drawn in `tint`.
void tintBordered(QAbstractButton* button, const QColor& tint);
// A prominent button: filled with `tint`, white title, `buttonHeight` high unless it asks for
// more.
void makeProminent(QAbstractButton* button, const QColor& tint);
// A borderless button: no chrome until the pointer is over it, its title and icon in `tint` so it
// reads as a button rather than a label; `buttonHeight` high.
void makeBorderless(QAbstractButton* button, const QColor& tint);
// A segment of a segmented choice: filled with `tint` while it is the chosen one.
void tintSegment(QAbstractButton* button, const QColor& tint);

}  // namespace cvl
