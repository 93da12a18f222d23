#pragma once
// Arithmetic of the output frame shared by the preview, the renderer and both exporters, so a
// frame looks the same in the editor and in an exported file. Sizes and rectangles are in pixels
// of the output frame; rectangles have their origin at the top left with y growing downwards.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/Geometry.h"
#include "model/Project.h"

namespace cvl {

struct Layout {
    // In output pixels.
    using Size = cvl::Size;
    using Rect = cvl::Rect;

    // Output frame for a shape and a short side in pixels (below 2 counts as 2); both sides even
    // whole numbers, at least 2.
    static Size outputSize(AspectChoice aspect, std::int64_t shortSide);
    // GIF frame for a shape and a long side in pixels (below 2 counts as 2); even, at least 2.
    static Size gifSize(AspectChoice aspect, std::int64_t longSide);
    // Where the video is drawn: its proportions kept, fitted inside the output less a border of
    // padding (held within 0...0.3, 0 when not finite) times the output's shorter side, centred,
    // not rounded. The empty rectangle for an output without area; the whole output for a video
    // size that is not finite and positive.
    static Rect videoRect(Size output, Size video, double padding);
    // The square of the webcam bubble: size (held within 0.08...0.6, 0.24 when not finite) times
    // the output's shorter side, placed in the corner with a margin of 0.035 of that side.
    static Rect webcamRect(Size output, Corner corner, double size);
};

// The output sizes MP4 export offers, named by the shorter side in pixels, in the order offered.
enum class ExportResolution : std::int64_t { p720 = 720, p1080 = 1080, p2160 = 2160 };
inline constexpr std::array<ExportResolution, 3> allExportResolutions{ExportResolution::p720, ExportResolution::p1080,
                                                                      ExportResolution::p2160};
inline constexpr std::int64_t rawValue(ExportResolution r) { return static_cast<std::int64_t>(r); }
// Only 720, 1080 and 2160 make a resolution.
std::optional<ExportResolution> exportResolutionFromRaw(std::int64_t raw);
// "720p", "1080p", "4K".
std::string label(ExportResolution resolution);

// Seconds as shown to the user, "m:ss.t" (minutes unpadded and unlimited, tenths cut off, not
// rounded); "0:00" for a time that is not finite, negative times as 0.
std::string formatTime(double seconds);

}  // namespace cvl
