#include "platform/Sound.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/HostClock.h"
#include "platform/Pulse.h"

namespace cvl {

namespace {

constexpr std::int64_t kNanos = 1'000'000'000;
// The clock moves earlier only for a gain larger than this, so that the jitter of prompt reads
// does not nudge every chunk.
constexpr std::int64_t kEarlierNanos = 1'000'000;
// How long the clock watches before it moves later: a device clock slower than the host's, or
// sound the server dropped, shows as every read of that long arriving late.
constexpr std::int64_t kLaterWindowNanos = 3'000'000'000;
constexpr std::int64_t kLaterNanos = 2'000'000;

MediaError soundError(const std::string& what, pa_context* ctx) {
    const int code = ctx ? pa_context_errno(ctx) : PA_ERR_UNKNOWN;
    // A context that reports no error of its own ("OK") adds nothing to what failed.
    if (code == PA_OK) return MediaError(MediaError::Kind::noDevice, what);
    return MediaError(MediaError::Kind::noDevice, what + ": " + pa_strerror(code));
}

}  // namespace

struct SoundCapture::Impl {
    SoundCapture* owner = nullptr;
    SoundSource source;
    AudioFormat format;
    ChunkHandler onChunk;
    FailureHandler onFailure;

    pulse::Client client;
    bool failureReported = false;

    // The chunk clock: the host-clock time at which frame 0 of the stream was captured, and the
    // frames received so far (holes included).
    std::optional<std::int64_t> originNs;
    std::int64_t framesReceived = 0;
    // The earliest origin the reads of the current watch window allow, and when it began.
    std::int64_t windowOriginNs = 0;
    std::int64_t windowStartNs = 0;

    static void contextState(pa_context*, void* self) {
        auto* impl = static_cast<Impl*>(self);
        impl->client.wake();
        const auto state = pa_context_get_state(impl->client.context.get());
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) impl->fail("the sound server went away");
    }

    static void streamState(pa_stream*, void* self) {
        auto* impl = static_cast<Impl*>(self);
        impl->client.wake();
        const auto state = pa_stream_get_state(impl->client.stream.get());
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) impl->fail("sound recording stopped");
    }

    static void streamRead(pa_stream* s, std::size_t, void* self) { static_cast<Impl*>(self)->read(s); }

    void fail(const char* what) {
        // Failures while connecting are reported by start(); those after it once, here. Callbacks
        // end before a stop disconnects, so a stop is never reported.
        if (!owner || failureReported || !startedRecording) return;
        failureReported = true;
        if (onFailure) onFailure(soundError(what, client.context.get()));
    }

    bool startedRecording = false;

    // Every frame in hand was captured before the moment it is read, so each read bounds where frame
    // 0 was captured: no later than now minus the frames received by now. The earliest of these
    // bounds is the clock (a read delayed by load only gives a later bound, which is passed over),
    // so the chunks follow each other exactly and no figure of the server's, which goes stale while
    // the stream starts or the machine is busy, can shift or tear the sound.
    std::int64_t framesToNanos(std::int64_t frames) const {
        // In two parts, so that days of frames do not overflow.
        const std::int64_t rate = format.sampleRate;
        return frames / rate * kNanos + frames % rate * kNanos / rate;
    }

    void updateOrigin(std::int64_t now, std::int64_t framesInHand) {
        const std::int64_t bound = now - framesToNanos(framesInHand);
        if (!originNs) {
            originNs = bound;
            windowOriginNs = bound;
            windowStartNs = now;
            return;
        }
        if (bound < *originNs - kEarlierNanos) *originNs = bound;
        windowOriginNs = std::min(windowOriginNs, bound);
        if (now - windowStartNs >= kLaterWindowNanos) {
            // Every read of the window came late: the device's clock runs slower than the host's,
            // or sound was lost on the way; the clock follows, and a gap shows where it jumps.
            if (windowOriginNs > *originNs + kLaterNanos) *originNs = windowOriginNs;
            windowOriginNs = bound;
            windowStartNs = now;
        }
    }

    void read(pa_stream* s) {
        const int bpf = format.bytesPerFrame();
        std::size_t readable = pa_stream_readable_size(s);
        if (readable == static_cast<std::size_t>(-1)) readable = 0;
        updateOrigin(hostclock::nowNanoseconds(),
                     framesReceived + static_cast<std::int64_t>(readable / static_cast<std::size_t>(bpf)));

        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
            const std::int64_t frames = static_cast<std::int64_t>(bytes / static_cast<std::size_t>(bpf));
            if (data == nullptr) {
                // A hole in the stream: its frames were never captured, but the clock runs on over them.
                framesReceived += frames;
                pa_stream_drop(s);
                continue;
            }
            const std::int64_t pts = *originNs + framesToNanos(framesReceived);
            if (frames > 0 && onChunk) {
                const std::size_t whole = static_cast<std::size_t>(frames) * static_cast<std::size_t>(bpf);
                std::vector<std::uint8_t> copy(static_cast<const std::uint8_t*>(data),
                                               static_cast<const std::uint8_t*>(data) + whole);
                try {
                    onChunk(SampleBuffer::audio(format, std::move(copy), MediaTime(pts, kNanos)));
                } catch (...) {
                    // A handler that throws loses its chunk, never the server thread.
                }
            }
            framesReceived += frames;
            owner->frames_ += frames;
            pa_stream_drop(s);
        }
    }
};

const char* SoundCapture::deviceName(SoundSource source) {
    return source == SoundSource::systemSound ? "@DEFAULT_MONITOR@" : "@DEFAULT_SOURCE@";
}

SoundCapture::SoundCapture(SoundSource source, int sampleRate, int channels, ChunkHandler onChunk,
                           FailureHandler onFailure)
    : source_(source), impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    impl_->source = source;
    impl_->format = AudioFormat{sampleRate, channels, SampleFormat::f32};
    impl_->onChunk = std::move(onChunk);
    impl_->onFailure = std::move(onFailure);
}

SoundCapture::~SoundCapture() { stop(); }

void SoundCapture::start() {
    Impl& d = *impl_;
    if (d.client.loop) throw MediaError(MediaError::Kind::misuse, "sound capture was already started");
    if (d.format.channels < 1 || d.format.channels > 2 || d.format.sampleRate < 8000 || d.format.sampleRate > 192000)
        throw MediaError(MediaError::Kind::misuse, "unsupported sound format");

    const char* what = source_ == SoundSource::systemSound ? "could not record the computer's sound"
                                                           : "could not record the microphone";
    // Called without the loop lock held: close takes it itself.
    auto fail = [&](const std::string& why) {
        MediaError error = soundError(std::string(what) + " (" + why + ")", d.client.context.get());
        d.client.close();
        throw error;
    };

    using Failure = pulse::Client::Failure;
    const std::optional<Failure> failure = d.client.connect(&Impl::contextState, &d);
    if (failure == Failure::noLoop) throw MediaError(MediaError::Kind::noDevice, "could not make the sound main loop");
    if (failure == Failure::noContext) throw MediaError(MediaError::Kind::noDevice, "could not make the sound server context");
    if (failure == Failure::noServer) fail("no sound server");
    if (failure == Failure::noThread) fail("no sound thread");

    bool connected = false;
    bool ok = false;
    {
        pulse::ReadyWait wait(d.client, std::chrono::seconds(5));
        connected = wait.contextReady();
        if (connected) {
            pa_sample_spec spec{};
            spec.format = PA_SAMPLE_FLOAT32LE;
            spec.rate = static_cast<std::uint32_t>(d.format.sampleRate);
            spec.channels = static_cast<std::uint8_t>(d.format.channels);
            pa_stream* stream = pa_stream_new(d.client.context.get(), "Corvella recording", &spec, nullptr);
            d.client.stream.reset(stream);
            ok = stream != nullptr;
            if (ok) {
                pa_stream_set_state_callback(stream, &Impl::streamState, &d);
                pa_stream_set_read_callback(stream, &Impl::streamRead, &d);
                pa_buffer_attr attr{};
                attr.maxlength = static_cast<std::uint32_t>(-1);
                attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
                attr.fragsize = static_cast<std::uint32_t>(d.format.bytesPerFrame() * d.format.sampleRate / 100);  // 10 ms
                // No timing updates: the chunk clock needs none of the server's figures.
                const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
                ok = pa_stream_connect_record(stream, deviceName(source_), &attr, flags) == 0;
            }
            ok = ok && wait.streamReady();
            if (ok) d.startedRecording = true;
        }
    }
    if (!connected) fail("no sound server");
    if (!ok) fail(deviceName(source_));
}

void SoundCapture::stop() {
    if (impl_) impl_->client.close();
}

}  // namespace cvl
