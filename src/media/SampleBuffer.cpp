/*
 * Builds timed media samples and reads back their sound. Both factories check their input before
 * filling in a default-constructed sample, and setting kind_ is what makes it valid. A sample gets
 * either image_ or audio_, so the sound accessors test audio_ and report nothing for video or
 * invalid samples.
 */
#include "media/SampleBuffer.h"

#include <string>

#include "base/MediaError.h"

namespace cvl {

int bytesPerSample(SampleFormat format) {
    switch (format) {
        case SampleFormat::s16: return 2;
        case SampleFormat::f32: return 4;
    }
    return 4;
}

SampleBuffer SampleBuffer::video(std::shared_ptr<const PixelBuffer> image, MediaTime presentationTime,
                                 MediaTime duration) {
    if (!image) throw MediaError(MediaError::Kind::misuse, "a video sample needs a picture");
    SampleBuffer s;
    s.kind_ = MediaType::video;
    s.image_ = std::move(image);
    s.pts_ = presentationTime;
    s.duration_ = duration;
    return s;
}

SampleBuffer SampleBuffer::audio(const AudioFormat& format, std::vector<std::uint8_t> bytes,
                                 MediaTime presentationTime) {
    if (format.sampleRate <= 0 || format.channels <= 0 || format.channels > 64)
        throw MediaError(MediaError::Kind::misuse, "unsupported sound format: " + std::to_string(format.sampleRate) + " Hz, " +
                         std::to_string(format.channels) + " channels");
    // The channel check above keeps this divisor from being zero. Stereo s16 has 4-byte frames, so
    // 10 bytes are refused, while an empty vector passes as zero frames.
    if (bytes.size() % static_cast<std::size_t>(format.bytesPerFrame()) != 0)
        throw MediaError(MediaError::Kind::misuse, "sound data does not hold a whole number of frames");
    SampleBuffer s;
    s.kind_ = MediaType::audio;
    s.audioFormat_ = format;
    // Counted before the move below empties the vector. 960 bytes of stereo s16 make 240 frames,
    // lasting 240/48000 s.
    const auto frames = static_cast<std::int64_t>(bytes.size()) / format.bytesPerFrame();
    s.audio_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    s.pts_ = presentationTime;
    s.duration_ = MediaTime(frames, format.sampleRate);
    return s;
}

std::int64_t SampleBuffer::frameCount() const {
    if (!audio_) return 0;
    return static_cast<std::int64_t>(audio_->size()) / audioFormat_.bytesPerFrame();
}

// The span borrows the shared bytes, so some copy of the sample must outlive it.
std::span<const std::uint8_t> SampleBuffer::audioBytes() const {
    if (!audio_) return {};
    return {audio_->data(), audio_->size()};
}

}  // namespace cvl
