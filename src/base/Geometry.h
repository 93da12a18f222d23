#pragma once
// The program's geometry: one point, size and rectangle type in real numbers, one size and
// rectangle type in whole pixels. Coordinates have their origin at the top left, y downwards.
// Layers name the space a value lives in with aliases (ScreenRect: global screen points;
// Layout::Rect: output pixels), not with types of their own.

#include <algorithm>

namespace cvl {

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// A size and a rectangle are the same in real numbers and in pixels; only the number type differs.
template <class T>
struct SizeOf {
    T width = 0;
    T height = 0;
    friend bool operator==(const SizeOf&, const SizeOf&) = default;
};

template <class T>
struct RectOf {
    T x = 0;
    T y = 0;
    T width = 0;
    T height = 0;

    T right() const { return x + width; }
    T bottom() const { return y + height; }
    // Also true for NaN sides.
    bool isEmpty() const { return !(width > 0) || !(height > 0); }
    // The common part; an empty rectangle at the nearer corner when there is none.
    RectOf intersected(const RectOf& o) const {
        const T x0 = std::max(x, o.x);
        const T y0 = std::max(y, o.y);
        const T x1 = std::min(x + width, o.x + o.width);
        const T y1 = std::min(y + height, o.y + o.height);
        if (!(x1 > x0) || !(y1 > y0)) return {x0, y0, 0, 0};
        return {x0, y0, x1 - x0, y1 - y0};
    }
    bool intersects(const RectOf& o) const { return !intersected(o).isEmpty(); }
    friend bool operator==(const RectOf&, const RectOf&) = default;
};

using Size = SizeOf<double>;
using Rect = RectOf<double>;
using PixelSize = SizeOf<int>;
using PixelRect = RectOf<int>;

}  // namespace cvl
