/*
 * Turns recording times into rectangles of the strip and points back into times or zooms. Each
 * function goes through a Scale, whose constructor guarantees a duration of at least 0.001 and a
 * width of at least 1, so its divisions never meet a zero.
 */
#include "editor/TimelineGeometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "model/Layout.h"

namespace cvl::strip {

namespace {

// Text beyond 63 characters is cut off rather than written past the buffer.
std::string printed(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

Scale::Scale(double recordingDuration, double stripWidth)
    : duration(std::max(recordingDuration, 0.001)), width(std::max(stripWidth, 1.0)) {
    // std::max keeps a NaN first argument; the strip treats a duration or width that is not a
    // number like the smallest one.
    if (std::isnan(recordingDuration)) duration = 0.001;
    if (std::isnan(stripWidth)) width = 1;
}

// With 10 s over 500 pixels, 2.5 s gives 125 and 12 s gives 500.
double Scale::x(double t) const {
    const double ratio = t / duration;
    if (std::isnan(ratio)) return 0;
    return width * std::min(std::max(ratio, 0.0), 1.0);
}

double Scale::time(double px) const { return px / width * duration; }

// Reversed ends also give the minimum width. A bar starting at the right edge reaches past it.
Rect trackBar(const Scale& s, double start, double end, double minWidth) {
    const double x0 = s.x(start);
    return {x0, 0, std::max(s.x(end) - x0, minWidth), trackHeight};
}

Rect trimStartRect(const Scale& s, const EditSettings& edit) { return {0, 0, s.x(edit.trimStart), trackHeight}; }

std::optional<Rect> trimEndRect(const Scale& s, const EditSettings& edit) {
    if (!edit.trimEnd) return std::nullopt;
    const double x0 = s.x(*edit.trimEnd);
    return Rect{x0, 0, std::max(s.width - x0, 0.0), trackHeight};
}

// The marks may come in either order: at 50 pixels a second, 4 s and 2 s give x 100, width 100.
std::optional<Rect> selectionRect(const Scale& s, std::optional<double> markIn, std::optional<double> markOut) {
    if (!markIn) return std::nullopt;
    const double a = s.x(*markIn);
    const double b = s.x(markOut.value_or(*markIn));
    return Rect{std::min(a, b), 0, std::max(std::abs(b - a), barMinWidth), trackHeight};
}

Rect clickTick(const Scale& s, double t) {
    return {s.x(t) - tickWidth / 2, trackHeight - tickHeight, tickWidth, tickHeight};
}

Rect zoomBlock(const Scale& s, const ZoomSegment& zoom) {
    const double x0 = s.x(zoom.start);
    return {x0, zoomRowTop + blockInset, std::max(s.x(zoom.end) - x0, blockMinWidth), blockHeight};
}

Rect playhead(const Scale& s, double time) { return {s.x(time) - playheadWidth / 2, 0, playheadWidth, height}; }

// Counts down without letting the unsigned index pass below zero; an empty list skips the loop.
std::optional<std::size_t> zoomAt(const Scale& s, const std::vector<ZoomSegment>& zooms, double px, double py) {
    for (std::size_t i = zooms.size(); i-- > 0;) {
        if (zoomBlock(s, zooms[i]).contains(px, py)) return i;
    }
    return std::nullopt;
}

bool onTrack(const Scale& s, double px, double py) { return Rect{0, 0, s.width, trackHeight}.contains(px, py); }

std::string speedLabel(double factor) { return printed("%g", factor) + "\u00d7"; }

std::string zoomLabel(double scale) { return printed("%.1f", scale) + "\u00d7"; }

std::string zoomBlockName(const ZoomSegment& zoom) {
    return "Zoom " + formatTime(zoom.start) + " to " + formatTime(zoom.end);
}

}  // namespace cvl::strip
