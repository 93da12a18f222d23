#pragma once
// The few text sizes the windows use, as one ladder off the application font, so every view that
// says "caption" or "headline" gets the same font and a changed desktop font moves them all.
//
// Main thread (reads QGuiApplication::font()).

#include <QFont>

namespace cvl {

enum class TextStyle {
    title2,    // large symbols and titles
    headline,  // section headings: body size, bold
    body,      // the application font itself
    callout,   // explanations and value texts
    footnote,  // notes under a control
    caption,   // small labels
    caption2,  // the smallest labels (tab titles, labels on strip blocks)
};

// The application font scaled and weighted for the style; its size is a point size like the
// application font's.
QFont textFont(TextStyle style);

// `font`, or a font of the same size whose digits all share one width, so numbers that change
// (times, percentages) do not make their text jitter. Most desktop sans fonts already draw
// equal-width digits; otherwise the system's fixed-pitch font is used.
QFont monospacedDigits(QFont font);

// textFont(style) with equal-width digits.
inline QFont digitsFont(TextStyle style) { return monospacedDigits(textFont(style)); }

}  // namespace cvl
