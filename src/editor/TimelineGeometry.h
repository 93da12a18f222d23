#pragma once
// Where the timeline strip draws each element, as plain functions of the project, the marks, the
// playhead and the strip's width, so the drawing and the hit testing share one set of rules and
// tests check them without a widget. Pure; any thread.
//
// The strip shows the whole recording in recording time, left to right over the width W (below 1
// counts as 1) for the duration D (below 0.001 counts as 0.001): x(t) = W × clamp(t ÷ D, 0, 1),
// and a ratio that is not a number gives 0. Coordinates are in device-independent pixels from the
// strip's top-left corner; the track is the upper row, the zoom row the lower one.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "model/Project.h"

namespace cvl::strip {

inline constexpr double height = 68;
inline constexpr double trackHeight = 34;
inline constexpr double zoomRowTop = 40;  // 6 below the track
inline constexpr double zoomRowHeight = 28;
inline constexpr double cornerRadius = 6;
inline constexpr double blockInset = 2;  // zoom block below the zoom row's top
inline constexpr double blockHeight = 24;
inline constexpr double blockRadius = 5;
inline constexpr double blockMinWidth = 8;
inline constexpr double barMinWidth = 2;  // cuts, speed-ups, the selection
inline constexpr double tickWidth = 2;
inline constexpr double tickHeight = 9;
inline constexpr double playheadWidth = 2;

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool contains(double px, double py) const { return px >= x && px < x + width && py >= y && py < y + height; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// The scale of one strip: the recording's duration and the strip's width, both cleaned.
struct Scale {
    double duration = 0.001;
    double width = 1;
    Scale(double recordingDuration, double stripWidth);
    double x(double t) const;     // x(t) above
    double time(double x) const;  // the recording time under x, unclamped: x ÷ W × D
};

// A span of the track from x(start) at least `minWidth` wide, as high as the track.
Rect trackBar(const Scale& s, double start, double end, double minWidth = barMinWidth);

// The shaded trimmed parts: 0 … x(trimStart), and x(trimEnd) … W when trimEnd is present.
Rect trimStartRect(const Scale& s, const EditSettings& edit);
std::optional<Rect> trimEndRect(const Scale& s, const EditSettings& edit);
// The cut/speed selection: between the marks (a lone markIn is a 2-wide bar); none without markIn.
std::optional<Rect> selectionRect(const Scale& s, std::optional<double> markIn, std::optional<double> markOut);
// A click's tick, standing on the track's bottom edge, centred on x(t).
Rect clickTick(const Scale& s, double t);
// A zoom's block in the zoom row (strip coordinates), at least 8 wide.
Rect zoomBlock(const Scale& s, const ZoomSegment& zoom);
// The playhead bar over both rows, centred on x(time).
Rect playhead(const Scale& s, double time);

// The zoom whose block lies under a point of the strip: the last one in list order (drawn on
// top); none off the blocks.
std::optional<std::size_t> zoomAt(const Scale& s, const std::vector<ZoomSegment>& zooms, double px, double py);
// Whether a point lies on the track, where a press starts scrubbing.
bool onTrack(const Scale& s, double px, double py);

// Labels: a speed-up's factor as "%g×" (2×, 0.25×), a zoom's scale as "%.1f×" (2.0×).
std::string speedLabel(double factor);
std::string zoomLabel(double scale);
// The accessibility label of a zoom block: "Zoom 0:01.0 to 0:03.5".
std::string zoomBlockName(const ZoomSegment& zoom);

}  // namespace cvl::strip
