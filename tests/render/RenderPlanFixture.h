#pragma once
// Plans and pictures shared by the renderer's and the compositor's tests. makePlan is defined in
// RenderPlanTest.cpp, the one test file that sees the model's timeline (its seconds range shares a
// name with the media layer's, which the compositor's tests need).

#include "media/PixelBuffer.h"
#include "model/Project.h"
#include "render/RenderPlan.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

namespace cvl::test {

// A plan over the project's whole recording (duration meta.duration, or 60 s when it is 0).
std::shared_ptr<const RenderPlan> makePlan(const Project& project, double width, double height, TrackID screen = 1,
                                           std::optional<TrackID> webcam = std::nullopt,
                                           const std::filesystem::path& folder = "/nonexistent");

// 0xAARRGGBB helpers.
inline constexpr std::uint32_t opaque(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return 0xFF000000u | std::uint32_t(r) << 16 | std::uint32_t(g) << 8 | b;
}
inline int red(std::uint32_t p) { return int((p >> 16) & 255); }
inline int green(std::uint32_t p) { return int((p >> 8) & 255); }
inline int blue(std::uint32_t p) { return int(p & 255); }
inline int alpha(std::uint32_t p) { return int(p >> 24); }

inline std::shared_ptr<PixelBuffer> solidPicture(int w, int h, std::uint32_t argb) {
    auto b = PixelBuffer::make(w, h);
    b->fill(argb);
    return b;
}

// Writes a binary PPM picture whose column x has colour(x).
template <class Colour>
void writePicture(const std::filesystem::path& file, int w, int h, Colour colour) {
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << w << " " << h << "\n255\n";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint32_t c = colour(x);
            const char rgb[3] = {char(red(c)), char(green(c)), char(blue(c))};
            out.write(rgb, 3);
        }
}

// A project whose look draws nothing but the screen on a solid background: no padding, square
// corners, no shadow, no pointer, no webcam.
inline Project plainProject(double width, double height) {
    Project p;
    p.meta.width = width;
    p.meta.height = height;
    p.edit.background = Background::solid({1, 0, 0, 1});
    p.edit.padding = 0;
    p.edit.cornerRadius = 0;
    p.edit.shadow = 0;
    p.edit.showCursor = false;
    p.edit.showWebcam = false;
    return p;
}

}  // namespace cvl::test
