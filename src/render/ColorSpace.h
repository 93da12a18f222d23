#pragma once
// The one colour space in which every frame, colour and picture is made: sRGB, 8 bits per
// channel, full range. Frames carry no colour-space tag of their own; whoever hands pixels to a
// colour-managed consumer (a video encoder's colour tags, a GIF) takes the tags from here.

#include "model/Project.h"
#include "render/Raster.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <string_view>

namespace cvl {

class ColorSpace {
public:
    std::string_view name() const { return name_; }
    AVColorPrimaries primaries() const { return primaries_; }
    AVColorTransferCharacteristic transfer() const { return transfer_; }
    AVColorRange range() const { return range_; }

    // A project colour (straight sRGB components 0...1) as a premultiplied drawing colour; each
    // component is clamped to 0...1 and NaN counts as 0.
    raster::Color color(const RGBA& rgba) const;
    // The same with the alpha replaced, for colours drawn opaque whatever their stored alpha.
    raster::Color color(const RGBA& rgba, double alpha) const;

private:
    friend const ColorSpace& makeSRGB();
    ColorSpace() = default;

    std::string_view name_ = "sRGB";
    AVColorPrimaries primaries_ = AVCOL_PRI_BT709;
    AVColorTransferCharacteristic transfer_ = AVCOL_TRC_IEC61966_2_1;
    AVColorRange range_ = AVCOL_RANGE_JPEG;
};

namespace FrameRenderer {
// The shared sRGB colour space: made once on first use (from any thread) and never changed.
const ColorSpace& sRGB();
}  // namespace FrameRenderer

}  // namespace cvl
