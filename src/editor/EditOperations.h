#pragma once
// The edits the editor can make to a project's EditSettings, as plain functions: each changes the
// record it is given and nothing else, so they run anywhere and without a user interface. All times
// are seconds of recording time. Out-of-range input is clamped or ignored, never an error: a range
// shorter than minimumSpan after clamping to the recording, a speed factor that is not a finite
// positive number, or an unknown zoom leaves the record unchanged.

#include <array>
#include <optional>
#include <string_view>

#include "model/Project.h"

namespace cvl {

// The inspector's tabs, in the order shown.
enum class InspectorTab { zoom, look, cursor, cut, exportTab };
inline constexpr std::array<InspectorTab, 5> allInspectorTabs{
    InspectorTab::zoom, InspectorTab::look, InspectorTab::cursor, InspectorTab::cut, InspectorTab::exportTab};
// "zoom", "look", "cursor", "cut", "export"; also the tab's identity.
std::string_view rawValue(InspectorTab tab);

namespace EditOps {

inline constexpr double minimumSpan = 0.05;  // shortest cut, speed span or selection
inline constexpr double normalSpeedEpsilon = 0.0001;
inline constexpr double zoomLead = 0.3;  // a manual zoom starts this long before the playhead
inline constexpr double zoomLength = 2.5;
inline constexpr double zoomShortest = 1.0;
inline constexpr double zoomScale = 2.0;
inline constexpr double zoomFallbackDuration = 0.1;  // used when the recording's duration is shorter
inline constexpr double changedZoomMinimum = 0.2;    // shortest changed zoom and margin at the end
inline constexpr double changedZoomSmallest = 1.1;
inline constexpr double changedZoomLargest = 6;
inline constexpr double trimShortest = 0.1;
inline constexpr double trimEndTolerance = 0.0001;
inline constexpr std::int64_t previewShortSide = 720;  // the preview's frame, in pixels

// Cuts out a...b (either order) clamped to 0...duration; the cuts are merged afterwards and every
// cut gets a fresh identifier.
void addCut(EditSettings& edit, double a, double b, double duration);

// Plays a...b (either order, clamped to 0...duration) at `factor` (held to Timeline::slowestRate...
// Timeline::fastestRate); spans it overlaps keep only what lies outside it. A factor within 0.0001
// of 1 only clears the range.
void addSpeed(EditSettings& edit, double a, double b, double factor, double duration);

// Adds a manual zoom around `t` (2.5 s from 0.3 s before it, at least 1 s, inside the recording),
// focused on the recorded pointer at `t`; returns its identifier.
UUID addZoom(EditSettings& edit, double t, const RecordingMeta& meta);

// Replaces every automatic zoom by ones made afresh from the clicks; manual zooms stay.
void runAutoZoom(EditSettings& edit, const RecordingMeta& meta);

// Stores `zoom`'s values (clamped) in place of the zoom with its identifier, marks it manual and
// re-sorts; nothing at all for an unknown identifier.
void updateZoom(EditSettings& edit, const ZoomSegment& zoom, double duration);

// The trims at the playhead; nothing when `t` is not finite or the recording has no duration.
void trimStartHere(EditSettings& edit, double t, double duration);
void trimEndHere(EditSettings& edit, double t, double duration);

// Whether two marks make a usable selection (both present, at least minimumSpan apart).
bool hasSelection(std::optional<double> markIn, std::optional<double> markOut);

// The recording position under a point of the preview (fractions of its width and height, origin
// top left) at recording time `t`, with the zoom in effect then; nothing when the point falls
// outside the video (on the background). Left and top edges belong to the video, right and bottom
// do not.
std::optional<NPoint> tapPosition(const Project& project, NPoint framePoint, double t);

}  // namespace EditOps

}  // namespace cvl
