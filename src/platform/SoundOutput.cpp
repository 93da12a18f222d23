#include "platform/SoundOutput.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "platform/Pulse.h"

namespace cvl {

namespace {

using pulse::LoopLock;
using pulse::OperationPtr;

constexpr int kBytesPerFrame = SoundOutput::kChannels * 2;
// What the server keeps queued: enough to ride out a busy machine, little enough that a seek or a
// pause is heard at once (what is queued is flushed or corked anyway).
constexpr int kTargetMs = 100;

}  // namespace

struct SoundOutput::Impl {
    pulse::Client client;

    // Guarded by the loop lock.
    std::function<void()> onRoom;
    std::int64_t writtenFrames = 0;  // since the last flush
    double played = 0;               // never decreases between flushes
    std::optional<pa_usec_t> base;   // the stream time at which played time is 0

    static void contextState(pa_context*, void* self) { static_cast<Impl*>(self)->client.wake(); }
    static void streamState(pa_stream*, void* self) { static_cast<Impl*>(self)->client.wake(); }
    static void streamWrite(pa_stream*, std::size_t, void* self) {
        auto* impl = static_cast<Impl*>(self);
        if (impl->onRoom) impl->onRoom();
    }
};

SoundOutput::SoundOutput() : impl_(std::make_unique<Impl>()) {}

SoundOutput::~SoundOutput() { impl_->client.close(); }

std::unique_ptr<SoundOutput> SoundOutput::open(const std::string& streamName) {
    std::unique_ptr<SoundOutput> out(new SoundOutput());
    Impl& d = *out->impl_;
    if (d.client.connect(&Impl::contextState, &d)) return nullptr;

    pulse::ReadyWait wait(d.client, std::chrono::seconds(2));
    if (!wait.contextReady()) return nullptr;
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = kRate;
    spec.channels = kChannels;
    pa_stream* stream = pa_stream_new(d.client.context.get(), streamName.c_str(), &spec, nullptr);
    d.client.stream.reset(stream);
    if (!stream) return nullptr;
    pa_stream_set_state_callback(stream, &Impl::streamState, &d);
    pa_stream_set_write_callback(stream, &Impl::streamWrite, &d);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(kBytesPerFrame * kRate * kTargetMs / 1000);
    // Playing (re)starts once 20 ms are queued; an underrun pauses the stream's clock.
    attr.prebuf = static_cast<std::uint32_t>(kBytesPerFrame * kRate * 20 / 1000);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_START_CORKED);
    if (pa_stream_connect_playback(stream, nullptr, &attr, flags, nullptr, nullptr) != 0) return nullptr;
    if (!wait.streamReady()) return nullptr;
    return out;
}

void SoundOutput::setRoomHandler(std::function<void()> handler) {
    LoopLock lock(impl_->client.loop.get());
    impl_->onRoom = std::move(handler);
}

std::size_t SoundOutput::writableFrames() {
    LoopLock lock(impl_->client.loop.get());
    if (!impl_->client.stream || pa_stream_get_state(impl_->client.stream.get()) != PA_STREAM_READY) return 0;
    const std::size_t bytes = pa_stream_writable_size(impl_->client.stream.get());
    if (bytes == static_cast<std::size_t>(-1)) return 0;
    return bytes / kBytesPerFrame;
}

std::size_t SoundOutput::write(const std::int16_t* interleaved, std::size_t frames) {
    LoopLock lock(impl_->client.loop.get());
    if (!impl_->client.stream || pa_stream_get_state(impl_->client.stream.get()) != PA_STREAM_READY) return 0;
    const std::size_t room = pa_stream_writable_size(impl_->client.stream.get());
    if (room == static_cast<std::size_t>(-1)) return 0;
    const std::size_t n = std::min(frames, room / kBytesPerFrame);
    if (n == 0) return 0;
    if (pa_stream_write(impl_->client.stream.get(), interleaved, n * kBytesPerFrame, nullptr, 0, PA_SEEK_RELATIVE) < 0)
        return 0;
    impl_->writtenFrames += std::int64_t(n);
    return n;
}

void SoundOutput::setPaused(bool paused) {
    LoopLock lock(impl_->client.loop.get());
    if (!impl_->client.stream) return;
    OperationPtr(pa_stream_cork(impl_->client.stream.get(), paused ? 1 : 0, nullptr, nullptr));
    // Playing starts with what is queued, even when that is less than the server's start level.
    if (!paused) OperationPtr(pa_stream_trigger(impl_->client.stream.get(), nullptr, nullptr));
}

void SoundOutput::flush() {
    LoopLock lock(impl_->client.loop.get());
    if (!impl_->client.stream) return;
    OperationPtr(pa_stream_flush(impl_->client.stream.get(), nullptr, nullptr));
    impl_->writtenFrames = 0;
    impl_->played = 0;
    // The first time read after the flush is the new zero.
    impl_->base.reset();
}

double SoundOutput::playedSeconds() {
    LoopLock lock(impl_->client.loop.get());
    if (!impl_->client.stream) return impl_->played;
    // The stream's time is where the listener is now (its read position less the device's
    // latency); it is not reset by a flush, so it counts from the time the last flush left.
    pa_usec_t now = 0;
    if (pa_stream_get_time(impl_->client.stream.get(), &now) == 0) {
        if (!impl_->base) impl_->base = now;
        const double heard = double(now - std::min(now, *impl_->base)) * 1e-6;
        impl_->played = std::max(impl_->played, std::min(heard, double(impl_->writtenFrames) / kRate));
    }
    return impl_->played;
}

bool SoundOutput::healthy() {
    LoopLock lock(impl_->client.loop.get());
    return impl_->client.context && PA_CONTEXT_IS_GOOD(pa_context_get_state(impl_->client.context.get())) && impl_->client.stream &&
           PA_STREAM_IS_GOOD(pa_stream_get_state(impl_->client.stream.get()));
}

}  // namespace cvl
