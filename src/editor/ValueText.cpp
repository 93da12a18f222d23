/*
 * Turns numbers into display text by printf formatting plus a unit sign, with times left to
 * formatTime.
 */
#include "editor/ValueText.h"

#include <cstdio>

#include "model/Layout.h"

namespace cvl {

namespace {

QString printed(const char* format, double value) {
    char text[64];
    // The size argument makes snprintf cut longer text short instead of overrunning the buffer.
    std::snprintf(text, sizeof text, format, value);
    return QString::fromUtf8(text);
}

}  // namespace

QString factorText(double value) { return printed("%.1f", value) + QChar(0x00D7); }

QString percentText(double value) { return printed("%.0f", value * 100) + QLatin1Char('%'); }

QString speedText(double factor) { return printed("%g", factor) + QChar(0x00D7); }

QString timeText(double seconds) { return QString::fromStdString(formatTime(seconds)); }

}  // namespace cvl
