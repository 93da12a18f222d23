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

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double right() const { return x + width; }
    double bottom() const { return y + height; }
    // Also true for NaN sides.
    bool isEmpty() const { return !(width > 0) || !(height > 0); }
    // The common part; an empty rectangle at the nearer corner when there is none.
    Rect intersected(const Rect& o) const {
        const double x0 = std::max(x, o.x);
        const double y0 = std::max(y, o.y);
        const double x1 = std::min(x + width, o.x + o.width);
        const double y1 = std::min(y + height, o.y + o.height);
        if (!(x1 > x0) || !(y1 > y0)) return {x0, y0, 0, 0};
        return {x0, y0, x1 - x0, y1 - y0};
    }
    bool intersects(const Rect& o) const { return !intersected(o).isEmpty(); }
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct PixelSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    int right() const { return x + width; }
    int bottom() const { return y + height; }
    bool isEmpty() const { return width <= 0 || height <= 0; }
    bool intersects(const PixelRect& o) const {
        return x < o.x + o.width && o.x < x + width && y < o.y + o.height && o.y < y + height;
    }
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

}  // namespace cvl
