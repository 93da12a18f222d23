/*
 * Turns straight project colours into the premultiplied form drawing uses, and holds the single
 * sRGB object that every caller shares by reference.
 */
#include "render/ColorSpace.h"

namespace cvl {

raster::Color ColorSpace::color(const RGBA& rgba) const { return color(rgba, rgba.a); }

raster::Color ColorSpace::color(const RGBA& rgba, double alpha) const {
    return raster::Color::fromStraight(rgba.r, rgba.g, rgba.b, alpha);
}

const ColorSpace& makeSRGB() {
    static const ColorSpace space;
    return space;
}

namespace FrameRenderer {
const ColorSpace& sRGB() { return makeSRGB(); }
}  // namespace FrameRenderer

}  // namespace cvl
