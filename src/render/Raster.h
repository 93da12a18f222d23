#pragma once
// The small CPU raster core that every drawn frame goes through: antialiased coverage of shapes,
// a Gaussian blur of coverage, and source-over compositing into premultiplied BGRA PixelBuffers
// (solid colours, two-colour linear gradients and scaled images with area pre-filtering).
//
// Geometry is in destination pixels, origin at the top-left corner, y growing downwards; pixel
// (x, y) is the unit square [x, x + 1) x [y, y + 1), so its centre is (x + 0.5, y + 0.5).
//
// Threads: nothing here holds state. Functions that take `Rows` touch only those destination rows
// (of the buffer or of the mask), so a caller may split one frame into bands and draw the bands on
// several threads at once, as long as the bands do not overlap and nobody resizes the target.
// gaussianBlur works on a whole mask and is the one exception.

#include "base/Geometry.h"
#include "media/PixelBuffer.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace cvl::raster {

// The program's geometry (base/Geometry.h), in destination pixels.
using cvl::Point;
using cvl::Rect;
using IRect = PixelRect;

IRect intersect(const IRect& a, const IRect& b);
// The smallest pixel rectangle holding every pixel the rectangle touches (empty for an empty or
// non-finite rectangle; clamped to a sane range so huge values cannot overflow).
IRect enclosing(const Rect& r);
// The pixel rectangle of a whole buffer.
IRect boundsOf(const PixelBuffer& buffer);

// A colour with premultiplied alpha, components 0...1.
struct Color {
    float r = 0;
    float g = 0;
    float b = 0;
    float a = 0;

    // From straight (unpremultiplied) components; each is clamped to 0...1 (NaN counts as 0).
    static Color fromStraight(double r, double g, double b, double a);
    Color scaled(float k) const { return {r * k, g * k, b * k, a * k}; }
    // The 8-bit pixel, 0xAARRGGBB, rounded to nearest.
    std::uint32_t pixel() const;
    friend bool operator==(const Color&, const Color&) = default;
};

// Destination rows [begin, end) to work on; the default means every row.
struct Rows {
    int begin = 0;
    int end = INT_MAX;
};

// Coverage 0...1 per pixel over a pixel rectangle of the destination; outside it coverage is 0.
// Shapes add themselves as a union: m becomes m + c (1 - m).
class Mask {
public:
    Mask() = default;                    // covers nothing
    explicit Mask(const IRect& bounds);  // zero coverage over `bounds`; an empty rectangle gives an empty mask

    const IRect& bounds() const { return bounds_; }
    bool empty() const { return bounds_.isEmpty(); }

    // The row at destination row y (bounds().y <= y < bounds().bottom()); element 0 is the pixel
    // at bounds().x.
    float* row(int y) { return data_.data() + static_cast<std::ptrdiff_t>(y - bounds_.y) * stride_; }
    const float* row(int y) const { return data_.data() + static_cast<std::ptrdiff_t>(y - bounds_.y) * stride_; }
    // Coverage at a destination pixel; 0 outside the bounds.
    float at(int x, int y) const;
    void clear();

private:
    IRect bounds_;
    std::ptrdiff_t stride_ = 0;
    std::vector<float> data_;
};

// ---- Coverage of shapes -----------------------------------------------------------------------
// Each adds the shape's antialiased coverage to the mask's rows in `rows`; the parts of the shape
// outside the mask are cut off. Non-finite coordinates or sizes draw nothing, and so do outlines
// with coordinates beyond +-1e15.

// Closed polygon, nonzero winding rule, exact area coverage per pixel.
void fillPolygon(Mask& mask, std::span<const Point> points, Rows rows = {});
// Every point within width / 2 of the polyline: round joins and, when open, round caps. A closed
// outline also joins its last point to the first.
void strokePolyline(Mask& mask, std::span<const Point> points, bool closed, double width, Rows rows = {});
// Rectangle with circular corners; the radius is limited to half the shorter side.
void fillRoundedRect(Mask& mask, const Rect& rect, double radius, Rows rows = {});
void fillDisc(Mask& mask, Point centre, double radius, Rows rows = {});
// The circle's outline, `width` wide, centred on the circle.
void strokeCircle(Mask& mask, Point centre, double radius, double width, Rows rows = {});
// Full coverage out to solidRadius, none from radius on, falling linearly in between; with
// solidRadius >= radius it is a plain disc.
void fillSoftDisc(Mask& mask, Point centre, double solidRadius, double radius, Rows rows = {});

// Gaussian blur of the whole mask with the given sigma in pixels (three box passes per axis for
// larger sigmas, which is within a few percent of the true kernel). Coverage outside the bounds
// counts as 0 and what spreads past them is lost, so give the mask a margin of blurReach(sigma)
// where the tail matters. Sigma <= 0 or non-finite leaves the mask as it is; sigmas beyond 4096
// act as 4096. Coverage left below 1e-6 is flushed to 0, so pixels past the reach stay exactly 0.
void gaussianBlur(Mask& mask, double sigma);
// How far a blur of this sigma spreads coverage, in whole pixels.
int blurReach(double sigma);

// ---- Painting into a PixelBuffer --------------------------------------------------------------

// Replaces the pixels of `area` with the colour.
void fill(PixelBuffer& dst, Color color, const IRect& area, Rows rows = {});
// Replaces the pixels of `area` with a linear gradient: c0 at p0, c1 at p1, lines perpendicular
// to p0-p1 of one colour, constant beyond either end. p0 == p1 gives c0.
void fillLinearGradient(PixelBuffer& dst, Point p0, Color c0, Point p1, Color c1, const IRect& area, Rows rows = {});
// The colour through the mask's coverage (times opacity), source-over. `dstTop` is the
// destination row that row 0 of `dst` holds, for a band of a frame drawn in a buffer of its own.
void fillMask(PixelBuffer& dst, const Mask& mask, Color color, float opacity = 1, Rows rows = {}, int dstTop = 0);

// Where a source image lands: destination = source * scale + offset, per axis. A negative scale
// mirrors along that axis.
struct Placement {
    double scaleX = 1;
    double scaleY = 1;
    double offsetX = 0;
    double offsetY = 0;

    // The placement that maps the source rectangle `from` onto the destination rectangle `to`.
    static Placement mapping(const Rect& from, const Rect& to);
    Point apply(Point p) const { return {p.x * scaleX + offsetX, p.y * scaleY + offsetY}; }
};

// What lies outside the sampled source area: nothing (transparent, so edges fade over one pixel)
// or its edge pixels repeated without end.
enum class Edge { transparent, clamp };
// Over: source-over with coverage k = mask * opacity: d = s k + d (1 - s.a k).
// Mix: the source shown through coverage k, whatever its alpha: d = s k + d (1 - k).
enum class Blend { over, mix };

struct DrawOptions {
    float opacity = 1;
    Edge edge = Edge::transparent;
    Blend blend = Blend::over;
    const Mask* mask = nullptr;          // coverage multiplied in; nothing is drawn outside its bounds
    IRect clip{0, 0, INT_MAX, INT_MAX};  // destination pixels that may change
    IRect sourceArea{0, 0, 0, 0};        // part of the source that is sampled; empty means all of it
};

// Draws the source image scaled and translated by the placement, sampled by the one resampler
// (render/Resample.h: bilinear when enlarging, a cubic when shrinking, so small copies of large
// pictures keep their detail without aliasing) and composited in 8-bit steps. A degenerate
// placement draws nothing. Source and destination must be different buffers.
void drawImage(PixelBuffer& dst, const PixelBuffer& src, const Placement& placement, const DrawOptions& options = {},
               Rows rows = {});

}  // namespace cvl::raster
