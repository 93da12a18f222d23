#pragma once
// The GIF side of an export: the numbers it writes by (how long each frame is shown, how many
// frames the file makes room for) and the writing itself, which ExportJob::run hands GIFs to as
// it hands MP4s to Mp4Export.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "export/ExportControl.h"

namespace cvl {

class GifExport {
public:
    // The highest frame rate whose delays a GIF can still honour: delays are hundredths of a second and
    // viewers stretch anything under two of them.
    static constexpr std::int64_t maxFrameRate = 50;

    // The frame rate the animation runs at: the one asked for, at least 1 (the video composition
    // delivers one frame a second below 2 too) and at most maxFrameRate.
    static std::int64_t frameRate(std::int64_t fps);

    // Seconds each frame is shown: 1 / frameRate(fps).
    static double frameDelay(std::int64_t fps);

    // Frames the file makes room for: ceil(f × total) + 1, with f = frameRate(fps) and total the
    // composition's length in seconds, at least 0.001. (4.25 s at 10 fps: 44; 60 s at 15 fps: 901.)
    static std::size_t frameCapacity(std::int64_t fps, double totalSeconds);

    // The GIF side of an export: writes the composition, already built at the GIF size and `fps`
    // without sound, as an endlessly looping GIF at `to` (where no file is any more), stopping when
    // `job` is cancelled. Returns when the file is complete; throws CVLError. Each frame is added
    // to the file by the thread that drew it, and progress comes from there (at most 0.99).
    static void write(ExportControl& job, const BuiltComposition& built, std::int64_t fps,
                      const std::filesystem::path& to, const ExportProgress& progress);
};

}  // namespace cvl
