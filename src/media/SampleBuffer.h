#pragma once
// One timed piece of media: a video frame (a PixelBuffer) or a run of interleaved PCM audio.
// A SampleBuffer is a small value; the picture and the sound bytes inside are shared, immutable
// and reference-counted, so copies are cheap and may cross threads freely.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/MediaTime.h"
#include "media/PixelBuffer.h"

namespace cvl {

enum class MediaType { video, audio };

enum class SampleFormat {
    s16,  // signed 16-bit integers, native byte order (little-endian here)
    f32,  // 32-bit floats in -1...1
};

int bytesPerSample(SampleFormat format);

// The layout of interleaved PCM: frames of `channels` samples each.
struct AudioFormat {
    int sampleRate = 48000;
    int channels = 2;
    SampleFormat sampleFormat = SampleFormat::s16;

    int bytesPerFrame() const { return channels * bytesPerSample(sampleFormat); }
    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

class SampleBuffer {
public:
    // Invalid: no media at all.
    SampleBuffer() = default;

    // A video frame shown from `presentationTime` for `duration` (invalid when unknown).
    static SampleBuffer video(std::shared_ptr<const PixelBuffer> image, MediaTime presentationTime,
                              MediaTime duration = MediaTime::invalid());

    // Interleaved PCM; `bytes` must hold a whole number of frames of `format` (else MediaError).
    // The duration is frameCount / sampleRate at the sample rate as timescale.
    static SampleBuffer audio(const AudioFormat& format, std::vector<std::uint8_t> bytes, MediaTime presentationTime);

    bool isValid() const { return kind_.has_value(); }
    // Only meaningful when valid.
    MediaType mediaType() const { return kind_.value_or(MediaType::video); }

    MediaTime presentationTime() const { return pts_; }
    MediaTime duration() const { return duration_; }

    // Video: the frame; null for audio and invalid samples.
    const std::shared_ptr<const PixelBuffer>& imageBuffer() const { return image_; }

    // Audio: the format, the number of frames and the interleaved bytes; empty for video.
    const AudioFormat& audioFormat() const { return audioFormat_; }
    std::int64_t frameCount() const;
    std::span<const std::uint8_t> audioBytes() const;

    // Frame status of a captured screen frame (0 = complete, as the capture stream reports it);
    // absent for everything that does not come from a screen capture.
    std::optional<int> frameStatus() const { return frameStatus_; }
    void setFrameStatus(std::optional<int> status) { frameStatus_ = status; }

private:
    std::optional<MediaType> kind_;
    MediaTime pts_;
    MediaTime duration_;
    std::shared_ptr<const PixelBuffer> image_;
    AudioFormat audioFormat_;
    std::shared_ptr<const std::vector<std::uint8_t>> audio_;
    std::optional<int> frameStatus_;
};

}  // namespace cvl
