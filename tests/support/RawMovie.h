#pragma once
// Movies whose pictures are drawn here and handed to the ffmpeg command-line tool as raw frames on
// its standard input, which encodes and muxes them as usual.
//
// Patterns drawn per pixel by ffmpeg's geq filter ran through its expression interpreter for every
// pixel of every frame: seconds of processor time for a few seconds of movie, paid by each test that
// made one. Drawn here, the same values (geq stores an expression's value truncated to 8 bits, as
// the drawing functions below do) take milliseconds.
//
//   test::RawVideo video{640, 400, 30, 150, "yuv420p"};
//   test::pipeRawVideo(video, "-c:v libx264 -qp 0 out.mov", [&](int n, test::RawPlanes& planes) {...});

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace cvl::test {

struct RawVideo {
    int width = 320;
    int height = 240;
    int fps = 30;
    int frames = 30;
    // gray, yuv420p or yuv444p: the planes a frame is drawn in.
    std::string pixelFormat = "yuv420p";
};

// The frames a lavfi source of `seconds` at `fps` gives: those that start before the end.
inline int framesLasting(double seconds, int fps) {
    int n = 0;
    while (double(n) / fps < seconds) ++n;
    return n;
}

// One frame's planes, each tightly packed (stride = the plane's width).
struct RawPlanes {
    struct Plane {
        std::uint8_t* data = nullptr;
        int width = 0;
        int height = 0;
        std::uint8_t* row(int y) const { return data + std::size_t(y) * std::size_t(width); }
    };
    Plane plane[3];
    int count = 1;
};

// Runs "ffmpeg <input of raw frames> `rest`" and writes `video.frames` frames drawn by `draw`
// (frame number, planes to fill) to it. False when ffmpeg could not be started or failed.
inline bool pipeRawVideo(const RawVideo& video, const std::string& rest,
                         const std::function<void(int, RawPlanes&)>& draw) {
    const bool gray = video.pixelFormat == "gray";
    const bool halfChroma = video.pixelFormat == "yuv420p";
    const int cw = halfChroma ? (video.width + 1) / 2 : video.width;
    const int ch = halfChroma ? (video.height + 1) / 2 : video.height;
    const std::size_t luma = std::size_t(video.width) * std::size_t(video.height);
    const std::size_t chroma = gray ? 0 : std::size_t(cw) * std::size_t(ch);
    std::vector<std::uint8_t> frame(luma + 2 * chroma);
    RawPlanes planes;
    planes.count = gray ? 1 : 3;
    planes.plane[0] = {frame.data(), video.width, video.height};
    if (!gray) {
        planes.plane[1] = {frame.data() + luma, cw, ch};
        planes.plane[2] = {frame.data() + luma + chroma, cw, ch};
    }
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -f rawvideo -pix_fmt " +
                                video.pixelFormat + " -s " + std::to_string(video.width) + "x" +
                                std::to_string(video.height) + " -r " + std::to_string(video.fps) + " -i - " + rest +
                                " >/dev/null 2>&1";
    // An ffmpeg that ends early must fail the write, not end the test program.
    const auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
    FILE* out = ::popen(command.c_str(), "w");
    bool written = out != nullptr;
    for (int n = 0; n < video.frames && written; ++n) {
        draw(n, planes);
        written = std::fwrite(frame.data(), 1, frame.size(), out) == frame.size();
    }
    const bool ended = out != nullptr && ::pclose(out) == 0;
    std::signal(SIGPIPE, oldPipe);
    return ended && written;
}

// A value as geq stores it in an 8-bit plane.
inline std::uint8_t geqByte(double value) { return static_cast<std::uint8_t>(value); }

}  // namespace cvl::test
