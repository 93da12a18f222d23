#pragma once
// Sound capture from PulseAudio: the computer's own sound (the monitor of the default sink) or the
// microphone (the default source), as interleaved 32-bit float PCM stamped on the host clock.
//
// The presentation time of each chunk is the host-clock time at which its first frame was
// captured, counted from the stream's first frame at the sample rate, so consecutive chunks
// continue each other's clock exactly. Where that first frame lies on the host clock comes from
// the reads themselves: a frame in hand was captured before the moment it was read, so the
// earliest of "read time minus the frames received by then" over all reads is the clock (late
// reads under load give later figures and are passed over). The server's own latency figures are
// not used: while a stream starts, or on a busy machine, they go stale by up to half a second.
// The clock moves later only when every read for seconds says so (a device clock slower than the
// host's, or sound lost on the way). Holes in the stream keep their place on the clock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/MediaError.h"
#include "media/SampleBuffer.h"

namespace cvl {

enum class SoundSource {
    systemSound,  // "@DEFAULT_MONITOR@": what the default output plays
    microphone,   // "@DEFAULT_SOURCE@"
};

class SoundCapture {
public:
    // Chunks arrive about every 10 ms on the capture's own PulseAudio thread; the handler must not
    // block for long. `onFailure` is called at most once, also on that thread, when the server
    // goes away or the stream fails after the start; no chunk follows it.
    using ChunkHandler = std::function<void(const SampleBuffer&)>;
    using FailureHandler = std::function<void(const MediaError&)>;

    SoundCapture(SoundSource source, int sampleRate, int channels, ChunkHandler onChunk, FailureHandler onFailure);
    ~SoundCapture();  // stops
    SoundCapture(const SoundCapture&) = delete;
    SoundCapture& operator=(const SoundCapture&) = delete;

    // Connects and waits (up to 5 s) until the stream records. Throws MediaError
    // (noDevice) when there is no server or the device cannot be opened. Once only.
    void start();
    // Disconnects; no handler runs once it returns. Safe to call more than once.
    void stop();

    SoundSource source() const { return source_; }
    std::int64_t framesCaptured() const { return frames_.load(); }

    // The device name used for a source ("@DEFAULT_MONITOR@", "@DEFAULT_SOURCE@").
    static const char* deviceName(SoundSource source);

private:
    struct Impl;
    SoundSource source_;
    std::atomic<std::int64_t> frames_{0};
    std::unique_ptr<Impl> impl_;
};

}  // namespace cvl
