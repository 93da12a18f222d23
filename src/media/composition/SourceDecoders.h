#pragma once
// The readers' private decoders: one source track of one file, decoded forward. Not thread-safe;
// each belongs to the one worker thread of the reader output that made it (its pictures may be
// made on another). Times are seconds in the source track's own clock (its presentation times, as
// the asset reports its track ranges).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "media/Ffmpeg.h"
#include "base/Geometry.h"
#include "media/PixelBuffer.h"
#include "media/Scaler.h"

namespace cvl::detail {

// What a decoder met in damaged media. A packet that cannot be read or decoded is skipped (the
// decoder conceals a damaged picture where it can) and counted; the decoding goes on.
struct Damage {
    std::int64_t skipped = 0;     // packets lost and frames decoded with errors concealed
    int consecutiveFailures = 0;  // failures since the last good packet or frame
    // So many failures in a row mean the rest of the file is unusable: it counts as its end.
    static constexpr int kGiveUp = 256;
};

// Thrown by VideoSourceDecoder::frameAt when its interrupt token fired: not a failure, the
// decoder stays usable (the next frameAt goes on, or seeks again when it was stopped mid-seek).
struct DecodeInterrupted {};

// How a decoder spreads its work over threads. Frame threads decode several frames at once: the
// most frames a second, but a frame comes out only after the frames queued ahead of it in the other
// threads, and a key frame still decodes on one thread. Slice threads share one frame's slices (our
// recordings have several per frame), so each frame comes out sooner: what a seek waits for. A
// movie of one slice per frame then decodes on one thread.
struct DecoderThreads {
    int count = 0;  // 0: one per CPU this process may use (slices) or FFmpeg's choice (frames)
    bool slices = false;
};

// A decoder's frames as BGRA pictures: the part shown, at the size shown, colours and size converted
// in one pass. The last picture is kept, so a frame shown twice at the same size is converted once.
// Used by one thread at a time, which need not be the decoder's: a reader may convert one frame
// while the next one decodes.
class FramePictures {
public:
    // `fullChroma` keeps the colours of shrunk frames per pixel (Scaler::Quality::videoFullChroma).
    explicit FramePictures(bool fullChroma = false);

    struct Picture {
        std::shared_ptr<const PixelBuffer> picture;
        PixelRect region;  // the part of the stored frame it holds, in stored pixels
    };
    // The picture of `frame`, whose `serial` tells it from the decoder's other frames (the same
    // serial is the same frame). `scale` and `region` as VideoSourceDecoder::frameAt takes them.
    Picture picture(const AVFrame& frame, std::uint64_t serial, double scale, PixelRect region);
    // All of `frame` scaled into `area` of a yuv420 buffer (even position and size, inside it), in
    // its planar form, with the same filters as picture(); nothing else of the buffer is written.
    void scaleInto(const AVFrame& frame, PixelBuffer& to, PixelRect area);

private:
    std::shared_ptr<const PixelBuffer> convert(const AVFrame& frame, PixelSize size);
    static int converterThreads();

    Scaler scaler_;
    Scaler placer_;  // for scaleInto, which keeps its own formats
    // Converted pictures are recycled once the compositor and everything downstream let go, so a
    // long read allocates (and page-faults in) no new frame memory.
    std::shared_ptr<PixelBufferPool> pool_;
    AvFramePtr view_;  // the part of a frame being converted: its planes, not a copy
    std::uint64_t serial_ = 0;
    Picture last_;
};

// Gives, for a non-decreasing run of times, the latest frame at or before each time, decoding
// forward through the file. It seeks only when asked to go backwards or far ahead (past a cut), so
// a run of output frames costs one seek at its start, not one per frame.
class VideoSourceDecoder {
public:
    // Throws MediaError when the file or its decoder cannot be opened. `stop` ends a blocked read.
    // `threads` says how the decoder uses threads. `fullChroma` keeps the colours of shrunk
    // frames per pixel (Scaler::Quality::videoFullChroma).
    VideoSourceDecoder(const std::string& path, int streamIndex, std::stop_token stop = {}, DecoderThreads threads = {},
                       bool fullChroma = false);
    ~VideoSourceDecoder();
    VideoSourceDecoder(const VideoSourceDecoder&) = delete;
    VideoSourceDecoder& operator=(const VideoSourceDecoder&) = delete;

    // BGRA picture of the latest frame whose time is at or before `seconds`; the first frame when
    // the time lies before it; the last frame past the end. Null only for a track with no
    // decodable frame. The same frame asked for twice at the same scale is the same buffer (no
    // second conversion). `scale` (positive and finite; other values count as 1) is the fraction
    // of the stored size the picture is wanted at: colours and size are converted in one pass, and
    // each side is rounded up, so the picture is never smaller than asked for. `region` (in stored
    // pixels; empty means the whole frame) is the part of the frame to convert: it is cut to the
    // frame and grown to whole chroma samples, and `scale` applies to it (lastRegion() says what
    // the picture holds).
    // Damaged packets are skipped (see Damage); MediaError only when the file cannot be read at
    // all any more or memory runs out.
    std::shared_ptr<const PixelBuffer> frameAt(double seconds, double scale = 1, PixelRect region = {});

    // The part of the stored frame, in stored pixels, that the picture frameAt returned last holds.
    PixelRect lastRegion() const { return currentRegion_; }

    // The frame frameAt would convert at that time, unconverted: a reference to the decoder's
    // frame (its planes are shared, and stay as they are while the decoder goes on) and its serial
    // for pictures(); no frame for a track with no decodable frame. A reader that converts on
    // another thread uses this instead of frameAt, and pictures() only on that thread.
    struct Decoded {
        AvFramePtr frame;
        std::uint64_t serial = 0;
    };
    Decoded decodedAt(double seconds);
    const std::shared_ptr<FramePictures>& pictures() const { return pictures_; }

    // The size the track's frames are stored at: the last frame's, or the stream's before any.
    PixelSize storedSize() const;

    // Whether the last frameAt asked for a time well past the end of the last frame the track
    // has (its media ran out early, as in a movie cut short), so the last frame was held.
    bool heldPastEnd() const { return heldPastEnd_; }

    // A token checked between packets while frameAt decodes: when it fires, frameAt throws
    // DecodeInterrupted. A reader that seeks in place stops a superseded seek's decoding with it.
    void setInterrupt(std::stop_token interrupt) { interrupt_ = std::move(interrupt); }
    const Damage& damage() const { return damage_; }

    // Source time of the frame frameAt returned last, and the seeks made so far (for tests and
    // diagnostics).
    double lastFrameTime() const { return currentTime_; }
    int seekCount() const { return seeks_; }

    // A forward jump longer than this seeks instead of decoding through; so does a jump longer
    // than the longest gap between key frames seen so far (a key frame then lies between, and
    // decoding from it is shorter), which a scrub that runs ahead of the decoder makes.
    static constexpr double kSeekAhead = 3.0;

private:
    bool decodeNext(AvFramePtr& out);  // false at end of stream
    void decodePending();              // the next frame into pending_; empty at end of stream
    void seekTo(double seconds);
    void advanceTo(double seconds);    // current_ becomes the frame shown at that time
    double frameTime(const AVFrame& frame) const;

    AvInputFormatPtr format_;
    AvCodecContextPtr codec_;
    std::shared_ptr<FramePictures> pictures_;
    AvPacketPtr packet_;
    AVStream* stream_ = nullptr;
    int streamIndex_ = -1;
    double origin_ = 0;  // container time that counts as source time 0
    bool demuxEnded_ = false;
    bool decoderDrained_ = false;
    int seeks_ = 0;
    Damage damage_;
    bool heldPastEnd_ = false;
    double nominalFrameDuration_ = 0.1;
    double lastKeyTime_ = -1;  // the latest key frame decoded since the last seek; -1 none
    double keySpan_ = 0;       // the longest gap between two key frames decoded in a row; 0 unknown
    std::stop_token interrupt_;
    bool lost_ = false;  // a seek was interrupted before its first frame: where decoding stands is unknown

    AvFramePtr current_;
    std::uint64_t currentSerial_ = 0;  // counts every frame that becomes current_
    double currentTime_ = 0;
    AvFramePtr pending_;
    double pendingTime_ = 0;
    PixelRect currentRegion_;
};

// Reads one audio track as interleaved 32-bit float stereo at 48 kHz from any source time on.
class AudioSourceReader {
public:
    static constexpr int kRate = 48000;
    static constexpr int kChannels = 2;

    AudioSourceReader(const std::string& path, int streamIndex, std::stop_token stop = {});
    ~AudioSourceReader();
    AudioSourceReader(const AudioSourceReader&) = delete;
    AudioSourceReader& operator=(const AudioSourceReader&) = delete;

    // The next read starts at this source time (in whole output samples). Reading on from where the
    // last read ended costs no seek.
    void seek(double seconds);
    // Position of the next sample to be read, in output samples from source time 0.
    std::int64_t position() const { return position_; }
    // Fills up to `frames` stereo frames; returns fewer only at the end of the track. Damaged
    // packets are skipped (see Damage); MediaError only when the file cannot be read any more.
    std::size_t read(float* out, std::size_t frames);
    const Damage& damage() const { return damage_; }

private:
    bool refill();  // decodes one more frame into fifo_; false at end of stream

    AvInputFormatPtr format_;
    AvCodecContextPtr codec_;
    SwrContextPtr swr_;
    AvPacketPtr packet_;
    AvFramePtr frame_;
    AVStream* stream_ = nullptr;
    int streamIndex_ = -1;
    double origin_ = 0;  // container time that counts as source time 0
    bool ended_ = false;
    Damage damage_;
    std::int64_t position_ = 0;   // source sample index of the next sample handed out
    std::int64_t fifoStart_ = 0;  // source sample index of the first frame in fifo_
    bool fifoPlaced_ = false;     // fifoStart_ is known (from the first frame decoded after a seek)
    std::vector<float> fifo_;     // interleaved decoded samples from fifoStart_ on
};

}  // namespace cvl::detail
