#pragma once
// The one image resampler: separable resampling of a premultiplied BGRA picture onto a rectangle
// of destination pixels for an axis-aligned scale and translation (negative scales mirror), in
// fixed point.
//
// Each destination pixel centre is mapped back into the source with sub-pixel accuracy and
// filtered per axis. Enlarging uses a tent one source pixel wide (bilinear), so a slow zoom moves
// smoothly instead of stepping. Shrinking uses a cubic (Keys, a = -0.5) stretched over two
// destination pixels each side, the class of ffmpeg's default scaler: a reduced screen keeps small
// text crisp where a tent would blur it, and there is no aliasing. The cubic's negative lobes may
// overshoot; results are clamped to 0...255 and colour to at most alpha, so they stay valid
// premultiplied pixels.
//
// Outside the sampled source area the edge pixels repeat (Edge::clamp), or nothing is there
// (Edge::transparent: taps that fall outside count as transparent, so edges fade over a pixel).
//
// The filter taps are computed once per picture and placement (Resampler), then any thread may
// fill any rows with it; a pixel's value never depends on which rows are filled together.

#include "media/PixelBuffer.h"
#include "render/Raster.h"

#include <cstdint>
#include <vector>

namespace cvl {

class Resampler {
public:
    // Destination pixels `area` of `placement` applied to `sourceArea` of `source` (all of it when
    // empty). The source must outlive the resampler. A degenerate placement gives an empty area().
    Resampler(const PixelBuffer& source, const raster::Placement& placement, const raster::IRect& area,
              raster::IRect sourceArea = {}, raster::Edge edge = raster::Edge::clamp);

    const raster::IRect& area() const { return area_; }
    // Whether any source pixel reaches destination row y of the area (with a transparent edge,
    // rows beyond the picture get none and come out transparent).
    bool reaches(int y) const { return y >= area_.y && y < area_.bottom() && y_.count[std::size_t(y - area_.y)] > 0; }

    // Fills rows [y0, y1) of the area (destination coordinates) into `out`: row y goes to
    // out.row(y - y0), column x to pixel x - area().x. `out` must be at least area().width wide and
    // y1 - y0 high.
    void fill(PixelBuffer& out, int y0, int y1) const;

    // The taps along one axis. Weights are fractions of kOne; each destination index has an even
    // number of taps (a zero weight pads an odd count) so that the filters take them in pairs.
    struct Axis {
        std::vector<int> first;             // first source index per destination index
        std::vector<int> count;             // taps in use (a strong shrink uses hundreds)
        std::vector<std::int16_t> weights;  // `stride` per destination index
        int stride = 0;
        // Horizontal use: per destination index and tap pair, (w0, w1) repeated for the four
        // channels, ready for one multiply-add.
        std::vector<std::int16_t> pairs;
    };
    static constexpr int kWeightBits = 14;
    static constexpr int kOne = 1 << kWeightBits;

private:
    const PixelBuffer* source_;
    raster::IRect area_;
    // A placement of scale 1 at a whole-pixel offset with repeated edges: every destination pixel
    // is one source pixel, so rows are copied instead of filtered (the filters give the same).
    bool copy_ = false;
    raster::IRect sourceArea_;
    int shiftX_ = 0;  // source column = destination column - shiftX_
    int shiftY_ = 0;
    Axis x_;
    Axis y_;
};

}  // namespace cvl
