#pragma once
// Writes a movie file from timed samples: H.264 or HEVC video from BGRA frames (or frames already
// in the encoders' 4:2:0, PixelFormat::yuv420), AAC sound from PCM. Each input encodes on its own named thread behind a bounded queue, so append() never waits
// for an encoder when the input expects media in real time (a full queue drops the sample and the
// input counts it); inputs that are not real-time make append() wait for room instead.
//
// Calling order: make the writer, make inputs and add them (canAdd/add), optionally set the
// fragment interval or network optimisation, startWriting(), startSession(at:), append samples,
// optionally endSession(at:), then finishWriting(completion) or cancelWriting(). Samples are
// placed on the file's time line relative to the session start: a sample at the session start
// time is at media time 0; samples before it are cut off, and samples at or after the session end
// are dropped. The end may be set after the inputs were marked finished (as a recorder does when
// it stops): the last video frame and the last half second of sound (a tenth of a second for
// real-time inputs, whose end is the moment they stop) are held back until finishWriting, so every
// track still ends exactly there; a real-time sound track that stopped early is filled with silence
// up to that end. Sound whose time stamps leave a gap is
// padded with silence, and overlapping sound is cut, so sound stays in step with the video.
//
// Inside, each role has its own file under media/writer/: the muxer (Muxer), the video and sound
// encoders (VideoEncoder with its colour conversion, AudioEncoder with its resampling and gap
// filling) and the session timing (SessionTiming); this writer ties them to the inputs' queues
// and threads ("encode video", "encode sound", "finish movie"), each owned and joined.
//
// Status and error may be read from any thread. The writer and its inputs are made and driven by
// one owner; append() and isReadyForMoreMediaData() of one input may be called from any one thread
// at a time (each input may have its own producer thread).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/MediaError.h"
#include "base/MediaTime.h"
#include "media/SampleBuffer.h"
#include "media/WriterSettings.h"

namespace cvl {

enum class AssetWriterStatus { unknown = 0, writing = 1, completed = 2, failed = 3, cancelled = 4 };

class AssetWriter;
struct WriterShared;

class AssetWriterInput {
public:
    static std::shared_ptr<AssetWriterInput> video(const VideoSettings& settings);
    static std::shared_ptr<AssetWriterInput> audio(const AudioSettings& settings);
    ~AssetWriterInput();
    AssetWriterInput(const AssetWriterInput&) = delete;
    AssetWriterInput& operator=(const AssetWriterInput&) = delete;

    MediaType mediaType() const { return type_; }

    // Real-time inputs never block append() and use an encoder preset that keeps up with a live
    // source; other inputs favour quality. Set before the input is added.
    void setExpectsMediaDataInRealTime(bool realTime);

    // True while the writer is writing, the input is not finished and its queue has room.
    bool isReadyForMoreMediaData() const;

    // Hands a sample to the encoder. False when it was not taken: the writer is not writing, the
    // session has not started, the input is finished, the sample is of the wrong kind, or (real
    // time only) the queue is full, in which case the sample is dropped and counted. Audio may be
    // s16 or f32 at any rate and channel count; it is converted. A video frame for an input that is
    // not real-time is converted to the encoder's format here, on the caller's thread, before
    // append waits for room; a caller that moves the sample in lets its picture go back to whoever
    // drew it while it waits. A yuv420 frame of the track's size needs no conversion: the encoder
    // reads it where it is, and it goes back once encoded.
    bool append(SampleBuffer sample);

    // No more samples will come; the encoder drains what it has.
    void markAsFinished();

    // Samples dropped because a real-time queue was full.
    std::int64_t droppedCount() const { return dropped_.load(); }

private:
    friend class AssetWriter;
    friend struct WriterShared;
    struct Impl;
    explicit AssetWriterInput(MediaType type);

    MediaType type_;
    bool realTime_ = false;
    std::atomic<std::int64_t> dropped_{0};
    std::unique_ptr<Impl> impl_;
};

class AssetWriter {
public:
    // Prepares a writer for a new file. Throws MediaError when the file cannot be made there: the
    // folder does not exist or is not writable, or a file already exists at the path (a writer
    // never overwrites; callers remove an old file first).
    AssetWriter(const std::filesystem::path& path, FileType fileType);
    ~AssetWriter();  // cancels writing that was started and not finished
    AssetWriter(const AssetWriter&) = delete;
    AssetWriter& operator=(const AssetWriter&) = delete;

    const std::filesystem::path& path() const { return path_; }
    FileType fileType() const { return fileType_; }

    // QuickTime only: write the movie in fragments, so that a file cut short at any moment still
    // plays up to its last complete fragment. The movie header is written by startWriting, and a
    // fragment is cut and written out as soon as a packet arrives once the fragment spans this
    // interval of media time or of wall-clock time since the last cut (a live source whose picture
    // stands still must keep sending frames for the time to be kept). Invalid or zero: one movie
    // at the end.
    void setMovieFragmentInterval(MediaTime interval);
    // Put the index at the front of the file when it is finished (a fragmented movie has its
    // index in every fragment already, so this applies to unfragmented files only).
    void setShouldOptimizeForNetworkUse(bool optimize);

    // Whether the input's settings can be encoded into this file: the encoder exists and opens
    // with them. Inputs can be added only before startWriting and only to one writer.
    bool canAdd(const AssetWriterInput& input) const;
    // Throws MediaError when canAdd would answer false. Tracks are written in the order added.
    void add(std::shared_ptr<AssetWriterInput> input);
    const std::vector<std::shared_ptr<AssetWriterInput>>& inputs() const { return inputs_; }

    // Creates the file and starts the encoders. False (status failed, error set) when that fails.
    bool startWriting();
    // Source time that becomes media time 0. Once, after startWriting.
    void startSession(MediaTime sourceTime);
    // Source time at which every track ends: later samples are dropped, the last video frame
    // lasts until it. Without it the movie ends with its last sample.
    void endSession(MediaTime sourceTime);

    // Finishes every input, drains the encoders, completes the file and then calls `completion`
    // (on the writer's own finishing thread) with status completed or failed. Returns at once.
    void finishWriting(std::function<void()> completion);
    // Stops at once, discards queued samples and deletes the file. Status cancelled.
    void cancelWriting();

    AssetWriterStatus status() const;
    // Set when the status is failed.
    std::optional<MediaError> error() const;

private:
    std::filesystem::path path_;
    FileType fileType_;
    std::vector<std::shared_ptr<AssetWriterInput>> inputs_;
    std::shared_ptr<WriterShared> shared_;
};

}  // namespace cvl
