#include "capture/CaptureSession.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <system_error>

#include "base/Dispatch.h"
#include "platform/HostClock.h"
#include "platform/Sound.h"
#include "platform/ThreadPriority.h"

namespace cvl {

namespace {

// A still picture is written again after this long, so the video track keeps up with the clock.
const MediaTime kRepeatAfter(1, 2);
// Sound missing for this long while the stream runs has stalled (chunks come every 10 ms, and the
// server's own hiccups under load stay well below a second).
const MediaTime kSoundStall(3, 2);
// Sound that has not arrived at all this long after the first frame never will. A server renders
// an output nobody plays to in blocks of up to two seconds, so the first sound of a quiet machine
// may come that late, carrying everything since the capture began.
const MediaTime kFirstSoundGrace(4, 1);
constexpr auto kKeepAliveInterval = std::chrono::milliseconds(250);

MediaTime hostClockNow() { return MediaTime(hostclock::nowNanoseconds(), 1000000000); }

}  // namespace

std::int64_t CaptureSession::videoBitRate(int width, int height) {
    const std::int64_t product = std::int64_t(width) * std::int64_t(height) * 12;
    return std::min<std::int64_t>(product, 60'000'000);
}

CaptureSession::CaptureSession(std::filesystem::path path, int width, int height, bool systemAudio, bool microphone)
    : path_(std::move(path)), q_(std::make_shared<SerialQueue>(kQueueLabel)) {
    // Every frame passes through this queue on its way from the grab to the encoder's own queue, a
    // moment's work each; a busy machine that kept it waiting filled the stream's few places.
    q_->post([] { raiseThisThreadPriority(); });
    writer_ = std::make_unique<AssetWriter>(path_, FileType::quickTimeMovie);
    writer_->setMovieFragmentInterval(recordedmovie::fragmentInterval());

    VideoSettings vs;
    vs.codec = VideoCodec::h264;
    vs.width = width;
    vs.height = height;
    vs.averageBitRate = videoBitRate(width, height);
    vs.expectedFrameRate = 60;
    vs.maxKeyFrameInterval = keyFrameInterval;
    video_ = AssetWriterInput::video(vs);
    video_->setExpectsMediaDataInRealTime(true);
    writer_->add(video_);

    auto addSound = [&](int channels, std::int64_t bitRate) -> std::shared_ptr<AssetWriterInput> {
        AudioSettings as;
        as.sampleRate = 48000;
        as.channels = channels;
        as.bitRate = bitRate;
        auto input = AssetWriterInput::audio(as);
        input->setExpectsMediaDataInRealTime(true);
        if (!writer_->canAdd(*input)) return nullptr;
        writer_->add(input);
        return input;
    };
    if (systemAudio) sys_ = addSound(2, 160'000);
    if (microphone) mic_ = addSound(1, 96'000);
}

CaptureSession::~CaptureSession() {
    // Asynchronous starts and stops already asked for run first.
    control_.reset();
    keepAlive_ = {};  // joins
    stopSources();
    // Every sample still queued runs before the members it uses go away.
    q_->sync([] {});
    if (writer_ && writer_->status() == AssetWriterStatus::writing) writer_->cancelWriting();
}

void CaptureSession::start(const ContentFilter& filter, const StreamConfiguration& configuration) {
    if (stream_ || stopped_) throw MediaError(MediaError::Kind::misuse, "a capture session records only once");
    stream_ = std::make_unique<ScreenStream>(filter, configuration,
                                             [this](const MediaError& e) { reportSourceStop(e); });
    stream_->addStreamOutput(
        StreamOutputType::screen, [this](const SampleBuffer& s, StreamOutputType t) { handleSample(s, t); }, q_);
    try {
        // The sound runs before the first frame is read, so that it covers the recording from time
        // zero; the picture does not wait for its first delivery, which carries the time before it.
        const struct {
            bool wanted;
            SoundSource source;
            StreamOutputType type;
            int channels;
        } tracks[2] = {
            {configuration.capturesAudio && sys_, SoundSource::systemSound, StreamOutputType::audio,
             std::clamp(configuration.channelCount, 1, 2)},
            {configuration.captureMicrophone && mic_, SoundSource::microphone, StreamOutputType::microphone, 1},
        };
        for (int i = 0; i < 2; ++i) {
            if (!tracks[i].wanted) continue;
            sound_[i] = std::make_unique<SoundCapture>(
                tracks[i].source, configuration.sampleRate, tracks[i].channels,
                [this, type = tracks[i].type](const SampleBuffer& s) {
                    q_->post([this, s, type] { handleSample(s, type); });
                },
                [this](const MediaError& e) { reportSourceStop(e); });
            sound_[i]->start();
        }
        stream_->startCapture();
    } catch (...) {
        stopSources();
        throw;
    }
    keepAlive_ = namedThread("cvl.keepalive", [this](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait_for(lock, stop, kKeepAliveInterval, [] { return false; });
            if (stop.stop_requested()) return;
            q_->post([this] { keepAlive(hostClockNow()); });
        }
    });
}

void CaptureSession::keepAlive(MediaTime now) {
    if (!firstPTS_ || failed_ || writer_->status() != AssetWriterStatus::writing) return;
    if (lastImage_ && now - lastPTS_ >= kRepeatAfter) {
        auto repeat = SampleBuffer::video(lastImage_, now, MediaTime(1, 60));
        if (video_->append(repeat)) {
            lastPTS_ = now;
            ++repeated_;
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (!(i == 0 ? sys_ : mic_) || soundStalledAt_[i].load() >= 0) continue;
        if (!soundHeard_[i]) {
            if (now - *firstPTS_ >= kFirstSoundGrace) soundStalledAt_[i] = 0.0;
            continue;
        }
        const MediaTime heard = max(*soundHeard_[i], *firstPTS_);
        if (now - heard >= kSoundStall) soundStalledAt_[i] = (heard - *firstPTS_).seconds();
    }
}

std::optional<std::string> CaptureSession::notice() const {
    std::string text;
    const char* names[2] = {"The computer's sound", "The microphone's sound"};
    for (int i = 0; i < 2; ++i) {
        const double at = soundStalledAt_[i].load();
        if (at < 0) continue;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", at);
        if (!text.empty()) text += " ";
        text += std::string(names[i]) + " stopped arriving " + seconds +
                " seconds into the recording; the recording is silent where it is missing.";
    }
    if (text.empty()) return std::nullopt;
    return text;
}

void CaptureSession::start(const ContentFilter& filter, const StreamConfiguration& configuration,
                           StartCompletion completion) {
    if (!control_) control_ = std::make_unique<SerialQueue>("corvella.capture.session", ThreadName("cvl.session.ctl"));
    control_->post([this, filter, configuration, completion = std::move(completion)] {
        std::optional<MediaError> error;
        try {
            start(filter, configuration);
        } catch (const MediaError& e) {
            error = e;
        } catch (const std::exception& e) {
            error = MediaError(MediaError::Kind::noDevice, e.what());
        }
        if (completion) completion(error);
    });
}

void CaptureSession::handleSample(const SampleBuffer& sample, StreamOutputType type) {
    if (!sample.isValid() || failed_) return;
    switch (type) {
        case StreamOutputType::screen: {
            // Idle, blank, suspended, started and stopped frames never reach the movie.
            const auto status = sample.frameStatus();
            if (!status || *status != int(FrameStatus::complete)) {
                ++idle_;
                return;
            }
            if (!sample.imageBuffer()) return;
            ++offered_;
            const MediaTime t = sample.presentationTime();
            if (!firstPTS_) {
                if (!writer_->startWriting()) {
                    failed_ = true;
                    if (onStop) onStop(writer_->error());
                    return;
                }
                writer_->startSession(t);
                firstPTS_ = t;
                firstFrameSeconds_ = t.seconds();
                if (onFirstFrame) onFirstFrame(t.seconds());
                // Sound that began before the first frame reaches back over time zero; the writer
                // keeps the part from time zero on, so the sound starts with the picture.
                for (auto& [input, early] : {std::pair{sys_, &earlySound_[0]}, std::pair{mic_, &earlySound_[1]}}) {
                    for (const auto& s : *early)
                        if (input) input->append(s);
                    early->clear();
                }
            }
            if (t <= lastPTS_) return;  // a repeat of the still picture already stands for this time
            lastImage_ = sample.imageBuffer();
            if (video_->isReadyForMoreMediaData() && video_->append(sample)) {
                lastPTS_ = t;
                ++written_;
            } else if (writer_->status() == AssetWriterStatus::failed) {
                failed_ = true;
                if (onStop) onStop(writer_->error());
            }
            return;
        }
        case StreamOutputType::audio:
        case StreamOutputType::microphone: {
            const int i = type == StreamOutputType::audio ? 0 : 1;
            const auto& input = i == 0 ? sys_ : mic_;
            if (!input) return;
            const MediaTime end = sample.presentationTime() + sample.duration();
            if (!soundHeard_[i] || end > *soundHeard_[i]) soundHeard_[i] = end;
            if (!firstPTS_) {
                // Kept until the first frame fixes time zero; only what can reach over it.
                auto& early = earlySound_[i];
                early.push_back(sample);
                while (!early.empty() &&
                       end - (early.front().presentationTime() + early.front().duration()) > kEarlySound)
                    early.pop_front();
                return;
            }
            if (writer_->status() != AssetWriterStatus::writing) return;
            if (end > *firstPTS_ && input->isReadyForMoreMediaData()) input->append(sample);
            return;
        }
    }
}

void CaptureSession::handleStreamStop(const MediaError& error) {
    if (onStop) onStop(error);
}

void CaptureSession::reportSourceStop(const MediaError& error) {
    // The picture and both sounds may each fail, but the owner hears of the first only; a stop
    // asked for is no news.
    std::lock_guard lock(sourceStopMutex_);
    if (sourcesStopping_ || sourceStopReported_) return;
    sourceStopReported_ = true;
    handleStreamStop(error);
}

void CaptureSession::stopSources() {
    {
        // A report already under way ends first; none begins after this.
        std::lock_guard lock(sourceStopMutex_);
        sourcesStopping_ = true;
    }
    if (stream_) {
        stream_->stopCapture();
        streamDropped_ = stream_->stats().droppedFrames;
    }
    // Stopped after the picture, so the sound runs at least to the picture's end; once a capture
    // has stopped, it posts nothing more to the queue.
    for (auto& sound : sound_) {
        if (sound) sound->stop();
        sound.reset();
    }
    stream_.reset();
}

bool CaptureSession::stop() {
    if (stopped_) return false;
    stopped_ = true;
    // A live recording lasts until it is stopped, even when the picture stopped changing long
    // before: the last frame is held, and the sound and pointer log recorded over a still screen
    // are kept rather than cut at the last change.
    std::optional<MediaTime> stoppedAt;
    keepAlive_ = {};  // joins: no repeat is asked for once the stream stops
    if (stream_) stoppedAt = MediaTime(hostclock::nowNanoseconds(), 1000000000);
    stopSources();
    bool answer = false;
    q_->sync([&] {
        earlySound_[0].clear();
        earlySound_[1].clear();
        if (firstPTS_ && writer_->status() == AssetWriterStatus::writing) {
            video_->markAsFinished();
            if (sys_) sys_->markAsFinished();
            if (mic_) mic_->markAsFinished();
            MediaTime end = max(*firstPTS_, lastPTS_) + MediaTime(1, 60);
            if (stoppedAt) end = max(end, *stoppedAt);
            writer_->endSession(end);
            std::promise<void> finished;
            writer_->finishWriting([&finished] { finished.set_value(); });
            finished.get_future().wait();
            answer = writer_->status() == AssetWriterStatus::completed;
        } else {
            if (writer_->status() == AssetWriterStatus::writing) writer_->cancelWriting();
            answer = false;
        }
    });
    return answer;
}

void CaptureSession::stop(StopCompletion completion) {
    if (!control_) control_ = std::make_unique<SerialQueue>("corvella.capture.session", ThreadName("cvl.session.ctl"));
    control_->post([this, completion = std::move(completion)] {
        const bool done = stop();
        if (completion) completion(done);
    });
}

CaptureSessionStats CaptureSession::stats() const {
    CaptureSessionStats s;
    const double first = firstFrameSeconds_.load();
    if (first >= 0) s.firstFrameTime = first;
    const std::int64_t streamDropped = stream_ ? stream_->stats().droppedFrames : streamDropped_.load();
    s.framesOffered = offered_.load() + streamDropped;
    s.framesWritten = written_.load();
    s.framesDropped = s.framesOffered - s.framesWritten;
    s.framesDroppedByStream = streamDropped;
    s.idleFrames = idle_.load();
    s.framesRepeated = repeated_.load();
    if (const double at = soundStalledAt_[0].load(); at >= 0) s.systemSoundStalledAt = at;
    if (const double at = soundStalledAt_[1].load(); at >= 0) s.microphoneStalledAt = at;
    return s;
}

PixelSize capturePixelSize(double width, double height, double pointPixelScale) {
    const double scale = std::max(pointPixelScale, 1.0);
    double w = width * scale;
    double h = height * scale;
    const double longer = w > h ? w : h;
    if (longer > 3840) {
        w *= 3840 / longer;
        h *= 3840 / longer;
    }
    auto even = [](double v) {
        const double half = std::round(v / 2);  // std::round rounds halves away from zero
        return std::max(2, int(half) * 2);
    };
    return {even(w), even(h)};
}

StreamConfiguration recordingStreamConfiguration(PixelSize size, bool systemAudio, bool microphone) {
    StreamConfiguration c;
    c.width = size.width;
    c.height = size.height;
    c.pixelFormat = PixelFormat::yuv420;
    c.minimumFrameInterval = MediaTime(1, 60);
    c.queueDepth = 6;
    c.capturesAudio = systemAudio;
    c.sampleRate = 48000;
    c.channelCount = 2;
    c.captureMicrophone = microphone;
    return c;
}

}  // namespace cvl
