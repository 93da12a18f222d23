#pragma once
// Separable resampling of a premultiplied BGRA picture onto a rectangle of destination pixels for
// an axis-aligned scale and translation (negative scales mirror), in fixed point.
//
// Each destination pixel centre is mapped back into the source with sub-pixel accuracy and
// filtered with a tent: one source pixel wide when enlarging (bilinear), one destination pixel
// wide when shrinking, so a reduced screen keeps its text readable without aliasing and a slow
// zoom moves smoothly instead of stepping. Outside `sourceArea` the edge pixels repeat.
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
    // empty). The source must outlive the resampler.
    Resampler(const PixelBuffer& source, const raster::Placement& placement, const raster::IRect& area,
              raster::IRect sourceArea = {});

    const raster::IRect& area() const { return area_; }

    // Fills rows [y0, y1) of the area (destination coordinates) into `out`: row y goes to
    // out.row(y - y0), column x to pixel x - area().x. `out` must be at least area().width wide and
    // y1 - y0 high.
    void fill(PixelBuffer& out, int y0, int y1) const;

    struct Axis {
        std::vector<int> first;             // first source index per destination index
        std::vector<int> count;             // taps in use (a strong shrink uses hundreds)
        std::vector<std::int16_t> weights;  // `stride` per destination index, summing to 256
        int stride = 0;
        // For each destination index with two taps, their weights spread over the four channels
        // of each pixel (w0 x 4, w1 x 4), ready for one multiply.
        std::vector<std::int16_t> pairs;
    };

private:
    const PixelBuffer* source_;
    raster::IRect area_;
    Axis x_;
    Axis y_;
};

}  // namespace cvl
