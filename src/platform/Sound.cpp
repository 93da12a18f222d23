#include "platform/Sound.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "media/Owner.h"
#include "platform/HostClock.h"

namespace cvl {

namespace {

using MainloopPtr = Owner<pa_threaded_mainloop, pa_threaded_mainloop_free>;
using ContextPtr = Owner<pa_context, pa_context_unref>;
using StreamPtr = Owner<pa_stream, pa_stream_unref>;

constexpr std::int64_t kNanos = 1'000'000'000;
constexpr std::int64_t kResyncNanos = 40'000'000;

MediaError soundError(const std::string& what, pa_context* ctx) {
    const int code = ctx ? pa_context_errno(ctx) : PA_ERR_UNKNOWN;
    // A context that reports no error of its own ("OK") adds nothing to what failed.
    if (code == PA_OK) return MediaError(what, "cvl.platform", PA_ERR_UNKNOWN);
    return MediaError(what + ": " + pa_strerror(code), "cvl.platform", code);
}

// Holds the threaded main loop's lock for a scope.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(m_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* m_;
};

}  // namespace

struct SoundCapture::Impl {
    SoundCapture* owner = nullptr;
    SoundSource source;
    AudioFormat format;
    ChunkHandler onChunk;
    FailureHandler onFailure;

    MainloopPtr loop;
    ContextPtr context;
    StreamPtr stream;
    bool running = false;   // the loop thread runs
    bool stopping = false;  // guarded by the loop lock
    bool failureReported = false;

    // The chunk clock: host-clock nanoseconds of the frame after the last one delivered.
    std::optional<std::int64_t> anchorNs;
    std::int64_t framesSinceAnchor = 0;

    static void contextState(pa_context*, void* self) {
        auto* impl = static_cast<Impl*>(self);
        pa_threaded_mainloop_signal(impl->loop.get(), 0);
        const auto state = pa_context_get_state(impl->context.get());
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) impl->fail("the sound server went away");
    }

    static void streamState(pa_stream*, void* self) {
        auto* impl = static_cast<Impl*>(self);
        pa_threaded_mainloop_signal(impl->loop.get(), 0);
        const auto state = pa_stream_get_state(impl->stream.get());
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) impl->fail("sound recording stopped");
    }

    static void streamRead(pa_stream* s, std::size_t, void* self) { static_cast<Impl*>(self)->read(s); }

    // Wakes start() at its deadline: a server that takes the connection and then never answers
    // changes no state, and nothing else would.
    static void deadlinePassed(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
        pa_threaded_mainloop_signal(static_cast<Impl*>(self)->loop.get(), 0);
    }

    void fail(const char* what) {
        // Failures while connecting are reported by start(); those after it once, here.
        if (stopping || !owner || failureReported || !startedRecording) return;
        failureReported = true;
        if (onFailure) onFailure(soundError(what, context.get()));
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

    void shutdown() {
        if (!loop) return;
        if (running) {
            {
                LoopLock lock(loop.get());
                stopping = true;
                if (stream) pa_stream_disconnect(stream.get());
                if (context) pa_context_disconnect(context.get());
            }
            pa_threaded_mainloop_stop(loop.get());
            running = false;
        }
        if (stream) {
            pa_stream_set_state_callback(stream.get(), nullptr, nullptr);
            pa_stream_set_read_callback(stream.get(), nullptr, nullptr);
        }
        if (context) pa_context_set_state_callback(context.get(), nullptr, nullptr);
        stream.reset();
        context.reset();
        loop.reset();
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
    if (d.loop) throw MediaError("sound capture was already started", "cvl.platform", 3);
    if (d.format.channels < 1 || d.format.channels > 2 || d.format.sampleRate < 8000 || d.format.sampleRate > 192000)
        throw MediaError("unsupported sound format", "cvl.platform", 3);

    d.loop.reset(pa_threaded_mainloop_new());
    if (!d.loop) throw MediaError("could not make the sound main loop", "cvl.platform", 3);
    d.context.reset(pa_context_new(pa_threaded_mainloop_get_api(d.loop.get()), "Corvella"));
    if (!d.context) throw MediaError("could not make the sound server context", "cvl.platform", 3);
    pa_context_set_state_callback(d.context.get(), &Impl::contextState, &d);

    const char* what = source_ == SoundSource::systemSound ? "could not record the computer's sound"
                                                           : "could not record the microphone";
    // Called without the loop lock held: shutdown takes it itself.
    auto fail = [&](const std::string& why) {
        MediaError error = soundError(std::string(what) + " (" + why + ")", d.context.get());
        d.shutdown();
        throw error;
    };

    if (pa_context_connect(d.context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) fail("no sound server");
    if (pa_threaded_mainloop_start(d.loop.get()) < 0) fail("no sound thread");
    d.running = true;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    pa_threaded_mainloop_lock(d.loop.get());
    pa_time_event* alarm = pa_context_rttime_new(d.context.get(), pa_rtclock_now() + 5 * PA_USEC_PER_SEC + 1000,
                                                 &Impl::deadlinePassed, &d);
    const auto endWait = [&] {
        if (alarm != nullptr) pa_threaded_mainloop_get_api(d.loop.get())->time_free(alarm);
        alarm = nullptr;
        pa_threaded_mainloop_unlock(d.loop.get());
    };
    bool connected = true;
    for (;;) {
        const auto state = pa_context_get_state(d.context.get());
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state) || std::chrono::steady_clock::now() > deadline) {
            connected = false;
            break;
        }
        pa_threaded_mainloop_wait(d.loop.get());
    }
    if (!connected) {
        endWait();
        fail("no sound server");
    }

    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = static_cast<std::uint32_t>(d.format.sampleRate);
    spec.channels = static_cast<std::uint8_t>(d.format.channels);
    d.stream.reset(pa_stream_new(d.context.get(), "Corvella recording", &spec, nullptr));
    bool ok = d.stream != nullptr;
    if (ok) {
        pa_stream_set_state_callback(d.stream.get(), &Impl::streamState, &d);
        pa_stream_set_read_callback(d.stream.get(), &Impl::streamRead, &d);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(d.format.bytesPerFrame() * d.format.sampleRate / 100);  // 10 ms
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                          PA_STREAM_AUTO_TIMING_UPDATE);
        ok = pa_stream_connect_record(d.stream.get(), deviceName(source_), &attr, flags) == 0;
    }
    while (ok) {
        const auto state = pa_stream_get_state(d.stream.get());
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state) || std::chrono::steady_clock::now() > deadline)
            ok = false;
        else
            pa_threaded_mainloop_wait(d.loop.get());
    }
    if (ok) d.startedRecording = true;
    endWait();
    if (!ok) fail(deviceName(source_));
}

void SoundCapture::stop() {
    if (impl_) impl_->shutdown();
}

}  // namespace cvl
