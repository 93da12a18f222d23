/*
 * Computes frame sizes and placement rectangles from plain numbers, without keeping any state.
 * Frame sizes are rounded to even whole numbers, while the rectangles drawn inside a frame stay
 * fractional. Both rectangle functions measure their borders against the output's shorter side, so
 * a border looks equally thick in wide and tall shapes. Inputs out of range are clamped or
 * replaced by a default instead of being reported.
 */
#include "model/Layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace cvl {

namespace {

// Nearest even whole number (halves of v / 2 away from zero), at least 2.
double even(double v) { return std::max(2.0, 2.0 * std::round(v / 2.0)); }

}  // namespace

Layout::Size Layout::outputSize(AspectChoice aspect, std::int64_t shortSide) {
    const double s = std::max(2.0, static_cast<double>(shortSide));
    switch (aspect) {
        // For a short side of 1080 this gives 16 * 1080 / 9 = 1920 by 1080.
        case AspectChoice::wide: return {even(16 * s / 9), even(s)};
        case AspectChoice::tall: return {even(s), even(s * 16 / 9)};
        case AspectChoice::square: return {even(s), even(s)};
        case AspectChoice::classic: return {even(4 * s / 3), even(s)};
    }
    return {even(16 * s / 9), even(s)};
}

Layout::Size Layout::gifSize(AspectChoice aspect, std::int64_t longSide) {
    const double l = std::max(2.0, static_cast<double>(longSide));
    switch (aspect) {
        case AspectChoice::wide: return {even(l), even(l * 9 / 16)};
        case AspectChoice::tall: return {even(9 * l / 16), even(l)};
        case AspectChoice::square: return {even(l), even(l)};
        case AspectChoice::classic: return {even(l), even(l * 3 / 4)};
    }
    return {even(l), even(l * 9 / 16)};
}

Layout::Rect Layout::videoRect(Size output, Size video, double padding) {
    const double W = output.width;
    const double H = output.height;
    // Written as negated comparisons so that NaN, which fails every comparison, also counts as no
    // area.
    if (!(W > 0) || !(H > 0)) return {};
    const double w = video.width;
    const double h = video.height;
    if (!(std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0)) return {0, 0, W, H};
    const double p = std::isfinite(padding) && padding >= 0 ? std::min(padding, 0.3) : 0;
    const double inset = 2 * p * std::min(W, H);
    // The tighter direction decides. Output 1920x1080 with padding 0.1 has an inset of 216,
    // leaving 1704x864; a 1280x720 video could grow 1.33 times across but 1.2 times down, so it
    // becomes 1536x864 at (192, 108). The floor of 1 pixel keeps the scale positive in a tiny
    // output.
    const double scale = std::min(std::max(W - inset, 1.0) / w, std::max(H - inset, 1.0) / h);
    const double width = w * scale;
    const double height = h * scale;
    return {(W - width) / 2, (H - height) / 2, width, height};
}

Layout::Rect Layout::webcamRect(Size output, Corner corner, double size) {
    const double W = output.width;
    const double H = output.height;
    const double fraction = std::isfinite(size) ? std::clamp(size, 0.08, 0.6) : 0.24;
    const double m = std::min(W, H);
    const double side = fraction * m;
    const double margin = 0.035 * m;
    switch (corner) {
        case Corner::topLeft: return {margin, margin, side, side};
        case Corner::topRight: return {W - side - margin, margin, side, side};
        case Corner::bottomLeft: return {margin, H - side - margin, side, side};
        case Corner::bottomRight: break;
    }
    return {W - side - margin, H - side - margin, side, side};
}

std::optional<ExportResolution> exportResolutionFromRaw(std::int64_t raw) {
    for (auto r : allExportResolutions)
        if (rawValue(r) == raw) return r;
    return std::nullopt;
}

std::string label(ExportResolution resolution) {
    if (resolution == ExportResolution::p2160) return "4K";
    return std::to_string(rawValue(resolution)) + "p";
}

std::string formatTime(double seconds) {
    if (!std::isfinite(seconds)) return "0:00";
    // The upper bound keeps the conversion to whole seconds within range and the text well inside
    // the buffer.
    const double s = std::clamp(seconds, 0.0, 360'000'000.0);
    const auto whole = static_cast<std::int64_t>(s);
    // Cutting instead of rounding keeps this digit within 0 to 9, so nothing carries into the
    // seconds: 59.99 shows as 0:59.9.
    const auto tenths = static_cast<int>((s - std::floor(s)) * 10);
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%lld:%02d.%d", static_cast<long long>(whole / 60),
                  static_cast<int>(whole % 60), tenths);
    return buffer;
}

}  // namespace cvl
