#pragma once
// The choices of one export: MP4 or GIF, and the size, codec and frame rate of each. A plain value,
// compared field by field; the export copies it when it starts, so later changes never reach a
// running export.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "model/Layout.h"

namespace cvl {

struct ExportOptions {
    enum class Format { mp4, gif };
    enum class Codec { h264, hevc };

    Format format = Format::mp4;
    Codec codec = Codec::h264;                              // MP4 only
    ExportResolution resolution = ExportResolution::p1080;  // MP4: the short side
    std::int64_t fps = 30;                                  // MP4 frame rate
    std::int64_t gifLongSide = 480;
    std::int64_t gifFPS = 10;

    friend bool operator==(const ExportOptions&, const ExportOptions&) = default;
};

inline constexpr std::array<ExportOptions::Format, 2> allExportFormats{ExportOptions::Format::mp4,
                                                                       ExportOptions::Format::gif};
inline constexpr std::array<ExportOptions::Codec, 2> allExportCodecs{ExportOptions::Codec::h264,
                                                                     ExportOptions::Codec::hevc};

// "MP4", "GIF".
constexpr std::string_view rawValue(ExportOptions::Format format) {
    return format == ExportOptions::Format::gif ? "GIF" : "MP4";
}
// "H.264", "HEVC".
constexpr std::string_view rawValue(ExportOptions::Codec codec) {
    return codec == ExportOptions::Codec::hevc ? "HEVC" : "H.264";
}
// Exactly the raw texts above make a value; any other text gives none.
constexpr std::optional<ExportOptions::Format> exportFormatFromRaw(std::string_view text) {
    for (auto f : allExportFormats)
        if (rawValue(f) == text) return f;
    return std::nullopt;
}
constexpr std::optional<ExportOptions::Codec> exportCodecFromRaw(std::string_view text) {
    for (auto c : allExportCodecs)
        if (rawValue(c) == text) return c;
    return std::nullopt;
}

}  // namespace cvl
