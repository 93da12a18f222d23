#pragma once
// One screen recording into the movie "screen.mov": runs the screen stream and, side by side with
// it, the captures of the computer's sound and the microphone, and writes what they deliver
// through the movie writer.
//
// Only complete frames are written. The first complete frame starts the movie and fixes time zero
// of the whole project: its host-clock time is handed out through onFirstFrame, and every other
// recorded time (pointer samples, clicks, key presses, the webcam's start) is measured from it.
// Sound captured before that frame is not written. The sound captures start before the stream, so
// the sound covers time zero, but the first frame does not wait for their first delivery: a sound
// server may deliver its first sound a second or two late, stamped with the time it was captured,
// and it is then written from time zero on.
//
// The movie: QuickTime with its header written at once and a fragment cut every second of wall-clock
// time (a recording killed at any moment keeps all but its last second or two, picture and sound).
// While the picture stands still, the last frame is written again every half second so that the
// video track keeps up with the clock; H.264 High profile at the pixel size given, average bit
// rate min(width x height x 12, 60 000 000), expected 60 frames a second; then an AAC track of the
// computer's sound (48 kHz, 2 channels, 160 kbit/s) when asked for, then the microphone (48 kHz,
// 1 channel, 96 kbit/s) when asked for. The movie ends 1/60 s after its last frame or, when the
// stream was running, at the moment of the stop if that is later: a screen that stopped changing
// holds its last frame, so the sound recorded over it is kept.
//
// Threads: the constructor, start and stop are called by one owner (the recording controller on
// the main thread); start and stop are not run at the same time. Samples are handled on the
// session's serial queue "com.lumenwright.corvella.capture", whose thread runs at a raised
// priority as the grab's does (platform/ThreadPriority.h); onFirstFrame and onStop are called
// there (onStop also on a stream or sound thread when one stops by itself) and must only hand the
// news on. Capture never waits on encoding: a frame the writer cannot take at once is dropped and
// counted. A keep-alive thread of the session ("cap.keepalive") asks for those repeats and watches
// the sound.
//
// Sound that stops arriving while the stream runs (a sound server that stalls without going
// away) is noticed within two seconds: the track is kept in step with silence, and notice() says
// what happened once the recording is stopped. Sound that never arrives is noticed four seconds
// after the first frame (its first delivery may come late, see above) and told as stopping at 0.
// A recording stopped before the sound's first delivery keeps none of it: the movie ends at the
// stop, and its sound tracks are silent.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "capture/RecordedMovie.h"
#include "media/AssetWriter.h"
#include "base/Geometry.h"
#include "base/MediaError.h"
#include "base/MediaTime.h"
#include "media/SampleBuffer.h"
#include "platform/ScreenStream.h"

namespace cvl {

class SerialQueue;
class SoundCapture;

// What a session did, for drivers and reports.
struct CaptureSessionStats {
    std::optional<double> firstFrameTime;  // host-clock seconds of the first written frame
    std::int64_t framesOffered = 0;        // complete frames that reached the session or were
                                           // dropped by the stream's queue before it
    std::int64_t framesWritten = 0;        // frames the writer took
    std::int64_t framesDropped = 0;        // offered but not written
    std::int64_t framesDroppedByStream = 0;  // of those, dropped before the session saw them
    std::int64_t idleFrames = 0;           // frames the stream marked as not complete
    std::int64_t framesRepeated = 0;       // the still picture written again to carry the time
    // Seconds into the recording at which each sound track stopped arriving; empty while sound
    // arrived as it should (or the track was not recorded).
    std::optional<double> systemSoundStalledAt;
    std::optional<double> microphoneStalledAt;
};

class CaptureSession {
public:
    using StartCompletion = std::function<void(std::optional<MediaError>)>;
    using StopCompletion = std::function<void(bool)>;

    // Prepares the writer and its inputs for `path` (the file must not exist yet). Throws
    // MediaError with the writer's message when the file cannot be made there.
    CaptureSession(std::filesystem::path path, int width, int height, bool systemAudio, bool microphone);
    // Stops a stream that is still running and cancels an unfinished file.
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Set before start. onFirstFrame gets the first written frame's host-clock seconds, once.
    // onStop gets the writer's error (possibly none) when writing fails, or the error of the stream
    // or a sound capture that stops by itself (the first such error only).
    std::function<void(double)> onFirstFrame;
    std::function<void(std::optional<MediaError>)> onStop;

    // Starts the sound captures the configuration asks for and the session has inputs for, then the
    // capture stream, with this session as the receiver of their samples. Blocks until all run;
    // throws the MediaError of the one that cannot start (none is left running then). Once only.
    void start(const ContentFilter& filter, const StreamConfiguration& configuration);
    // The same on the session's control thread; the completion runs there.
    void start(const ContentFilter& filter, const StreamConfiguration& configuration, StartCompletion completion);

    // Stops the stream, handles every sample already queued, then finishes the movie. True when
    // the movie was completed normally; false when no frame was ever written (the file is then
    // removed) or the writer did not complete. Blocks until done; call once.
    bool stop();
    // The same on the session's control thread; the completion runs there.
    void stop(StopCompletion completion);

    // The receiving roles, called by the stream and the sound captures (public for tests that feed
    // samples).
    void handleSample(const SampleBuffer& sample, StreamOutputType type);
    void handleStreamStop(const MediaError& error);

    bool hasSystemAudio() const { return sys_ != nullptr; }
    bool hasMicrophone() const { return mic_ != nullptr; }
    const std::shared_ptr<SerialQueue>& queue() const { return q_; }
    // On the owner's thread, not while an asynchronous start or stop runs (it reads the stream).
    CaptureSessionStats stats() const;

    // What the user should know about a recording that was written but is not whole, as one
    // sentence, for the recording controller to show as it shows an early stop; empty when there
    // is nothing to say. Today: sound that stopped arriving, for example
    // "The computer's sound stopped arriving 2.7 seconds into the recording; the recording is
    // silent where it is missing." Any thread after stop() returned (or its completion ran).
    std::optional<std::string> notice() const;

    // The keep-alive step, run on the session's queue every quarter second while the stream runs
    // (public for tests that feed samples): repeats the still picture and watches the sound, as
    // of host-clock time `now`.
    void keepAlive(MediaTime now);

    // Frames between key frames of the screen movie: one second at 60 fps, as for the webcam movie
    // (capture/RecordedMovie.h says why).
    static constexpr int keyFrameInterval = recordedmovie::keyFrameInterval(60);
    // min(width x height x 12, 60 000 000) bits per second, in 64-bit arithmetic.
    static std::int64_t videoBitRate(int width, int height);
    static constexpr const char* kQueueLabel = "com.lumenwright.corvella.capture";

private:
    // Hands the first stop of the stream or a sound capture on to onStop, unless a stop was asked for.
    void reportSourceStop(const MediaError& error);
    // Stops the stream and then the sound; nothing is posted to the queue once it returns.
    void stopSources();

    std::filesystem::path path_;
    std::unique_ptr<AssetWriter> writer_;
    std::shared_ptr<AssetWriterInput> video_;
    std::shared_ptr<AssetWriterInput> sys_;
    std::shared_ptr<AssetWriterInput> mic_;
    std::shared_ptr<SerialQueue> q_;
    std::unique_ptr<ScreenStream> stream_;
    std::unique_ptr<SoundCapture> sound_[2];  // the computer's sound, the microphone
    std::mutex sourceStopMutex_;
    bool sourcesStopping_ = false;
    bool sourceStopReported_ = false;
    std::unique_ptr<SerialQueue> control_;  // runs the asynchronous start and stop

    // Touched only on q_.
    std::optional<MediaTime> firstPTS_;
    MediaTime lastPTS_ = MediaTime::zero();
    bool failed_ = false;
    std::shared_ptr<const PixelBuffer> lastImage_;  // the picture to repeat while the screen is still
    // Per sound input (0 the computer's sound, 1 the microphone): host time of the end of the
    // latest sound received, and when it was found missing.
    std::optional<MediaTime> soundHeard_[2];
    std::atomic<double> soundStalledAt_[2] = {-1.0, -1.0};

    std::deque<SampleBuffer> earlySound_[2];  // sound received before the first frame
    static constexpr MediaTime kEarlySound{1, 2};
    std::jthread keepAlive_;  // posts keepAlive to q_ while the stream runs

    std::atomic<std::int64_t> offered_{0}, written_{0}, idle_{0}, streamDropped_{0}, repeated_{0};
    std::atomic<double> firstFrameSeconds_{-1};
    bool stopped_ = false;
};

// The capture size of a region of `width` x `height` points at a point-to-pixel scale: the scale
// taken as at least 1; the longer side brought down to 3840 pixels when larger; each side rounded
// to an even number of pixels (halves away from zero), at least 2.
PixelSize capturePixelSize(double width, double height, double pointPixelScale);

// The stream configuration a recording asks for: that pixel size, frames already in the encoder's
// 4:2:0 (the stream converts each picture as it reads it, so the writer takes it as it is), at most
// 60 frames a second, queue depth 6, the computer's sound at 48 kHz stereo when asked for, and the
// microphone when it may be recorded. (The stream gives sRGB pictures without the real pointer; it
// cannot leave this program's own sound out, see platform/ScreenStream.h.)
StreamConfiguration recordingStreamConfiguration(PixelSize size, bool systemAudio, bool microphone);

}  // namespace cvl
