#pragma once
// The numbers of a GIF export that ExportJob::gif (render/GifExport.cpp) writes by: how long each
// frame is shown and how many frames the file makes room for.

#include <cstddef>
#include <cstdint>

namespace cvl::GifExport {

// The highest frame rate whose delays a GIF can still honour: delays are hundredths of a second and
// viewers stretch anything under two of them.
inline constexpr std::int64_t maxFrameRate = 50;

// The frame rate the animation runs at: the one asked for, at least 1 (the video composition
// delivers one frame a second below 2 too) and at most maxFrameRate.
std::int64_t frameRate(std::int64_t fps);

// Seconds each frame is shown: 1 / frameRate(fps).
double frameDelay(std::int64_t fps);

// Frames the file makes room for: ceil(f × total) + 1, with f = frameRate(fps) and total the
// composition's length in seconds, at least 0.001. (4.25 s at 10 fps: 44; 60 s at 15 fps: 901.)
std::size_t frameCapacity(std::int64_t fps, double totalSeconds);

}  // namespace cvl::GifExport
