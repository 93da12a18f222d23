/*
 * Draws the arrow and click ring pictures from coverage masks, each filled in one colour and laid
 * over the last, so the order of fills decides what shows. The shared pictures are drawn once on
 * first request and kept; the scaled arrow is drawn afresh on each call.
 */
#include "render/CursorArt.h"

#include "render/ColorSpace.h"

#include <array>
#include <cmath>
#include <exception>
#include <stdexcept>

namespace cvl::CursorArt {

namespace {

constexpr std::array<raster::Point, 7> kOutline{
    {{24, 24}, {24, 200}, {67, 160}, {96, 228}, {125, 216}, {97, 150}, {153, 150}}};

constexpr double kRimWidth = 32;  // stroke width: a 16-pixel rim outside the outline
constexpr double kShadowAlpha = 0.35;
constexpr double kShadowBlur = 14;  // the shadow's blur radius; a Gaussian of half as much sigma
constexpr int kShadowRise = 6;      // the shadow sits this much towards the top edge

constexpr raster::Point kRingCentre{128, 128};
constexpr double kRingRadius = 110;
constexpr double kRingWidth = 18;

// The parameter type picks the overload of drawArrow without arguments. A failed drawing becomes
// null, which the caller's static then keeps, so it is not tried again and users must check for
// null.
std::shared_ptr<const PixelBuffer> orNull(std::shared_ptr<PixelBuffer> (*draw)()) {
    try {
        return draw();
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

std::shared_ptr<PixelBuffer> drawArrow() { return drawArrow(1); }

std::shared_ptr<PixelBuffer> drawArrow(double scale) {
    // Written as a negation so that NaN is refused along with zero and negatives; the upper limit
    // also stops infinity before the conversion to int.
    if (!(scale > 0) || scale > 64) throw std::invalid_argument("arrow scale out of range");
    auto picture = PixelBuffer::make(int(std::ceil(arrowWidth * scale)), int(std::ceil(arrowHeight * scale)));
    const raster::IRect bounds = raster::boundsOf(*picture);
    const ColorSpace& space = FrameRenderer::sRGB();

    std::array<raster::Point, kOutline.size()> outline = kOutline;
    for (raster::Point& p : outline) p = {p.x * scale, p.y * scale};

    raster::Mask rim(bounds);
    raster::fillPolygon(rim, outline);
    // The stroke straddles the outline: at scale 1 the left edge at x = 24 gets a rim from 8 to
    // 40, and the body later covers the part inside.
    raster::strokePolyline(rim, outline, true, kRimWidth * scale);

    // The shadow is the rimmed shape itself, raised and softened, underneath everything.
    std::array<raster::Point, kOutline.size()> raised = outline;
    for (raster::Point& p : raised) p.y -= kShadowRise * scale;
    raster::Mask shadow(bounds);
    raster::fillPolygon(shadow, raised);
    raster::strokePolyline(shadow, raised, true, kRimWidth * scale);
    // Sigma grows with the picture: 7 at scale 1, 14 at scale 2.
    raster::gaussianBlur(shadow, kShadowBlur / 2 * scale);
    raster::fillMask(*picture, shadow, space.color({0, 0, 0, kShadowAlpha}));

    raster::fillMask(*picture, rim, space.color({1, 1, 1, 1}));

    raster::Mask body(bounds);
    raster::fillPolygon(body, outline);
    raster::fillMask(*picture, body, space.color({0.05, 0.05, 0.08, 1}));
    return picture;
}

std::shared_ptr<PixelBuffer> drawRing() {
    auto picture = PixelBuffer::make(ringSize, ringSize);
    const raster::IRect bounds = raster::boundsOf(*picture);
    const ColorSpace& space = FrameRenderer::sRGB();

    raster::Mask outline(bounds);
    raster::strokeCircle(outline, kRingCentre, kRingRadius, kRingWidth);
    raster::fillMask(*picture, outline, space.color({0.45, 0.32, 1.0, 0.9}));

    raster::Mask disc(bounds);
    // The disc reaches the middle of the stroke, so its faint tint also falls on the stroke's
    // inner half, radius 101 to 110.
    raster::fillDisc(disc, kRingCentre, kRingRadius);
    raster::fillMask(*picture, disc, space.color({0.45, 0.32, 1.0, 0.18}));
    return picture;
}

// Function-local statics: the language makes their first initialisation thread-safe and
// once-only.
const std::shared_ptr<const PixelBuffer>& arrow() {
    static const std::shared_ptr<const PixelBuffer> picture = orNull(&drawArrow);
    return picture;
}

const std::shared_ptr<const PixelBuffer>& ring() {
    static const std::shared_ptr<const PixelBuffer> picture = orNull(&drawRing);
    return picture;
}

}  // namespace cvl::CursorArt
