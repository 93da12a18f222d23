/*
 * Turns the pictures a camera session delivers into one movie file at a time. A start request just
 * stores the path and notices; the camera thread then builds the asset writer before its next
 * read, and the first picture delivered after that becomes time zero. A stop, the end of the
 * camera and a failed writer all lead to the same finishing step. The phase, guarded by one mutex,
 * decides what each call may do; a second mutex lets one notice run at a time.
 */
#include "capture/WebcamWriter.h"

#include <algorithm>
#include <mutex>

#include "capture/RecordedMovie.h"
#include "media/AssetWriter.h"
#include "media/SampleBuffer.h"

namespace cvl {

namespace {

// Ticks per second for picture times: half a second is 500000 ticks.
constexpr std::int32_t kMicroseconds = 1'000'000;

}  // namespace

// Shared so that a finishing file can keep it alive until the end notice has run, even when the
// WebcamWriter is already gone.
struct WebcamWriter::State : std::enable_shared_from_this<WebcamWriter::State> {
    // A file moves from idle to requested in start(), to ready in prepare() and to writing in
    // deliver(); finishing or a failed preparation leads back to idle.
    enum class Phase { idle, requested, ready, writing };

    std::mutex mutex;
    std::mutex noticeMutex;  // held while a notice runs, so a start is never heard after its end
    Phase phase = Phase::idle;
    std::filesystem::path path;
    Notices notices;
    std::shared_ptr<AssetWriter> writer;
    std::shared_ptr<AssetWriterInput> input;
    double firstHost = 0;
    MediaTime lastPts;
    MediaTime frameDuration{1, 30};
    std::int64_t written = 0;
    std::int64_t dropped = 0;

    void noticeBegan(const Notices& n) {
        std::lock_guard notice(noticeMutex);
        if (n.began) n.began();
    }
    void noticeEnded(const Notices& n, const std::optional<MediaError>& error) {
        std::lock_guard notice(noticeMutex);
        if (n.ended) n.ended(error);
    }

    // Camera thread, before each read: makes the file asked for, so that the next picture read is
    // its first and its notice follows at once. Answers whether the next picture is wanted.
    bool prepare(const CameraFormat& format) {
        std::unique_lock lock(mutex);
        // Ready and writing want the next picture and need no work here; idle does not want it.
        if (phase != Phase::requested) return phase != Phase::idle;
        try {
            auto w = std::make_shared<AssetWriter>(path, FileType::quickTimeMovie);
            w->setMovieFragmentInterval(recordedmovie::fragmentInterval());
            VideoSettings settings;
            settings.codec = VideoCodec::h264;
            // Clearing the lowest bit gives the even size that 4:2:0 H.264 needs: 1281 becomes
            // 1280, and 1 becomes 0, which is raised to 2.
            settings.width = std::max(2, format.width & ~1);
            settings.height = std::max(2, format.height & ~1);
            settings.expectedFrameRate = format.fps;
            settings.maxKeyFrameInterval = recordedmovie::keyFrameInterval(format.fps);
            auto in = AssetWriterInput::video(settings);
            in->setExpectsMediaDataInRealTime(true);
            w->add(in);  // throws with the encoder's reason when it cannot take the input
            if (!w->startWriting()) {
                throw w->error().value_or(MediaError(MediaError::Kind::cannotWrite, "the webcam movie could not be started"));
            }
            w->startSession(MediaTime::zero());
            // Stored once nothing more can fail, so an error above leaves no half-made writer in
            // the state.
            writer = std::move(w);
            input = std::move(in);
            frameDuration = MediaTime(1, std::max(1, format.fps));
            lastPts = MediaTime::invalid();
            written = 0;
            dropped = 0;
            phase = Phase::ready;
            return true;
        } catch (const MediaError& e) {
            // Idle is set and the lock released before the notice, so its receiver can call
            // isWriting() or start() without locking the mutex twice.
            phase = Phase::idle;
            Notices n = std::move(notices);
            lock.unlock();
            noticeEnded(n, e);
            return false;
        }
    }

    // Camera thread, for every wanted picture.
    void deliver(const std::shared_ptr<const PixelBuffer>& image, double hostTime) {
        std::unique_lock lock(mutex);
        if (phase == Phase::ready) {
            firstHost = hostTime;
            phase = Phase::writing;
            append(image, MediaTime::zero());
            // Copied, not moved: the end notice is still needed when the file finishes.
            Notices n = notices;
            lock.unlock();
            noticeBegan(n);
            return;
        }
        if (phase != Phase::writing) return;
        // With the first picture at 100.0 s, one read at 100.5 s lands at tick 500000.
        MediaTime pts(static_cast<std::int64_t>((hostTime - firstHost) * kMicroseconds), kMicroseconds);
        // Picture times must rise, so one at or before the last written time is skipped, without
        // counting as dropped.
        if (lastPts.isValid() && pts <= lastPts) return;
        // A refused picture alone is just counted; the file ends when the writer itself has
        // failed.
        if (!append(image, pts) && writer->status() == AssetWriterStatus::failed) {
            finishLocked(lock);
        }
    }

    bool append(const std::shared_ptr<const PixelBuffer>& image, MediaTime pts) {
        if (input->append(SampleBuffer::video(image, pts, frameDuration))) {
            lastPts = pts;
            ++written;
            return true;
        }
        ++dropped;
        return false;
    }

    // Ends the file under way; the lock is released before any notice.
    void finishLocked(std::unique_lock<std::mutex>& lock) {
        const Phase was = phase;
        if (was == Phase::idle) return;
        // Going idle first makes a second end, such as the camera stopping after stop(), find
        // nothing to do.
        phase = Phase::idle;
        Notices n = std::move(notices);
        std::shared_ptr<AssetWriter> w = std::move(writer);
        input.reset();
        // In the requested phase there is no writer yet, hence the null check below.
        if (was != Phase::writing) {
            lock.unlock();
            if (w) w->cancelWriting();  // removes the empty file
            noticeEnded(n, MediaError(MediaError::Kind::deviceStopped, "the camera stopped before its first frame was recorded"));
            return;
        }
        // The last picture gets its full duration: written at 2 s with 30 fps, it ends the session
        // at about 2.033 s.
        if (lastPts.isValid()) w->endSession(lastPts + frameDuration);
        lock.unlock();
        // The writer lives in its own completion until the file is complete.
        w->finishWriting([self = shared_from_this(), w, n]() mutable {
            std::optional<MediaError> error;
            if (w->status() != AssetWriterStatus::completed) {
                error = w->error().value_or(MediaError(MediaError::Kind::cannotWrite, "the webcam movie could not be finished"));
            }
            self->noticeEnded(n, error);
            w.reset();
        });
    }

    void stop() {
        std::unique_lock lock(mutex);
        finishLocked(lock);
    }
};

WebcamWriter::WebcamWriter() : state_(std::make_shared<State>()) {}

WebcamWriter::~WebcamWriter() { stop(); }

CameraFrames WebcamWriter::frames() {
    // Weak, so a session still holding these handlers does not keep the state alive; once it is
    // gone, no picture is wanted.
    std::weak_ptr<State> weak = state_;
    return CameraFrames{
        [weak](const CameraFormat& format) {
            auto s = weak.lock();
            return s && s->prepare(format);
        },
        [weak](std::shared_ptr<const PixelBuffer> image, double hostTime) {
            if (auto s = weak.lock()) s->deliver(image, hostTime);
        },
        // A camera that stops or goes away ends the file it was feeding; what was written stays.
        [weak](const std::optional<MediaError>&) {
            if (auto s = weak.lock()) s->stop();
        }};
}

void WebcamWriter::start(const std::filesystem::path& path, Notices notices) {
    std::unique_lock lock(state_->mutex);
    if (state_->phase != State::Phase::idle) {
        lock.unlock();
        // The refusal goes to the new caller's notices; those of the file under way stay
        // untouched.
        state_->noticeEnded(notices, MediaError(MediaError::Kind::misuse, "the camera is already recording to another file"));
        return;
    }
    state_->phase = State::Phase::requested;
    state_->path = path;
    state_->notices = std::move(notices);
}

bool WebcamWriter::isWriting() const {
    std::lock_guard lock(state_->mutex);
    // Turns false when finishing begins, before the end notice, so false does not mean the file is
    // complete.
    return state_->phase != State::Phase::idle;
}

void WebcamWriter::stop() { state_->stop(); }

std::int64_t WebcamWriter::framesWritten() const {
    std::lock_guard lock(state_->mutex);
    return state_->written;
}

std::int64_t WebcamWriter::framesDropped() const {
    std::lock_guard lock(state_->mutex);
    return state_->dropped;
}

}  // namespace cvl
