#include "platform/Sound.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/HostClock.h"
#include "platform/Pulse.h"

namespace cvl {

namespace {

constexpr std::int64_t kNanos = 1'000'000'000;
constexpr std::int64_t kResyncNanos = 40'000'000;

MediaError soundError(const std::string& what, pa_context* ctx) {
    const int code = ctx ? pa_context_errno(ctx) : PA_ERR_UNKNOWN;
    // A context that reports no error of its own ("OK") adds nothing to what failed.
    if (code == PA_OK) return MediaError(what, "cvl.platform", PA_ERR_UNKNOWN);
    return MediaError(what + ": " + pa_strerror(code), "cvl.platform", code);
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

    // The chunk clock: host-clock nanoseconds of the frame after the last one delivered.
    std::optional<std::int64_t> anchorNs;
    std::int64_t framesSinceAnchor = 0;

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

    void read(pa_stream* s) {
        // Where the oldest unread frame was captured: now minus what is still buffered.
        pa_usec_t latency = 0;
        int negative = 0;
        std::int64_t latencyNs = 0;
        if (pa_stream_get_latency(s, &latency, &negative) == 0) {
            latencyNs = static_cast<std::int64_t>(latency) * 1000 * (negative ? -1 : 1);
        }
        const std::int64_t measuredStart = hostclock::nowNanoseconds() - latencyNs;
        std::int64_t framesThisCall = 0;
        const int bpf = format.bytesPerFrame();

        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
            if (data == nullptr) {
                // A hole in the stream: the clock restarts after it.
                anchorNs.reset();
                pa_stream_drop(s);
                continue;
            }
            const std::size_t whole = bytes - bytes % static_cast<std::size_t>(bpf);
            const std::int64_t frames = static_cast<std::int64_t>(whole / static_cast<std::size_t>(bpf));
            const std::int64_t measured = measuredStart + framesThisCall * kNanos / format.sampleRate;
            std::int64_t pts = measured;
            if (anchorNs) {
                const std::int64_t expected = *anchorNs + framesSinceAnchor * kNanos / format.sampleRate;
                if (std::llabs(expected - measured) <= kResyncNanos)
                    pts = expected;
                else
                    anchorNs.reset();
            }
            if (!anchorNs) {
                anchorNs = measured;
                framesSinceAnchor = 0;
            }
            if (frames > 0 && onChunk) {
                std::vector<std::uint8_t> copy(static_cast<const std::uint8_t*>(data),
                                               static_cast<const std::uint8_t*>(data) + whole);
                try {
                    onChunk(SampleBuffer::audio(format, std::move(copy), MediaTime(pts, kNanos)));
                } catch (...) {
                    // A handler that throws loses its chunk, never the server thread.
                }
            }
            framesSinceAnchor += frames;
            framesThisCall += frames;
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
    if (d.client.loop) throw MediaError("sound capture was already started", "cvl.platform", 3);
    if (d.format.channels < 1 || d.format.channels > 2 || d.format.sampleRate < 8000 || d.format.sampleRate > 192000)
        throw MediaError("unsupported sound format", "cvl.platform", 3);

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
    if (failure == Failure::noLoop) throw MediaError("could not make the sound main loop", "cvl.platform", 3);
    if (failure == Failure::noContext) throw MediaError("could not make the sound server context", "cvl.platform", 3);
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
                const auto flags = static_cast<pa_stream_flags_t>(
                    PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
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
