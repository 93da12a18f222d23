#include "platform/SoundOutput.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

namespace cvl {

namespace {

struct MainloopFree {
    void operator()(pa_threaded_mainloop* m) const noexcept { pa_threaded_mainloop_free(m); }
};
struct ContextFree {
    void operator()(pa_context* c) const noexcept { pa_context_unref(c); }
};
struct StreamFree {
    void operator()(pa_stream* s) const noexcept { pa_stream_unref(s); }
};
struct OperationFree {
    void operator()(pa_operation* o) const noexcept { pa_operation_unref(o); }
};
using MainloopPtr = std::unique_ptr<pa_threaded_mainloop, MainloopFree>;
using ContextPtr = std::unique_ptr<pa_context, ContextFree>;
using StreamPtr = std::unique_ptr<pa_stream, StreamFree>;
using OperationPtr = std::unique_ptr<pa_operation, OperationFree>;

class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(m_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* m_;
};

constexpr int kBytesPerFrame = SoundOutput::kChannels * 2;
// What the server keeps queued: enough to ride out a busy machine, little enough that a seek or a
// pause is heard at once (what is queued is flushed or corked anyway).
constexpr int kTargetMs = 100;

}  // namespace

struct SoundOutput::Impl {
    MainloopPtr loop;
    ContextPtr context;
    StreamPtr stream;
    bool running = false;

    // Guarded by the loop lock.
    std::function<void()> onRoom;
    std::int64_t writtenFrames = 0;  // since the last flush
    double played = 0;               // never decreases between flushes
    std::optional<pa_usec_t> base;   // the stream time at which played time is 0

    static void contextState(pa_context*, void* self) {
        pa_threaded_mainloop_signal(static_cast<Impl*>(self)->loop.get(), 0);
    }
    static void streamState(pa_stream*, void* self) {
        pa_threaded_mainloop_signal(static_cast<Impl*>(self)->loop.get(), 0);
    }
    static void streamWrite(pa_stream*, std::size_t, void* self) {
        auto* impl = static_cast<Impl*>(self);
        if (impl->onRoom) impl->onRoom();
    }

    void shutdown() {
        if (!loop) return;
        if (running) {
            {
                LoopLock lock(loop.get());
                if (stream) {
                    pa_stream_set_write_callback(stream.get(), nullptr, nullptr);
                    pa_stream_set_state_callback(stream.get(), nullptr, nullptr);
                    pa_stream_disconnect(stream.get());
                }
                if (context) {
                    pa_context_set_state_callback(context.get(), nullptr, nullptr);
                    pa_context_disconnect(context.get());
                }
            }
            pa_threaded_mainloop_stop(loop.get());
            running = false;
        }
        stream.reset();
        context.reset();
        loop.reset();
    }
};

SoundOutput::SoundOutput() : impl_(std::make_unique<Impl>()) {}

SoundOutput::~SoundOutput() { impl_->shutdown(); }

std::unique_ptr<SoundOutput> SoundOutput::open(const std::string& streamName) {
    std::unique_ptr<SoundOutput> out(new SoundOutput());
    Impl& d = *out->impl_;
    d.loop.reset(pa_threaded_mainloop_new());
    if (!d.loop) return nullptr;
    d.context.reset(pa_context_new(pa_threaded_mainloop_get_api(d.loop.get()), "Corvella"));
    if (!d.context) return nullptr;
    pa_context_set_state_callback(d.context.get(), &Impl::contextState, &d);
    if (pa_context_connect(d.context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
    if (pa_threaded_mainloop_start(d.loop.get()) < 0) return nullptr;
    d.running = true;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    bool ok = true;
    {
        LoopLock lock(d.loop.get());
        // A server that takes the connection and never answers changes no state; the timer wakes us.
        pa_time_event* alarm = pa_context_rttime_new(
            d.context.get(), pa_rtclock_now() + 2 * PA_USEC_PER_SEC + 1000,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
                pa_threaded_mainloop_signal(static_cast<Impl*>(self)->loop.get(), 0);
            },
            &d);
        for (;;) {
            const auto state = pa_context_get_state(d.context.get());
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state) || std::chrono::steady_clock::now() > deadline) {
                ok = false;
                break;
            }
            pa_threaded_mainloop_wait(d.loop.get());
        }
        if (ok) {
            pa_sample_spec spec{};
            spec.format = PA_SAMPLE_S16LE;
            spec.rate = kRate;
            spec.channels = kChannels;
            d.stream.reset(pa_stream_new(d.context.get(), streamName.c_str(), &spec, nullptr));
            ok = d.stream != nullptr;
        }
        if (ok) {
            pa_stream_set_state_callback(d.stream.get(), &Impl::streamState, &d);
            pa_stream_set_write_callback(d.stream.get(), &Impl::streamWrite, &d);
            pa_buffer_attr attr{};
            attr.maxlength = static_cast<std::uint32_t>(-1);
            attr.tlength = static_cast<std::uint32_t>(kBytesPerFrame * kRate * kTargetMs / 1000);
            // Playing (re)starts once 20 ms are queued; an underrun pauses the stream's clock.
            attr.prebuf = static_cast<std::uint32_t>(kBytesPerFrame * kRate * 20 / 1000);
            attr.minreq = static_cast<std::uint32_t>(-1);
            attr.fragsize = static_cast<std::uint32_t>(-1);
            const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                              PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_START_CORKED);
            ok = pa_stream_connect_playback(d.stream.get(), nullptr, &attr, flags, nullptr, nullptr) == 0;
        }
        while (ok) {
            const auto state = pa_stream_get_state(d.stream.get());
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state) || std::chrono::steady_clock::now() > deadline)
                ok = false;
            else
                pa_threaded_mainloop_wait(d.loop.get());
        }
        if (alarm != nullptr) pa_threaded_mainloop_get_api(d.loop.get())->time_free(alarm);
    }
    if (!ok) return nullptr;
    return out;
}

void SoundOutput::setRoomHandler(std::function<void()> handler) {
    LoopLock lock(impl_->loop.get());
    impl_->onRoom = std::move(handler);
}

std::size_t SoundOutput::writableFrames() {
    LoopLock lock(impl_->loop.get());
    if (!impl_->stream || pa_stream_get_state(impl_->stream.get()) != PA_STREAM_READY) return 0;
    const std::size_t bytes = pa_stream_writable_size(impl_->stream.get());
    if (bytes == static_cast<std::size_t>(-1)) return 0;
    return bytes / kBytesPerFrame;
}

std::size_t SoundOutput::write(const std::int16_t* interleaved, std::size_t frames) {
    LoopLock lock(impl_->loop.get());
    if (!impl_->stream || pa_stream_get_state(impl_->stream.get()) != PA_STREAM_READY) return 0;
    const std::size_t room = pa_stream_writable_size(impl_->stream.get());
    if (room == static_cast<std::size_t>(-1)) return 0;
    const std::size_t n = std::min(frames, room / kBytesPerFrame);
    if (n == 0) return 0;
    if (pa_stream_write(impl_->stream.get(), interleaved, n * kBytesPerFrame, nullptr, 0, PA_SEEK_RELATIVE) < 0)
        return 0;
    impl_->writtenFrames += std::int64_t(n);
    return n;
}

void SoundOutput::setPaused(bool paused) {
    LoopLock lock(impl_->loop.get());
    if (!impl_->stream) return;
    OperationPtr(pa_stream_cork(impl_->stream.get(), paused ? 1 : 0, nullptr, nullptr));
    // Playing starts with what is queued, even when that is less than the server's start level.
    if (!paused) OperationPtr(pa_stream_trigger(impl_->stream.get(), nullptr, nullptr));
}

void SoundOutput::flush() {
    LoopLock lock(impl_->loop.get());
    if (!impl_->stream) return;
    OperationPtr(pa_stream_flush(impl_->stream.get(), nullptr, nullptr));
    impl_->writtenFrames = 0;
    impl_->played = 0;
    // The first time read after the flush is the new zero.
    impl_->base.reset();
}

double SoundOutput::playedSeconds() {
    LoopLock lock(impl_->loop.get());
    if (!impl_->stream) return impl_->played;
    // The stream's time is where the listener is now (its read position less the device's
    // latency); it is not reset by a flush, so it counts from the time the last flush left.
    pa_usec_t now = 0;
    if (pa_stream_get_time(impl_->stream.get(), &now) == 0) {
        if (!impl_->base) impl_->base = now;
        const double heard = double(now - std::min(now, *impl_->base)) * 1e-6;
        impl_->played = std::max(impl_->played, std::min(heard, double(impl_->writtenFrames) / kRate));
    }
    return impl_->played;
}

bool SoundOutput::healthy() {
    LoopLock lock(impl_->loop.get());
    return impl_->context && PA_CONTEXT_IS_GOOD(pa_context_get_state(impl_->context.get())) && impl_->stream &&
           PA_STREAM_IS_GOOD(pa_stream_get_state(impl_->stream.get()));
}

}  // namespace cvl
