/*
 * Runs the life of a PulseAudio client around its loop thread. connect() builds the loop and
 * context and starts the thread; a ReadyWait then holds the loop lock while the caller waits for
 * the context and later the stream, woken by state callbacks through wake() or by its own alarm.
 * close() takes everything down in reverse.
 */
#include "platform/Pulse.h"

namespace cvl::pulse {

// On failure, whatever was already made stays in the client until close(), which skips the locked
// part because running is still false.
std::optional<Client::Failure> Client::connect(pa_context_notify_cb_t onState, void* self) {
    loop.reset(pa_threaded_mainloop_new());
    if (!loop) return Failure::noLoop;
    context.reset(pa_context_new(pa_threaded_mainloop_get_api(loop.get()), "Corvella"));
    if (!context) return Failure::noContext;
    pa_context_set_state_callback(context.get(), onState, self);
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return Failure::noServer;
    if (pa_threaded_mainloop_start(loop.get()) < 0) return Failure::noThread;
    running = true;
    return std::nullopt;
}

void Client::close() {
    if (!loop) return;
    if (running) {
        {
            // The lock's scope must end before the stop below, which waits for the loop thread and
            // would deadlock with the lock held.
            LoopLock lock(loop.get());
            if (stream) {
                // Callbacks go first because disconnecting changes the state and would call them.
                pa_stream_set_state_callback(stream.get(), nullptr, nullptr);
                pa_stream_set_read_callback(stream.get(), nullptr, nullptr);
                pa_stream_set_write_callback(stream.get(), nullptr, nullptr);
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

ReadyWait::ReadyWait(Client& client, std::chrono::seconds limit)
    : client_(client), deadline_(std::chrono::steady_clock::now() + limit) {
    pa_threaded_mainloop_lock(client_.loop.get());
    const auto micros = static_cast<pa_usec_t>(std::chrono::microseconds(limit).count());
    // The extra 1000 microseconds make the alarm fire after deadline_. If it fired earlier, the
    // wait would see time left and sleep again with no alarm to wake it.
    alarm_ = pa_context_rttime_new(
        client_.context.get(), pa_rtclock_now() + micros + 1000,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
            static_cast<Client*>(self)->wake();
        },
        &client_);
}

// The alarm belongs to the loop, so it is freed while the lock is still held.
ReadyWait::~ReadyWait() {
    if (alarm_ != nullptr) pa_threaded_mainloop_get_api(client_.loop.get())->time_free(alarm_);
    pa_threaded_mainloop_unlock(client_.loop.get());
}

bool ReadyWait::contextReady() {
    for (;;) {
        const auto state = pa_context_get_state(client_.context.get());
        if (state == PA_CONTEXT_READY) return true;
        if (!PA_CONTEXT_IS_GOOD(state) || std::chrono::steady_clock::now() > deadline_) return false;
        // Waiting releases the lock so that the loop thread can run. A wake may be for something
        // else, so the state is checked again each time.
        pa_threaded_mainloop_wait(client_.loop.get());
    }
}

// Shares deadline_ with contextReady(): if the context took 3 of 5 seconds, 2 remain here.
bool ReadyWait::streamReady() {
    for (;;) {
        const auto state = pa_stream_get_state(client_.stream.get());
        if (state == PA_STREAM_READY) return true;
        if (!PA_STREAM_IS_GOOD(state) || std::chrono::steady_clock::now() > deadline_) return false;
        pa_threaded_mainloop_wait(client_.loop.get());
    }
}

}  // namespace cvl::pulse
