#pragma once
// The two pictures of the drawn pointer: the arrow placed on the smoothed pointer position and the
// ring scaled up for click ripples. Both are premultiplied sRGB BGRA on a transparent background,
// drawn once at a generous size so the renderer only ever scales them down.
//
// Each is made on first use by whichever thread asks first (several may ask at once; it is made
// exactly once) and then shared, read-only, for the life of the process. A null picture means it
// could not be made (out of memory); drawing it draws nothing.

#include "media/PixelBuffer.h"
#include "render/Raster.h"

#include <memory>

namespace cvl::CursorArt {

inline constexpr int arrowWidth = 218;
inline constexpr int arrowHeight = 298;
inline constexpr int ringSize = 256;

// The arrow's tip in its picture: the renderer puts this point on the pointer position.
inline constexpr raster::Point arrowHotSpot{24, 24};
// From the tip down to the lowest point of the outline; the renderer scales the arrow so that
// this length equals the pointer size.
inline constexpr double arrowTipToBottom = 204;

// A dark arrow with a 16-pixel white rim and a soft shadow, 218 x 298.
const std::shared_ptr<const PixelBuffer>& arrow();
// A violet ring of radius 101...119 around (128, 128) over a faint violet disc, 256 x 256.
const std::shared_ptr<const PixelBuffer>& ring();

// Fresh copies, drawn on every call; they throw when the picture cannot be allocated.
std::shared_ptr<PixelBuffer> drawArrow();
// The arrow drawn `scale` times as large (0 < scale <= 64), every length scaled: for pointers drawn
// larger than the picture, which stay sharp only when drawn from a picture at least their size.
std::shared_ptr<PixelBuffer> drawArrow(double scale);
std::shared_ptr<PixelBuffer> drawRing();

}  // namespace cvl::CursorArt
