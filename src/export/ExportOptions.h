#pragma once
// The choices of one export: MP4 or GIF, and the size, codec and frame rate of each. A plain value,
// compared field by field; the export copies it when it starts, so later changes never reach a
// running export.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "media/WriterSettings.h"
#include "model/Layout.h"

namespace cvl {

struct ExportOptions {
    enum class Format { mp4, gif };

    Format format = Format::mp4;
    VideoCodec codec = VideoCodec::h264;                    // MP4 only
    ExportResolution resolution = ExportResolution::p1080;  // MP4: the short side
    std::int64_t fps = 30;                                  // MP4 frame rate
    std::int64_t gifLongSide = 480;
    std::int64_t gifFPS = 10;
    // MP4's encoder preset (libx264/libx265 names); empty: the writer's own. Set by benchmarks
    // alone, which time our export and the ffmpeg tool at one preset.
    std::string encoderPreset = {};

    friend bool operator==(const ExportOptions&, const ExportOptions&) = default;
};

inline constexpr std::array<ExportOptions::Format, 2> allExportFormats{ExportOptions::Format::mp4,
                                                                       ExportOptions::Format::gif};
inline constexpr std::array<VideoCodec, 2> allExportCodecs{VideoCodec::h264, VideoCodec::hevc};

// "MP4", "GIF".
constexpr std::string_view rawValue(ExportOptions::Format format) {
    return format == ExportOptions::Format::gif ? "GIF" : "MP4";
}
// "H.264", "HEVC".
constexpr std::string_view rawValue(VideoCodec codec) {
    return codec == VideoCodec::hevc ? "HEVC" : "H.264";
}

}  // namespace cvl
