#pragma once
// Reads a composition as timed samples: finished video frames drawn by the video composition's
// compositor, and the composition's sound mixed into one stream of PCM.
//
//   AssetReader reader(composition);
//   auto video = std::make_shared<AssetReaderVideoCompositionOutput>(ids, videoComposition);
//   if (reader.canAddOutput(*video)) reader.addOutput(video);
//   reader.startReading();
//   while (auto sample = video->copyNextSampleBuffer(); sample.isValid()) { ... }
//   // reader.status() then says whether that was the end (completed), a failure (error()) or
//   // a cancel.
//
// Each output works ahead on its own thread into a short queue, so reading never holds more than a
// few frames or a second of sound whatever the length; outputs are independent and may be read
// from different threads at once (video and sound pumped in parallel). Sources are decoded forward
// (FFmpeg's frame threads), with a seek only where the composition jumps in a source. A reader
// that starts at a later time (setTimeRange) seeks once per source and shows its first frame after
// decoding at most one key-frame interval.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/Dispatch.h"

#include "media/Asset.h"
#include "base/MediaError.h"
#include "base/MediaTime.h"
#include "media/SampleBuffer.h"
#include "media/composition/Composition.h"
#include "media/composition/VideoComposition.h"

namespace cvl {

enum class AssetReaderStatus { unknown, reading, completed, failed, cancelled };

// What reading met on its way through damaged or short media; it does not fail the reading.
struct AssetReaderReport {
    // Packets or frames that could not be read or decoded and were skipped (the decoder conceals
    // what it can), counted over every source the outputs read.
    std::int64_t skippedVideoPackets = 0;
    std::int64_t skippedAudioPackets = 0;
    // For each video track whose source movie had no more frames before the time its segments
    // map to (a movie cut short): the first composition time from which it showed its last frame
    // held instead. Absent for tracks whose media lasted.
    std::map<TrackID, MediaTime> mediaEndedAt;
};

namespace detail {
struct ReaderCore;
class OutputWorker;
}  // namespace detail

class AssetReaderOutput {
public:
    virtual ~AssetReaderOutput();
    AssetReaderOutput(const AssetReaderOutput&) = delete;
    AssetReaderOutput& operator=(const AssetReaderOutput&) = delete;

    virtual MediaType mediaType() const = 0;

    // The next sample, waiting for it when it is not ready yet. An invalid sample means there is
    // no more: the end of the reader's time range, or the reader failed or was cancelled (its
    // status says which). Invalid also before reading starts, and to a call that a seek of the
    // reader interrupted (not an end: the status stays reading). Any thread, one at a time.
    SampleBuffer copyNextSampleBuffer();
    // Whether the output has handed out its end (since the last seek); an invalid sample from an
    // output that has not was an interrupted wait.
    bool hasEnded() const;

    // How many finished samples the output may hold ready ahead of its consumer; 0 (the default)
    // keeps 3 video frames or 8 sound buffers, which a player needs to ride out a slow frame. A
    // consumer that always waits for the next sample anyway (an export, whose encoder is the
    // slower side) saves the pictures' memory with 1. Only before reading starts.
    void setWorkAhead(std::size_t samples) { workAhead_ = samples; }

protected:
    AssetReaderOutput() = default;

private:
    friend class AssetReader;
    // The work of this kind of output over the given part of the composition; made when reading
    // starts and run on the output's own thread.
    virtual std::shared_ptr<detail::OutputWorker> makeWorker(const Composition& composition,
                                                             const TimeRange& range) const = 0;
    virtual bool fits(const Composition& composition) const = 0;
    void start(std::shared_ptr<detail::ReaderCore> core, const Composition& composition, const TimeRange& range,
               bool seekable);
    void stop();
    // A seek in place, in three steps the reader runs for every output in turn: interrupt (the run's
    // stop, the queue cancelled), awaitIdle (the producer has finished its run on its own thread
    // and waits), resume (queue emptied and reopened, the work moved to the new range, the producer
    // woken).
    void interrupt();
    void awaitIdle();
    void resume(const TimeRange& range);

    // The producer's side of a seek, shared with the output's thread.
    struct Control {
        std::mutex mutex;
        std::condition_variable_any changed;
        std::stop_source run;  // the current run's stop
        bool idle = false;     // the producer has finished a run and waits for the next range
        std::optional<TimeRange> next;
    };

    std::shared_ptr<detail::ReaderCore> core_;
    std::shared_ptr<BoundedQueue<SampleBuffer>> queue_;
    std::shared_ptr<Control> control_;
    std::jthread thread_;
    mutable std::mutex endMutex_;
    std::atomic<std::uint64_t> seeks_{0};
    // Set by interrupt, cleared by resume: an empty queue then means "interrupted", not the end.
    std::atomic<bool> interrupted_{false};
    bool added_ = false;
    bool ended_ = false;
    std::size_t workAhead_ = 0;
};

// Video frames of the composition, one at every multiple of the frame duration inside the reader's
// time range (and, when the range starts between two multiples, one first at its very start), each
// composed by this output's own compositor object (made from the video composition's factory) from
// the given video tracks. A track shows, at each time, the latest source frame at or before the
// source time its segment maps that time to.
class AssetReaderVideoCompositionOutput final : public AssetReaderOutput {
public:
    AssetReaderVideoCompositionOutput(std::vector<TrackID> videoTracks, VideoComposition videoComposition);
    MediaType mediaType() const override { return MediaType::video; }
    // The video composition the output was made with (a restyle does not change it).
    const VideoComposition& videoComposition() const { return videoComposition_; }
    const std::vector<TrackID>& videoTracks() const { return videoTracks_; }

    // A restyle while reading: frames whose request starts after this call are composed under the
    // new composition's instructions, render size and frame duration by the compositor made at the
    // start (the factory is not called again). Frames already queued or in flight keep the old
    // look. Any thread.
    void setVideoComposition(const VideoComposition& videoComposition);

    // Tracks that may be left out: when one of them cannot be read or decoded at all (its movie
    // damaged beyond use), it is dropped from the frames (as if it had no segment there) and named
    // in the reader's report instead of failing the reading. Only before reading starts.
    void setOptionalTracks(std::vector<TrackID> tracks) { optionalTracks_ = std::move(tracks); }

    // Threads each source's decoder uses; 0 (the default) lets FFmpeg use one per core. Frame
    // threads hand out their first frame only once every thread has a frame of its own, so a
    // reader that must show its first frame soon (a player's) asks for few. Only before reading
    // starts.
    void setDecoderThreads(int threads) { decoding_.decoderThreads = threads; }
    // The decoders share each frame's slices among their threads (as many as the process has
    // CPUs, unless setDecoderThreads says) instead of decoding frames side by side: a frame comes
    // out in a fraction of the time, a key frame included, which is what a seek waits for; a movie
    // of one slice per frame decodes on one thread. Only before reading starts.
    void setSliceThreads(bool on) { decoding_.sliceThreads = on; }
    // A frame drawn from several sources (screen and webcam) decodes them side by side on two
    // threads, so the frame waits for the slowest source rather than for all in a row: what a
    // seek, which decodes up to a second of frames of each, wants. Only before reading starts.
    void setSourcesSideBySide(bool on) { decoding_.sourcesSideBySide = on; }
    // Decoded source frames are converted to their pictures on a thread of their own, which then
    // has the compositor draw the frame there (composeOnCallingThread), while this output's thread
    // decodes the next frame's sources: a reader whose frames are all wanted as fast as they come
    // (an export) spends about as long converting as decoding, and no longer does both in turn.
    // Only before reading starts.
    void setConvertingAside(bool on) { decoding_.convertAside = on; }

    // Hands each composed frame to `deliver`, in order, on the thread that composed it (with
    // setConvertingAside, the converting thread) instead of queueing it for copyNextSampleBuffer,
    // which then answers only the end: an invalid sample once every frame was delivered, or at
    // once when reading fails or is cancelled. A consumer that only passes frames on (an export,
    // to its encoder) saves a hand-over to its own thread and the full-size frames queued for it.
    // `deliver` answers false to stop: the output then ends as at the end of its range, and the
    // consumer knows why. A frame it throws on fails the reading with that error. Only before
    // reading starts.
    using Delivery = std::function<bool(SampleBuffer frame)>;
    void setDelivery(Delivery deliver) { decoding_.deliver = std::move(deliver); }

    // Shrunk source frames keep their colours per pixel (the chroma interpolated at every pixel), for
    // an output that keeps them so (a GIF); video encoders share chroma among pixels again, so they
    // leave it off. Only before reading starts.
    void setFullChroma(bool on) { decoding_.fullChroma = on; }

    // The format of the frames handed out: BGRA (the default), or the encoders' 4:2:0 for a
    // consumer that encodes them (an export), drawn so by a compositor that can (else BGRA; each
    // frame says which it is). Only before reading starts.
    void setPixelFormat(PixelFormat format) { decoding_.pixelFormat = format; }

    // What the setters above chose, as the output's worker gets it.
    struct Decoding {
        int decoderThreads = 0;
        bool sliceThreads = false;
        bool sourcesSideBySide = false;
        bool convertAside = false;
        bool fullChroma = false;
        PixelFormat pixelFormat = PixelFormat::bgra;
        Delivery deliver;
    };

    // What the output's worker reads before every frame.
    using Live = Guarded<std::shared_ptr<const VideoComposition>>;

private:
    std::shared_ptr<detail::OutputWorker> makeWorker(const Composition& composition,
                                                     const TimeRange& range) const override;
    bool fits(const Composition& composition) const override;

    std::vector<TrackID> videoTracks_;
    std::vector<TrackID> optionalTracks_;
    Decoding decoding_;
    VideoComposition videoComposition_;
    std::shared_ptr<Live> live_;
};

// The given sound tracks mixed into one stream of interleaved PCM, 16-bit little-endian, 48 kHz,
// stereo. Segments that play faster or slower are time-stretched with their pitch kept. An output
// over no tracks ends at once.
class AssetReaderAudioMixOutput final : public AssetReaderOutput {
public:
    explicit AssetReaderAudioMixOutput(std::vector<TrackID> audioTracks, AudioFormat format = AudioFormat{});
    MediaType mediaType() const override { return MediaType::audio; }
    const std::vector<TrackID>& audioTracks() const { return audioTracks_; }
    const AudioFormat& format() const { return format_; }

    // Samples per delivered buffer.
    static constexpr int kFramesPerBuffer = 4096;

private:
    std::shared_ptr<detail::OutputWorker> makeWorker(const Composition& composition,
                                                     const TimeRange& range) const override;
    bool fits(const Composition& composition) const override;

    std::vector<TrackID> audioTracks_;
    AudioFormat format_;
};

class AssetReader {
public:
    // Takes its own copy of the composition; later changes to the original do not reach it.
    explicit AssetReader(const Composition& composition);
    // Cancels reading and waits for the outputs' threads.
    ~AssetReader();
    AssetReader(const AssetReader&) = delete;
    AssetReader& operator=(const AssetReader&) = delete;

    // The span to read, in composition time; by default everything. Only before startReading.
    // Ranges that are invalid or do not start at a finite time are refused (MediaError).
    void setTimeRange(const TimeRange& range);
    const TimeRange& timeRange() const { return timeRange_; }

    // Whether the output could be added: reading has not started, the output belongs to no reader
    // yet, its tracks are in the composition with its media type, and its settings are ones this
    // reader can produce (a positive render size and frame duration and a compositor for video;
    // 16-bit 48 kHz stereo for sound).
    bool canAddOutput(const AssetReaderOutput& output) const;
    // Throws MediaError when canAddOutput says no.
    void addOutput(std::shared_ptr<AssetReaderOutput> output);

    // Starts every output's work. False (with status failed and error set) when reading cannot
    // start: there are no outputs, or an output's work could not be prepared. A second call while
    // reading answers true and changes nothing; once reading has ended it answers false.
    bool startReading();
    // Stops every output promptly; their next copyNextSampleBuffer answers invalid. Status becomes
    // cancelled unless reading had already completed or failed.
    void cancelReading();

    // Lets the reader seek in place (seek()); only before startReading. The outputs then keep
    // their files, decoders, threads and pools until the reader goes (report() is complete only
    // then), where a reader that does not seek lets them go as soon as its range is read.
    void setSeekable(bool seekable);
    // Moves reading to `start` (clamped to the composition) up to the end of the time range,
    // without opening anything again: every output's producer stops its run and its queue is
    // cancelled (consumers waiting in copyNextSampleBuffer wake with an invalid sample), each
    // producer finishes on its own thread, then the queues are emptied and reopened, the work
    // moves to the new start and the producers resume. Samples copied after it returns belong to
    // the new range; the first video frame is the one at `start` exactly. The status becomes
    // reading again after a completed read. False, changing nothing, for a reader that is not
    // seekable, has not started, or has failed or been cancelled. Not concurrently with itself.
    bool seek(const MediaTime& start);
    // The same move to a given span (clamped to the composition, not to the time range): a
    // player's paused seek reads only the frame it shows, not a queue ahead that the next seek
    // would throw away, and reads on past it with a second seek when playing starts.
    bool seek(const TimeRange& range);
    // Any thread, also while seek() runs on another: stops the outputs' current runs now (a
    // source's decoding included, between two of its packets) and wakes a consumer waiting in
    // copyNextSampleBuffer with an invalid sample that is not an end. Reading goes on only with
    // the next seek. An owner about to seek again calls it first, so the newer seek does not wait
    // for the older one's frames. Nothing happens before reading starts.
    void interrupt();
    // Seeks made so far.
    std::uint64_t seekCount() const { return seekCount_; }

    AssetReaderStatus status() const;
    // The failure that ended reading (a compositor's error keeps its domain and code).
    std::optional<MediaError> error() const;
    // What the outputs met so far; complete once every output has delivered its end. Any thread.
    AssetReaderReport report() const;

private:
    Composition composition_;
    TimeRange timeRange_;
    std::vector<std::shared_ptr<AssetReaderOutput>> outputs_;
    std::shared_ptr<detail::ReaderCore> core_;
    bool seekable_ = false;
    std::atomic<std::uint64_t> seekCount_{0};
};

}  // namespace cvl
