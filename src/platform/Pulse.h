#pragma once
// One client of the PulseAudio server, shared by sound capture and sound playback: a threaded main
// loop, its context and one stream, made, waited for and torn down in one order. Internal to
// src/platform; the rest of the program sees SoundCapture and SoundOutput.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <optional>

#include "media/Owner.h"

namespace cvl::pulse {

using MainloopPtr = Owner<pa_threaded_mainloop, pa_threaded_mainloop_free>;
using ContextPtr = Owner<pa_context, pa_context_unref>;
using StreamPtr = Owner<pa_stream, pa_stream_unref>;
using OperationPtr = Owner<pa_operation, pa_operation_unref>;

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

struct Client {
    MainloopPtr loop;
    ContextPtr context;
    StreamPtr stream;
    bool running = false;  // the loop's thread runs

    // Which step of connect() failed.
    enum class Failure { noLoop, noContext, noServer, noThread };

    // Makes the loop and the context (whose state changes call onState(context, self) on the loop's
    // thread), connects without spawning a server and starts the loop's thread. Nothing when all
    // went well; the context is not ready yet (see ReadyWait).
    std::optional<Failure> connect(pa_context_notify_cb_t onState, void* self);

    // Drops every callback and disconnects the stream and the context under the loop lock, stops
    // the loop's thread and frees all three: no callback runs once it returns. Safe to call more
    // than once.
    void close();

    // Signals the loop, waking a thread in ReadyWait: for state callbacks.
    void wake() const { pa_threaded_mainloop_signal(loop.get(), 0); }
};

// Waits for a connected client's context and then its stream to become ready, within one time
// limit. Holds the loop lock while it lives, with an alarm at the limit: a server that takes the
// connection and then never answers changes no state, and nothing else would wake the wait.
class ReadyWait {
public:
    ReadyWait(Client& client, std::chrono::seconds limit);
    ~ReadyWait();
    ReadyWait(const ReadyWait&) = delete;
    ReadyWait& operator=(const ReadyWait&) = delete;

    // False when the context failed or the time ran out.
    bool contextReady();
    // The same for the client's stream, once it is connected.
    bool streamReady();

private:
    Client& client_;
    std::chrono::steady_clock::time_point deadline_;
    pa_time_event* alarm_ = nullptr;
};

}  // namespace cvl::pulse
