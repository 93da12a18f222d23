#pragma once
// Sound playback through PulseAudio: one stream per player on the default sink, 16-bit stereo at
// 48 kHz, fed through the asynchronous API (the server asks for more on its own thread and the
// player writes what fits; nothing blocks). playedSeconds() is what was written less the latency
// the server reports for the stream and the device, so it tells what is being heard now.

#include <memory>
#include <string>

#include "media/AudioOutput.h"

namespace cvl {

class SoundOutput final : public AudioOutput {
public:
    // Connects and waits (at most 2 s) until the stream is ready, starting paused. Null when there is
    // no sound server or the stream cannot be made (the caller then plays silently).
    static std::unique_ptr<SoundOutput> open(const std::string& streamName = "Corvella preview");
    ~SoundOutput() override;  // disconnects; no handler runs once it returns

    void setRoomHandler(std::function<void()> handler) override;
    std::size_t writableFrames() override;
    std::size_t write(const std::int16_t* interleaved, std::size_t frames) override;
    void setPaused(bool paused) override;
    void flush() override;
    double playedSeconds() override;
    bool healthy() override;

    static constexpr int kRate = 48000;
    static constexpr int kChannels = 2;

private:
    SoundOutput();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace cvl
