/*
 * Derives the windows' fonts from the application font. textFont scales the size and sets the
 * weight for a style; monospacedDigits measures the digits and changes to the fixed-pitch font
 * just when their widths differ. Both work in the unit the font was set in, since Qt reports -1
 * for the point size of a font set in pixels and the other way round.
 */
#include "ui/Typography.h"

#include <algorithm>
#include <cmath>

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>

namespace cvl {

namespace {

struct Step {
    double scale;
    QFont::Weight weight;
};

// Relative to the body text, after the proportions of the usual desktop ladders, with the small
// end held up a little so captions stay readable at the common 10-point desktop font.
Step step(TextStyle style) {
    switch (style) {
        case TextStyle::title2: return {1.35, QFont::Normal};
        case TextStyle::headline: return {1.0, QFont::Bold};
        case TextStyle::body: return {1.0, QFont::Normal};
        case TextStyle::callout: return {0.93, QFont::Normal};
        case TextStyle::footnote: return {0.86, QFont::Normal};
        case TextStyle::caption: return {0.86, QFont::Normal};
        case TextStyle::caption2: return {0.8, QFont::Normal};
    }
    // Reached just for a value outside the enumeration; it is then treated as body text.
    return {1.0, QFont::Normal};
}

bool digitsShareWidth(const QFont& font) {
    const QFontMetricsF metrics(font);
    const qreal zero = metrics.horizontalAdvance(QLatin1Char('0'));
    for (char c = '1'; c <= '9'; ++c) {
        if (std::abs(metrics.horizontalAdvance(QLatin1Char(c)) - zero) > 0.01) return false;
    }
    return true;
}

}  // namespace

QFont textFont(TextStyle style) {
    QFont font = QGuiApplication::font();
    const Step s = step(style);
    if (font.pointSizeF() > 0) {
        // From a 10-point application font, title2 becomes 13.5 points and caption 8.6.
        font.setPointSizeF(font.pointSizeF() * s.scale);
    } else if (font.pixelSize() > 0) {
        // Pixel sizes are whole numbers and must stay above zero: 13 pixels at 0.8 is 10.4,
        // rounded to 10.
        font.setPixelSize(std::max(1, int(std::lround(font.pixelSize() * s.scale))));
    }
    font.setWeight(s.weight);
    return font;
}

QFont monospacedDigits(QFont font) {
    if (digitsShareWidth(font)) return font;
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (font.pointSizeF() > 0)
        fixed.setPointSizeF(font.pointSizeF());
    else if (font.pixelSize() > 0)
        fixed.setPixelSize(font.pixelSize());
    // The weight is carried over as well, so a bold headline stays bold in the fixed-pitch font.
    fixed.setWeight(font.weight());
    return fixed;
}

}  // namespace cvl
