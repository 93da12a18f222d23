#pragma once
// Where a player's sound goes: a device stream the player fills with interleaved 16-bit stereo PCM
// at 48 kHz and whose position tells the player how far the sound has come against its clock. The
// platform layer provides the real one (PulseAudio); tests may provide their own.
//
// Threads: every member may be called from any thread, but the player calls them from its sound
// thread only (and the destructor from the thread that owns the player). The room handler is
// called on the output's own thread whenever the device can take more sound; it must not block.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace cvl {

class AudioOutput {
public:
    virtual ~AudioOutput() = default;

    // Called (on the output's thread) when writableFrames() may have grown. Set before writing.
    virtual void setRoomHandler(std::function<void()> handler) = 0;

    // Frames the device takes now without blocking.
    virtual std::size_t writableFrames() = 0;
    // Queues up to `frames` frames (never blocks); returns how many were taken.
    virtual std::size_t write(const std::int16_t* interleaved, std::size_t frames) = 0;

    // Stops or resumes the device's playback; what is queued stays queued.
    virtual void setPaused(bool paused) = 0;
    // Drops everything queued and not yet heard; played time starts again from zero.
    virtual void flush() = 0;

    // Seconds of the written sound that have reached the listener since the last flush: what was
    // written less what is still queued in the stream and the device (the server's latency). Never
    // decreases between flushes.
    virtual double playedSeconds() = 0;

    // False once the device has gone away (it then takes nothing).
    virtual bool healthy() = 0;
};

}  // namespace cvl
