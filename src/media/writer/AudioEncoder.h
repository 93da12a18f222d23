#pragma once
// One sound track's encoder: AAC from PCM of any rate, layout and sample format (s16 or f32),
// kept in step with its time stamps: a gap is filled with silence and an overlap is cut. Encoded
// sound trails the newest received sound a little, so a session end set after the last sound
// arrived can still cut the track exactly; a real-time track that stopped early is filled with
// silence up to the end.
//
// Threads: made by the writer's owner (canAdd/add), then used by the input's encoder thread only.

#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/audio_fifo.h>
}

#include "media/Ffmpeg.h"
#include "base/MediaTime.h"
#include "media/SampleBuffer.h"
#include "media/WriterSettings.h"
#include "media/writer/EncodedPackets.h"
#include "media/writer/SessionTiming.h"

namespace cvl {

class AudioEncoder {
public:
    // Opens the encoder; throws MediaError when the settings cannot be encoded.
    AudioEncoder(const AudioSettings& settings, bool realTime);

    AVCodecContext& context() const { return *enc_; }

    // For a movie that cannot carry an edit list (a fragmented one): the encoder's priming samples
    // would play ahead of the sound and put all of it that much behind the picture, so the sound of
    // that length at the start is left out instead and the priming takes its place. Before append.
    void primeInPlaceOfTheStart();

    void append(const SampleBuffer& sample, const SessionTiming& timing, const PacketSink& sink);
    void finish(const SessionTiming& timing, const PacketSink& sink);

private:
    void feed(const std::uint8_t* data, std::int64_t frames, const AudioFormat& f);
    void feedSilence(std::int64_t frames, const AudioFormat& f, const PacketSink& sink);
    // Encodes whole encoder frames while more than `keep` samples would remain buffered.
    void encodeFrames(std::int64_t keep, const PacketSink& sink);
    std::int64_t holdBack() const;
    void leaveOutTheStart();

    AvCodecContextPtr enc_;
    bool realTime_ = false;
    SwrContextPtr swr_;
    AudioFormat swrFormat_{};
    bool haveSwrFormat_ = false;
    Owner<AVAudioFifo, av_audio_fifo_free> fifo_;
    MediaTime expected_ = MediaTime::zero();  // where the next sound should start (session time)
    std::int64_t encodedSamples_ = 0;  // input samples encoded or left out, at the encoder's rate
    std::int64_t leaveOut_ = 0;        // input samples still to leave out at the start
};

}  // namespace cvl
