#pragma once
// The one colour space in which every frame, colour and picture is made: sRGB, 8 bits per
// channel, full range. Frames carry no colour-space tag of their own; whoever hands pixels to a
// colour-managed consumer (a video encoder's colour tags, a GIF) takes the tags from here.

#include "model/Project.h"
#include "render/Raster.h"

#include <string_view>

namespace cvl {

// The standards that define a colour space, named here so that no FFmpeg type leaves src/media:
// the writer that tags a stream maps them to its own constants.
enum class ColorPrimaries { bt709 };
enum class ColorTransfer { iec61966_2_1 };  // the sRGB curve
enum class ColorRange { full };

class ColorSpace {
public:
    std::string_view name() const { return name_; }
    ColorPrimaries primaries() const { return primaries_; }
    ColorTransfer transfer() const { return transfer_; }
    ColorRange range() const { return range_; }

    // A project colour (straight sRGB components 0...1) as a premultiplied drawing colour; each
    // component is clamped to 0...1 and NaN counts as 0.
    raster::Color color(const RGBA& rgba) const;
    // The same with the alpha replaced, for colours drawn opaque whatever their stored alpha.
    raster::Color color(const RGBA& rgba, double alpha) const;

private:
    friend const ColorSpace& makeSRGB();
    ColorSpace() = default;

    std::string_view name_ = "sRGB";
    ColorPrimaries primaries_ = ColorPrimaries::bt709;
    ColorTransfer transfer_ = ColorTransfer::iec61966_2_1;
    ColorRange range_ = ColorRange::full;
};

namespace FrameRenderer {
// The shared sRGB colour space: made once on first use (from any thread) and never changed.
const ColorSpace& sRGB();
}  // namespace FrameRenderer

}  // namespace cvl
