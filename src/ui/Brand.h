#pragma once
// The application's four named colours, opaque sRGB. Views that need a lighter shade apply their
// own opacity (QColor::setAlphaF on a copy); Brand only hands out the opaque colours.

#include <QColor>

namespace cvl::Brand {

struct Color {
    double red;
    double green;
    double blue;

    // The colour as Qt draws it: sRGB components, opacity 1.
    QColor qColor() const { return QColor::fromRgbF(float(red), float(green), float(blue), 1.0f); }
    operator QColor() const { return qColor(); }
    constexpr bool operator==(const Color&) const = default;
};

// The tint of the main window, the settings window and the new-recording sheet; the countdown square.
inline constexpr Color accent{0.45, 0.27, 0.96};
// Problem texts and boxes, cut spans, trimmed ends and the playhead, destructive buttons.
inline constexpr Color cut{0.93, 0.22, 0.36};
// Speed-up spans and buttons.
inline constexpr Color speed{0.98, 0.55, 0.10};
// The marked range and the preview's tap hint.
inline constexpr Color mark{0.98, 0.80, 0.10};

inline QColor accentColor() { return accent.qColor(); }
inline QColor cutColor() { return cut.qColor(); }

}  // namespace cvl::Brand
