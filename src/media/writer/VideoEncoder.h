#pragma once
// One video track's encoder: H.264 or HEVC from BGRA frames, converted to limited-range BT.709
// 4:2:0 at the track's size, or from frames already in that format (an export's), each frame
// lasting until the next one (the last one until the session end, when it is known).
//
// Threads: made by the writer's owner (canAdd/add), then used by the input's encoder thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "media/Ffmpeg.h"
#include "base/MediaTime.h"
#include "media/PixelBuffer.h"
#include "media/SampleBuffer.h"
#include "media/Scaler.h"
#include "media/WriterSettings.h"
#include "media/writer/EncodedPackets.h"
#include "media/writer/SessionTiming.h"

namespace cvl {

// Every video track counts in 1/90000 s: exact for 24, 25, 30, 50, 60 and 120 fps, for NTSC rates
// and for the timescales 600 and 6000 in which recordings and compositions are timed.
inline constexpr AVRational kVideoTimeBase{1, 90000};

// x265's thread settings (`pools=…:frame-threads=…`) for a process that may use `cpus` processors.
std::string x265ThreadParams(unsigned cpus);

// Every x265 parameter an input gives the encoder (`-x265-params` of the ffmpeg tool) at `fps`
// frames per second: the log level, the thread settings and, for an input that is not real-time,
// its B-frames and rate control: for a movie of `seconds` (0: a length not known) at an average
// of `bitRate` bits per second, the rate x265 aims at and the rates of its first second and of
// the rest.
std::string x265Params(unsigned cpus, bool realTime, int fps, double seconds, std::int64_t bitRate);

// BGRA pictures into frames of the encoder's 4:2:0 format at the track's size, each in a buffer of
// its own from a pool: a converted frame can wait in a queue, at 1.5 bytes a pixel instead of the
// picture's 4, while the next one is converted and its picture goes back to whoever drew it. One
// converter per thread.
class VideoFrameConverter {
public:
    VideoFrameConverter(int width, int height);

    // Throws MediaError when the picture cannot be converted.
    AvFramePtr convert(const PixelBuffer& image);
    // The same for a shared picture: one already in the encoder's format and size is not copied
    // but lent to the frame, which keeps it until the encoder lets the frame go.
    AvFramePtr convert(std::shared_ptr<const PixelBuffer> image);

private:
    int width_;
    int height_;
    Scaler scaler_{"could not convert a video frame's colours"};
    Owner<AVBufferPool, av_buffer_pool_uninit> pool_;
};

class VideoEncoder {
public:
    // Opens the encoder; throws MediaError when the settings cannot be encoded. Real-time encoders
    // have no B-frames and no look-ahead, so frames leave them at once.
    VideoEncoder(const VideoSettings& settings, bool realTime);

    AVCodecContext& context() const { return *enc_; }

    // A frame at its source time. Frames before the session start or at or after its end, and
    // frames not after the one before, are left out.
    void append(const SampleBuffer& sample, const SessionTiming& timing, const PacketSink& sink);
    // The same for a frame already converted (by a VideoFrameConverter of the track's size).
    void append(MediaTime time, MediaTime duration, AvFramePtr picture, const SessionTiming& timing,
                const PacketSink& sink);
    // The held frame lasts until the session end (or its own duration), then the encoder drains.
    // An offline frame that came with its duration is already with the encoder: an end set at or
    // before its time shortens nothing and leaves it in (an export ends after its last frame).
    void finish(const SessionTiming& timing, const PacketSink& sink);

private:
    // A frame waits until the next one says how long it lasts: already converted, so its BGRA
    // picture (four times the memory at 4:2:0) goes back to whoever drew it at once. An offline
    // frame that says how long it lasts goes to the encoder at once instead (no picture is held):
    // the encoder's look-ahead keeps its packet until long after the next frame has corrected
    // that duration.
    struct Held {
        std::int64_t pts = 0;
        std::int64_t hintDuration = 0;
        AvFramePtr picture;  // null once with the encoder
    };
    // The frame's time on the track, or nothing when it is left out.
    std::optional<std::int64_t> place(MediaTime time, const SessionTiming& timing) const;
    void take(std::int64_t pts, MediaTime duration, AvFramePtr picture, const PacketSink& sink);
    void encode(Held& frame, std::int64_t duration, const PacketSink& sink);
    // The duration of a frame already with the encoder, for its packet (if not yet out).
    void settle(std::int64_t pts, std::int64_t duration);
    void send(const AVFrame* frame, const PacketSink& sink);

    AvCodecContextPtr enc_;
    bool realTime_ = false;
    std::optional<Held> held_;  // the latest frame, waiting for its duration
    std::optional<VideoFrameConverter> converter_;  // for frames that come as pictures
    std::unordered_map<std::int64_t, std::int64_t> durations_;  // pts -> duration, until its packet
};

}  // namespace cvl
