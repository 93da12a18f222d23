#pragma once
// Helpers for the media tests: the ffmpeg command line for generated input, and synthetic frames
// and tones (with support/TempFolder.h, the scratch folder each test writes into).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "media/AssetWriter.h"
#include "media/PixelBuffer.h"
#include "media/SampleBuffer.h"
#include "support/TempFolder.h"

namespace cvl::test {

// Runs the ffmpeg command line quietly with the given arguments; true when it succeeded.
inline bool ffmpeg(const std::string& args) {
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Built by appending: GCC 12's Release build wrongly reports "'" + a temporary string as an
// overlapping copy (-Wrestrict, GCC bug 105329).
inline std::string q(const std::filesystem::path& p) {
    std::string quoted = "'";
    quoted += p.string();
    quoted += "'";
    return quoted;
}

// Waits for the asynchronous finish and answers the final status.
inline AssetWriterStatus finish(AssetWriter& writer) {
    std::promise<void> done;
    writer.finishWriting([&] { done.set_value(); });
    auto f = done.get_future();
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return AssetWriterStatus::unknown;
    return writer.status();
}

// An opaque frame whose colour depends on its index, so frames differ from each other.
inline std::shared_ptr<PixelBuffer> patternFrame(int width, int height, int index) {
    auto buf = PixelBuffer::make(width, height);
    const std::uint32_t r = (index * 37) & 0xFF, g = (index * 91) & 0xFF;
    for (int y = 0; y < height; ++y) {
        std::uint32_t* row = buf->pixels(y);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t b = ((x + y + index * 4) >> 2) & 0xFF;
            row[x] = 0xFF000000u | (r << 16) | (g << 8) | b;
        }
    }
    return buf;
}

// `frames` frames of a sine tone as interleaved s16 PCM starting at the given time.
inline SampleBuffer tone(int sampleRate, int channels, std::int64_t startFrame, int frames, MediaTime pts,
                         double hz = 440.0) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(frames) * channels * 2);
    auto* s = reinterpret_cast<std::int16_t*>(bytes.data());
    for (int i = 0; i < frames; ++i) {
        const double v = std::sin(2 * M_PI * hz * double(startFrame + i) / sampleRate) * 12000;
        for (int c = 0; c < channels; ++c) s[i * channels + c] = static_cast<std::int16_t>(v);
    }
    return SampleBuffer::audio({sampleRate, channels, SampleFormat::s16}, std::move(bytes), pts);
}

}  // namespace cvl::test
